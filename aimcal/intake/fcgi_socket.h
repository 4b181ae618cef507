#pragma once
/*
 * Bounds for the FastCGI connections.  The web server speaks first and fast; a peer that stops
 * half-way through a request, or stops reading the reply, would otherwise hold the one intake
 * thread for ever.
 */

/* Longest wait for any single receive or send on an accepted FastCGI connection. */
#define FCGI_IO_TIMEOUT_SECONDS 10

/* Applies the bounds to a connected socket; returns 0, or -1 with errno set. */
int fcgi_socket_set_timeouts(int fd);

/*
 * Whether a listening socket can be made at `path`.  The FastCGI library ends the whole process
 * when it cannot bind, so the intake asks first; FALSE carries the reason in *reason (free it).
 */
bool fcgi_socket_path_usable(const char *path, char **reason);
