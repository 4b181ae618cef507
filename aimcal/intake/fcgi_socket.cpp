#include "intake/fcgi_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

int fcgi_socket_set_timeouts(int fd)
{
    struct timeval timeout = { FCGI_IO_TIMEOUT_SECONDS, 0 };
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0)
        return -1;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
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
 * The FastCGI library is linked statically with --wrap=accept, so every connection it accepts
 * passes through here and carries the bounds before the library reads a byte from it.  Waiting
 * for the next connection itself stays unbounded.
 */
extern "C" int __real_accept(int fd, struct sockaddr *address, socklen_t *length);

extern "C" int __wrap_accept(int fd, struct sockaddr *address, socklen_t *length)
{
    int connection = __real_accept(fd, address, length);
    if (connection >= 0)
        (void)fcgi_socket_set_timeouts(connection); /* a socket refusing the options still works */
    return connection;
}
