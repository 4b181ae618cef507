/*
 * Both services as a service manager starts them (NOTIFY_SOCKET, WATCHDOG_USEC): "READY=1" once
 * the socket is there, then "WATCHDOG=1" again and again from the main loop, and "STOPPING=1"
 * before an orderly stop.
 */
#include <glib/gstdio.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "camera_fixture.h"
#include "service_process.h"
#include "table_cases.h"

namespace {

// In seconds. It bounds the wait for the process to end after SIGTERM.
constexpr double start_timeout_s = 15;
// Counted afresh for each message: every next() starts its own 10 s wait.
constexpr int message_timeout_ms = 10000;
/* The interval the test asks for: fed every 100 ms. */
constexpr const char *watchdog_us = "200000";

/* The service manager's end of the notification socket. */
class notify_listener {
public:
    // A failed socket() or bind() leaves fd_ at -1, which bound() reports. Construct it before the
    // service starts, since a datagram sent to a path nobody has bound is lost.
    explicit notify_listener(const std::string &path) : path_(path)
    {
        // Datagrams keep message boundaries, so one recv() returns one notification. Close-on-exec
        // keeps the descriptor out of the started service.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        g_strlcpy(address.sun_path, path.c_str(), sizeof address.sun_path);
        if (fd_ >= 0 &&
            bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            // With fd_ back at -1 the destructor does not close the descriptor a second time.
            close(fd_);
            fd_ = -1;
        }
    }
    // Closing a Unix socket leaves its file behind, hence the unlink.
    ~notify_listener()
    {
        if (fd_ >= 0)
            close(fd_);
        (void)g_unlink(path_.c_str());
    }
    // A copy would close the same descriptor twice.
    notify_listener(const notify_listener &) = delete;
    notify_listener &operator=(const notify_listener &) = delete;

    bool bound() const { return fd_ >= 0; }
    /* The next message, or "" when none came within message_timeout_ms. */
    std::string next() const
    {
        struct pollfd wait = { fd_, POLLIN, 0 };
        // poll() gives 0 on timeout and -1 on error; both become "".
        if (poll(&wait, 1, message_timeout_ms) != 1)
            return "";
        char buffer[512];
        // The data has no terminating NUL, so the string takes its length from the return value.
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

struct notify_case {
    const char *name;
    const char *program;
    // Environment variable that gives the service the path of its listening socket.
    const char *socket_variable;
    /* Whether SIGTERM is an orderly stop the service announces (viewpick keeps the default
     * action). */
    bool announces_stop;
};

void PrintTo(const notify_case &c, std::ostream *os)
{
    *os << c.name;
}

// WithParamInterface only adds the parameter; the test base class comes through CameraTest.
class ServiceManager : public CameraTest, public ::testing::WithParamInterface<notify_case> {};

TEST_P(ServiceManager, TellsReadinessOnceServingThenFeedsTheWatchdog)
{
    const notify_case &c = GetParam();
    const std::string dir = sim_env_dir(env);
    const std::string socket = dir + "/notified-" + c.name + ".sock";
    notify_listener listener(dir + "/notify-" + c.name + ".sock");
    ASSERT_TRUE(listener.bound());

    // g_environ_setenv() takes over the list and returns its replacement, so each result must be
    // assigned back.
    GStrv environment = sim_env_child_environment(env);
    environment = g_environ_setenv(environment, c.socket_variable, socket.c_str(), TRUE);
    environment = g_environ_setenv(environment, "VIEWPICK_CONFIG_FILE",
                                   (dir + "/notified-viewpick.conf").c_str(), TRUE);
    environment = g_environ_setenv(environment, "NOTIFY_SOCKET",
                                   (dir + "/notify-" + c.name + ".sock").c_str(), TRUE);
    environment = g_environ_setenv(environment, "WATCHDOG_USEC", watchdog_us, TRUE);
    g_autofree char *program = sim_env_program(env, c.program);
    g_autoptr(GError) error = nullptr;
    service_process service;
    ASSERT_TRUE(
        service.start(program, environment, sim_env_get(env, "SIMCAM_SYSLOG_PRELOAD"), &error))
        << error->message;

    // READY=1 must be the very first message, and the socket file is checked right after it.
    ASSERT_EQ(listener.next(), "READY=1");
    EXPECT_TRUE(g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) << "ready before serving";
    for (int feed = 0; feed < 3; feed++)
        ASSERT_EQ(listener.next(), "WATCHDOG=1") << "feed " << feed;

    service.send_signal(SIGTERM);
    if (c.announces_stop) {
        // Feeds sent before the signal took effect may still be queued, so they are skipped. A
        // timeout yields "", which ends the loop and fails the comparison.
        std::string message;
        do
            message = listener.next();
        while (message == "WATCHDOG=1");
        EXPECT_EQ(message, "STOPPING=1");
    }
    ASSERT_TRUE(service.wait_end(start_timeout_s));
    if (c.announces_stop) {
        // The default action of SIGTERM kills the process, so only an announced stop has an exit
        // status to check.
        EXPECT_EQ(service.exit_status(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceManager,
    ::testing::Values(notify_case{ "aimcal", "aimcal", "FCGI_SOCKET_NAME", true },
                      notify_case{ "viewpick", "viewpick", "OV_HTTP_SOCKET", false }),
    case_name());

} // namespace
