/*
 * The floor for the view-mode service's request benchmark: the least an HTTP responder on the same
 * library, set up as the service's HTTP handler sets it up, can do.  It listens on a unix stream
 * socket (mode 0660, the service's backlog of 4096), accepts the connections itself and hands them
 * to the library, which runs without a thread or listening socket of its own from one loop over
 * both descriptors; each request's body is read and one fixed JSON text answered, with no
 * parsing, no checks and no main-loop framework.
 *
 * Usage: OV_HTTP_SOCKET=/path http_floor 'TEXT'   (TEXT: the body of every answer)
 */
#include <microhttpd.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int listen_backlog = 4096;

MHD_Response *answer = NULL;

MHD_Result on_request(void *, MHD_Connection *connection, const char *, const char *, const char *,
                      const char *, size_t *upload_data_size, void **request_data)
{
    /* The first call brings the head, the next ones the body, the last none. */
    if (!*request_data) {
        *request_data = connection;
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, answer);
}

int listening_socket(const char *path)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        return -1;
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || chmod(path, 0660) != 0 ||
        listen(fd, listen_backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = getenv("OV_HTTP_SOCKET");
    if (!path || argc != 2) {
        fprintf(stderr, "usage: OV_HTTP_SOCKET=PATH %s TEXT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int fd = listening_socket(path);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    answer = MHD_create_response_from_buffer(strlen(argv[1]), argv[1], MHD_RESPMEM_PERSISTENT);
    if (!answer || MHD_add_response_header(answer, "Content-Type", "application/json") != MHD_YES)
        return 1;
    MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET, 0, NULL, NULL,
                                          on_request, NULL, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                                          MHD_OPTION_END);
    const MHD_DaemonInfo *info = daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)
                                        : NULL;
    int events = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event listening = {}, library = {};
    listening.events = library.events = EPOLLIN;
    listening.data.fd = fd;
    library.data.fd = info ? info->epoll_fd : -1;
    if (!info || events < 0 || epoll_ctl(events, EPOLL_CTL_ADD, fd, &listening) != 0 ||
        epoll_ctl(events, EPOLL_CTL_ADD, info->epoll_fd, &library) != 0) {
        fprintf(stderr, "the HTTP library did not start\n");
        return 1;
    }
    /* Serves until a signal ends the process. */
    for (;;) {
        MHD_UNSIGNED_LONG_LONG due = 0;
        int timeout = MHD_get_timeout(daemon, &due) == MHD_YES ? (int)due : -1;
        struct epoll_event ready[2];
        int count = epoll_wait(events, ready, 2, timeout);
        for (int i = 0; i < count; i++) {
            if (ready[i].data.fd != fd)
                continue;
            for (;;) {
                struct sockaddr_storage address;
                socklen_t size = sizeof address;
                int client = accept4(fd, (struct sockaddr *)&address, &size,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    break;
                MHD_add_connection(daemon, client, (struct sockaddr *)&address, size);
            }
        }
        MHD_run(daemon);
    }
}
