#pragma once
/*
 * The connections the intake has accepted and not answered yet.  Their requests are read as they
 * arrive, on all of them at once, so a connection that sends nothing or trickles costs the others
 * nothing: each is let go at its own bounds (intake/fcgi_socket.h), and at most
 * FCGI_PENDING_CONNECTIONS are held.  Requests are handed out whole, one at a time, in the order
 * they arrived.
 */
#include <glib.h>

#include "intake/fcgi_socket.h"

/*
 * Most connections accepted and not answered yet.  Once that many wait and another is in the
 * backlog, the oldest whose request is not complete is let go for it; complete ones wait their
 * turn and the backlog holds the rest.
 */
#define FCGI_PENDING_CONNECTIONS 64

struct fcgi_pending;

/* The set for the non-blocking listening socket `listen_fd`. */
struct fcgi_pending *fcgi_pending_new(int listen_fd);

/*
 * Waits (without a bound: waiting for the web server is the intake's rest) until a connection's
 * request can be read without waiting, accepting, reading and letting go of connections
 * meanwhile, and hands it over (fcgi_connection_close and g_free it).  Each connection let go is
 * logged once.
 */
struct fcgi_connection *fcgi_pending_next(struct fcgi_pending *pending);
