/*
 * The viewpick program's connections on the simulated camera, with raw HTTP clients on its socket:
 * every connection a client ends is freed however it ends, and a process that runs out of
 * descriptors keeps serving and accepts again once they are free; and a change of the view mode
 * that the firmware cut short comes together again in every place once the firmware is back.  The
 * program runs with the test's users (nss_users.h), so an operator's request reaches the
 * firmware's services.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "program_camera.h"
#include "service_process.h"
#include "unix_client.h"
#include "viewpick_state.h"

using namespace viewpick_test;

namespace {

constexpr double start_timeout_s = 15;
constexpr double stop_timeout_s = 5;
/* Bound of every wait on the service: a reply, a refusal, its descriptors going. */
constexpr int wait_timeout_ms = 10000;
constexpr int poll_interval_ms = 10;

const std::string set_quad_request = "{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\", "
                                     "\"params\": {\"value\": \"quad\"}}";
const std::string info_request = "{\"apiVersion\": \"1.0\", \"method\": \"getViewModeInfo\"}";
const std::string reply_head = "HTTP/1.1 200 OK\r\n";

/* --- raw clients --- */

/* An operator's POST of BODY; CLOSE asks the service to close the connection after the reply. */
std::string post(const std::string &body, bool close)
{
    return "POST /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: camera\r\n"
           "X-Authenticated-User: operator\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" +
           body;
}

/* One response read from FD: its head and as much body as Content-Length gives, or everything
 * up to the end of the connection; "" when nothing came. */
std::string read_response(int fd)
{
    std::string raw;
    char buffer[4096];
    for (;;) {
        size_t head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            g_autofree char *head = g_ascii_strdown(raw.c_str(), (gssize)head_end);
            const char *length = strstr(head, "\r\ncontent-length:");
            if (length && raw.size() >= head_end + 4 + g_ascii_strtoull(length + 17, nullptr, 10))
                return raw;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return raw;
        raw.append(buffer, (size_t)n);
    }
}

/* The response to REQUEST on a connection of its own, closed afterwards. */
std::string round_trip(const std::string &path, const std::string &request)
{
    int fd = unix_client_connect(path, wait_timeout_ms, true);
    if (fd < 0)
        return "(no connection: " + std::string(g_strerror(errno)) + ")";
    std::string response = unix_client_send_all(fd, request) ? read_response(fd) : "";
    close(fd);
    return response;
}

/* Whether the other end has closed FD (read without waiting, nothing sent on it before). */
bool closed_by_peer(int fd)
{
    pollfd watch = { fd, POLLIN, 0 };
    if (poll(&watch, 1, 0) != 1)
        return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

/* --- the service --- */

/* The descriptors process PID holds, from /proc. */
int descriptors(pid_t pid)
{
    std::error_code failure;
    int count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", failure),
         end;
         !failure && entry != end; entry.increment(failure))
        count++;
    return failure ? -1 : count;
}

/* Waits up to wait_timeout_ms until process PID holds COUNT descriptors or fewer (one the service
 * had open for a moment as the count was taken may have gone since); the count it holds, -1 when
 * it cannot be read. */
int wait_descriptors(pid_t pid, int count)
{
    int now = descriptors(pid);
    for (int waited = 0; (now > count || now < 0) && waited < wait_timeout_ms;
         waited += poll_interval_ms) {
        g_usleep(poll_interval_ms * G_TIME_SPAN_MILLISECOND);
        now = descriptors(pid);
    }
    return now;
}

class Connections : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_view_mode_camera(program_camera());
        g_autofree char *made = g_dir_make_tmp("viewpick-connections-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        dir = made;
        socket_path = dir + "/http.sock";
        log = log_file(dir + "/viewpick.syslog");

        GStrv environment = sim_env_child_environment(program_camera());
        environment = g_environ_setenv(environment, "G_DEBUG", "fatal-criticals", TRUE);
        environment = g_environ_setenv(environment, "OV_HTTP_SOCKET", socket_path.c_str(), TRUE);
        std::string config = dir + "/viewpick.conf";
        environment = g_environ_setenv(environment, "VIEWPICK_CONFIG_FILE", config.c_str(), TRUE);
        environment = g_environ_setenv(environment, "SIMCAM_SYSLOG_FILE", log.path().c_str(), TRUE);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(process.start(VIEWPICK_PROGRAM, environment, SIMSYSLOG_LIBRARY, &error))
            << error->message;
        ASSERT_TRUE(process.wait_for_socket(socket_path, start_timeout_s)) << log.text();
        /* A connection of the test's own, held to the end: it gives the service's process, and
         * once its request is answered the service has taken it. */
        probe = unix_client_connect(socket_path, wait_timeout_ms, true);
        ASSERT_GE(probe, 0) << g_strerror(errno);
        ucred peer = {};
        socklen_t size = sizeof peer;
        ASSERT_EQ(getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
        pid = peer.pid;
        ASSERT_TRUE(unix_client_send_all(probe, post(info_request, false)));
        std::string response = read_response(probe);
        ASSERT_EQ(response.rfind(reply_head, 0), 0u) << response;
        base = descriptors(pid);
        ASSERT_GT(base, 0);
    }

    void TearDown() override
    {
        if (probe >= 0)
            close(probe);
        if (process.started()) {
            process.send_signal(SIGTERM);
            if (!process.wait_end(stop_timeout_s))
                ADD_FAILURE() << "viewpick outlived SIGTERM";
            else
                EXPECT_EQ(process.end_signal(), SIGTERM) << "viewpick ended otherwise";
            process.kill();
        }
        std::error_code failure;
        std::filesystem::remove_all(dir, failure);
    }

    std::string dir, socket_path;
    log_file log{ "" };
    service_process process;
    int probe = -1;
    pid_t pid = -1;
    int base = 0; /* the idle service's descriptors, the probe's included */
};

/* --- every ending of a connection frees it --- */

enum class ending { after_reply, after_reply_close, without_request, in_request };

struct ending_case {
    const char *name;
    ending how;
};

/* One connection ended HOW; FALSE when the service did not answer as it should. */
bool end_connection(const std::string &path, ending how)
{
    int fd = unix_client_connect(path, wait_timeout_ms, true);
    if (fd < 0)
        return false;
    bool answered = true;
    switch (how) {
    case ending::after_reply:
    case ending::after_reply_close:
        answered = unix_client_send_all(fd, post(info_request, how == ending::after_reply_close)) &&
                   read_response(fd).rfind(reply_head, 0) == 0;
        break;
    case ending::without_request:
        break;
    case ending::in_request:
        answered = unix_client_send_all(fd,
                                        "POST /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: cam");
        break;
    }
    close(fd);
    return answered;
}

TEST_F(Connections, EveryConnectionAClientEndsIsFreed)
{
    constexpr int connections = 300;
    const ending_case cases[] = {
        /* What nginx does with a connection it keeps and then lets go. */
        { "closed after the reply", ending::after_reply },
        { "closed by the service after the reply", ending::after_reply_close },
        { "closed without a request", ending::without_request },
        { "closed in the middle of a request", ending::in_request },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int failed = 0;
        for (int i = 0; i < connections; i++)
            failed += end_connection(socket_path, c.how) ? 0 : 1;
        EXPECT_EQ(failed, 0);
        int held = wait_descriptors(pid, base);
        EXPECT_GE(held, 0);
        EXPECT_LE(held, base);
    }
    EXPECT_TRUE(process.running());
}

/* --- running out of descriptors --- */

TEST_F(Connections, ServesAtItsDescriptorLimitAndAcceptsAgainOnceTheyAreFree)
{
    /* Room for a few dozen connections beside what the service holds. */
    const rlim_t limit = (rlim_t)base + 64;
    rlimit bound = {};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &bound), 0) << g_strerror(errno);
    bound.rlim_cur = limit;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &bound, nullptr), 0) << g_strerror(errno);

    /* Idle connections until the service refuses one: it closes it at once, or leaves it in the
     * backlog once it accepts no more. */
    std::vector<int> idle;
    bool refused = false;
    int backlog_full_ms = 0;
    while (!refused && idle.size() < 3 * limit && backlog_full_ms < wait_timeout_ms) {
        int fd = unix_client_connect(socket_path, wait_timeout_ms, false);
        if (fd >= 0) {
            idle.push_back(fd);
            backlog_full_ms = 0;
        } else {
            ASSERT_EQ(errno, EAGAIN) << g_strerror(errno);
            g_usleep(poll_interval_ms * G_TIME_SPAN_MILLISECOND);
            backlog_full_ms += poll_interval_ms;
        }
        for (int held : idle)
            refused = refused || closed_by_peer(held);
    }
    for (int waited = 0; !refused && waited < wait_timeout_ms; waited += poll_interval_ms) {
        g_usleep(poll_interval_ms * G_TIME_SPAN_MILLISECOND);
        for (int held : idle)
            refused = refused || closed_by_peer(held);
    }
    EXPECT_TRUE(refused) << "the service took " << idle.size() << " connections and refused none";
    ASSERT_FALSE(idle.empty());

    /* The first connection is the service's: a request on it reaches the firmware's services
     * and the configuration file, each a descriptor more. */
    ASSERT_TRUE(unix_client_send_all(idle[0], post(set_quad_request, false)));
    timeval wait = { wait_timeout_ms / 1000, 0 };
    setsockopt(idle[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int flags = fcntl(idle[0], F_GETFL);
    fcntl(idle[0], F_SETFL, flags & ~O_NONBLOCK);
    std::string response = read_response(idle[0]);
    EXPECT_EQ(response.rfind(reply_head, 0), 0u) << response;
    EXPECT_NE(response.find("\"data\": {}"), std::string::npos) << response;
    EXPECT_EQ(video_mode(), "quad");
    ASSERT_TRUE(process.running()) << log.text();

    for (int fd : idle)
        close(fd);
    int held = wait_descriptors(pid, base);
    EXPECT_GE(held, 0);
    EXPECT_LE(held, base);
    response = round_trip(socket_path, post(info_request, true));
    EXPECT_EQ(response.rfind(reply_head, 0), 0u) << response;
    EXPECT_NE(response.find("\"current\": \"quad\""), std::string::npos) << response;
    EXPECT_TRUE(process.running());
    EXPECT_EQ(log.count_prefix("warning ovhttp: refusing connections: "), 1u) << log.text();
    EXPECT_EQ(log.count_prefix("notice ovhttp: accepting connections again"), 1u) << log.text();
}

TEST_F(Connections, AcceptsAgainOnceAcceptHasADescriptor)
{
    /* Not one descriptor free: a new connection waits in the backlog, and the warning cannot
     * even reach the log (the simulated one opens its file for each line). */
    rlimit bound = {};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &bound), 0) << g_strerror(errno);
    const rlimit before = bound;
    /* A little below what it holds: a descriptor it closes meanwhile (the simulated log opens its
     * file for each line) must not let the connection in, where the reserve would close it. */
    bound.rlim_cur = (rlim_t)descriptors(pid) - 2;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &bound, nullptr), 0) << g_strerror(errno);
    int fd = unix_client_connect(socket_path, wait_timeout_ms, true);
    ASSERT_GE(fd, 0) << g_strerror(errno);
    ASSERT_TRUE(unix_client_send_all(fd, post(info_request, true)));
    /* Requests on the probe that need no descriptor: the second is read in a later turn of the
     * service's main loop than the one that found the new connection, so its reply comes after
     * the service has tried to accept it. */
    std::string response;
    for (int turn = 0; turn < 2; turn++) {
        ASSERT_TRUE(unix_client_send_all(probe, "GET / HTTP/1.1\r\nHost: camera\r\n\r\n"));
        response = read_response(probe);
        EXPECT_EQ(response.rfind("HTTP/1.1 ", 0), 0u) << response;
    }

    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0) << g_strerror(errno);
    response = read_response(fd);
    close(fd);
    EXPECT_EQ(response.rfind(reply_head, 0), 0u) << response;
    EXPECT_NE(response.find("\"current\": \"single\""), std::string::npos) << response;
    EXPECT_TRUE(process.running());
    EXPECT_EQ(log.count_prefix("notice ovhttp: accepting connections again"), 1u) << log.text();
}

/* --- a change of the view mode that the firmware cut short --- */

/* Where the view mode stands: the service's answer ("none" when it has none: getViewModeInfo fails
 * while the rotation cannot be read), the pipeline, the parameter (yes for quad)
 * and the file at CONFIG, as "viewpick M, pipeline M, parameter M, stored M". */
std::string mode_places(const std::string &path, const std::string &config)
{
    std::string info = round_trip(path, post(info_request, true));
    const char *current = info.find("\"current\": \"quad\"") != std::string::npos     ? "quad"
                          : info.find("\"current\": \"single\"") != std::string::npos ? "single"
                                                                                      : "none";
    g_autofree char *text = nullptr;
    const char *stored = !g_file_get_contents(config.c_str(), &text, nullptr, nullptr) ? "none"
                         : strstr(text, "view_mode=quad")                              ? "quad"
                                                                                       : "single";
    return std::string("viewpick ") + current + ", pipeline " + video_mode() + ", parameter " +
           (view_parameter() == "yes" ? "quad" : "single") + ", stored " + stored;
}

std::string all_places(const std::string &mode)
{
    return "viewpick " + mode + ", pipeline " + mode + ", parameter " + mode + ", stored " + mode;
}

/* Looks every 100 ms, at most wait_timeout_ms, until every place holds MODE; the last look. */
std::string wait_places(const std::string &path, const std::string &config, const std::string &mode)
{
    std::string places = mode_places(path, config);
    for (int waited = 0; places != all_places(mode) && waited < wait_timeout_ms; waited += 100) {
        g_usleep(100 * G_TIME_SPAN_MILLISECOND);
        places = mode_places(path, config);
    }
    return places;
}

TEST_F(Connections, BringsTheModeTogetherAfterTheFirmwareCutAChangeShort)
{
    /* Each case takes firmware services away at a point of a setViewMode quad, as a firmware
     * that restarts there does, looks at where the places stand while they stay away, brings
     * them back and waits for the places to agree by themselves, with no further request. */
    struct cut_case {
        const char *name;
        bool mirror_refused;   /* the parameter store refuses the Set */
        const char *absent;    /* a service away during the change */
        const char *away_next; /* a service away from the answer on */
        bool answered;         /* the change answered without an error */
        const char *while_away;
        const char *together; /* the mode every place holds in the end */
    };
    const cut_case cases[] = {
        { "the parameter store refuses the mirror", true, nullptr, nullptr, true,
          "viewpick quad, pipeline quad, parameter single, stored quad", "quad" },
        { "the parameter store goes after the pipeline switched", false, "parameters", "video",
          false, "viewpick single, pipeline quad, parameter single, stored single", "single" },
        { "the mirror refused, the rotation service away", true, nullptr, "auto-rotation", true,
          "viewpick none, pipeline quad, parameter single, stored quad", "quad" },
    };
    const std::string config = dir + "/viewpick.conf";
    const std::string apart = "notice viewpick-sync: A change of the view mode did not reach "
                              "every place";
    const std::string together = "notice viewpick-sync: The view mode holds in every place again";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(wait_places(socket_path, config, "single"), all_places("single"));
        const size_t apart_before = log.count(apart + ": it is applied again until it does");
        if (c.mirror_refused)
            set_fault(program_camera(), "parameters.Set", "error");
        if (c.absent)
            set_absent(program_camera(), c.absent, true);
        std::string answer = round_trip(socket_path, post(set_quad_request, true));
        if (c.away_next)
            set_absent(program_camera(), c.away_next, true);
        EXPECT_EQ(answer.find("\"error\"") == std::string::npos, c.answered) << answer;
        /* While the services stay away, every try to put the places together fails. */
        EXPECT_EQ(mode_places(socket_path, config), c.while_away);

        if (c.mirror_refused)
            clear_faults(program_camera());
        for (const char *service : { c.absent, c.away_next })
            if (service)
                set_absent(program_camera(), service, false);
        EXPECT_EQ(wait_places(socket_path, config, c.together), all_places(c.together));
        EXPECT_EQ(log.count(apart + ": it is applied again until it does"), apart_before + 1)
            << log.text();
        EXPECT_EQ(log.lines().back(), together) << log.text();

        /* Back to single for the next case, through the service like any change. */
        round_trip(socket_path, post("{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\", "
                                     "\"params\": {\"value\": \"single\"}}",
                                     true));
    }
}

} // namespace
