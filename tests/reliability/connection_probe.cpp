/*
 * Many connections at once on the services' own sockets: the reliability table's "connections"
 * rows.  2,000 connections to aimcal's FastCGI socket and to viewpick's HTTP socket, blocking
 * (each connect waits, bounded, and then sends nothing or half a request) and non-blocking (a
 * burst of connects that do not wait), first at the descriptor limit the services were started
 * with and then at 1024, set on the running services with prlimit(2) as `prlimit --nofile=1024:
 * --pid` does (the soft limit: the hard one stays, so the limit can be given back).  A well-behaved client asks the service through the web server all the while;
 * once the connections are gone a request through the web server must be served, and the
 * service's descriptors and memory must be back where they were.
 *
 *   connection_probe [--short] [TEXT]
 *
 * Prints the rows as input_probe does (see input_support.h); TEXT runs only the rows whose
 * description holds it.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"
#include "http_client.h"
#include "input_support.h"

using namespace rel;

namespace {

bool full = true;
const int connections = 2000;

enum style { silent, partial, burst };

std::string partial_request(service target)
{
    if (target == viewpick)
        return "POST /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: localhost\r\nContent-Le";
    std::string begin(8, '\0');
    begin[1] = 1; /* the responder's role */
    return fcgi_client::encode_record(1, begin) +
           fcgi_client::encode_record(4,
                                      fcgi_client::encode_pairs({ { "REQUEST_METHOD", "POST" } }))
               .substr(0, 12);
}

/* A request through the web server, as an operator would make it, waiting at most BOUND
 * seconds: its status, 0 for none. */
int one_request(service target, double *seconds, int bound = 20)
{
    std::string auth = need_env("REL_AUTH");
    size_t colon = auth.find(':');
    std::string url = target == aimcal ? need_env("SIMCAM_HTTP_URL") + "/local/aimcal/aimcal.fcgi"
                                       : need_env("SIMCAM_VIEWPICK_URL");
    std::string body = target == aimcal ? R"({"apiVersion":"1.0","method":"getSupportedVersions"})"
                                        : R"({"apiVersion":"1.0","method":"getViewModeInfo"})";
    double start = now();
    http_client::response response = http_client::request(
        "POST", url, { { "Content-Type", "application/json" } }, body, auth.substr(0, colon),
        auth.substr(colon + 1), bound);
    *seconds = now() - start;
    return response.status;
}

/* Up to BOUND seconds of requests through the web server until one is served; its time. */
double until_served(service target, double bound, int *tries)
{
    double start = now();
    *tries = 0;
    while (now() - start < bound) {
        double took = 0;
        ++*tries;
        if (one_request(target, &took) == 200)
            return now() - start;
        usleep(100000);
    }
    return -1;
}

/* The connections of one row, held until released. */
struct crowd {
    std::vector<int> fds;
    std::mutex lock;
    std::map<std::string, int> failures; /* why a connect failed: "EAGAIN", "timed out", ... */
    int sent_failed = 0;
};

void note_failure(crowd &c, int code, bool waited)
{
    std::string why = code != EAGAIN ? strerror(code)
                      : waited       ? "gave up waiting in connect at its bound (EAGAIN)"
                                     : "found the backlog full (EAGAIN)";
    std::lock_guard<std::mutex> hold(c.lock);
    c.failures[why]++;
}

/* Blocking connects, each in a thread of its own so that all wait at once, each bounded. */
void open_blocking(crowd &c, const std::string &path, const std::string &request, int bound_ms)
{
    std::vector<pthread_t> threads;
    struct job {
        crowd *c;
        const std::string *path;
        const std::string *request;
        int bound_ms;
    } j = { &c, &path, &request, bound_ms };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    auto body = [](void *data) -> void * {
        job *j = static_cast<job *>(data);
        int fd = connect_to(*j->path, true, j->bound_ms);
        if (fd < 0) {
            note_failure(*j->c, errno, true);
            return nullptr;
        }
        bool sent = j->request->empty() || send_bytes(fd, *j->request);
        std::lock_guard<std::mutex> hold(j->c->lock);
        j->c->fds.push_back(fd);
        if (!sent)
            j->c->sent_failed++;
        return nullptr;
    };
    for (int i = 0; i < connections; i++) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, body, &j) == 0)
            threads.push_back(thread);
        else
            note_failure(c, errno, false);
    }
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

void open_burst(crowd &c, const std::string &path)
{
    for (int i = 0; i < connections; i++) {
        int fd = connect_to(path, false, 1000);
        if (fd < 0)
            note_failure(c, errno, false);
        else
            c.fds.push_back(fd);
    }
}

/* How many of the connections the service has closed by now. */
int closed_by_service(const crowd &c)
{
    int closed = 0;
    for (int fd : c.fds) {
        struct pollfd entry = { fd, 0, 0 };
        if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)))
            closed++;
    }
    return closed;
}

struct limit_setting {
    bool lowered = false;
    std::map<pid_t, struct rlimit> old;
};

/* Sets the descriptor limit of both services (0: leaves them as they were started). */
bool set_limit(limit_setting &setting, rlim_t limit, std::string *problem)
{
    if (limit == 0)
        return true;
    for (service which : { aimcal, viewpick }) {
        pid_t pid = service_pid(which);
        struct rlimit now_limit;
        /* The soft limit only, so that it can be given back without privilege. */
        if (pid <= 0 || prlimit(pid, RLIMIT_NOFILE, nullptr, &now_limit) != 0) {
            *problem = format("prlimit on %s failed: %s", service_name(which), strerror(errno));
            return false;
        }
        struct rlimit wanted = { limit, now_limit.rlim_max };
        if (prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) != 0) {
            *problem = format("prlimit on %s failed: %s", service_name(which), strerror(errno));
            return false;
        }
        setting.old[pid] = now_limit;
    }
    setting.lowered = true;
    return true;
}

/* Gives the services their limit back. */
void restore_limit(limit_setting &setting)
{
    for (const auto &[pid, old] : setting.old)
        prlimit(pid, RLIMIT_NOFILE, &old, nullptr);
}

outcome run_crowd(service target, style how, rlim_t limit)
{
    outcome out;
    const std::string &path = need_env(target == aimcal ? "FCGI_SOCKET_NAME" : "VIEWPICK_SOCKET");
    pid_t pid = service_pid(target);
    long kib_before = rss_kib(pid);
    int fds_before = descriptors(pid);
    limit_setting setting;
    std::string problem;
    if (!set_limit(setting, limit, &problem)) {
        out.held = false;
        out.happened = problem;
        return out;
    }

    const std::string log_path = need_env(target == aimcal ? "SIMCAM_SYSLOG_FILE"
                                                           : "SIMCAM_VIEWPICK_SYSLOG_FILE");
    const std::string log_text = target == aimcal ? "Refused the fcgi request ("
                                                  : "refusing connections: ";
    size_t logged_before = count_lines(log_path, log_text);
    size_t again_before = count_lines(log_path, "accepting connections again");

    crowd c;
    double start = now();
    const int bound_ms = full ? 5000 : 1000;
    if (how == burst)
        open_burst(c, path);
    else
        open_blocking(c, path, how == partial ? partial_request(target) : "", bound_ms);
    double opened = now() - start;
    std::string failures;
    for (const auto &[why, count] : c.failures)
        failures += format(", %d %s", count, why.c_str());
    out.happened = format("%zu connected in %.1f s%s", c.fds.size(), opened, failures.c_str());
    if (c.sent_failed)
        out.happened += format(" (%d could not send)", c.sent_failed);

    /* While they are there. */
    std::this_thread::sleep_for(std::chrono::milliseconds(full ? 5000 : 300));
    double took = 0;
    /* aimcal answers it once the connections ahead of it in the backlog are gone. */
    int status = one_request(target, &took, full ? 20 : 3);
    int peak_fds = descriptors(pid);
    long peak_kib = rss_kib(pid);
    int closed = closed_by_service(c);
    out.happened += format("; meanwhile %d fd and %.1f MB, %d closed by the service, a request "
                           "through the web server ",
                           peak_fds, peak_kib / 1024.0, closed);
    out.happened += status ? format("got %d in %.1f s", status, took)
                           : format("waited %.0f s unanswered (queued)", took);

    /* Gone. */
    double released = now();
    for (int fd : c.fds)
        close(fd);
    int tries = 0;
    double served = until_served(target, 30, &tries);
    if (served < 0) {
        out.held = false;
        out.happened += "; NOT served through the web server within 30 s once they were gone";
    } else {
        out.happened += format("; once gone, served after %.1f s (%d tr%s)", served, tries,
                               tries == 1 ? "y" : "ies");
    }
    /* Back where they were: descriptors at once, memory within 2 MB. */
    int fds_allowed = descriptors_allowed(target, fds_before);
    int fds_after = descriptors(pid);
    for (int i = 0; i < 100 && fds_after > fds_allowed; i++) {
        usleep(100000);
        fds_after = descriptors(pid);
    }
    long kib_after = rss_kib(pid);
    out.happened += format("; after %.1f s %d fd (from %d), %.1f MB (from %.1f MB)",
                           now() - released, fds_after, fds_before, kib_after / 1024.0,
                           kib_before / 1024.0);
    if (fds_after > fds_allowed || kib_after - kib_before > 2048) {
        out.held = false;
        out.happened += " (NOT back)";
    }
    size_t logged = count_lines(log_path, log_text) - logged_before;
    out.happened += format("; %zu \"%s…\" logged", logged, log_text.c_str());
    /* viewpick logs the beginning of its refusals once, and again only after it said it accepts
     * again (a connection of the crowd that went may let one in between). */
    if (target == viewpick) {
        size_t again = count_lines(log_path, "accepting connections again") - again_before;
        out.happened += format(", %zu \"accepting connections again\"", again);
        if (logged > again + 1) {
            out.held = false;
            out.happened += " (NOT once a refusing spell)";
        }
    }
    restore_limit(setting);
    return out;
}

/* Connections on aimcal's socket that never send a whole request: SILENT of them send nothing,
 * TRICKLING begin a request and then send one byte a second. Meanwhile one request through the web
 * server; then every connection of the crowd must have been closed by the service. */
outcome run_slow_fcgi(int silent_count, int trickling_count)
{
    outcome out;
    const std::string &path = need_env("FCGI_SOCKET_NAME");
    std::vector<int> fds;
    for (int i = 0; i < silent_count + trickling_count; i++) {
        int fd = connect_to(path, false, 1000);
        if (fd >= 0)
            fds.push_back(fd);
    }
    /* A request's beginning and a parameter record far longer than the trickle goes on. */
    std::string role(8, '\0');
    role[1] = 1;
    const std::string begun = fcgi_client::encode_record(1, role) +
                              fcgi_client::encode_record(4, std::string(4000, '\1'));
    size_t trickled = 0;
    for (size_t i = static_cast<size_t>(silent_count); i < fds.size(); i++)
        send_bytes(fds[i], begun.substr(0, 1));
    std::atomic<bool> stop{ false };
    /* One byte a second on each trickling connection, while it lasts. */
    std::thread trickle([&] {
        for (size_t at = 1; !stop && at < begun.size(); at++) {
            for (int i = 0; i < 10 && !stop; i++)
                usleep(100000);
            for (size_t i = static_cast<size_t>(silent_count); i < fds.size() && !stop; i++)
                if (send(fds[i], begun.data() + at, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
                    trickled++;
        }
    });
    double took = 0;
    int status = one_request(aimcal, &took, 70);
    out.happened = format("%zu connected (%d silent, %d trickling a byte a second); another "
                          "request through the web server ",
                          fds.size(), silent_count, trickling_count);
    out.happened += status ? format("got %d in %.1f s", status, took)
                           : format("waited %.0f s unanswered", took);
    if (status != 200 || took > 2) {
        out.held = false;
        out.happened += " (NOT served at once)";
    }
    /* Until the service has closed them all, at most its request bound and a margin. */
    double start = now();
    crowd c;
    c.fds = fds;
    while (closed_by_service(c) < static_cast<int>(fds.size()) && now() - start < 15)
        usleep(100000);
    stop = true;
    trickle.join();
    int closed = closed_by_service(c);
    out.happened += format("; %d of %zu closed by the service %.1f s later (%zu bytes trickled)",
                           closed, fds.size(), now() - start, trickled);
    if (closed < static_cast<int>(fds.size())) {
        out.held = false;
        out.happened += " (NOT all closed)";
    }
    for (int fd : fds)
        close(fd);
    return out;
}

/* COUNT clients on viewpick's socket that each send a request's head a byte every 10 s and connect
 * again when the service closes them, while REQUESTS requests go through the web server at once. */
outcome run_slow_http(int count, int requests, double settle)
{
    outcome out;
    const std::string &path = need_env("VIEWPICK_SOCKET");
    const std::string head = "POST /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: localhost\r\n"
                             "X-Slow: " +
                             std::string(4096, 'x');
    struct slow {
        int fd;
        size_t at;
        double again; /* when one that was closed connects again */
    };
    std::vector<slow> clients;
    int reconnects = 0;
    int closed = 0;
    auto connect_one = [&]() {
        /* Waiting its turn in the backlog, as a client would. */
        int fd = connect_to(path, true, 2000);
        if (fd >= 0 && send(fd, head.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
            close(fd);
            fd = -1;
        }
        return slow{ fd, 1, 0 };
    };
    double start = now();
    clients.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        clients.push_back(connect_one());
    int opened = 0;
    for (const slow &s : clients)
        opened += s.fd >= 0;
    std::atomic<bool> stop{ false };
    /* Every 10 s a byte on each; one that the service closed connects again a second later. */
    std::thread keep([&] {
        double next = now() + 10;
        while (!stop) {
            usleep(100000);
            for (slow &s : clients) {
                if (s.fd < 0) {
                    if (s.again > 0 && now() >= s.again) {
                        s = connect_one();
                        reconnects += s.fd >= 0;
                    }
                    continue;
                }
                struct pollfd entry = { s.fd, POLLIN, 0 };
                if (poll(&entry, 1, 0) > 0) {
                    char byte;
                    if (recv(s.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                        close(s.fd);
                        closed++;
                        s.fd = -1;
                        s.again = now() + 1;
                    }
                }
            }
            if (now() < next)
                continue;
            next += 10;
            for (slow &s : clients)
                if (s.fd >= 0 &&
                    send(s.fd, head.data() + s.at, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
                    s.at = s.at % (head.size() - 1) + 1;
        }
    });
    usleep(static_cast<useconds_t>(settle * 1e6));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(requests));
    std::vector<int> statuses(static_cast<size_t>(requests), 0);
    for (int i = 0; i < requests; i++)
        threads.emplace_back([&statuses, i] {
            double took = 0;
            statuses[static_cast<size_t>(i)] = one_request(viewpick, &took, 20);
        });
    for (std::thread &thread : threads)
        thread.join();
    stop = true;
    keep.join();
    std::map<int, int> by_status;
    for (int status : statuses)
        by_status[status]++;
    std::string counts;
    for (const auto &[status, n] : by_status)
        counts += format("%s%d×%d", counts.empty() ? "" : ", ", status, n);
    out.happened = format("%d of %d connected; after %.0f s, %d requests through the web server "
                          "at once got %s; the service closed %d slow clients (%d connected "
                          "again) in %.0f s",
                          opened, count, settle, requests, counts.c_str(), closed, reconnects,
                          now() - start);
    if (by_status[200] != requests) {
        out.held = false;
        out.happened += " (NOT all served)";
    }
    if (closed == 0) {
        out.held = false;
        out.happened += " (NONE closed)";
    }
    for (const slow &s : clients)
        if (s.fd >= 0)
            close(s.fd);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string only;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--short") == 0)
            full = false;
        else
            only = argv[i];
    }
    struct rlimit own = { 0, 0 };
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < connections + 100) {
        own.rlim_cur = own.rlim_max;
        setrlimit(RLIMIT_NOFILE, &own);
    }

    fill_kept_connections();
    good_client aimcal_client(aimcal, need_env("SIMCAM_HTTP_URL") + "/local/aimcal/aimcal.fcgi");
    good_client viewpick_client(viewpick, need_env("SIMCAM_VIEWPICK_URL"));

    struct rlimit started = { 0, 0 };
    prlimit(service_pid(aimcal), RLIMIT_NOFILE, nullptr, &started);
    const std::string held_socket = "never dies, serves through the web server once they are "
                                    "gone, its descriptors and memory (within 2 MB) back";
    for (rlim_t limit : { rlim_t(0), rlim_t(1024) }) {
        std::string at = limit == 0 ? format("at the limit it was started with (%llu)",
                                             static_cast<unsigned long long>(started.rlim_cur))
                                    : "at a descriptor limit of 1024 (prlimit on the running "
                                      "service)";
        for (service target : { aimcal, viewpick }) {
            const char *socket = target == aimcal ? "aimcal's FastCGI socket"
                                                  : "viewpick's HTTP socket";
            std::string must_aimcal =
                "the intake reads 64 at once and lets the oldest incomplete one go for a newer "
                "one, the backlog (4096) takes the rest; silent connections go at 250 ms, "
                "partial ones when they hang up; " +
                held_socket;
            std::string must_viewpick =
                "connections accepted while the descriptor limit leaves 32 free and the HTTP "
                "library has room (1020), the rest closed at once, one warning logged; others "
                "served meanwhile; " +
                held_socket;
            const std::string &must = target == aimcal ? must_aimcal : must_viewpick;
            std::string allowed =
                target == aimcal
                    ? "the web server's own connects fail (502) while the backlog is full or its "
                      "connection is let go among the crowd, by design"
                    : "a new connection of the web server is refused (502) while the crowd fills "
                      "the HTTP library (1020) or the descriptors, by design; its kept ones serve";
            std::vector<row> rows;
            struct {
                style how;
                const char *what;
            } styles[] = {
                { silent, "2,000 blocking connections that send nothing" },
                { partial, "2,000 blocking connections that each send half a request" },
                { burst, "2,000 non-blocking connects in a burst, sending nothing" },
            };
            for (const auto &s : styles) {
                std::string what = format("%s on %s %s", s.what, socket, at.c_str());
                if (what.find(only) == std::string::npos)
                    continue;
                style how = s.how;
                rows.push_back(row{ what, must, target,
                                    [target, how, limit] { return run_crowd(target, how, limit); },
                                    allowed });
            }
            for (const row_line &line :
                 run_rows(rows, target == aimcal ? aimcal_client : viewpick_client))
                print(line);
        }
    }
    std::vector<row> slow_fcgi;
    struct {
        int silent, trickling;
        const char *what, *must;
    } fcgi_crowds[] = {
        { 100, 0, "100 silent connections on aimcal's FastCGI socket",
          "another client through the web server is served at once (within 2 s), each silent "
          "connection closed at its first-byte bound (250 ms)" },
        { 0, 5, "5 connections on aimcal's FastCGI socket trickling a request a byte a second",
          "another client through the web server is served at once (within 2 s), each trickling "
          "connection closed at its request bound (10 s)" },
    };
    for (const auto &f : fcgi_crowds) {
        if (std::string(f.what).find(only) == std::string::npos)
            continue;
        int silent = f.silent, trickling = f.trickling;
        slow_fcgi.push_back(row{ f.what, f.must, aimcal,
                                 [silent, trickling] { return run_slow_fcgi(silent, trickling); },
                                 "" });
    }
    for (const row_line &line : run_rows(slow_fcgi, aimcal_client))
        print(line);
    const std::string slow_what =
        "1,100 clients on viewpick's HTTP socket sending a request's head "
        "a byte every 10 s (connecting again when closed)";
    if (slow_what.find(only) != std::string::npos) {
        std::vector<row> slow_http = {
            row{ slow_what,
                 "20 requests through the web server at once all served; the slow clients are "
                 "closed (at their request bound of 10 s, or the oldest when the HTTP library is "
                 "nearly full)",
                 viewpick, [] { return run_slow_http(1100, 20, full ? 15 : 3); }, "" },
        };
        for (const row_line &line : run_rows(slow_http, viewpick_client))
            print(line);
    }
    return 0;
}
