/*
 * Runs one request and reply exchange at a time over a stream socket. The request is a text line;
 * the reply is a header line with a status and a content length, followed by that many bytes.
 * remote_pexil_send_rec_on is the core: it sends, reads the header, checks the length, reads the
 * content and then judges the status. The parameter and PTZ queries build their line and call it.
 * Replies carry no identifier, so exchanges on one descriptor must follow one another and not be
 * interleaved between threads.
 */
#include "backends/remote/remote_pexil.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>

static gssize send_request(remote_pexil_link *link, const gchar *line)
{
    if (!line) {
        syslog(LOG_ERR, "%s: Invalid arguments!", "remote_pexil_send_request");
        return -1;
    }
    // A descriptor that is not open fails without setting unsent, as there is no connection for
    // the caller to close. The flag is set below, when send itself reports an error.
    if (link->fd < 0)
        return -1;
    /* A far end that has gone must fail the send, not raise SIGPIPE on whichever thread sends. */
    gssize sent = send(link->fd, line, strlen(line), MSG_NOSIGNAL);
    if (sent < 0) {
        syslog(LOG_ERR, "Send request: (%s)", g_strerror(errno));
        link->unsent = TRUE;
        return -1;
    }
    return sent;
}

gssize remote_pexil_send_request(gint fd, const gchar *line)
{
    remote_pexil_link link = { fd, FALSE };
    return send_request(&link, line);
}

/* Reads the header line byte by byte; FALSE (logged) when it could not be read or parsed.  Twelve
 * bytes without a line feed leave both numbers 0. */
static gboolean receive_header(gint fd, gint *status, gint *length)
{
    // One byte more than can be received, all zero, so the text is terminated wherever reading
    // stops.
    gchar header[REMOTE_PEXIL_HEADER_MAX + 1] = {};
    *status = 0;
    *length = 0;
    for (gint i = 0; i < REMOTE_PEXIL_HEADER_MAX; i++) {
        // Single bytes are read so that nothing beyond the line feed is taken; what follows
        // belongs to receive_content. Zero or less covers a hang-up, an error and the receive
        // timeout alike.
        if (recv(fd, &header[i], 1, 0) <= 0) {
            syslog(LOG_ERR, "%s: Error, failed to receive remote camera response header!",
                   "remote_pexil_send_rec");
            return FALSE;
        }
        if (header[i] == '\n') {
            header[i] = '\0';
            // "200 5120" sets status 200 and length 5120. "200" alone converts one number and
            // fails, and a line without numbers fails as well.
            if (sscanf(header, "%d %d", status, length) < 2) {
                syslog(LOG_ERR, "%s: Error, failed to parse remote camera response header!",
                       "remote_pexil_send_rec");
                return FALSE;
            }
            break;
        }
    }
    return TRUE;
}

/* Reads exactly LENGTH bytes of content in at most REMOTE_PEXIL_RECEIVE_TRIES receive calls. */
static gboolean receive_content(gint fd, gchar *buffer, gsize length)
{
    gsize received = 0;
    // A stream may deliver the content in pieces of any size, so each call asks for what is still
    // missing and appends it at the offset reached so far.
    for (guint calls = 0; received < length;) {
        gssize n = recv(fd, buffer + received, length - received, 0);
        if (n <= 0) {
            /* A far end that hangs up half-way has reset the exchange. */
            const gchar *reason = n == 0 ? g_strerror(ECONNRESET) : g_strerror(errno);
            syslog(LOG_ERR, "%s: Error receiving remote camera response content: %s",
                   "remote_pexil_send_rec", reason);
            return FALSE;
        }
        received += static_cast<gsize>(n);
        // Counted after the piece is added: call number REMOTE_PEXIL_RECEIVE_TRIES may still
        // complete the content, but one more fails even if it brought the last byte.
        if (++calls > REMOTE_PEXIL_RECEIVE_TRIES) {
            syslog(
                LOG_ERR,
                "%s: Error, max receive tries reached to receive remote camera response content!",
                "remote_pexil_send_rec");
            return FALSE;
        }
    }
    return TRUE;
}

gchar *remote_pexil_send_rec_on(remote_pexil_link *link, const gchar *request, const gchar *search,
                                gsize *size, gboolean raw)
{
    // A search needs terminated text, and a raw buffer has no terminator, so the two cannot be
    // combined.
    g_return_val_if_fail(!raw || !search, nullptr);
    if (!request) {
        syslog(LOG_ERR, "%s: failed send request! NULL pointer.", "remote_pexil_send_rec");
        return nullptr;
    }
    if (send_request(link, request) < 0) {
        syslog(LOG_ERR, "%s: Failed to send remote camera request!", "remote_pexil_send_rec");
        return nullptr;
    }

    gint fd = link->fd;
    gint status, length;
    if (!receive_header(fd, &status, &length))
        return nullptr;
    // Tested before the length range, so that this state is logged as a camera that is not ready
    // and not as a bad reply.
    if (status == 0 && length == 0) {
        syslog(LOG_WARNING, "Received non valid response. Remote camera connection not ready.");
        return nullptr;
    }
    // The length comes from the far end. It is bounded before the allocation, and being at least 1
    // it can be cast to gsize without turning a negative number into a huge one.
    if (length < 1 || length > (raw ? REMOTE_PEXIL_RAW_MAX : REMOTE_PEXIL_TEXT_MAX)) {
        syslog(LOG_ERR, "%s: Error, bad reply received from remote camera",
               "remote_pexil_send_rec");
        return nullptr;
    }

    // Text gets one extra zero byte: 100 bytes of content allocate 101, and *size reports 101. Raw
    // content allocates and reports exactly 100.
    gsize allocated = raw ? static_cast<gsize>(length) : static_cast<gsize>(length) + 1;
    g_autofree gchar *buffer = static_cast<gchar *>(g_try_malloc0(allocated));
    if (!buffer) {
        syslog(LOG_ERR, "%s: Error, bad reply received from remote camera",
               "remote_pexil_send_rec");
        return nullptr;
    }
    // Set before the content has arrived, so *size means something only when the function returns
    // a buffer.
    if (size)
        *size = allocated;
    // The content is read before the status is judged, so that an error page is also taken off the
    // socket and does not run into the header of the next reply.
    if (!receive_content(fd, buffer, static_cast<gsize>(length)))
        return nullptr;
    /* Text stays terminated: the zeroed byte after the content. */

    if (status == 401 || status == 503)
        return static_cast<gchar *>(g_steal_pointer(&buffer));
    if (status != 200) {
        syslog(LOG_ERR,
               "%s: Error, failed to get a response from remote camera, HTTP error code: %d",
               "remote_pexil_send_rec", status);
        return nullptr;
    }
    if (!search)
        return static_cast<gchar *>(g_steal_pointer(&buffer));

    // Finds the last occurrence and returns a copy from there to the end of the reply, not just
    // the one line. *size, if asked for, still describes the whole buffer and not this copy.
    const gchar *found = g_strrstr(buffer, search);
    if (!found) {
        syslog(LOG_WARNING, "Failed to find parameter string: %s", search);
        return nullptr;
    }
    return g_strdup(found);
}

// The link ends with this call and its unsent flag with it, so the caller sees NULL for a failed
// send and for a bad answer alike.
gchar *remote_pexil_send_rec(gint fd, const gchar *request, const gchar *search, gsize *size,
                             gboolean raw)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_pexil_send_rec_on(&link, request, search, size, raw);
}

gchar *remote_pexil_get_param_on(remote_pexil_link *link, const gchar *group)
{
    if (!group) {
        syslog(LOG_ERR, "Parameter not set!");
        return nullptr;
    }
    // GROUP is inserted as it stands and must not hold a line break, which would end the request
    // early.
    g_autofree gchar *line = g_strdup_printf("GET orvo-cgi/param.cgi?action=list&group=%s 1\n",
                                             group);
    if (!line) {
        syslog(LOG_ERR, "No send buffer allocated!");
        return nullptr;
    }
    g_autofree gchar *item = remote_pexil_send_rec_on(link, line, group, nullptr, FALSE);
    if (!item) {
        syslog(LOG_WARNING, "Failed to find parameter string!");
        return nullptr;
    }
    // Takes what follows the last "=", line break included: "Properties.Image.Resolution=640x480"
    // yields "640x480". The sign can be missing, because a 401 or 503 page is returned before the
    // search is made.
    const gchar *equals = strrchr(item, '=');
    if (!equals) {
        syslog(LOG_ERR, "Failed to find parameter value! from string:%s", item);
        return nullptr;
    }
    gchar *value = g_strdup(equals + 1);
    if (!value)
        syslog(LOG_ERR, "Failed to allocate reply string!");
    return value;
}

gchar *remote_pexil_get_param(gint fd, const gchar *group)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_pexil_get_param_on(&link, group);
}

gchar *remote_pexil_ptz_query_on(remote_pexil_link *link, const gchar *query)
{
    if (!query) {
        syslog(LOG_ERR, "Parameter not set!");
        return nullptr;
    }
    g_autofree gchar *line = g_strdup_printf("GET orvo-cgi/com/ptz.cgi?query=%s 1\n", query);
    if (!line) {
        syslog(LOG_ERR, "No send buffer allocated!");
        return nullptr;
    }
    // Without a search string the whole reply comes back, and the caller picks out its items. A
    // query of "status" sends "GET orvo-cgi/com/ptz.cgi?query=status 1".
    gchar *content = remote_pexil_send_rec_on(link, line, nullptr, nullptr, FALSE);
    if (!content)
        syslog(LOG_WARNING, "Failed to find ptz string!");
    /* The exchange's buffer is already the caller's own copy of the whole content. */
    return content;
}

gchar *remote_pexil_ptz_query(gint fd, const gchar *query)
{
    remote_pexil_link link = { fd, FALSE };
    return remote_pexil_ptz_query_on(&link, query);
}
