/*
 * Fuzz target over the reading of remote camera channel replies: the header, text and snapshot
 * content, the parameter search, and the parsing of the resolution list, the movement status and
 * the position.
 *
 * Input: the first byte picks the command that goes first; every byte after it is what the far
 * end sends, fed through a real socket pair.  The five commands then run one after the other on
 * that one stream, as they would on one channel, each reading where the one before it stopped.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include "backends/remote/ptz_channel_commands.h"
#include "backends/remote/remote_pexil.h"

/*
 * The service's log lines are formatted, so a bad argument (an unterminated text) shows, and then
 * dropped instead of going to the system log.
 */
extern "C" void vsyslog(int, const char *format, va_list args)
{
    char line[4096];
    vsnprintf(line, sizeof line, format, args);
}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void resolutions(int fd)
{
    gint *widths = nullptr, *heights = nullptr, count = -1;
    if (remote_ptz_channel_cmd_get_resolutions(fd, &widths, &heights, &count) == 0) {
        check(widths && heights && count >= 0);
        /* Every reported pair lies inside the arrays. */
        volatile guint sum = 0;
        for (gint i = 0; i < count; i++)
            sum = sum + static_cast<guint>(widths[i]) + static_cast<guint>(heights[i]);
    }
    g_free(widths);
    g_free(heights);
}

void movement(int fd)
{
    gint moving = 1;
    if (remote_ptz_channel_cmd_is_ptz_moving(fd, &moving) == 0)
        check(moving == 0 || moving == 1);
}

void position(int fd)
{
    const gdouble untouched = -12345.0;
    gdouble pan = untouched, tilt = untouched;
    if (remote_ptz_channel_cmd_get_ptz_position(fd, &pan, &tilt) == 0)
        check(pan == pan && tilt == tilt); /* never NaN */
    else
        check(pan == untouched && tilt == untouched); /* a failure writes neither */
}

void snapshot(int fd)
{
    guint8 *data = nullptr;
    guint64 length = 0;
    if (remote_ptz_channel_cmd_get_image(fd, 1280, 720, &data, &length) == 0) {
        check(data && length >= 1 && length <= REMOTE_PEXIL_RAW_MAX);
        volatile guint8 last = data[length - 1];
        (void)last;
    }
    g_free(data);
}

void ptz_query(int fd)
{
    g_autofree gchar *text = remote_pexil_ptz_query(fd, "status");
    if (text)
        check(strlen(text) <= REMOTE_PEXIL_TEXT_MAX);
}

void (*const commands[])(int) = { resolutions, movement, position, snapshot, ptz_query };

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int client = pair[0], far = pair[1];

    /* The whole reply stream is queued before the first request, then the far end stops sending,
     * so every receive ends: with data or at the end of the stream. */
    const uint8_t *stream = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        ssize_t n = send(far, stream, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break; /* longer than the socket holds: the rest is cut off */
        stream += n;
        left -= static_cast<size_t>(n);
    }
    shutdown(far, SHUT_WR);

    size_t first = data[0] % G_N_ELEMENTS(commands);
    for (size_t i = 0; i < G_N_ELEMENTS(commands); i++)
        commands[(first + i) % G_N_ELEMENTS(commands)](client);

    close(client);
    close(far);
    return 0;
}
