#pragma once
/*
 * FastCGI request intake: the listening socket, the "fcgi thread" with its own main context, and
 * the checks that turn one FastCGI request into one reply.  Requests are read on every pending
 * connection at once (intake/fcgi_pending.h) and answered one at a time, each within the bounds
 * of intake/fcgi_socket.h.
 */
#include <fcgiapp.h>
#include <glib.h>

#include "intake/fcgi_socket.h"

extern GMainContext *fcgi_context;

gboolean fcgi_init(void);
gpointer fcgi_thread_main(gpointer loop);
/* Waits for the next request that has arrived whole and answers it. */
gboolean fcgi_handle_request(gpointer user_data);

/*
 * Stops request intake for good: waits for the request being answered, if any, to finish and
 * makes sure no further request is handled.  Called by the shutdown before the objects that
 * requests use are released.
 */
void fcgi_stop_intake(void);

/* Reads up to `length` body bytes; returns how many arrived. */
using fcgi_body_reader = gint (*)(gchar *buffer, gint length, gpointer user_data);

/*
 * Checks one request's CGI parameters, reads its body and answers it.  Returns the complete reply
 * text (header lines, empty line, body), or NULL when the request gets no output at all.
 */
gchar *fcgi_build_reply(FCGX_ParamArray envp, fcgi_body_reader read_body, gpointer user_data);
