#define G_LOG_DOMAIN "ovhttp"

#include "ovhttp.h"

#include <gio/gunixsocketaddress.h>
#include <libsoup/soup.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define OV_HTTP_DEFAULT_SOCKET "/run/viewpick/http.sock"
#define OV_HTTP_SOCKET_MODE 0660
/* A connection that neither sends nor takes anything for this long is closed. */
#define OV_HTTP_IDLE_TIMEOUT_S 30
#define OV_HTTP_USER_HEADER "X-Authenticated-User"

struct _OvHttpHandler {
    OvHttpCallback callback;
    gpointer user_data;
    gchar *socket_path;
    SoupServer *server;
};

/* --- the socket --- */

/* TRUE when something accepts connections on the socket at PATH (found without waiting). */
static gboolean socket_is_live(const gchar *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FALSE;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path, sizeof address.sun_path);
    gboolean live = connect(fd, (struct sockaddr *)&address, sizeof address) == 0 ||
                    errno == EINPROGRESS || errno == EAGAIN;
    close(fd);
    return live;
}

/* Makes way for a new socket at PATH: a stale socket left there is removed; one that something
 * listens on, and anything else, is an error. */
static gboolean clear_socket_path(const gchar *path, GError **error)
{
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno == ENOENT)
            return TRUE;
        int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s: %s", path,
                    g_strerror(code));
        return FALSE;
    }
    if (!S_ISSOCK(status.st_mode)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s exists and is no socket", path);
        return FALSE;
    }
    if (socket_is_live(path)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "%s is in use", path);
        return FALSE;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code),
                    "removing the old socket %s: %s", path, g_strerror(code));
        return FALSE;
    }
    return TRUE;
}

static GSocket *listening_socket(const gchar *path, GError **error)
{
    if (strlen(path) >= sizeof(((struct sockaddr_un *)NULL)->sun_path)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG, "%s: name too long", path);
        return NULL;
    }
    if (!clear_socket_path(path, error))
        return NULL;
    g_autoptr(GSocket) socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                             G_SOCKET_PROTOCOL_DEFAULT, error);
    if (!socket)
        return NULL;
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
    if (!g_socket_bind(socket, address, FALSE, error)) {
        g_prefix_error(error, "binding %s: ", path);
        return NULL;
    }
    if (chmod(path, OV_HTTP_SOCKET_MODE) != 0) {
        int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "chmod %s: %s", path,
                    g_strerror(code));
        unlink(path);
        return NULL;
    }
    if (!g_socket_listen(socket, error)) {
        g_prefix_error(error, "listening on %s: ", path);
        unlink(path);
        return NULL;
    }
    return static_cast<GSocket *>(g_steal_pointer(&socket));
}

/* --- the CGI response text --- */

struct cgi_header {
    gchar *name;
    gchar *value;
};

static void cgi_header_clear(gpointer data)
{
    cgi_header *header = static_cast<cgi_header *>(data);
    g_free(header->name);
    g_free(header->value);
}

struct cgi_reply {
    guint status = SOUP_STATUS_OK;
    gchar *reason = NULL; /* NULL: the status's usual phrase */
    GArray *headers = NULL;
    const gchar *body = NULL;
    gsize body_size = 0;

    cgi_reply()
    {
        headers = g_array_new(FALSE, TRUE, sizeof(cgi_header));
        g_array_set_clear_func(headers, cgi_header_clear);
    }
    ~cgi_reply()
    {
        g_free(reason);
        g_array_unref(headers);
    }
    cgi_reply(const cgi_reply &) = delete;
    cgi_reply &operator=(const cgi_reply &) = delete;
};

/* RFC 9110 token characters. */
static gboolean is_token(const gchar *text, gsize size)
{
    if (size == 0)
        return FALSE;
    for (gsize i = 0; i < size; i++) {
        guchar c = (guchar)text[i];
        if (!g_ascii_isalnum(c) && !strchr("!#$%&'*+-.^_`|~", c))
            return FALSE;
    }
    return TRUE;
}

/* Visible characters, spaces and tabs only. */
static gboolean is_field_value(const gchar *text, gsize size)
{
    for (gsize i = 0; i < size; i++) {
        guchar c = (guchar)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return FALSE;
    }
    return TRUE;
}

/* "CODE" or "CODE REASON", CODE a final status (200 to 599). */
static gboolean parse_status(const gchar *value, cgi_reply *reply, GError **error)
{
    if (!g_ascii_isdigit(value[0]) || !g_ascii_isdigit(value[1]) || !g_ascii_isdigit(value[2]) ||
        (value[3] != '\0' && value[3] != ' ' && value[3] != '\t')) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "malformed status \"%s\"", value);
        return FALSE;
    }
    guint code = (guint)(value[0] - '0') * 100 + (guint)(value[1] - '0') * 10 +
                 (guint)(value[2] - '0');
    if (code < 200 || code > 599) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "status %u is no final status",
                    code);
        return FALSE;
    }
    reply->status = code;
    const gchar *reason = value + 3;
    while (*reason == ' ' || *reason == '\t')
        reason++;
    g_clear_pointer(&reply->reason, g_free);
    if (*reason)
        reply->reason = g_strdup(reason);
    return TRUE;
}

static gboolean malformed_line(const gchar *line, gsize length, GError **error)
{
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "malformed header line \"%.*s\"",
                (int)length, line);
    return FALSE;
}

/* Reads TEXT (SIZE bytes) as header lines ending in "\r\n" or "\n", a blank line and the body. */
static gboolean parse_cgi_reply(const gchar *text, gsize size, cgi_reply *reply, GError **error)
{
    if (size == 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "nothing written");
        return FALSE;
    }
    gboolean status_seen = FALSE;
    gsize position = 0;
    for (;;) {
        const gchar *line = text + position;
        const gchar *end = static_cast<const gchar *>(memchr(line, '\n', size - position));
        if (!end) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "no blank line after the headers");
            return FALSE;
        }
        position = (gsize)(end - text) + 1;
        gsize length = (gsize)(end - line);
        if (length > 0 && line[length - 1] == '\r')
            length--;
        if (length == 0)
            break;

        const gchar *colon = static_cast<const gchar *>(memchr(line, ':', length));
        if (!colon || !is_token(line, (gsize)(colon - line))) {
            return malformed_line(line, length, error);
        }
        const gchar *value = colon + 1;
        const gchar *value_end = line + length;
        while (value < value_end && (*value == ' ' || *value == '\t'))
            value++;
        while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t'))
            value_end--;
        if (!is_field_value(value, (gsize)(value_end - value))) {
            return malformed_line(line, length, error);
        }
        g_autofree gchar *name = g_strndup(line, (gsize)(colon - line));
        g_autofree gchar *field = g_strndup(value, (gsize)(value_end - value));
        if (g_ascii_strcasecmp(name, "Status") == 0) {
            if (status_seen) {
                g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "a second status");
                return FALSE;
            }
            status_seen = TRUE;
            if (!parse_status(field, reply, error))
                return FALSE;
            continue;
        }
        cgi_header header = { static_cast<gchar *>(g_steal_pointer(&name)),
                              static_cast<gchar *>(g_steal_pointer(&field)) };
        g_array_append_val(reply->headers, header);
    }
    reply->body = text + position;
    reply->body_size = size - position;
    return TRUE;
}

/* The message framing is the server's: the callback's own length and coding are left out. */
static gboolean is_framing_header(const gchar *name)
{
    return g_ascii_strcasecmp(name, "Content-Length") == 0 ||
           g_ascii_strcasecmp(name, "Transfer-Encoding") == 0;
}

static void respond(SoupServerMessage *message, const gchar *text, gsize size)
{
    cgi_reply reply;
    g_autoptr(GError) error = NULL;
    if (!parse_cgi_reply(text, size, &reply, &error)) {
        g_autofree gchar *uri = g_uri_to_string(soup_server_message_get_uri(message));
        g_warning("reply to %s %s is no CGI response: %s", soup_server_message_get_method(message),
                  uri, error->message);
        soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, NULL);
        return;
    }
    soup_server_message_set_status(message, reply.status, reply.reason);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
    for (guint i = 0; i < reply.headers->len; i++) {
        const cgi_header *header = &g_array_index(reply.headers, cgi_header, i);
        if (!is_framing_header(header->name))
            soup_message_headers_append(headers, header->name, header->value);
    }
    if (reply.body_size > 0)
        soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                                 reply.body, reply.body_size);
}

/* --- requests --- */

/* The request's body up to its first NUL, or NULL when it has none. */
static gchar *request_body_text(SoupServerMessage *message)
{
    SoupMessageBody *body = soup_server_message_get_request_body(message);
    if (!body || body->length <= 0)
        return NULL;
    g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const gchar *data = static_cast<const gchar *>(g_bytes_get_data(bytes, &size));
    if (!data || size == 0)
        return NULL;
    return g_strndup(data, size);
}

static void on_request(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                       gpointer data)
{
    OvHttpHandler *handler = static_cast<OvHttpHandler *>(data);
    g_autofree gchar *body = request_body_text(message);
    const gchar *user = soup_message_headers_get_one(
        soup_server_message_get_request_headers(message), OV_HTTP_USER_HEADER);
    if (user && !*user)
        user = NULL;

    g_autoptr(GOutputStream) output = g_memory_output_stream_new_resizable();
    handler->callback(handler, soup_server_message_get_method(message), body, user, output,
                      handler->user_data);
    g_output_stream_close(output, NULL, NULL);
    GMemoryOutputStream *written = G_MEMORY_OUTPUT_STREAM(output);
    respond(message, static_cast<const gchar *>(g_memory_output_stream_get_data(written)),
            g_memory_output_stream_get_data_size(written));
}

/* Bounds every wait of the connection the request arrived on. */
static void on_request_started(SoupServer *, SoupServerMessage *message, gpointer)
{
    GSocket *socket = soup_server_message_get_socket(message);
    if (socket)
        g_socket_set_timeout(socket, OV_HTTP_IDLE_TIMEOUT_S);
}

/* --- the handler --- */

OvHttpHandler *ov_http_handler_new(OvHttpCallback callback, gpointer user_data)
{
    g_return_val_if_fail(callback, NULL);
    const gchar *path = g_getenv("OV_HTTP_SOCKET");
    if (!path || !*path)
        path = OV_HTTP_DEFAULT_SOCKET;

    g_autoptr(GError) error = NULL;
    g_autoptr(GSocket) socket = listening_socket(path, &error);
    if (!socket) {
        g_warning("HTTP handler not started: %s", error->message);
        return NULL;
    }
    g_autoptr(SoupServer) server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, NULL));
    if (!soup_server_listen_socket(server, socket, (SoupServerListenOptions)0, &error)) {
        g_warning("HTTP handler not started: serving %s: %s", path, error->message);
        unlink(path);
        return NULL;
    }
    OvHttpHandler *handler = g_new0(OvHttpHandler, 1);
    handler->callback = callback;
    handler->user_data = user_data;
    handler->socket_path = g_strdup(path);
    g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), NULL);
    soup_server_add_handler(server, NULL, on_request, handler, NULL);
    handler->server = static_cast<SoupServer *>(g_steal_pointer(&server));
    return handler;
}

void ov_http_handler_free(OvHttpHandler *handler)
{
    if (!handler)
        return;
    soup_server_disconnect(handler->server);
    g_clear_object(&handler->server);
    /* Only our own socket: whatever has taken its place since stays. */
    struct stat status;
    if (lstat(handler->socket_path, &status) == 0 && S_ISSOCK(status.st_mode))
        unlink(handler->socket_path);
    g_free(handler->socket_path);
    g_free(handler);
}

const gchar *ov_http_handler_get_socket_path(OvHttpHandler *handler)
{
    g_return_val_if_fail(handler, NULL);
    return handler->socket_path;
}
