/*
 * Carries one-line records from a supervisor to its caller and reads them back on the other side.
 * The supervisor's reports pass through send_record, which shares three variables with report_to
 * and report_keepalive: the current descriptor, whether its caller has gone, and when something
 * was last sent. They have no lock, so reports belong on one thread. The reading side is built on
 * read_some, which polls against a deadline before each read and so copes with non-blocking
 * descriptors.
 */
#include "report_channel.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#define KEEPALIVE_INTERVAL_US G_TIME_SPAN_SECOND
/* How long one record may take to go out to a caller that does not read. */
#define SEND_TIMEOUT_S 5.0
#define REQUEST_LINE_MAX 256

namespace {

int caller_fd = -1;
// Stays TRUE until the next report_to, so one caller that stopped reading costs a single send
// timeout and not one for each record.
gboolean caller_gone = FALSE;
gint64 last_sent = 0;

gint64 deadline_after(double seconds)
{
    return g_get_monotonic_time() + (gint64)(seconds * G_TIME_SPAN_SECOND);
}

/* Waits until FD is ready for EVENTS or DEADLINE has passed; FALSE when it has. */
gboolean poll_until(int fd, short events, gint64 deadline)
{
    for (;;) {
        // Worked out afresh on each round, so interrupting signals cannot stretch the wait. Less
        // than a full millisecond counts as over: 900 us left gives 0 and FALSE.
        gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0)
            return FALSE;
        struct pollfd entry = { fd, events, 0 };
        int ready = poll(&entry, 1, (int)MIN(left_ms, G_MAXINT));
        if (ready > 0)
            return TRUE;
        if (ready < 0 && errno != EINTR)
            return TRUE; /* the read or write that follows says what is wrong */
    }
}

/* Reads what FD has within DEADLINE onto BUFFER: bytes read, 0 at its end, -1 with ERROR. */
gssize read_some(int fd, gint64 deadline, std::string *buffer, GError **error)
{
    for (;;) {
        if (!poll_until(fd, POLLIN, deadline)) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer in time");
            return -1;
        }
        char chunk[4096];
        gssize got = read(fd, chunk, sizeof chunk);
        if (got >= 0) {
            buffer->append(chunk, got);
            return got;
        }
        // Both cases go back to poll_until under the same deadline; a descriptor reported ready
        // may still have nothing to read.
        if (errno != EINTR && errno != EAGAIN) {
            int code = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "reading: %s",
                        g_strerror(code));
            return -1;
        }
    }
}

void send_record(const char *kind, const char *text)
{
    if (caller_fd < 0 || caller_gone)
        return;
    // A NULL text leaves the kind alone on its line, as in "ok". Line feeds in the text become the
    // two characters \n, which g_strcompress in report_receive turns back.
    g_autofree char *escaped = text ? g_strescape(text, NULL) : NULL;
    g_autofree char *line = g_strdup_printf("%s%s%s\n", kind, escaped ? " " : "",
                                            escaped ? escaped : "");
    g_autoptr(GError) error = NULL;
    if (!report_write_all(caller_fd, line, SEND_TIMEOUT_S, &error)) {
        // Printed directly, as report_warn would come straight back into this function. A send
        // that failed may have left half a record behind, so nothing more goes to this caller that
        // could be joined to it.
        fprintf(stderr, "simcam: the caller went away (%s)\n", error->message);
        caller_gone = TRUE;
    }
    last_sent = g_get_monotonic_time();
}

void send_formatted(const char *kind, const char *format, va_list args)
{
    g_autofree char *text = g_strdup_vprintf(format, args);
    send_record(kind, text);
}

} // namespace

gboolean report_write_all(int fd, const char *text, double seconds, GError **error)
{
    // One deadline covers the whole text, however many partial sends it takes.
    gint64 deadline = deadline_after(seconds);
    size_t length = strlen(text);
    while (length > 0) {
        if (!poll_until(fd, POLLOUT, deadline)) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "nobody reads");
            return FALSE;
        }
        /* send() on a socket, so that a peer that left gives EPIPE and no signal; write() on the
         * pipe of "up", whose writer ignores SIGPIPE. */
        gssize sent = send(fd, text, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == ENOTSOCK)
            sent = write(fd, text, length);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            int code = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s", g_strerror(code));
            return FALSE;
        }
        text += sent;
        length -= sent;
    }
    return TRUE;
}

void report_to(int fd)
{
    caller_fd = fd;
    caller_gone = FALSE;
    // Counts as a send, so the first keepalive comes a second after the new caller is set, not at
    // once.
    last_sent = g_get_monotonic_time();
}

gboolean report_caller_gone(void)
{
    return caller_gone;
}

void report_say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    send_formatted("say", format, args);
    va_end(args);
}

void report_warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Formatted once into a string because it is used twice, and a va_list cannot be walked a
    // second time.
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    fprintf(stderr, "simcam: %s\n", text);
    send_record("warn", text);
}

void report_step(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    send_formatted("step", format, args);
    va_end(args);
}

void report_keepalive(void)
{
    // A reader gives up after 15 s of silence, so long work must come here much more often than
    // that; main_context_wait_until does so on every round.
    if (g_get_monotonic_time() - last_sent >= KEEPALIVE_INTERVAL_US)
        send_record("step", "waiting");
}

void report_done(const GError *failure)
{
    if (!failure) {
        send_record("ok", NULL);
        return;
    }
    fprintf(stderr, "simcam: %s\n", failure->message);
    g_autofree char *text = g_strdup_printf(
        "%d %s", failure->domain == G_IO_ERROR ? failure->code : (int)G_IO_ERROR_FAILED,
        failure->message);
    send_record("fail", text);
}

gboolean report_receive(int fd, simcam_message_func message, gpointer data, GError **error)
{
    std::string buffer;
    size_t start = 0;
    for (;;) {
        // One read may bring several records or part of one. START marks the first byte not yet
        // handled; an unfinished line stays in BUFFER until more arrives.
        size_t end = buffer.find('\n', start);
        if (end == std::string::npos) {
            g_autoptr(GError) failure = NULL;
            // The deadline is new for each read, so it limits silence and not the length of the
            // whole operation: an up that takes minutes goes on as long as records keep coming.
            gssize got = read_some(fd, deadline_after(REPORT_SILENCE_SECONDS), &buffer, &failure);
            if (got < 0 && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                            "the supervisor said nothing for %g s", REPORT_SILENCE_SECONDS);
                return FALSE;
            }
            if (got < 0) {
                g_propagate_prefixed_error(error, g_steal_pointer(&failure), "the supervisor: ");
                return FALSE;
            }
            if (got == 0) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE,
                                    "the supervisor ended without an answer");
                return FALSE;
            }
            continue;
        }
        std::string line = buffer.substr(start, end - start);
        start = end + 1;
        size_t space = line.find(' ');
        // Without a space SPACE is npos, and substr then takes the whole line.
        std::string kind = line.substr(0, space);
        g_autofree char *text = g_strcompress(
            space == std::string::npos ? "" : line.c_str() + space + 1);
        if (kind == "ok")
            return TRUE;
        if (kind == "fail") {
            char *rest = NULL;
            long code = strtol(text, &rest, 10);
            // For "24 no bus" strtol gives 24 and leaves REST at the space, which is skipped to
            // reach the message.
            g_set_error_literal(error, G_IO_ERROR, (int)code, *rest == ' ' ? rest + 1 : rest);
            return FALSE;
        }
        // A "step" needs no handling: its arrival has already renewed the silence limit.
        if ((kind == "say" || kind == "warn") && message)
            message(kind == "warn", text, data);
    }
}

gboolean report_wait_closed(int fd, double seconds)
{
    gint64 deadline = deadline_after(seconds);
    for (;;) {
        std::string ignored;
        gssize got = read_some(fd, deadline, &ignored, NULL);
        // Only 0, the end of the stream, counts as closed; a timeout or a read error gives FALSE.
        // Data goes round again under the same deadline, so a far end that keeps talking cannot
        // prolong the wait.
        if (got <= 0)
            return got == 0;
    }
}

char *report_read_line(int fd, double seconds, GError **error)
{
    gint64 deadline = deadline_after(seconds);
    std::string buffer;
    for (;;) {
        size_t end = buffer.find('\n');
        // Whatever follows the line feed is dropped with BUFFER, so a connection carries one
        // request.
        if (end != std::string::npos)
            return g_strndup(buffer.data(), end);
        // Keeps a peer that sends no line feed from growing BUFFER until the deadline.
        if (buffer.size() > REQUEST_LINE_MAX) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "a request too long");
            return NULL;
        }
        gssize got = read_some(fd, deadline, &buffer, error);
        // The end of the stream is no error to read_some, so one is set here; for -1 it has
        // already set its own.
        if (got == 0)
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "no request");
        if (got <= 0)
            return NULL;
    }
}
