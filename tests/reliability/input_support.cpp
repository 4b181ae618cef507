/*
 * Runs rows of a reliability test against two running services and measures from outside what each
 * row did to them. run_rows takes a start snapshot, runs the row, waits for the target's
 * descriptors to settle and lets finish_row judge the result. Meanwhile good_client sends requests
 * from its own thread and records them under a lock, so that finish_row can ask which ones
 * overlapped the row. Times are compared on the clock of now(). fill_kept_connections has to come
 * before the first row if viewpick's descriptor allowance is to include the web server's
 * connections.
 */
#include "input_support.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>

#include "http_client.h"
#include "unix_client.h"

namespace rel {

// The steady clock does not jump when the system time is set, so deadlines and durations hold; the
// values mean nothing as dates.
double now()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *text = nullptr;
    // vasprintf allocates the buffer, so the text has no length limit and must be freed here; on
    // failure the pointer is not to be used and the result is empty.
    int n = vasprintf(&text, fmt, args);
    va_end(args);
    if (n < 0)
        return "";
    std::string out(text, static_cast<size_t>(n));
    free(text);
    return out;
}

// An empty value counts as missing. service_pid calls this too, so even a look at a pid can end
// the program with status 2.
std::string need_env(const char *name)
{
    const char *value = getenv(name);
    if (!value || !*value) {
        fprintf(stderr, "%s is not set: source the camera's env file first\n", name);
        exit(2);
    }
    return value;
}

const char *service_name(service which)
{
    return which == aimcal ? "aimcal" : "viewpick";
}

pid_t service_pid(service which)
{
    std::ifstream file(need_env("SIMCAM_DIR") + "/" + service_name(which) + ".pid");
    long pid = 0;
    // Signal 0 delivers nothing and only tests that the process can be signalled, so a pid file
    // left behind by a dead service gives 0.
    if (!(file >> pid) || pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0)
        return 0;
    return static_cast<pid_t>(pid);
}

int descriptors(pid_t pid)
{
    if (pid <= 0)
        return -1;
    std::string path = format("/proc/%d/fd", static_cast<int>(pid));
    int count = 0;
    /* The listing's own descriptor is ours, not the service's. */
    if (DIR *dir = opendir(path.c_str())) {
        // Each entry is one open descriptor, apart from "." and "..", which the leading dot rules
        // out.
        while (struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                count++;
        closedir(dir);
        return count;
    }
    return -1;
}

long rss_kib(pid_t pid)
{
    if (pid <= 0)
        return -1;
    std::ifstream file(format("/proc/%d/status", static_cast<int>(pid)));
    std::string line;
    while (std::getline(file, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

std::string resources()
{
    std::string out;
    for (service which : { aimcal, viewpick }) {
        if (!out.empty())
            out += ", ";
        // A stopped service gives pid 0, which both readers below turn into -1, hence "down". For
        // a running one, 10035 KiB prints as 9.8 MB.
        pid_t pid = service_pid(which);
        long kib = rss_kib(pid);
        int fds = descriptors(pid);
        if (kib < 0 || fds < 0)
            out += format("%s down", service_name(which));
        else
            out += format("%s %.1f MB %d fd", service_name(which), kib / 1024.0, fds);
    }
    return out;
}

// A line counts once however often it holds TEXT, and a file that cannot be opened counts as 0.
size_t count_lines(const std::string &path, const std::string &text)
{
    std::ifstream file(path);
    std::string line;
    size_t count = 0;
    while (std::getline(file, line))
        if (line.find(text) != std::string::npos)
            count++;
    return count;
}

namespace {
/* viewpick's descriptors before the web server kept any connection to it; -1: not known. */
int viewpick_idle = -1;
// Matches the number of parallel requests in fill_kept_connections; the two have to change
// together.
const int web_server_kept = 4;
} // namespace

void fill_kept_connections()
{
    // Must be read before the requests below open connections, or the allowance would be counted
    // twice. If viewpick is down this stays -1 and descriptors_allowed falls back to the row's own
    // count.
    viewpick_idle = descriptors(service_pid(viewpick));
    std::string auth = need_env("REL_AUTH");
    size_t colon = auth.find(':');
    std::string url = need_env("SIMCAM_VIEWPICK_URL");
    std::vector<std::thread> clients;
    clients.reserve(4);
    // The requests overlap so that the web server needs several connections at once; one after
    // another, they could share a single one.
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            http_client::request("POST", url, { { "Content-Type", "application/json" } },
                                 R"({"apiVersion":"1.0","method":"getViewModeInfo"})",
                                 auth.substr(0, colon), auth.substr(colon + 1), 20);
        });
    for (std::thread &client : clients)
        client.join();
}

int descriptors_allowed(service target, int before)
{
    // With 9 descriptors when idle and 10 before the row, the limit is max(10, 9 + 4) = 13. A row
    // that began with 15 keeps 15.
    if (target == viewpick && viewpick_idle >= 0)
        return std::max(before, viewpick_idle + web_server_kept);
    return before;
}

good_client::good_client(service which, const std::string &url) : url_(url)
{
    if (which == aimcal) {
        body_ = R"({"apiVersion":"1.0","method":"getSupportedVersions"})";
        // Text that a good answer must contain, so a 200 whose body lacks it counts as a failure.
        expect_ = "\"apiVersions\"";
    } else {
        body_ = R"({"apiVersion":"1.0","method":"getViewModeInfo"})";
        expect_ = "\"viewModes\"";
    }
    std::string auth = need_env("REL_AUTH");
    size_t colon = auth.find(':');
    user_ = auth.substr(0, colon);
    password_ = colon == std::string::npos ? "" : auth.substr(colon + 1);
    // Started last, because loop() reads the strings above without the lock; they must not change
    // from here on.
    thread_ = std::thread([this] { loop(); });
}

good_client::~good_client()
{
    // The flag is looked at only between requests, so the join can last as long as the request in
    // progress, which has a 20 s limit.
    stop_ = true;
    thread_.join();
}

void good_client::loop()
{
    while (!stop_) {
        double begun = now();
        http_client::response response = http_client::request(
            "POST", url_, { { "Content-Type", "application/json" } }, body_, user_, password_, 20);
        bool ok = response.status == 200 && response.body.find(expect_) != std::string::npos;
        {
            // Held only for the append, not during the request, so between() and served_after()
            // never wait for the network. An attempt becomes visible only once it has ended.
            std::lock_guard<std::mutex> hold(lock_);
            attempts_.push_back({ begun, now(), response.status, ok });
        }
        /* A pause so that the client is a steady user, not a load. */
        usleep(20000);
    }
}

good_client::tally good_client::between(double from, double to)
{
    tally out;
    std::map<int, int> failures;
    std::lock_guard<std::mutex> hold(lock_);
    for (const attempt &a : attempts_) {
        /* Every request that was under way at some time of the row. */
        if (a.begun > to || a.ended < from)
            continue;
        if (a.ok)
            out.served++;
        else {
            out.failed++;
            failures[a.status]++;
        }
        out.longest = std::max(out.longest, a.ended - a.begun);
    }
    // The map orders the failures by status, so three 502 and one 0 read "0 x1, 502 x3".
    for (const auto &[status, count] : failures)
        out.statuses += format("%s%d x%d", out.statuses.empty() ? "" : ", ", status, count);
    return out;
}

bool good_client::served_after(double from, double bound)
{
    double until = now() + bound;
    while (now() < until) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // One thread appends the attempts in order of their start, so the walk from the newest
            // can stop at the first one begun before FROM.
            for (auto a = attempts_.rbegin(); a != attempts_.rend() && a->begun >= from; ++a)
                if (a->ok)
                    return true;
        }
        usleep(20000);
    }
    return false;
}

ending read_to_end(int fd, double start, double bound)
{
    ending out;
    char chunk[65536];
    bool ended = false; /* the service shut its sending side; it may still read */
    for (;;) {
        double left = start + bound - now();
        if (left <= 0)
            break;
        /* After the end of the stream only the hang-up of the whole connection is awaited. */
        struct pollfd entry = { fd, static_cast<short>(ended ? 0 : POLLIN), 0 };
        // Adding 1 after the truncation keeps the timeout above zero: with 0.4 ms left it waits 1
        // ms instead of spinning. The top of the loop checks the bound again.
        int ready = poll(&entry, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        if (ended) {
            if (entry.revents & (POLLHUP | POLLERR)) {
                out.closed = true;
                break;
            }
            continue;
        }
        // MSG_DONTWAIT keeps a blocking socket from holding the loop past the bound if poll
        // reported data that is no longer there.
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            if (out.bytes.empty())
                out.first = now() - start;
            out.bytes.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0) {
            /* A reset: a connection closed with bytes unread. */
            out.closed = true;
            break;
        }
        // Zero bytes mean only that the peer stopped sending. CLOSED stays false unless a hang-up
        // follows before the bound.
        ended = true;
    }
    out.seconds = now() - start;
    return out;
}

int connect_to(const std::string &path, bool blocking, int timeout_ms)
{
    return unix_client_connect(path, timeout_ms, blocking);
}

bool send_bytes(int fd, const std::string &bytes)
{
    return unix_client_send_all(fd, bytes);
}

std::string garbage(size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run;
    // zero bytes occur among them.
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char &c : out)
        c = static_cast<char>(random() & 0xff);
    return out;
}

namespace {

/* The fewest descriptors of PID over a few looks: a request in flight holds one for a moment. */
int quiet_descriptors(pid_t pid)
{
    int fewest = descriptors(pid);
    for (int i = 0; i < 4; i++) {
        usleep(10000);
        int n = descriptors(pid);
        // A failed look (-1) never replaces a real count, while a real count replaces a failed
        // first look: 13, 12, -1, 13, 12 gives 12.
        if (n >= 0 && (fewest < 0 || n < fewest))
            fewest = n;
    }
    return fewest;
}

/* How long a row's descriptors may take to come back: viewpick's include the web server's idle
 * upstream connections, which it lets go after its keepalive_timeout (20 s) at the latest. */
double descriptors_bound(service target)
{
    return target == viewpick ? 22 : 5;
}

/* Waits, at most BOUND seconds, until PID holds no more than WANTED descriptors. */
int settle_descriptors(pid_t pid, int wanted, double bound)
{
    double until = now() + bound;
    int n = descriptors(pid);
    // A process that is gone gives -1, which ends the wait at once; finish_row then takes the
    // descriptors as not back.
    while (n > wanted && now() < until) {
        usleep(50000);
        n = quiet_descriptors(pid);
    }
    return n;
}

struct row_start {
    std::string before;
    pid_t pid;
    int fds;
    long kib;
    double at;
};

row_start start_row(service target)
{
    row_start start;
    start.before = resources();
    start.pid = service_pid(target);
    start.fds = quiet_descriptors(start.pid);
    start.kib = rss_kib(start.pid);
    // Taken last, so that the looks above, some 40 ms of sleep, do not count as part of the row.
    start.at = now();
    return start;
}

/* The checks every row makes once the row's own part has ended at END. */
row_line finish_row(const row &spec, const row_start &start, const outcome &found, double end,
                    good_client &client, int settled)
{
    row_line line;
    line.what = spec.what;
    line.before = start.before;
    line.must = spec.must + "; meanwhile the client through the web server served" +
                (spec.failures_allowed.empty() ? "" : " (but " + spec.failures_allowed + ")") +
                ", the service running on, its descriptors back";
    line.seconds = end - start.at;
    // Has to come before between(): requests run one at a time, so once one begun after END is
    // recorded, those under way at END are too. The 25 s leave room for such a request to use up
    // its 20 s limit first.
    bool served = client.served_after(end, 25);
    good_client::tally tally = client.between(start.at, end);
    pid_t pid = service_pid(spec.target);
    bool same = pid == start.pid && pid > 0;
    bool fds_back = settled >= 0 && settled <= descriptors_allowed(spec.target, start.fds);
    line.happened = found.happened;
    line.happened += format(
        "; client through the web server: %d served (longest %.1f s), %d failed", tally.served,
        tally.longest, tally.failed);
    if (tally.failed > 0)
        line.happened += " (" + tally.statuses + ")";
    line.happened += served ? ", served after the row" : ", NOT served within 25 s after the row";
    line.happened += same ? format("; %s running (same pid)", service_name(spec.target))
                          : format("; %s NOT the same process (pid %d, now %d)",
                                   service_name(spec.target), static_cast<int>(start.pid),
                                   static_cast<int>(pid));
    line.happened += format("; %d fd before, %d after", start.fds, settled);
    if (descriptors_allowed(spec.target, start.fds) > start.fds)
        line.happened += format(" (the web server keeps up to %d)", web_server_kept);
    line.after = resources();
    // An allowed failure excuses the failed requests during the row, but not a missing answer
    // after it, a changed pid or descriptors still held.
    line.held = found.held && served && same && fds_back &&
                (tally.failed == 0 || !spec.failures_allowed.empty());
    return line;
}

} // namespace

std::vector<row_line> run_rows(const std::vector<row> &rows, good_client &client, bool concurrent)
{
    std::vector<row_line> lines;
    if (!concurrent) {
        for (const row &spec : rows) {
            fprintf(stderr, "row: %s\n", spec.what.c_str());
            row_start start = start_row(spec.target);
            outcome found = spec.run();
            /* Long enough for the client through the web server to be under way meanwhile. */
            double least = start.at + 0.25 - now();
            if (least > 0)
                usleep(static_cast<useconds_t>(least * 1e6));
            double end = now();
            int settled = settle_descriptors(start.pid, descriptors_allowed(spec.target, start.fds),
                                             descriptors_bound(spec.target));
            lines.push_back(finish_row(spec, start, found, end, client, settled));
        }
        return lines;
    }
    if (rows.empty())
        return lines;
    // One snapshot serves all rows, so parallel rows must share the first row's target; finish_row
    // compares each row's own service with this pid.
    row_start start = start_row(rows.front().target);
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing is reallocated under it.
    std::vector<outcome> found(rows.size());
    std::vector<double> ends(rows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); i++) {
        fprintf(stderr, "row (in parallel): %s\n", rows[i].what.c_str());
        threads.emplace_back([&, i] {
            found[i] = rows[i].run();
            ends[i] = now();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Waits only after all threads have joined, since descriptors cannot be assigned to single
    // rows; every row gets the same count.
    int settled = settle_descriptors(start.pid, descriptors_allowed(rows.front().target, start.fds),
                                     descriptors_bound(rows.front().target));
    for (size_t i = 0; i < rows.size(); i++)
        lines.push_back(finish_row(rows[i], start, found[i], ends[i], client, settled));
    return lines;
}

void print(const row_line &line)
{
    printf("%s\t%s\t%s\t%.1f\t%s\t%s\t%s\n", line.what.c_str(), line.must.c_str(),
           line.happened.c_str(), line.seconds, line.before.c_str(), line.after.c_str(),
           line.held ? "held" : "broke");
    // Flushed per row, so a reader behind a pipe gets each row at once. The texts are written as
    // they are and must contain no tab or newline.
    fflush(stdout);
}

} // namespace rel
