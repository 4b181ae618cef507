#include "backends/remote/ptz_channel.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_channel_commands.h"

#define MOVING_POLLS 5
#define MOVING_POLL_PAUSE_US 500000

void remote_image_free(remote_image *image)
{
    if (!image)
        return;
    g_free(image->data);
    g_free(image);
}

// timeval wants whole seconds and the remaining microseconds apart: 5000 ms gives 5 s and 0 us,
// while 2500 would give 2 s and 500000 us. On FALSE errno still tells which error occurred, and
// the caller logs it.
static gboolean set_io_bounds(gint fd)
{
    struct timeval bound = { PTZ_CHANNEL_IO_TIMEOUT_MS / 1000,
                             (PTZ_CHANNEL_IO_TIMEOUT_MS % 1000) * 1000 };
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

gint ptz_channel_connect(const gchar *path)
{
    g_assert(path);
    gint fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* The send bound also bounds the connect of a local socket whose listener is backed up. */
    if (fd < 0 || !set_io_bounds(fd)) {
        // Logged before the close, which could overwrite errno. The same order is kept after a
        // failed connect.
        syslog(LOG_ERR, "Failed to create socket (%s)", g_strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path, sizeof address.sun_path);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "Failed to connect socket (%s)", g_strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

gint ptz_channel_open(void)
{
    ptz_channel_close();
    if (!ptz_channel_proxy) {
        syslog(LOG_ERR, "ptz_channel_proxy is NULL");
        return -1;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = remote_dbus_call(
        ptz_channel_proxy, "OpenChannel", g_variant_new("(u)", 0u), G_VARIANT_TYPE("(s)"), &error);
    if (!reply) {
        syslog(LOG_ERR, "Failed to open channel (%s)", error->message);
        return -1;
    }
    const gchar *path = nullptr;
    // The & borrows the string from the reply, so path is valid while reply lives, which covers
    // the connect below.
    g_variant_get(reply, "(&s)", &path);
    // A failed connect stores -1 here, and send_request refuses such a descriptor without touching
    // a socket.
    ptz_channel_socket = ptz_channel_connect(path);
    return ptz_channel_socket;
}

void ptz_channel_close(void)
{
    remote_state_close_channel();
}

/* This thread's channel, for one operation's exchanges. */
static remote_pexil_link channel_link(void)
{
    // The link holds a copy of the descriptor, so it must not be used again once settle has closed
    // the channel.
    return { ptz_channel_socket, FALSE };
}

/* RESULT of an operation on LINK; a request that could not be sent has closed the channel. */
static gint settle(const remote_pexil_link &link, gint result)
{
    if (link.unsent)
        ptz_channel_close();
    return result;
}

gint ptz_channel_get_resolutions(gint **widths, gint **heights, gint *count)
{
    remote_pexil_link link = channel_link();
    gint result = remote_ptz_channel_cmd_get_resolutions_on(&link, widths, heights, count);
    return settle(link, result);
}

gint ptz_channel_is_moving(gint *moving)
{
    g_assert(moving);
    *moving = 1;
    remote_pexil_link link = channel_link();
    // The command can clear *moving but not set it, hence the 1 stored above. Answers of yes, yes,
    // no take three polls and 1.5 s of pauses, as the pause also follows the last answer.
    for (gint polls = 0; polls < MOVING_POLLS && *moving; polls++) {
        gint result = remote_ptz_channel_cmd_is_ptz_moving_on(&link, moving);
        if (result < 0)
            return settle(link, result);
        g_usleep(MOVING_POLL_PAUSE_US);
    }
    // No settle is needed here: all polls succeeded, so their requests were sent.
    return 0;
}

gint dbus_connection_ptz_position(gdouble *pan, gdouble *tilt)
{
    gint moving = 1;
    gint result = ptz_channel_is_moving(&moving);
    if (result != 0) {
        syslog(LOG_ERR, "%s failed with:%d", "dbus_connection_ptz_position", result);
        return result;
    }
    if (moving) {
        syslog(LOG_ERR, "%s: PTZ is moving!", "dbus_connection_ptz_position");
        return -1;
    }
    return ptz_channel_get_position(pan, tilt);
}

gint ptz_channel_get_position(gdouble *pan, gdouble *tilt)
{
    remote_pexil_link link = channel_link();
    const gint result = remote_ptz_channel_cmd_get_ptz_position_on(&link, pan, tilt);
    return settle(link, result);
}

remote_image *ptz_channel_get_image(gint width, gint height)
{
    // Zeroed and owned by g_autoptr, so a failed command leaves data NULL and the early ends free
    // the record. Stealing the pointer hands it to the caller.
    g_autoptr(remote_image) image = g_new0(remote_image, 1);
    remote_pexil_link link = channel_link();
    gint result = remote_ptz_channel_cmd_get_image_on(&link, width, height, &image->data,
                                                      &image->length);
    result = settle(link, result);
    if (result == 0 && image->data && image->length > 0)
        return static_cast<remote_image *>(g_steal_pointer(&image));
    if (result == 0)
        syslog(LOG_ERR, "Failed to receive image array\n");
    return nullptr;
}
