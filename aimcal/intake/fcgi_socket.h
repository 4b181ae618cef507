#pragma once
/*
 * The FastCGI connection: one web server connection carrying one request, read and answered by
 * the intake's own bounded reader and writer.  The web server speaks first and fast; every record
 * is checked before anything in it is believed, so a peer that lies about lengths, trickles,
 * stays silent or keeps sending costs a bounded time and a bounded amount of memory, and never
 * ends the service.  Once the reply is written, no more of the request is read than the body the
 * web server announced, and the connection is closed.
 */
#include <glib.h>

/* Longest a connection may take, from its accept to the last byte of its reply. */
#define FCGI_REQUEST_TIMEOUT_SECONDS 10
/*
 * Longest wait for a connection's first byte.  The web server writes its request as soon as it
 * has connected, so its bytes are waiting when the connection is accepted.
 */
#define FCGI_FIRST_BYTE_TIMEOUT_MS 250
/* Most bytes of CGI parameters a request may carry; the web server's stay far below. */
#define FCGI_PARAMS_MAX_BYTES 65536
/*
 * Most bytes of a request body the intake takes: a larger CONTENT_LENGTH is refused with the
 * internal error before any of the body is read.  The web server lets 16 KiB through.
 */
#define FCGI_BODY_MAX_BYTES (1024 * 1024)
/*
 * Connections the web server may have waiting to be accepted: one for each client it forwards at
 * once, a thousand and more.  The kernel caps it at net.core.somaxconn.
 */
#define FCGI_LISTEN_BACKLOG 4096
/*
 * Most bytes of a request read ahead while it arrives; a request that needs more is read on by
 * the reader itself, in its turn.  Parameters and the web server's largest body fit.
 */
#define FCGI_READ_AHEAD_BYTES (FCGI_PARAMS_MAX_BYTES + 65536)

/* How far the request has arrived, as read ahead: where the next record begins and what is seen. */
enum fcgi_arriving { FCGI_ARRIVING_BEGIN, FCGI_ARRIVING_PARAMS, FCGI_ARRIVING_BODY };
struct fcgi_arrival {
    gsize at;
    enum fcgi_arriving phase;
    unsigned request_id;
    gsize params;      /* parameter bytes so far */
    guint64 announced; /* the body's CONTENT_LENGTH */
    guint64 body;      /* body bytes so far */
};

struct fcgi_connection {
    int fd;
    gint64 accepted_at; /* g_get_monotonic_time() */
    gint64 deadline;    /* accepted_at + FCGI_REQUEST_TIMEOUT_SECONDS */
    guint64 received;   /* bytes received so far */
    unsigned request_id;
    /* Received bytes not taken yet: buffer->data[start, buffer->len). */
    GByteArray *buffer;
    gsize start;
    /* The body: bytes taken so far, what is left of the current FCGI_STDIN record, its end. */
    guint64 body_taken;
    gsize content_left;
    gsize padding_left;
    gboolean body_ended;
    struct fcgi_arrival arrival;
    /* Why the connection was given up; set once, by the first failure. */
    gchar *refusal;
};

/*
 * Accepts the next connection waiting on `listen_fd` and starts its request bound.  FALSE with
 * errno set when accept fails (EAGAIN: none waits, on a non-blocking `listen_fd`).
 */
gboolean fcgi_connection_accept(int listen_fd, struct fcgi_connection *connection);

/*
 * Reads what has arrived on the connection, without waiting.  TRUE once the reader can settle
 * the request without waiting for the peer (the whole request is buffered, or a record it refuses,
 * or the end of the connection, or FCGI_READ_AHEAD_BYTES); FALSE while more is to come.
 */
gboolean fcgi_connection_read_ahead(struct fcgi_connection *connection);

/* When the connection's request is due: its first byte, then the whole request (monotonic µs). */
gint64 fcgi_connection_due(const struct fcgi_connection *connection);

/* TRUE, with connection->refusal set, once `now` has passed fcgi_connection_due. */
gboolean fcgi_connection_overdue(struct fcgi_connection *connection, gint64 now);

/* Sets connection->refusal for a connection let go to make room; `pending` were waiting. */
void fcgi_connection_push_out(struct fcgi_connection *connection, guint pending);

/*
 * Reads the beginning of the request and its CGI parameters.  Returns the parameters as
 * "NAME=value" strings in a NULL-terminated array (the FastCGI library's FCGX_ParamArray), or
 * NULL with connection->refusal set.
 */
GPtrArray *fcgi_connection_read_params(struct fcgi_connection *connection);

/*
 * Reads up to `length` bytes of the request body; fewer at its end, or when the connection is
 * given up (connection->refusal is then set).
 */
gint fcgi_connection_read_body(struct fcgi_connection *connection, gchar *buffer, gint length);

/*
 * Writes `reply` (NULL: no output) as the request's output, ends the request and closes the
 * sending side of the connection.  FALSE with connection->refusal set when it could not be
 * written within the request bound.
 */
gboolean fcgi_connection_write_reply(struct fcgi_connection *connection, const gchar *reply);

/*
 * After the reply: reads what is left of the body up to the end of its stream or of the
 * connection, as long as the body stays within the `announced` length (CONTENT_LENGTH) and the
 * request bound.  A web server still sending the body it announced would fail the request if the
 * connection closed under it; a record that would take the body past the announced length ends
 * the reading at once.
 */
void fcgi_connection_read_rest(struct fcgi_connection *connection, guint64 announced);

/* Closes the connection at once, whatever is left unread, and forgets the refusal and buffer. */
void fcgi_connection_close(struct fcgi_connection *connection);

/*
 * Whether a listening socket can be made at `path`.  The FastCGI library ends the whole process
 * when it cannot bind, so the intake asks first; FALSE carries the reason in *reason (free it).
 */
bool fcgi_socket_path_usable(const char *path, char **reason);
