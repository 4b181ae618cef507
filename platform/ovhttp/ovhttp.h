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
 * The callback writes a CGI-style response text to the stream: header lines, among them
 * "Status: CODE REASON" and "Content-Type: TYPE", a blank line, then the body. When the callback
 * returns, the handler turns that text into the HTTP response: the status (200 when no Status line
 * was written), the headers, and the body as written. Text that cannot be read as a CGI response
 * (no blank line, a malformed status) becomes "500 Internal Server Error" without body, as does a
 * callback that writes nothing.
 *
 * In detail: header lines end in "\r\n" or "\n"; each is "NAME: VALUE" with NAME an HTTP token
 * and VALUE without control characters (surrounding blanks are dropped). The Status line (once at
 * most) holds a final status, 200 to 599, and optionally a reason phrase (else the status's usual
 * one). Content-Length and Transfer-Encoding lines are left out: the handler frames the body
 * itself. Anything else unreadable also gives the 500, with a warning logged.
 *
 * The sockets' sources belong to the thread-default main context of the caller of
 * ov_http_handler_new (the default one for a service that calls it from its main thread). A
 * connection that stays silent for 30 s (no request, or a request that stops half-way) is closed;
 * other connections are served meanwhile.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _OvHttpHandler OvHttpHandler;

typedef void (*OvHttpCallback)(OvHttpHandler *handler, const gchar *method, const gchar *body,
                               const gchar *remote_user, GOutputStream *output, gpointer user_data);

/* Starts serving; NULL (with a warning logged) when the socket cannot be made. */
OvHttpHandler *ov_http_handler_new(OvHttpCallback callback, gpointer user_data);
/* Stops serving, removes the socket and releases the handler. NULL is accepted; not to be called
 * from the callback. */
void ov_http_handler_free(OvHttpHandler *handler);

/* The socket's path (owned by the handler). */
const gchar *ov_http_handler_get_socket_path(OvHttpHandler *handler);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(OvHttpHandler, ov_http_handler_free)

G_END_DECLS
