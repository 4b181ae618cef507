/*
 * getViewModeInfo's bus work against its floor: the request, sent straight to the view-mode
 * service's socket on one kept connection, beside one bare round trip of the call it makes to each
 * sensor (GetAutoRotation of the auto rotation service) on the same bus.  Needs a running
 * simulated camera: DBUS_SYSTEM_BUS_ADDRESS names its bus, VIEWPICK_SOCKET the service's socket,
 * USER the operator the web server would pass on.
 *
 *   view_bus USER [ROUNDS]        (default 400)
 *
 * Prints the median and 99th percentile of each in ms and the request's median over four round
 * trips' (its calls, one after the other).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "backends/pik_dbus.h"

namespace {

double now_ms()
{
    return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

int connect_to(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path, sizeof address.sun_path);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* Sends REQUEST on FD and reads one response whole; FALSE when the connection fails or the
 * answer is no 200 with a data member. */
gboolean exchange(int fd, const std::string &request)
{
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return FALSE;
    std::string reply;
    char buffer[4096];
    for (;;) {
        size_t head_end = reply.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const char *length = strcasestr(reply.c_str(), "Content-Length:");
            if (!length)
                return FALSE;
            size_t total = head_end + 4 + strtoul(length + 15, NULL, 10);
            if (reply.size() >= total)
                return g_str_has_prefix(reply.c_str(), "HTTP/1.1 200") &&
                       reply.find("\"data\"", head_end) != std::string::npos;
        }
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return FALSE;
        reply.append(buffer, static_cast<size_t>(got));
    }
}

void report(const char *name, const std::vector<double> &times)
{
    printf("%-34s p50 %7.3f ms   p99 %7.3f ms\n", name, percentile(times, 0.5),
           percentile(times, 0.99));
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket_path = getenv("VIEWPICK_SOCKET");
    if (argc < 2 || !socket_path) {
        fprintf(stderr, "usage: VIEWPICK_SOCKET=PATH %s USER [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(10, atoi(argv[2])) : 400;

    g_autoptr(GError) error = NULL;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    int fd = connect_to(socket_path);
    if (!bus || fd < 0) {
        fprintf(stderr, "view_bus: no simulated camera (%s)\n",
                error ? error->message : socket_path);
        return 1;
    }
    const char body[] = "{\"apiVersion\":\"1.0\",\"method\":\"getViewModeInfo\"}";
    std::string request = std::string("POST /viewpick.cgi HTTP/1.1\r\nHost: localhost\r\n") +
                          "Content-Type: application/json\r\nX-Authenticated-User: " + argv[1] +
                          "\r\nContent-Length: " + std::to_string(strlen(body)) + "\r\n\r\n" + body;

    std::vector<double> trips, requests;
    /* Alternately, so that both see the same machine; the first of each warms up. */
    for (int i = 0; i <= rounds; i++) {
        double start = now_ms();
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, PIK_DBUS_ROTATION_SERVICE, PIK_DBUS_ROTATION_PATH_PREFIX "0",
            PIK_DBUS_ROTATION_INTERFACE, PIK_DBUS_ROTATION_METHOD, NULL, NULL,
            G_DBUS_CALL_FLAGS_NONE, PIK_DBUS_TIMEOUT_MS, NULL, &error);
        double trip = now_ms() - start;
        if (!reply) {
            fprintf(stderr, "view_bus: %s\n", error->message);
            return 1;
        }
        start = now_ms();
        if (!exchange(fd, request)) {
            fprintf(stderr, "view_bus: getViewModeInfo failed\n");
            return 1;
        }
        double answered = now_ms() - start;
        if (i > 0) {
            trips.push_back(trip);
            requests.push_back(answered);
        }
    }
    close(fd);
    printf("getViewModeInfo's bus work: %d requests on the service's socket, one connection\n",
           rounds);
    report("  GetAutoRotation round trip", trips);
    report("  getViewModeInfo", requests);
    double ratio = percentile(requests, 0.5) / (4 * percentile(trips, 0.5));
    printf("  ratio getViewModeInfo/(4 round trips), p50: %.3f (goal <= 1.2: %s)\n", ratio,
           ratio <= 1.2 ? "met" : "NOT met");
    return 0;
}
