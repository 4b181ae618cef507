/*
 * Fuzz target over the service's own FastCGI connection handling: the record reader (headers,
 * the beginning of the request, the parameter stream and its name-value pairs, the body records,
 * an abort), the checks and the dispatch behind it, the reply's records and the reading of what is
 * left of the body after the reply.
 *
 * Input: every byte is what the web server sends on one connection.  LLVMFuzzerInitialize starts
 * the real intake (fcgi_init: its thread, on a unix socket in a fresh folder); each input is one
 * connection to it: the bytes are sent at once, the sending side is shut, and the reply is read
 * up to the end of the connection, so every read of the intake ends, with data or at the end of
 * the stream.  What comes back must be FastCGI records of version 1 for the request the input
 * began: output records, the empty one that ends the output, then the end of the request; or
 * nothing at all.
 */
#include <errno.h>
#include <fastcgi.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "intake/fcgi_intake.h"

/* The whole connection is bounded by the intake's own request bound; this one is for a reply
 * that never ends, which fails the input. */
#define REPLY_WAIT_MS ((FCGI_REQUEST_TIMEOUT_SECONDS + 5) * 1000)

/* The service's log lines are formatted, so a bad argument (an unterminated text) shows, and then
 * dropped instead of going to the system log. */
extern "C" void vsyslog(int, const char *format, va_list args)
{
    char line[4096];
    vsnprintf(line, sizeof line, format, args);
}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

namespace {

const char json_header[] = "Content-Type: application/json\r\n\r\n";
char *socket_dir = nullptr;
char *socket_path = nullptr;

void fail(const char *what)
{
    fprintf(stderr, "fuzz_fcgi_records: %s\n", what);
    abort();
}

void check(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

void remove_socket()
{
    if (socket_path)
        g_unlink(socket_path);
    if (socket_dir)
        g_rmdir(socket_dir);
}

int connect_intake()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "no socket");
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, socket_path, sizeof address.sun_path);
    int connected;
    do {
        connected = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    check(connected == 0, "the intake does not take connections");
    return fd;
}

/* Everything the intake writes, up to the end of the connection. */
std::string read_all(int fd)
{
    std::string out;
    const gint64 until = g_get_monotonic_time() + REPLY_WAIT_MS * G_GINT64_CONSTANT(1000);
    for (;;) {
        const gint64 left_ms = (until - g_get_monotonic_time()) / 1000;
        check(left_ms > 0, "the intake never ended the connection");
        struct pollfd entry = { fd, POLLIN, 0 };
        if (poll(&entry, 1, static_cast<int>(left_ms)) < 0 && errno != EINTR)
            fail("poll failed");
        char buffer[16384];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return out; /* the end, or a reset once the intake closed with bytes unread */
    }
}

/* The request id the input's first record names, when it is a version 1 request beginning. */
int begun_request(const uint8_t *data, size_t size)
{
    if (size < FCGI_HEADER_LEN || data[0] != FCGI_VERSION_1 || data[1] != FCGI_BEGIN_REQUEST)
        return -1;
    return data[2] << 8 | data[3];
}

/* The reply's records: output, the empty output record, the end of the request; nothing else. */
void check_reply(const std::string &reply, int request_id)
{
    if (reply.empty())
        return;
    check(request_id > 0, "a reply to no request");
    const auto *bytes = reinterpret_cast<const uint8_t *>(reply.data());
    size_t at = 0;
    bool output_ended = false;
    std::string output;
    for (;;) {
        check(reply.size() - at >= FCGI_HEADER_LEN, "a record header cut off");
        const uint8_t *header = bytes + at;
        check(header[0] == FCGI_VERSION_1, "a record of another version");
        check((header[2] << 8 | header[3]) == request_id, "a record of another request");
        const size_t content = static_cast<size_t>(header[4] << 8 | header[5]);
        const size_t padding = header[6];
        at += FCGI_HEADER_LEN;
        check(reply.size() - at >= content + padding, "a record's content cut off");
        if (header[1] == FCGI_END_REQUEST) {
            check(output_ended, "the request ended before its output");
            check(content == sizeof(FCGI_EndRequestBody), "an end of request of another size");
            check(bytes[at + 4] == FCGI_REQUEST_COMPLETE, "a request not complete");
            check(at + content + padding == reply.size(), "bytes after the end of the request");
            /* The service's replies are JSON, or nothing for a script it does not serve. */
            check(output.empty() || output.rfind(json_header, 0) == 0, "output of another kind");
            return;
        }
        check(header[1] == FCGI_STDOUT, "a record other than output");
        check(!output_ended, "output after its end");
        output_ended = content == 0;
        output.append(reply, at, content);
        at += content + padding;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_autoptr(GError) error = nullptr;
    socket_dir = g_dir_make_tmp("fuzz-fcgi-XXXXXX", &error);
    if (!socket_dir)
        fail(error->message);
    socket_path = g_build_filename(socket_dir, "fcgi.sock", nullptr);
    g_setenv("FCGI_SOCKET_NAME", socket_path, TRUE);
    atexit(remove_socket);
    if (!fcgi_init())
        fail("the intake did not start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = connect_intake();
    /* The intake reads only once its thread accepts; the socket holds the whole input first. */
    const int buffer_size = static_cast<int>(MIN(size + 4096, 4u << 20));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; /* the intake closed early, refusing what it read */
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    check_reply(read_all(fd), begun_request(data, size));
    close(fd);
    return 0;
}
