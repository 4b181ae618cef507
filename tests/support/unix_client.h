#pragma once
/*
 * A raw client of a service's unix socket, for tests that must send exactly the bytes they choose
 * (half a request, nothing at all) or hold connections open: every receive and send bounded.
 */
#include <string>

/* A connection to PATH whose receives and sends each wait at most TIMEOUT_MS; a non-blocking one
 * fails at once with EAGAIN while the listener's backlog is full.  -1 (errno set) when there is
 * none. */
int unix_client_connect(const std::string &path, int timeout_ms, bool blocking = true);

/* Sends all of BYTES; false when the peer stops taking them (closed, or the send bound passed). */
bool unix_client_send_all(int fd, const std::string &bytes);
