/*
 * Builds the camera queries, sends them through remote_pexil and parses the text that comes back.
 * The text replies are cut up in place with strtok_r, which is possible because each is a private
 * copy freed on return; the snapshot is passed on without being parsed. Work is done in the _on
 * forms, while the descriptor forms wrap FD in a temporary link and drop its unsent flag. Callers
 * can reuse one link for several commands as long as the requests can be sent.
 */
#include "backends/remote/ptz_channel_commands.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Items of a PTZ reply are split at line breaks, backspace and "=" (not at tabs). */
#define PTZ_REPLY_SEPARATORS "\n\r\b="
// Splitting at both characters turns "1920x1080,1280x720" into 1920, 1080, 1280, 720. Which number
// is a width and which a height then follows from the order alone.
#define RESOLUTION_SEPARATORS ",x"

static gboolean token_to_long(const gchar *token, glong *value)
{
    // strtol reports overflow through errno and does not reset it, so an old value has to be
    // cleared first. LONG_MAX and LONG_MIN can also be genuine results, which is why they are
    // refused only together with ERANGE.
    errno = 0;
    *value = strtol(token, nullptr, 10);
    if (errno == ERANGE && (*value == LONG_MAX || *value == LONG_MIN))
        return FALSE;
    return !(*value == 0 && errno != 0);
}

/*
 * A pan or tilt: refused when nothing converts, when the value is out of range (either way), and
 * when it is no finite number at all ("inf", "nan"), so a garbled reply never becomes a position.
 */
static gboolean token_to_angle(const gchar *token, gdouble *value)
{
    gchar *end = nullptr;
    errno = 0;
    *value = strtod(token, &end);
    // Catches both ends of the range: "1e999" becomes infinite and "1e-999" becomes 0, each with
    // ERANGE. A tiny value that is still non-zero passes.
    if (errno == ERANGE && (isinf(*value) || *value == 0.0))
        return FALSE;
    // strtod returns 0 when nothing converts, which would look like a real angle; the unmoved end
    // pointer tells them apart. Text after a number is ignored, so "12.5deg" reads as 12.5.
    if (end == token)
        return FALSE;
    // The spellings "inf" and "nan" convert without any error, so this test is what stops them.
    return isfinite(*value);
}

gint remote_ptz_channel_cmd_get_resolutions_on(remote_pexil_link *link, gint **widths,
                                               gint **heights, gint *count)
{
    if (!widths || !heights || !count) {
        syslog(LOG_ERR, "Failed to get resolutions!");
        return -1;
    }
    g_autofree gchar *value = remote_pexil_get_param_on(link, "Properties.Image.Resolution");
    if (!value)
        return -1;

    // Both arrays start with one entry, so they are non-NULL even when no pair is found. At the
    // top of the loop they have room for n + 1 entries, which makes the writes to w[n] and h[n]
    // valid.
    gint *w = g_new0(gint, 1);
    gint *h = g_new0(gint, 1);
    gint n = 0;
    gchar *rest = nullptr;
    gchar *token = strtok_r(value, RESOLUTION_SEPARATORS, &rest);
    while (token) {
        glong x, y;
        if (!token_to_long(token, &x)) {
            syslog(LOG_ERR, "Failed to convert x:%s to an integer", token);
            break;
        }
        // The width is stored before its height is known, but n grows only after both. For
        // "1920x1080,1280" the second width is written to w[1], the missing height ends the loop,
        // and *count is 1.
        w[n] = static_cast<gint>(x);
        token = strtok_r(nullptr, RESOLUTION_SEPARATORS, &rest);
        if (!token) {
            syslog(LOG_ERR, "Get resolutions cgi, bad response");
            break;
        }
        if (!token_to_long(token, &y)) {
            syslog(LOG_ERR, "Failed to convert y:%s to an integer", token);
            break;
        }
        h[n] = static_cast<gint>(y);
        token = strtok_r(nullptr, RESOLUTION_SEPARATORS, &rest);
        n++;
        // Grows by one entry when another token is waiting, so after a complete list the arrays
        // have exactly n entries. g_renew does not clear what it adds, hence the zeroing.
        if (token) {
            w = g_renew(gint, w, n + 1);
            h = g_renew(gint, h, n + 1);
            w[n] = h[n] = 0;
        }
    }
    *widths = w;
    *heights = h;
    *count = n;
    return 0;
}

gint remote_ptz_channel_cmd_get_resolutions(gint fd, gint **widths, gint **heights, gint *count)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_ptz_channel_cmd_get_resolutions_on(&link, widths, heights, count);
}

gint remote_ptz_channel_cmd_is_ptz_moving_on(remote_pexil_link *link, gint *moving)
{
    if (!moving) {
        syslog(LOG_ERR, "%s: Bad input parameters!", "remote_ptz_channel_cmd_is_ptz_moving");
        return -1;
    }
    g_autofree gchar *text = remote_pexil_ptz_query_on(link, "status");
    if (!text)
        return -1;

    gchar *rest = nullptr;
    gchar *token = strtok_r(text, PTZ_REPLY_SEPARATORS, &rest);
    // The loop also stops once *moving is 0, so a caller that passes in 0 gets 0 back whatever the
    // reply says. Set it to non-zero first, as ptz_channel_is_moving does.
    while (token && *moving) {
        if (strcmp(token, "moving") == 0) {
            // "=" is a separator, so the value is the next token: "moving=no" arrives as "moving",
            // then "no". Any value other than "no" counts as still moving.
            token = strtok_r(nullptr, PTZ_REPLY_SEPARATORS, &rest);
            if (!token) {
                syslog(LOG_ERR, "Get ptz status cgi, bad response!");
                return -1;
            }
            if (strcmp(token, "no") == 0)
                *moving = 0;
        }
        token = strtok_r(nullptr, PTZ_REPLY_SEPARATORS, &rest);
    }
    return 0;
}

gint remote_ptz_channel_cmd_is_ptz_moving(gint fd, gint *moving)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_ptz_channel_cmd_is_ptz_moving_on(&link, moving);
}

gint remote_ptz_channel_cmd_get_ptz_position_on(remote_pexil_link *link, gdouble *pan,
                                                gdouble *tilt)
{
    if (!pan || !tilt) {
        syslog(LOG_ERR, "%s: Bad input parameters!", "remote_ptz_channel_cmd_get_ptz_position");
        return -1;
    }
    g_autofree gchar *text = remote_pexil_ptz_query_on(link, "position");
    if (!text)
        return -1;

    /* Both are written only once both were read: a reply without them (an HTTP 401 or 503 page
     * is handed up as if it were the answer) is no position. */
    gdouble read[2] = { 0.0, 0.0 };
    // Tracks what was found, because 0.0 is a valid angle and cannot mark a missing one.
    gboolean seen[2] = { FALSE, FALSE };
    gchar *rest = nullptr;
    for (gchar *token = strtok_r(text, PTZ_REPLY_SEPARATORS, &rest); token;
         token = strtok_r(nullptr, PTZ_REPLY_SEPARATORS, &rest)) {
        // Whole tokens are compared, so names that merely contain "pan" do not match. Other items
        // pass as two skipped tokens, name and value. From "pan=12.5", "tilt=-3" and "zoom=1" on
        // separate lines, read becomes {12.5, -3}; the order of the items does not matter, and a
        // repeated item overwrites the earlier one.
        gboolean is_pan = strcmp(token, "pan") == 0;
        if (!is_pan && strcmp(token, "tilt") != 0)
            continue;
        token = strtok_r(nullptr, PTZ_REPLY_SEPARATORS, &rest);
        if (!token) {
            syslog(LOG_ERR, "Get ptz position cgi, bad response!");
            return -1;
        }
        gdouble value;
        if (!token_to_angle(token, &value)) {
            syslog(LOG_ERR,
                   is_pan ? "Failed to convert pan:%s to a double!"
                          : "Failed to convert tilt:%s to a double!",
                   token);
            return -1;
        }
        read[is_pan ? 0 : 1] = value;
        seen[is_pan ? 0 : 1] = TRUE;
    }
    if (!seen[0] || !seen[1]) {
        syslog(LOG_ERR, "Get ptz position cgi, bad response!");
        return -1;
    }
    *pan = read[0];
    *tilt = read[1];
    return 0;
}

gint remote_ptz_channel_cmd_get_ptz_position(gint fd, gdouble *pan, gdouble *tilt)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_ptz_channel_cmd_get_ptz_position_on(&link, pan, tilt);
}

gint remote_ptz_channel_cmd_get_image_on(remote_pexil_link *link, gint width, gint height,
                                         guint8 **data, guint64 *length)
{
    if (!data || !length) {
        syslog(LOG_ERR, "Failed to get image.");
        return -1;
    }
    // The line feed ends the request line. A call for 640 x 480 sends "resolution=640x480 1" as
    // its tail.
    g_autofree gchar *line = g_strdup_printf(
        "IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution="
        "%dx%d 1\n",
        width, height);
    if (!line) {
        syslog(LOG_ERR, "No send buffer allocated!");
        return -1;
    }
    gsize size = 0;
    // Raw mode gives a buffer of exactly the announced length, so size is the byte count without a
    // terminator. The buffer is not copied: it goes to the caller through *data, and on failure
    // both outputs stay untouched.
    gchar *reply = remote_pexil_send_rec_on(link, line, nullptr, &size, TRUE);
    if (!reply) {
        syslog(LOG_WARNING, "Failed to get snapshot!");
        return -1;
    }
    *length = size;
    *data = reinterpret_cast<guint8 *>(reply);
    return 0;
}

gint remote_ptz_channel_cmd_get_image(gint fd, gint width, gint height, guint8 **data,
                                      guint64 *length)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_ptz_channel_cmd_get_image_on(&link, width, height, data, length);
}
