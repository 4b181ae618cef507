#define G_LOG_DOMAIN "ovhttp"

#include "ovhttp.h"

#include <glib-unix.h>
#include <microhttpd.h>

#include <errno.h>
#include <malloc.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "listen_backlog.h"

#define OV_HTTP_DEFAULT_SOCKET "/run/viewpick/http.sock"
#define OV_HTTP_SOCKET_MODE 0660
/* Connections wait here while the callback runs (the main context accepts none meanwhile): the web
 * server opens one per client it forwards, a thousand and more at once. The kernel caps it at
 * net.core.somaxconn. */
#define OV_HTTP_LISTEN_BACKLOG 4096
/* A connection that neither sends nor takes anything for this long is closed; the next request on
 * a kept connection must also have arrived whole within this long of the one before. */
#define OV_HTTP_IDLE_TIMEOUT_S 30
/* A connection's first request must have arrived whole (head and body) this long after its
 * accept, however steadily it trickles. */
#define OV_HTTP_REQUEST_TIMEOUT_S 10
/* The most connections the HTTP library takes, whatever the descriptor limit. */
#define OV_HTTP_LIBRARY_CONNECTIONS (FD_SETSIZE - 4)
/* Room kept for new connections: once the open ones come this close to what the library or the
 * descriptors take, each new one closes the oldest that has not sent a request's head yet and has
 * been open at least OV_HTTP_PUSH_OUT_AGE_MS (the web server's own send theirs at once). */
#define OV_HTTP_NEW_CONNECTION_SHARE 64
#define OV_HTTP_PUSH_OUT_AGE_MS 1000
/* How often the request deadlines are looked at. */
#define OV_HTTP_DEADLINE_CHECK_MS 1000
/* Descriptors left free for the rest of the process (its bus calls, files and log) however many
 * connections are open: a connection that would take one of them is closed at once. */
#define OV_HTTP_DESCRIPTOR_RESERVE 32
/* An accept that fails (no descriptor, no memory) is tried again after this long. */
#define OV_HTTP_ACCEPT_RETRY_MS 100
/* Connections accepted at most in one turn of the main context. */
#define OV_HTTP_ACCEPTS_PER_TURN 16
#define OV_HTTP_USER_HEADER "X-Authenticated-User"
/* Connections open at once above which their memory is given back once most have gone. */
#define OV_HTTP_CROWD 64

struct ov_http_source;

/* Why connections are refused, if they are (each logged when it begins). */
enum ov_http_refusing {
    OV_HTTP_REFUSING_NONE,
    OV_HTTP_REFUSING_NO_ROOM,       /* a connection would take a reserved descriptor */
    OV_HTTP_REFUSING_CANNOT_ACCEPT, /* accept itself fails */
    OV_HTTP_REFUSING_LIBRARY_FULL,  /* the HTTP library holds as many connections as it takes */
};

/* One open connection, from the library's start notice to its close notice. */
struct ov_http_connection {
    int fd;
    gint64 due;      /* when its request must have arrived whole (monotonic µs) */
    gint64 accepted; /* monotonic µs */
    gboolean head;   /* the head of a request has arrived since the accept */
    gboolean whole;  /* its request has arrived whole and is answered or being answered */
    gboolean served; /* it has had a request answered */
    gboolean shut;   /* closed by us; the library is letting it go */
    GList link;      /* in the handler's open connections, oldest first */
};

struct _OvHttpHandler {
    OvHttpCallback callback;
    gpointer user_data;
    struct MHD_Connection *answering; /* the connection whose request the callback has */
    gchar *socket_path;
    int listening_fd;
    GMainContext *context;
    guint listening; /* the watch on the listening socket, while it is on */
    guint retry;     /* the timeout that turns it on again */
    struct MHD_Daemon *daemon;
    ov_http_source *source;
    /* The descriptors the process held when the handler started, its own included. */
    guint base_descriptors;
    guint connections;
    guint connections_peak; /* the most open at once since memory was last given back */
    ov_http_refusing refusing;
    GQueue open;           /* of ov_http_connection, oldest first */
    guint deadlines;       /* the timeout that checks the request deadlines, while any are open */
    guint shutting;        /* connections closed by us that the library has not let go yet */
    gboolean pushing_out;  /* new connections close old ones that have sent no whole request */
    gboolean closing_late; /* connections are being closed at their request deadline */
};

/* --- the socket --- */

static void set_errno_error(GError **error, int code, const gchar *what, const gchar *path)
{
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s%s: %s", what, path,
                g_strerror(code));
}

/* A unix stream socket (close-on-exec, non-blocking) with PATH in ADDRESS; -1 with ERROR. */
static int unix_socket(const gchar *path, struct sockaddr_un *address, GError **error)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_errno_error(error, errno, "a socket for ", path);
        return -1;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    g_strlcpy(address->sun_path, path, sizeof address->sun_path);
    return fd;
}

/* TRUE when something accepts connections on the socket at PATH (found without waiting). */
static gboolean socket_is_live(const gchar *path)
{
    struct sockaddr_un address;
    int fd = unix_socket(path, &address, NULL);
    if (fd < 0)
        return FALSE;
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
        set_errno_error(error, errno, "", path);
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
        set_errno_error(error, errno, "removing the old socket ", path);
        return FALSE;
    }
    return TRUE;
}

/* The listening socket at PATH, or -1 with ERROR (and nothing left at PATH). */
static int listening_socket(const gchar *path, GError **error)
{
    if (strlen(path) >= sizeof(((struct sockaddr_un *)NULL)->sun_path)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG, "%s: name too long", path);
        return -1;
    }
    if (!clear_socket_path(path, error))
        return -1;
    struct sockaddr_un address;
    int fd = unix_socket(path, &address, error);
    if (fd < 0)
        return -1;
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        set_errno_error(error, errno, "binding ", path);
        close(fd);
        return -1;
    }
    const gchar *step = NULL;
    if (chmod(path, OV_HTTP_SOCKET_MODE) != 0)
        step = "chmod ";
    else if (listen(fd, OV_HTTP_LISTEN_BACKLOG) != 0)
        step = "listening on ";
    if (step) {
        set_errno_error(error, errno, step, path);
        close(fd);
        unlink(path);
        return -1;
    }
    int cap = listen_backlog_cap();
    if (cap >= 0 && cap < OV_HTTP_LISTEN_BACKLOG)
        g_warning("the kernel keeps the backlog of %s to %d connections (net.core.somaxconn), not "
                  "%d",
                  path, cap, OV_HTTP_LISTEN_BACKLOG);
    return fd;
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
    guint status = MHD_HTTP_OK;
    GArray *headers = NULL;
    const gchar *body = NULL;
    gsize body_size = 0;

    cgi_reply()
    {
        headers = g_array_new(FALSE, TRUE, sizeof(cgi_header));
        g_array_set_clear_func(headers, cgi_header_clear);
    }
    ~cgi_reply() { g_array_unref(headers); }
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

/* "CODE" or "CODE REASON", CODE a final status (200 to 599). The response carries the status's
 * usual reason phrase: the reason written is not sent. */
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

/* Queues RESPONSE (released) with STATUS; MHD_NO, which closes the connection, when the library
 * refuses it. */
static enum MHD_Result queue(struct MHD_Connection *connection, guint status,
                             struct MHD_Response *response)
{
    enum MHD_Result queued = response ? MHD_queue_response(connection, status, response) : MHD_NO;
    if (response)
        MHD_destroy_response(response);
    if (queued != MHD_YES)
        g_warning("a response could not be queued");
    return queued;
}

static enum MHD_Result respond_500(struct MHD_Connection *connection)
{
    return queue(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                 MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT));
}

/* Queues the HTTP response for the CGI response TEXT (SIZE bytes) written to METHOD URL. */
static enum MHD_Result respond(struct MHD_Connection *connection, const char *method,
                               const char *url, const gchar *text, gsize size)
{
    cgi_reply reply;
    g_autoptr(GError) error = NULL;
    if (!parse_cgi_reply(text, size, &reply, &error)) {
        g_warning("reply to %s %s is no CGI response: %s", method, url, error->message);
        return respond_500(connection);
    }
    struct MHD_Response *response = MHD_create_response_from_buffer(
        reply.body_size, (void *)(reply.body_size > 0 ? reply.body : ""), MHD_RESPMEM_MUST_COPY);
    for (guint i = 0; response && i < reply.headers->len; i++) {
        const cgi_header *header = &g_array_index(reply.headers, cgi_header, i);
        if (is_framing_header(header->name))
            continue;
        if (MHD_add_response_header(response, header->name, header->value) != MHD_YES) {
            g_warning("reply to %s %s: the header \"%s: %s\" cannot be sent", method, url,
                      header->name, header->value);
            MHD_destroy_response(response);
            return respond_500(connection);
        }
    }
    return queue(connection, reply.status, response);
}

/* --- requests --- */

/* A body beyond OV_HTTP_BODY_LIMIT: logged once per request. */
static void warn_body_too_large(const char *method, const char *url, const gchar *how)
{
    g_warning("refused the request %s %s: its body is larger than %d bytes (%s)", method, url,
              OV_HTTP_BODY_LIMIT, how);
}

/* Called for a request's head, each piece of its body and once more at its end, the body so far
 * in *REQUEST_DATA; the callback runs at the end. */
/* Our record of CONNECTION. */
static ov_http_connection *connection_record(struct MHD_Connection *connection)
{
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(
        connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ov_http_connection *>(info->socket_context) : NULL;
}

/* The request on CONNECTION has arrived whole: its deadline no longer applies. */
static void request_arrived(struct MHD_Connection *connection)
{
    ov_http_connection *record = connection_record(connection);
    if (record)
        record->whole = TRUE;
}

static enum MHD_Result on_request(void *data, struct MHD_Connection *connection, const char *url,
                                  const char *method, const char *, const char *upload_data,
                                  size_t *upload_data_size, void **request_data)
{
    OvHttpHandler *handler = static_cast<OvHttpHandler *>(data);
    GByteArray *received = static_cast<GByteArray *>(*request_data);
    if (!received) {
        /* A body announced beyond the limit is answered before any of it is read; the library
         * then closes the connection. */
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && g_ascii_strtoull(length, NULL, 10) > OV_HTTP_BODY_LIMIT) {
            warn_body_too_large(method, url, "announced");
            request_arrived(connection);
            return queue(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                         MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT));
        }
        ov_http_connection *record = connection_record(connection);
        if (record)
            record->head = TRUE;
        *request_data = g_byte_array_new();
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        /* No response can be queued amid the body: the connection is closed instead. */
        if (*upload_data_size > OV_HTTP_BODY_LIMIT - received->len) {
            warn_body_too_large(method, url, "sent in chunks");
            return MHD_NO;
        }
        g_byte_array_append(received, reinterpret_cast<const guint8 *>(upload_data),
                            (guint)*upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }

    request_arrived(connection);
    /* The body up to its first NUL, or none. */
    g_autofree gchar *body = received->len > 0
                                 ? g_strndup(reinterpret_cast<const gchar *>(received->data),
                                             received->len)
                                 : NULL;
    const gchar *user = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    OV_HTTP_USER_HEADER);
    if (user && !*user)
        user = NULL;

    g_autoptr(GOutputStream) output = g_memory_output_stream_new_resizable();
    handler->answering = connection;
    handler->callback(handler, method, body, user, output, handler->user_data);
    handler->answering = NULL;
    g_output_stream_close(output, NULL, NULL);
    GMemoryOutputStream *written = G_MEMORY_OUTPUT_STREAM(output);
    return respond(connection, method, url,
                   static_cast<const gchar *>(g_memory_output_stream_get_data(written)),
                   g_memory_output_stream_get_data_size(written));
}

const gchar *ov_http_handler_get_header(OvHttpHandler *handler, const gchar *name)
{
    g_return_val_if_fail(name, NULL);
    if (!handler || !handler->answering)
        return NULL;
    return MHD_lookup_connection_value(handler->answering, MHD_HEADER_KIND, name);
}

/* A request is over, answered or not: on a kept connection the next must arrive whole within the
 * idle bound. */
static void on_request_completed(void *, struct MHD_Connection *connection, void **request_data,
                                 enum MHD_RequestTerminationCode)
{
    g_clear_pointer(reinterpret_cast<GByteArray **>(request_data), g_byte_array_unref);
    ov_http_connection *record = connection_record(connection);
    if (record && record->whole) {
        record->whole = FALSE;
        record->served = TRUE;
        record->due = g_get_monotonic_time() + OV_HTTP_IDLE_TIMEOUT_S * G_GINT64_CONSTANT(1000000);
    }
}

/* --- connections --- */

/* The descriptors the process holds now. */
static guint open_descriptors(void)
{
    g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, NULL);
    if (!dir)
        return 0;
    guint count = 0;
    while (g_dir_read_name(dir))
        count++;
    return count > 0 ? count - 1 : 0; /* the listing's own */
}

/* Whether one more connection, accepted already, leaves the reserve free under the process's
 * descriptor limit as it is now; the limit in *LIMIT. */
static gboolean room_for_connection(OvHttpHandler *handler, rlim_t *limit)
{
    struct rlimit bound;
    if (getrlimit(RLIMIT_NOFILE, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY)
        return TRUE;
    *limit = bound.rlim_cur;
    rlim_t used = (rlim_t)handler->base_descriptors + handler->connections + 1;
    return used + OV_HTTP_DESCRIPTOR_RESERVE <= bound.rlim_cur;
}

/* Closes RECORD's connection under the library, which then lets it go as a peer that hung up. */
static void shut_connection(OvHttpHandler *handler, ov_http_connection *record)
{
    record->shut = TRUE;
    handler->shutting++;
    (void)shutdown(record->fd, SHUT_RDWR);
}

/* The most connections that may be open: the library's own bound, and the descriptor limit less
 * the reserve. */
static guint connection_capacity(OvHttpHandler *handler)
{
    guint capacity = OV_HTTP_LIBRARY_CONNECTIONS;
    struct rlimit bound;
    if (getrlimit(RLIMIT_NOFILE, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY) {
        rlim_t kept = (rlim_t)handler->base_descriptors + OV_HTTP_DESCRIPTOR_RESERVE;
        capacity = (guint)MIN((rlim_t)capacity, bound.rlim_cur > kept ? bound.rlim_cur - kept : 0);
    }
    return capacity;
}

/* Keeps room for new connections: near the capacity, closes the oldest connection that has not
 * had a request answered nor sent a request's head since it was accepted a while ago. */
static void make_room(OvHttpHandler *handler)
{
    guint capacity = connection_capacity(handler);
    /* Those closing still count with the library until it has let them go. */
    if (handler->connections - handler->shutting + OV_HTTP_NEW_CONNECTION_SHARE < capacity) {
        handler->pushing_out = FALSE;
        return;
    }
    gint64 settled = g_get_monotonic_time() - OV_HTTP_PUSH_OUT_AGE_MS * G_GINT64_CONSTANT(1000);
    for (GList *link = handler->open.head; link; link = link->next) {
        ov_http_connection *record = static_cast<ov_http_connection *>(link->data);
        if (record->accepted > settled)
            return; /* the rest are younger still */
        if (record->served || record->head || record->whole || record->shut)
            continue;
        if (!handler->pushing_out)
            g_warning("%u connections open of %u: each new one closes the oldest that has not sent "
                      "a request's head",
                      handler->connections, capacity);
        handler->pushing_out = TRUE;
        shut_connection(handler, record);
        if (handler->connections - handler->shutting + OV_HTTP_NEW_CONNECTION_SHARE < capacity)
            return;
    }
}

/* Hands the connection CLIENT (from ADDRESS) to the library, or closes it when it would take one
 * of the reserved descriptors. */
static void take_connection(OvHttpHandler *handler, int client, const struct sockaddr *address,
                            socklen_t size)
{
    make_room(handler);
    rlim_t limit = 0;
    if (!room_for_connection(handler, &limit)) {
        if (handler->refusing != OV_HTTP_REFUSING_NO_ROOM)
            g_warning("refusing connections: %u are open, and the descriptor limit %llu leaves no "
                      "more beside the %d kept for the rest of the process",
                      handler->connections, (unsigned long long)limit, OV_HTTP_DESCRIPTOR_RESERVE);
        handler->refusing = OV_HTTP_REFUSING_NO_ROOM;
        close(client);
        return;
    }
    guint open_now = handler->connections;
    /* The library closes the socket itself when it cannot take it: above all once it holds as
     * many connections as it takes (FD_SETSIZE - 4), whatever the descriptor limit. */
    if (MHD_add_connection(handler->daemon, client, address, size) != MHD_YES) {
        if (handler->refusing != OV_HTTP_REFUSING_LIBRARY_FULL)
            g_warning("refusing connections: %u are open and the HTTP library takes no more (%s)",
                      open_now, g_strerror(errno));
        handler->refusing = OV_HTTP_REFUSING_LIBRARY_FULL;
        return;
    }
    if (handler->refusing != OV_HTTP_REFUSING_NONE)
        g_message("accepting connections again (%u open)", open_now);
    handler->refusing = OV_HTTP_REFUSING_NONE;
}

static void watch_listening_socket(OvHttpHandler *handler);

static gboolean on_accept_retry(gpointer data)
{
    OvHttpHandler *handler = static_cast<OvHttpHandler *>(data);
    handler->retry = 0;
    watch_listening_socket(handler);
    return G_SOURCE_REMOVE;
}

/* Accepts what the backlog holds. An accept that fails (for want of descriptors or memory, as a
 * rule) stops the watch for OV_HTTP_ACCEPT_RETRY_MS, the connections waiting in the backlog. */
static gboolean on_listening_socket(gint fd, GIOCondition, gpointer data)
{
    OvHttpHandler *handler = static_cast<OvHttpHandler *>(data);
    for (int i = 0; i < OV_HTTP_ACCEPTS_PER_TURN; i++) {
        struct sockaddr_storage address;
        socklen_t size = sizeof address;
        int client = accept4(fd, (struct sockaddr *)&address, &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0) {
            take_connection(handler, client, (struct sockaddr *)&address, size);
            continue;
        }
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK)
            break;
        if (code == EINTR || code == ECONNABORTED)
            continue;
        if (handler->refusing != OV_HTTP_REFUSING_CANNOT_ACCEPT)
            g_warning("cannot accept connections: %s; trying again every %d ms", g_strerror(code),
                      OV_HTTP_ACCEPT_RETRY_MS);
        handler->refusing = OV_HTTP_REFUSING_CANNOT_ACCEPT;
        handler->listening = 0;
        GSource *retry = g_timeout_source_new(OV_HTTP_ACCEPT_RETRY_MS);
        g_source_set_callback(retry, on_accept_retry, handler, NULL);
        g_source_set_name(retry, "ovhttp accept retry");
        handler->retry = g_source_attach(retry, handler->context);
        g_source_unref(retry);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

/* Closes the connections whose request has not arrived whole by its deadline; the check stops
 * while none is open. */
static gboolean on_deadline_check(gpointer data)
{
    OvHttpHandler *handler = static_cast<OvHttpHandler *>(data);
    gint64 now = g_get_monotonic_time();
    guint late = 0;
    for (GList *link = handler->open.head; link; link = link->next) {
        ov_http_connection *record = static_cast<ov_http_connection *>(link->data);
        if (record->whole || record->shut || now < record->due)
            continue;
        shut_connection(handler, record);
        late++;
    }
    if (late > 0 && !handler->closing_late)
        g_warning("closing connections that have not sent a whole request in time (%d s after "
                  "their accept, %d s after the request before): %u now",
                  OV_HTTP_REQUEST_TIMEOUT_S, OV_HTTP_IDLE_TIMEOUT_S, late);
    handler->closing_late = late > 0;
    if (g_queue_is_empty(&handler->open)) {
        handler->deadlines = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

static void on_connection(void *data, struct MHD_Connection *connection, void **socket_context,
                          enum MHD_ConnectionNotificationCode code)
{
    OvHttpHandler *handler = static_cast<OvHttpHandler *>(data);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        handler->connections++;
        handler->connections_peak = MAX(handler->connections_peak, handler->connections);
        const union MHD_ConnectionInfo *info = MHD_get_connection_info(
            connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        ov_http_connection *record = g_new0(ov_http_connection, 1);
        record->fd = info ? info->connect_fd : -1;
        record->accepted = g_get_monotonic_time();
        record->due = record->accepted + OV_HTTP_REQUEST_TIMEOUT_S * G_GINT64_CONSTANT(1000000);
        record->shut = record->fd < 0;
        record->link.data = record;
        g_queue_push_tail_link(&handler->open, &record->link);
        *socket_context = record;
        if (!handler->deadlines) {
            GSource *check = g_timeout_source_new(OV_HTTP_DEADLINE_CHECK_MS);
            g_source_set_callback(check, on_deadline_check, handler, NULL);
            g_source_set_name(check, "ovhttp request deadlines");
            handler->deadlines = g_source_attach(check, handler->context);
            g_source_unref(check);
        }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        ov_http_connection *record = static_cast<ov_http_connection *>(*socket_context);
        if (record) {
            if (record->shut && record->fd >= 0 && handler->shutting > 0)
                handler->shutting--;
            g_queue_unlink(&handler->open, &record->link);
            g_free(record);
            *socket_context = NULL;
        }
    }
    if (code == MHD_CONNECTION_NOTIFY_CLOSED && handler->connections > 0) {
        handler->connections--;
        /* Each connection's memory comes from the heap, where the few that stay pin what the
         * many that went leave free: once most of a crowd has gone, the free pages go back. */
        if (handler->connections_peak >= OV_HTTP_CROWD &&
            handler->connections <= handler->connections_peak / 4) {
            malloc_trim(0);
            handler->connections_peak = handler->connections;
        }
    }
}

/* The library's own messages are about single connections: debug records. It takes every
 * connection handed to it for TCP and says so when the TCP options fail on a unix socket, where
 * they mean nothing (data goes out at once): those are dropped. */
static void on_library_message(void *, const char *format, va_list arguments)
{
    g_autofree gchar *text = g_strdup_vprintf(format, arguments);
    g_strchomp(text);
    if (g_str_has_prefix(text, "Setting TCP_") || g_str_has_prefix(text, "Failed to push the data"))
        return;
    g_debug("%s", text);
}

/* --- the main context --- */

/* The library's one descriptor (its epoll set) and its timeouts on a main context. */
struct ov_http_source {
    GSource source;
    struct MHD_Daemon *daemon;
    gpointer descriptor;
};

/* TRUE when the library has work due now; else its next deadline in *TIMEOUT (-1: none). */
static gboolean daemon_due(struct MHD_Daemon *daemon, gint *timeout)
{
    MHD_UNSIGNED_LONG_LONG milliseconds = 0;
    if (MHD_get_timeout(daemon, &milliseconds) != MHD_YES) {
        *timeout = -1;
        return FALSE;
    }
    *timeout = milliseconds > (MHD_UNSIGNED_LONG_LONG)G_MAXINT ? G_MAXINT : (gint)milliseconds;
    return milliseconds == 0;
}

static gboolean source_prepare(GSource *source, gint *timeout)
{
    return daemon_due(reinterpret_cast<ov_http_source *>(source)->daemon, timeout);
}

static gboolean source_check(GSource *source)
{
    ov_http_source *http = reinterpret_cast<ov_http_source *>(source);
    if (g_source_query_unix_fd(source, http->descriptor) & (G_IO_IN | G_IO_ERR | G_IO_HUP))
        return TRUE;
    gint timeout;
    return daemon_due(http->daemon, &timeout);
}

static gboolean source_dispatch(GSource *source, GSourceFunc, gpointer)
{
    MHD_run(reinterpret_cast<ov_http_source *>(source)->daemon);
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs source_funcs = {
    source_prepare, source_check, source_dispatch, NULL, NULL, NULL
};

static void watch_listening_socket(OvHttpHandler *handler)
{
    GSource *source = g_unix_fd_source_new(handler->listening_fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(on_listening_socket), handler, NULL);
    g_source_set_name(source, "ovhttp listening socket");
    handler->listening = g_source_attach(source, handler->context);
    g_source_unref(source);
}

static void remove_source(GMainContext *context, guint *id)
{
    if (*id) {
        GSource *source = g_main_context_find_source_by_id(context, *id);
        if (source)
            g_source_destroy(source);
    }
    *id = 0;
}

/* --- the handler --- */

static void handler_free(OvHttpHandler *handler)
{
    remove_source(handler->context, &handler->listening);
    remove_source(handler->context, &handler->retry);
    remove_source(handler->context, &handler->deadlines);
    if (handler->source) {
        GSource *source = &handler->source->source;
        g_source_destroy(source);
        g_source_unref(source);
    }
    /* Closes every connection. */
    if (handler->daemon)
        MHD_stop_daemon(handler->daemon);
    if (handler->listening_fd >= 0)
        close(handler->listening_fd);
    g_main_context_unref(handler->context);
    g_free(handler->socket_path);
    g_free(handler);
}

OvHttpHandler *ov_http_handler_new(OvHttpCallback callback, gpointer user_data)
{
    g_return_val_if_fail(callback, NULL);
    const gchar *path = g_getenv("OV_HTTP_SOCKET");
    if (!path || !*path)
        path = OV_HTTP_DEFAULT_SOCKET;

    g_autoptr(GError) error = NULL;
    int fd = listening_socket(path, &error);
    if (fd < 0) {
        g_warning("HTTP handler not started: %s", error->message);
        return NULL;
    }
    OvHttpHandler *handler = g_new0(OvHttpHandler, 1);
    handler->callback = callback;
    handler->user_data = user_data;
    handler->socket_path = g_strdup(path);
    handler->listening_fd = fd;
    handler->context = g_main_context_ref_thread_default();
    /* Run from the main context below, with the connections this handler accepts: no thread and
     * no listening socket of the library's own. */
    handler->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG, 0, NULL, NULL, on_request,
        handler, MHD_OPTION_EXTERNAL_LOGGER, on_library_message, NULL,
        MHD_OPTION_CONNECTION_TIMEOUT, (unsigned int)OV_HTTP_IDLE_TIMEOUT_S,
        MHD_OPTION_NOTIFY_COMPLETED, on_request_completed, handler, MHD_OPTION_NOTIFY_CONNECTION,
        on_connection, handler, MHD_OPTION_END);
    const union MHD_DaemonInfo *info =
        handler->daemon ? MHD_get_daemon_info(handler->daemon, MHD_DAEMON_INFO_EPOLL_FD) : NULL;
    if (!info) {
        g_warning("HTTP handler not started: serving %s: the HTTP library did not start", path);
        handler_free(handler);
        unlink(path);
        return NULL;
    }
    handler->base_descriptors = open_descriptors();

    GSource *source = g_source_new(&source_funcs, sizeof(ov_http_source));
    handler->source = reinterpret_cast<ov_http_source *>(source);
    handler->source->daemon = handler->daemon;
    handler->source->descriptor = g_source_add_unix_fd(source, info->epoll_fd, G_IO_IN);
    g_source_set_name(source, "ovhttp connections");
    g_source_attach(source, handler->context);
    watch_listening_socket(handler);
    return handler;
}

void ov_http_handler_free(OvHttpHandler *handler)
{
    if (!handler)
        return;
    /* Only our own socket: whatever has taken its place since stays. */
    struct stat status;
    if (lstat(handler->socket_path, &status) == 0 && S_ISSOCK(status.st_mode))
        unlink(handler->socket_path);
    handler_free(handler);
}

const gchar *ov_http_handler_get_socket_path(OvHttpHandler *handler)
{
    g_return_val_if_fail(handler, NULL);
    return handler->socket_path;
}
