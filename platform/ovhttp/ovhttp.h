/*
 * HTTP handler registration: the camera's HTTP requests for one service reach a callback on the
 * default GLib main context, one at a time.
 *
 * The handler serves HTTP/1.1 on a unix stream socket behind the camera's web server. The socket's
 * path comes from the environment variable OV_HTTP_SOCKET (default
 * "/run/viewpick/http.sock"); it is created with mode 0660, replacing a stale socket left at that
 * path (anything else there, a socket something still listens on included, is left alone and the
 * handler does not listen). Every request on any
 * path is handed to the callback with
 *
 *   - its HTTP method ("POST", "GET", ...),
 *   - its body as text (NULL when the request has no body; a body with a NUL byte is cut there),
 *   - the name of the user the web server authenticated, from the request header
 *     "X-Authenticated-User" that the web server sets (NULL when the header is missing or empty;
 *     the web server replaces whatever a client sends under that name),
 *   - an output stream for the reply.
 *
 * The callback reads any other header of the request with ov_http_handler_get_header.
 *
 * The callback writes a CGI-style response text to the stream: header lines, among them
 * "Status: CODE REASON" and "Content-Type: TYPE", a blank line, then the body. When the callback
 * returns, the handler turns that text into the HTTP response: the status (200 when no Status line
 * was written), the headers, and the body as written. Text that cannot be read as a CGI response
 * (no blank line, a malformed status) becomes "500 Internal Server Error" without body, as does a
 * callback that writes nothing.
 *
 * In detail: header lines end in "\r\n" or "\n"; each is "NAME: VALUE" with NAME an HTTP token
 * and VALUE without control characters (surrounding blanks are dropped). The Status line (once at
 * most) holds a final status, 200 to 599, and optionally a reason phrase; the response always
 * carries the status's usual reason phrase ("404 Not Found" for "Status: 404 Not Here").
 * Content-Length and Transfer-Encoding lines are left out: the handler frames the body itself.
 * Anything else unreadable also gives the 500, with a warning logged.
 *
 * The handler's source belongs to the thread-default main context of the caller of
 * ov_http_handler_new (the default one for a service that calls it from its main thread); the HTTP
 * protocol is libmicrohttpd's, run from that source, without a thread of its own. Connections
 * stay open between requests (HTTP/1.1 keep-alive) until the client closes them, asks for
 * "Connection: close", or stays silent for 30 s (no request, a request that stops half-way, or a
 * reply it does not take); other connections are served meanwhile. However a connection ends,
 * its descriptor and memory are freed at once.
 *
 * A request body of more than OV_HTTP_BODY_LIMIT bytes never reaches the callback: one that its
 * Content-Length announces is answered "413 Content Too Large" before any of it is read, and one
 * sent in chunks closes the connection, without a reply, as soon as it goes beyond. Either logs a
 * warning. (The web server in front lets far smaller bodies through.)
 *
 * The handler keeps 32 of the process's descriptors free for the rest of the process: a new
 * connection is closed at once, without a reply, when the descriptors the process held as the
 * handler started, the open connections and this one would leave fewer than 32 under
 * RLIMIT_NOFILE (as it is at that moment), so the callback's own work (bus calls, files) never
 * runs out of descriptors. An accept that fails (no descriptor or no memory left) leaves the
 * connection waiting and is tried again every 100 ms. Each of the two logs a warning when it
 * begins, and the next connection accepted a message; connections are accepted again as soon as
 * descriptors are free. The HTTP library takes at most FD_SETSIZE - 4 connections whatever the
 * limit: one beyond is closed at once as well, with the same warning once and message after.
 * Once the open connections come within 64 of either bound, each new one closes the oldest
 * connection open for a second or more that has not sent a request's head, with a warning once a
 * spell. A request must arrive
 * whole (head and body) within 10 s of its connection's accept, a kept connection's next one
 * within 30 s of the one before, however steadily it trickles; a late one is closed, with a
 * warning once a spell. Once a crowd of connections (64 or more) has mostly gone, their memory is
 * given back to the system.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Most bytes of a request body handed to the callback. */
#define OV_HTTP_BODY_LIMIT (1024 * 1024)

typedef struct _OvHttpHandler OvHttpHandler;

typedef void (*OvHttpCallback)(OvHttpHandler *handler, const gchar *method, const gchar *body,
                               const gchar *remote_user, GOutputStream *output, gpointer user_data);

/* Starts serving; NULL (with a warning logged) when the socket cannot be made. */
OvHttpHandler *ov_http_handler_new(OvHttpCallback callback, gpointer user_data);
/* Stops serving, removes the socket and releases the handler. NULL is accepted; not to be called
 * from the callback. */
void ov_http_handler_free(OvHttpHandler *handler);

/* The value of the request header NAME (any case) of the request the callback is answering, owned
 * by the handler until the callback returns; NULL when the request has no such header, or outside
 * the callback (HANDLER NULL too).  A header sent more than once gives its first value. */
const gchar *ov_http_handler_get_header(OvHttpHandler *handler, const gchar *name);

/* The socket's path (owned by the handler). */
const gchar *ov_http_handler_get_socket_path(OvHttpHandler *handler);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(OvHttpHandler, ov_http_handler_free)

G_END_DECLS
