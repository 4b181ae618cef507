#pragma once
/*
 * What the reliability table's socket groups (input_probe, connection_probe) share: the running
 * camera's services as /proc shows them, a well-behaved client through the web server that keeps
 * asking while a row runs, raw connections to the services' sockets with bounded reads, and the
 * rows as the group scripts print them.
 *
 * The camera is the one whose env file the caller sourced: SIMCAM_DIR, FCGI_SOCKET_NAME,
 * VIEWPICK_SOCKET, SIMCAM_HTTP_URL, SIMCAM_VIEWPICK_URL, the system logs, and REL_AUTH
 * ("user:password") for the web server's login.
 */
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rel {

/* Seconds on the monotonic clock. */
double now();

/* An environment variable the run needs; ends the program when it is missing. */
std::string need_env(const char *name);

enum service { aimcal, viewpick };
const char *service_name(service which);

/* The service's pid from DIR/NAME.pid, 0 when it does not run. */
pid_t service_pid(service which);
/* Open descriptors and resident KiB of a process, -1 when it is gone. */
int descriptors(pid_t pid);
long rss_kib(pid_t pid);
/* "aimcal 9.8 MB 12 fd, viewpick 3.1 MB 9 fd", as the table's rel_resources writes it. */
std::string resources();

/*
 * Has the web server keep as many connections to viewpick as it keeps at most (4), so that its
 * kept connections do not count as the service's descriptors growing during a row (viewpick's
 * descriptors may grow by up to 4 beyond those it had before the first call).
 */
void fill_kept_connections();
/*
 * The most descriptors TARGET may hold after a row that began with BEFORE: the web server's kept
 * connections to viewpick come and go as it pleases.
 */
int descriptors_allowed(service target, int before);

/* Lines of a log file that contain TEXT. */
size_t count_lines(const std::string &path, const std::string &text);

/* A client that asks one service through the web server, one request after another. */
class good_client {
public:
    good_client(service which, const std::string &url);
    ~good_client();
    good_client(const good_client &) = delete;
    good_client &operator=(const good_client &) = delete;

    struct tally {
        int served = 0;
        int failed = 0;
        double longest = 0;   /* seconds, of the requests counted */
        std::string statuses; /* of the failures: "502 x3, 0 x1" */
    };
    /* The requests under way at some time between FROM and TO (seconds of now()). */
    tally between(double from, double to);
    /* Waits, at most BOUND seconds, for a request begun after FROM to be served. */
    bool served_after(double from, double bound);

private:
    struct attempt {
        double begun;
        double ended;
        int status;
        bool ok;
    };
    void loop();
    std::string url_;
    std::string body_;
    std::string expect_;
    std::string user_;
    std::string password_;
    std::atomic<bool> stop_{ false };
    std::mutex lock_;
    std::vector<attempt> attempts_;
    std::thread thread_;
};

/* A raw connection's end as the service made it. */
struct ending {
    std::string bytes;   /* everything received */
    bool closed = false; /* the service closed (or reset) the connection */
    double first = -1;   /* seconds until the first byte received, -1: none */
    double seconds = 0;  /* from the start given to read_to_end until the close or the bound */
};
/* Reads FD until the service closes it, at most BOUND seconds after START. */
ending read_to_end(int fd, double start, double bound);

/* A connection to the unix socket PATH, -1 when there is none. */
int connect_to(const std::string &path, bool blocking = true, int timeout_ms = 2000);
/* Sends all of BYTES as far as the peer takes them (each send bounded by the socket's bound). */
bool send_bytes(int fd, const std::string &bytes);

/* Deterministic bytes of any value. */
std::string garbage(size_t size, unsigned seed);

/* What a row found: whether it held, and what happened in figures. */
struct outcome {
    bool held = true;
    std::string happened;
};

/* One row of the table, with the checks that every row of these groups makes. */
struct row {
    std::string what;
    std::string must;
    service target;
    std::function<outcome()> run;
    /* Why the well-behaved client's failures during this row are the design's (empty: none may
     * fail). */
    std::string failures_allowed;
};

/* What the row wrapper measured. */
struct row_line {
    std::string what, must, happened, before, after;
    double seconds = 0;
    bool held = false;
};

/*
 * Runs ROWS one after another (in parallel when CONCURRENT: each in a thread of its own, and the
 * checks made once all have ended).  Around each: the resources, the target's descriptors (which
 * must return to where they were within a few seconds), the well-behaved client's requests
 * meanwhile (none may fail unless the row says why) and one served afterwards, and the target
 * still running as the same process.
 */
std::vector<row_line> run_rows(const std::vector<row> &rows, good_client &client,
                               bool concurrent = false);

/* Prints a row as the group script reads it: seven tab-separated fields. */
void print(const row_line &line);

/* printf into a std::string. */
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace rel
