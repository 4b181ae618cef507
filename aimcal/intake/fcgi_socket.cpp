#include "intake/fcgi_socket.h"

#include <errno.h>
#include <fastcgi.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

/* One record header as it travels. */
struct record_header {
    unsigned version;
    unsigned type;
    unsigned request_id;
    gsize content_length;
    gsize padding_length;
};

static void give_up(fcgi_connection *connection, const char *format, ...) G_GNUC_PRINTF(2, 3);

static void give_up(fcgi_connection *connection, const char *format, ...)
{
    if (connection->refusal)
        return;
    va_list args;
    va_start(args, format);
    connection->refusal = g_strdup_vprintf(format, args);
    va_end(args);
}

/* Milliseconds from now until `until` (µs, monotonic), rounded up; 0 once it has passed. */
static int milliseconds_until(gint64 until)
{
    gint64 left = until - g_get_monotonic_time();
    if (left <= 0)
        return 0;
    return static_cast<int>(MIN((left + 999) / 1000, G_MAXINT));
}

/*
 * Waits until `events` may be done on the connection, up to `until`; FALSE once it has passed.
 * What is possible at once still counts after `until`: a request read ahead may come to its turn
 * late.
 */
static gboolean wait_for(fcgi_connection *connection, short events, gint64 until)
{
    for (;;) {
        int timeout_ms = milliseconds_until(until);
        struct pollfd entry = { connection->fd, events, 0 };
        int ready = poll(&entry, 1, timeout_ms);
        if (ready > 0)
            return TRUE;
        if (ready < 0 && errno != EINTR)
            return TRUE; /* the receive or send that follows reports the error */
        if (ready == 0 && timeout_ms == 0)
            return FALSE;
    }
}

enum receive_result { RECEIVED, RECEIVE_NOTHING_YET, RECEIVE_CLOSED, RECEIVE_FAILED };

/* Most bytes one receive appends to the buffer. */
#define FCGI_RECEIVE_BYTES 16384

/*
 * Appends what has arrived, without waiting; errno is kept for RECEIVE_FAILED.  The end of the
 * connection or an error comes back again to the next receive.
 */
static receive_result receive(fcgi_connection *connection)
{
    guint old_length = connection->buffer->len;
    g_byte_array_set_size(connection->buffer, old_length + FCGI_RECEIVE_BYTES);
    ssize_t n = recv(connection->fd, connection->buffer->data + old_length, FCGI_RECEIVE_BYTES,
                     MSG_DONTWAIT);
    int code = errno;
    g_byte_array_set_size(connection->buffer, old_length + static_cast<guint>(MAX(n, 0)));
    if (n > 0) {
        connection->received += static_cast<guint64>(n);
        return RECEIVED;
    }
    if (n == 0)
        return RECEIVE_CLOSED;
    errno = code;
    if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR)
        return RECEIVE_FAILED;
    return RECEIVE_NOTHING_YET;
}

/* Makes sure at least one received byte is buffered; FALSE when the connection is given up. */
static gboolean fill(fcgi_connection *connection)
{
    if (connection->refusal)
        return FALSE;
    if (connection->start < connection->buffer->len)
        return TRUE;
    connection->start = 0;
    g_byte_array_set_size(connection->buffer, 0);

    gboolean first = connection->received == 0;
    gint64 until = connection->deadline;
    if (first)
        until = MIN(until,
                    connection->accepted_at + FCGI_FIRST_BYTE_TIMEOUT_MS * G_GINT64_CONSTANT(1000));
    for (;;) {
        if (!wait_for(connection, POLLIN, until)) {
            if (first)
                give_up(connection, "nothing arrived within %d ms", FCGI_FIRST_BYTE_TIMEOUT_MS);
            else
                give_up(connection, "not complete within %d s", FCGI_REQUEST_TIMEOUT_SECONDS);
            return FALSE;
        }
        switch (receive(connection)) {
        case RECEIVED:
            return TRUE;
        case RECEIVE_NOTHING_YET:
            continue;
        case RECEIVE_CLOSED:
            give_up(connection, "the peer closed the connection after %" G_GUINT64_FORMAT " bytes",
                    connection->received);
            return FALSE;
        case RECEIVE_FAILED:
            give_up(connection, "receive failed: %s", g_strerror(errno));
            return FALSE;
        }
    }
}

/* Takes exactly `length` received bytes into `out` (NULL: drops them). */
static gboolean take(fcgi_connection *connection, guint8 *out, gsize length)
{
    while (length > 0) {
        if (!fill(connection))
            return FALSE;
        gsize n = MIN(length, connection->buffer->len - connection->start);
        if (out) {
            memcpy(out, connection->buffer->data + connection->start, n);
            out += n;
        }
        connection->start += n;
        length -= n;
    }
    return TRUE;
}

static gboolean read_header(fcgi_connection *connection, record_header *header)
{
    guint8 bytes[FCGI_HEADER_LEN];
    if (!take(connection, bytes, sizeof bytes))
        return FALSE;
    header->version = bytes[0];
    header->type = bytes[1];
    header->request_id = (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
    header->content_length = (static_cast<gsize>(bytes[4]) << 8) | bytes[5];
    header->padding_length = bytes[6];
    if (header->version != FCGI_VERSION_1) {
        give_up(connection, "a record of FastCGI version %u", header->version);
        return FALSE;
    }
    return TRUE;
}

/* A record that has no place in the request: `where` says where it came. */
static void give_up_on_record(fcgi_connection *connection, const record_header *header,
                              const char *where)
{
    give_up(connection, "a record of type %u for request %u %s", header->type, header->request_id,
            where);
}

gboolean fcgi_connection_accept(int listen_fd, fcgi_connection *connection)
{
    int fd;
    do {
        /* accept4 takes no address to fill when both are null. */
        // cppcheck-suppress nullPointer
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0)
        return FALSE;
    connection->fd = fd;
    connection->accepted_at = g_get_monotonic_time();
    connection->deadline = connection->accepted_at +
                           FCGI_REQUEST_TIMEOUT_SECONDS * G_GINT64_CONSTANT(1000000);
    connection->received = 0;
    connection->request_id = 0;
    connection->buffer = g_byte_array_sized_new(FCGI_RECEIVE_BYTES);
    connection->start = 0;
    connection->body_taken = 0;
    connection->content_left = connection->padding_left = 0;
    connection->body_ended = FALSE;
    connection->refusal = nullptr;
    connection->arrival = {};
    return TRUE;
}

/* One name or value length of a name-value pair: one byte below 128, else four. */
static gboolean pair_length(const guint8 *data, gsize size, gsize *at, guint32 *length)
{
    if (*at >= size)
        return FALSE;
    if ((data[*at] & 0x80) == 0) {
        *length = data[(*at)++];
        return TRUE;
    }
    if (size - *at < 4)
        return FALSE;
    *length = (static_cast<guint32>(data[*at] & 0x7f) << 24) |
              (static_cast<guint32>(data[*at + 1]) << 16) |
              (static_cast<guint32>(data[*at + 2]) << 8) | data[*at + 3];
    *at += 4;
    return TRUE;
}

/* The parameter stream as "NAME=value" strings; NULL with the refusal set. */
static GPtrArray *decode_pairs(fcgi_connection *connection, const guint8 *data, gsize size)
{
    g_autoptr(GPtrArray) params = g_ptr_array_new_with_free_func(g_free);
    gsize at = 0;
    while (at < size) {
        guint32 name_length = 0;
        guint32 value_length = 0;
        if (!pair_length(data, size, &at, &name_length) ||
            !pair_length(data, size, &at, &value_length)) {
            give_up(connection, "a parameter's lengths cut off after %zu bytes of parameters",
                    size);
            return nullptr;
        }
        /* Both lengths are below 2^31, so their sum cannot overflow. */
        gsize pair_size = static_cast<gsize>(name_length) + value_length;
        if (pair_size > size - at) {
            give_up(connection,
                    "a parameter's lengths (%u and %u bytes) go beyond the %zu bytes that follow "
                    "them",
                    name_length, value_length, size - at);
            return nullptr;
        }
        auto *entry = static_cast<char *>(g_malloc(pair_size + 2));
        memcpy(entry, data + at, name_length);
        entry[name_length] = '=';
        memcpy(entry + name_length + 1, data + at + name_length, value_length);
        entry[pair_size + 1] = '\0';
        g_ptr_array_add(params, entry);
        at += pair_size;
    }
    g_ptr_array_add(params, nullptr);
    return static_cast<GPtrArray *>(g_steal_pointer(&params));
}

GPtrArray *fcgi_connection_read_params(fcgi_connection *connection)
{
    record_header header;
    if (!read_header(connection, &header))
        return nullptr;
    if (header.type != FCGI_BEGIN_REQUEST) {
        give_up_on_record(connection, &header, "where the request begins");
        return nullptr;
    }
    FCGI_BeginRequestBody begin;
    if (header.request_id == FCGI_NULL_REQUEST_ID || header.content_length != sizeof begin) {
        give_up(connection, "a request beginning of %zu bytes for request %u",
                header.content_length, header.request_id);
        return nullptr;
    }
    if (!take(connection, reinterpret_cast<guint8 *>(&begin), sizeof begin) ||
        !take(connection, nullptr, header.padding_length))
        return nullptr;
    unsigned role = (static_cast<unsigned>(begin.roleB1) << 8) | begin.roleB0;
    if (role != FCGI_RESPONDER) {
        give_up(connection, "role %u, not the responder's", role);
        return nullptr;
    }
    connection->request_id = header.request_id;

    /* The parameter stream: FCGI_PARAMS records up to the empty one. */
    g_autoptr(GByteArray) stream = g_byte_array_new();
    for (;;) {
        if (!read_header(connection, &header))
            return nullptr;
        if (header.type != FCGI_PARAMS || header.request_id != connection->request_id) {
            give_up_on_record(connection, &header, "amid the parameters");
            return nullptr;
        }
        if (header.content_length == 0) {
            if (!take(connection, nullptr, header.padding_length))
                return nullptr;
            break;
        }
        if (header.content_length > FCGI_PARAMS_MAX_BYTES - stream->len) {
            give_up(connection, "parameters beyond %d bytes", FCGI_PARAMS_MAX_BYTES);
            return nullptr;
        }
        guint old_length = stream->len;
        g_byte_array_set_size(stream, old_length + static_cast<guint>(header.content_length));
        if (!take(connection, stream->data + old_length, header.content_length) ||
            !take(connection, nullptr, header.padding_length))
            return nullptr;
    }
    return decode_pairs(connection, stream->data, stream->len);
}

/*
 * Takes the next record header of the body: FCGI_STDIN of this request only, its length and
 * padding noted; FALSE with the refusal set for any other record.
 */
static gboolean next_body_record(fcgi_connection *connection)
{
    /* The padding of the record before, then the header. */
    if (!take(connection, nullptr, connection->padding_left))
        return FALSE;
    connection->padding_left = 0;
    record_header header;
    if (!read_header(connection, &header))
        return FALSE;
    if (header.request_id == connection->request_id && header.type == FCGI_ABORT_REQUEST) {
        give_up(connection, "the web server aborted the request");
        return FALSE;
    }
    if (header.type != FCGI_STDIN || header.request_id != connection->request_id) {
        give_up_on_record(connection, &header, "amid the body");
        return FALSE;
    }
    connection->content_left = header.content_length;
    connection->padding_left = header.padding_length;
    if (header.content_length == 0)
        connection->body_ended = TRUE;
    return TRUE;
}

gint fcgi_connection_read_body(fcgi_connection *connection, gchar *buffer, gint length)
{
    gint got = 0;
    while (got < length && !connection->body_ended) {
        if (connection->content_left == 0) {
            if (!next_body_record(connection))
                break;
            continue;
        }
        if (!fill(connection))
            break;
        gsize n = MIN(connection->content_left, connection->buffer->len - connection->start);
        n = MIN(n, static_cast<gsize>(length - got));
        memcpy(buffer + got, connection->buffer->data + connection->start, n);
        connection->start += n;
        connection->content_left -= n;
        connection->body_taken += n;
        got += static_cast<gint>(n);
    }
    return got;
}

void fcgi_connection_read_rest(fcgi_connection *connection, guint64 announced)
{
    while (!connection->body_ended && !connection->refusal) {
        if (connection->content_left > 0) {
            if (connection->content_left > announced - MIN(announced, connection->body_taken))
                return; /* longer than announced: none of it is read */
            if (!take(connection, nullptr, connection->content_left))
                return;
            connection->body_taken += connection->content_left;
            connection->content_left = 0;
        }
        if (!next_body_record(connection))
            return;
    }
}

static void append_header(GByteArray *out, unsigned type, unsigned request_id, gsize content_length)
{
    const guint8 header[FCGI_HEADER_LEN] = {
        FCGI_VERSION_1,
        static_cast<guint8>(type),
        static_cast<guint8>(request_id >> 8),
        static_cast<guint8>(request_id),
        static_cast<guint8>(content_length >> 8),
        static_cast<guint8>(content_length),
        0, /* no padding */
        0,
    };
    g_byte_array_append(out, header, sizeof header);
}

gboolean fcgi_connection_write_reply(fcgi_connection *connection, const gchar *reply)
{
    g_autoptr(GByteArray) out = g_byte_array_new();
    gsize length = reply ? strlen(reply) : 0;
    for (gsize at = 0; at < length; at += FCGI_MAX_LENGTH) {
        gsize n = MIN(length - at, static_cast<gsize>(FCGI_MAX_LENGTH));
        append_header(out, FCGI_STDOUT, connection->request_id, n);
        g_byte_array_append(out, reinterpret_cast<const guint8 *>(reply + at),
                            static_cast<guint>(n));
    }
    append_header(out, FCGI_STDOUT, connection->request_id, 0);
    FCGI_EndRequestBody end = {};
    end.protocolStatus = FCGI_REQUEST_COMPLETE; /* application status 0 */
    append_header(out, FCGI_END_REQUEST, connection->request_id, sizeof end);
    g_byte_array_append(out, reinterpret_cast<const guint8 *>(&end), sizeof end);

    /*
     * Only waiting for the web server to take the reply is bounded: a reply that took the
     * service itself long still goes out when the web server takes it at once.
     */
    gsize sent = 0;
    while (sent < out->len) {
        /* MSG_NOSIGNAL: a web server that hung up fails the send, it does not end the service. */
        ssize_t n = send(connection->fd, out->data + sent, out->len - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<gsize>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            give_up(connection, "send failed: %s", g_strerror(errno));
            return FALSE;
        }
        if (!wait_for(connection, POLLOUT, connection->deadline)) {
            give_up(connection, "not complete within %d s", FCGI_REQUEST_TIMEOUT_SECONDS);
            return FALSE;
        }
    }
    /*
     * Without FCGI_KEEP_CONN the web server takes the end of the connection as the end of the
     * reply, even before it has sent the whole body; the body is then read in the meantime.
     */
    (void)shutdown(connection->fd, SHUT_WR);
    return TRUE;
}

void fcgi_connection_close(fcgi_connection *connection)
{
    if (connection->fd >= 0)
        (void)close(connection->fd);
    connection->fd = -1;
    g_clear_pointer(&connection->refusal, g_free);
    g_clear_pointer(&connection->buffer, g_byte_array_unref);
}

/* The body length the parameters announce (CONTENT_LENGTH), 0 when they announce none. */
static guint64 announced_body(fcgi_connection *connection, const GByteArray *params)
{
    g_autoptr(GPtrArray) pairs = decode_pairs(connection, params->data, params->len);
    if (!pairs)
        return 0;
    for (guint i = 0; i + 1 < pairs->len; i++) {
        const char *pair = static_cast<const char *>(g_ptr_array_index(pairs, i));
        if (g_str_has_prefix(pair, "CONTENT_LENGTH="))
            return g_ascii_strtoull(pair + strlen("CONTENT_LENGTH="), nullptr, 10);
    }
    return 0;
}

/*
 * Whether the reader can settle the request from the bytes buffered: the whole request is there
 * (its beginning, the parameters and as much of the body as they announce, or the body's end), or
 * a record or parameters it will refuse, or as much as FCGI_READ_AHEAD_BYTES.  Only the framing is
 * looked at here, from where the last look left off; every check and every refusal is the
 * reader's.
 */
static gboolean request_arrived(fcgi_connection *connection)
{
    const GByteArray *bytes = connection->buffer;
    fcgi_arrival *seen = &connection->arrival;
    if (bytes->len >= FCGI_READ_AHEAD_BYTES)
        return TRUE;
    for (;;) {
        if (seen->phase == FCGI_ARRIVING_BODY && seen->body >= seen->announced)
            return TRUE;
        if (bytes->len - seen->at < FCGI_HEADER_LEN)
            return FALSE;
        const guint8 *record = bytes->data + seen->at;
        unsigned type = record[1];
        unsigned id = (static_cast<unsigned>(record[2]) << 8) | record[3];
        gsize content = (static_cast<gsize>(record[4]) << 8) | record[5];
        if (record[0] != FCGI_VERSION_1)
            return TRUE;
        if (seen->phase == FCGI_ARRIVING_BEGIN &&
            (type != FCGI_BEGIN_REQUEST || id == FCGI_NULL_REQUEST_ID ||
             content != sizeof(FCGI_BeginRequestBody)))
            return TRUE;
        if (seen->phase != FCGI_ARRIVING_BEGIN && id != seen->request_id)
            return TRUE;
        if ((seen->phase == FCGI_ARRIVING_PARAMS && type != FCGI_PARAMS) ||
            (seen->phase == FCGI_ARRIVING_BODY && type != FCGI_STDIN))
            return TRUE;
        if (seen->phase == FCGI_ARRIVING_PARAMS && content > FCGI_PARAMS_MAX_BYTES - seen->params)
            return TRUE;
        gsize size = FCGI_HEADER_LEN + content + record[6];
        if (bytes->len - seen->at < size)
            return FALSE;
        const guint8 *data = record + FCGI_HEADER_LEN;
        if (seen->phase == FCGI_ARRIVING_BEGIN) {
            if (((static_cast<unsigned>(data[0]) << 8) | data[1]) != FCGI_RESPONDER)
                return TRUE;
            seen->request_id = id;
            seen->phase = FCGI_ARRIVING_PARAMS;
        } else if (seen->phase == FCGI_ARRIVING_PARAMS && content > 0) {
            seen->params += content;
        } else if (seen->phase == FCGI_ARRIVING_PARAMS) {
            /* The parameters as the reader will take them, only to learn the body's length. */
            g_autoptr(GByteArray) params = g_byte_array_new();
            gsize at = 0;
            while (at < seen->at) {
                const guint8 *piece = bytes->data + at;
                gsize length = (static_cast<gsize>(piece[4]) << 8) | piece[5];
                if (piece[1] == FCGI_PARAMS)
                    g_byte_array_append(params, piece + FCGI_HEADER_LEN,
                                        static_cast<guint>(length));
                at += FCGI_HEADER_LEN + length + piece[6];
            }
            fcgi_connection scratch = {};
            seen->announced = announced_body(&scratch, params);
            if (scratch.refusal) {
                g_free(scratch.refusal);
                return TRUE;
            }
            seen->phase = FCGI_ARRIVING_BODY;
        } else if (content == 0) {
            return TRUE;
        } else {
            seen->body += content;
        }
        seen->at += size;
    }
}

gboolean fcgi_connection_read_ahead(fcgi_connection *connection)
{
    for (;;) {
        if (connection->refusal || request_arrived(connection))
            return TRUE;
        /* An end or an error is the reader's to find and to name. */
        receive_result got = receive(connection);
        if (got == RECEIVE_NOTHING_YET)
            return FALSE;
        if (got != RECEIVED)
            return TRUE;
    }
}

gint64 fcgi_connection_due(const fcgi_connection *connection)
{
    if (connection->received == 0)
        return MIN(connection->deadline,
                   connection->accepted_at + FCGI_FIRST_BYTE_TIMEOUT_MS * G_GINT64_CONSTANT(1000));
    return connection->deadline;
}

gboolean fcgi_connection_overdue(fcgi_connection *connection, gint64 now)
{
    if (now < fcgi_connection_due(connection))
        return FALSE;
    if (connection->received == 0)
        give_up(connection, "nothing arrived within %d ms", FCGI_FIRST_BYTE_TIMEOUT_MS);
    else
        give_up(connection, "not complete within %d s", FCGI_REQUEST_TIMEOUT_SECONDS);
    return TRUE;
}

void fcgi_connection_push_out(fcgi_connection *connection, guint pending)
{
    give_up(connection, "not complete after %" G_GINT64_FORMAT " ms, let go for a newer one of %u",
            (g_get_monotonic_time() - connection->accepted_at) / 1000, pending);
}

bool fcgi_socket_path_usable(const char *path, char **reason)
{
    struct sockaddr_un address;
    if (strlen(path) >= sizeof address.sun_path) {
        *reason = g_strdup_printf("path longer than %zu bytes", sizeof address.sun_path - 1);
        return false;
    }
    g_autofree char *folder = g_path_get_dirname(path);
    if (access(folder, W_OK | X_OK) != 0) {
        *reason = g_strdup_printf("%s: %s", folder, g_strerror(errno));
        return false;
    }
    return true;
}

/*
 * The FastCGI library is linked statically with --wrap=accept.  The intake accepts and reads its
 * connections itself (fcgi_connection_accept), so the library accepts none; should anything
 * accept through it all the same, that connection still gets bounded receives and sends.
 */
extern "C" int __real_accept(int fd, struct sockaddr *address, socklen_t *length);

extern "C" int __wrap_accept(int fd, struct sockaddr *address, socklen_t *length)
{
    int connection = __real_accept(fd, address, length);
    if (connection >= 0) {
        struct timeval timeout = { FCGI_REQUEST_TIMEOUT_SECONDS, 0 };
        /* A socket refusing the options still works. */
        (void)setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    return connection;
}
