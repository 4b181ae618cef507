/* camsim alone on a bus daemon of its own: when the daemon dies, camsim says so once and ends
 * with status 1, so that whoever supervises it can start it again. */

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_env.h"

namespace {

/* Bound of every wait on the bus daemon and camsim. */
#define WAIT_S 20.0
// The wait loops sleep this long between two looks. G_TIME_SPAN_MILLISECOND is 1000 microseconds,
// so this is 10000, the unit g_usleep() takes, and a full wait of 20 s makes at most about 2000
// looks.
#define POLL_INTERVAL_US (10 * G_TIME_SPAN_MILLISECOND)

/* The simulated camera's bus (sim/dbus/system-bus.conf.in): anyone may own any name and call. */
const char bus_config[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

/* A program the test started: killed, if it still runs, when the value goes. */
struct child {
    GSubprocess *process = nullptr;

    // Deleting the copy constructor takes the implicit default one away, so it is asked for here.
    // Copies are barred because each would unref the one reference this value owns.
    child() = default;
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    ~child()
    {
        // Null when the test left before the start, or when the start itself failed.
        if (!process)
            return;
        // Does nothing to a process that has already ended, so the destructor also serves after
        // wait_end() has returned true.
        g_subprocess_force_exit(process);
        g_subprocess_wait(process, nullptr, nullptr); /* killed: returns soon */
        g_object_unref(process);
    }

    // GSubprocess drops the identifier once GLib's worker thread has seen the process end, so
    // polling works without a main loop in the test.
    bool running() const { return process && g_subprocess_get_identifier(process); }

    /* Waits up to TIMEOUT_S for the program to end; FALSE when it still runs. */
    bool wait_end(double timeout_s)
    {
        // The monotonic clock counts microseconds and ignores changes of the wall clock: 20.0 s
        // becomes 20000000 added to now.
        const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
        while (running() && g_get_monotonic_time() < deadline)
            g_usleep(POLL_INTERVAL_US);
        // Asked once more after the loop, so that an end during the last sleep still counts.
        return !running();
    }
};

// Gives up as soon as OWNER has ended, since no socket can come from it any more, instead of using
// up the whole timeout.
bool wait_for_socket(const std::string &path, const child &owner, double timeout_s)
{
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    struct stat st;
    while (g_get_monotonic_time() < deadline && owner.running()) {
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return true;
        g_usleep(POLL_INTERVAL_US);
    }
    return false;
}

/* The lines of a log that say something (GLib writes a blank line before each warning); debug
 * and info lines, should the environment turn them on, say nothing of failures. */
std::vector<std::string> telling_lines(const std::string &path)
{
    // An unreadable or missing log gives an empty list, which the test then reports as the wrong
    // number of lines.
    g_autofree char *text = nullptr;
    std::vector<std::string> lines;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return lines;
    g_auto(GStrv) split = g_strsplit(text, "\n", -1);
    for (char **line = split; *line; line++) {
        // Copied first, because g_strstrip() changes the line in place; the list keeps the text
        // with its own spacing.
        std::string kept = *line;
        // A line of nothing but blanks is empty after stripping, so its first character is the
        // terminating zero. GLib writes the level after the log domain, as in "GLib-DEBUG", hence
        // the hyphen in the searches.
        if (!g_strstrip(*line)[0] || kept.find("-DEBUG") != std::string::npos ||
            kept.find("-INFO") != std::string::npos)
            continue;
        lines.push_back(kept);
    }
    return lines;
}

TEST(CamsimBus, EndsWithStatusOneAfterSayingOnceThatTheBusIsGone)
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *made = g_dir_make_tmp("camsim-bus-XXXXXX", &error);
    ASSERT_NE(made, nullptr) << error->message;
    const std::string dir = made;
    // Declared before both children, so it is destroyed after them: camsim ends first, then the
    // bus daemon, and only then does the folder holding their files go.
    struct remover {
        std::string path;
        ~remover()
        {
            // With an error code remove_all() reports a failure there instead of throwing, which a
            // destructor must not do.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_dir{ dir };

    const std::string socket = dir + "/system_bus_socket";
    const std::string config_path = dir + "/system-bus.conf";
    // The configuration text is a printf format with the socket's path as its one argument; a
    // literal percent sign added to it would have to be doubled.
    g_autofree char *config = g_strdup_printf(bus_config, socket.c_str());
    ASSERT_TRUE(g_file_set_contents(config_path.c_str(), config, -1, &error)) << error->message;
    const std::string config_option = "--config-file=" + config_path;
    child bus;
    // With --nofork the daemon stays the very process that GSubprocess started. A daemon that
    // forked would look ended to running(), and the kill later on would miss it.
    bus.process = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                                 G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                   &error, "dbus-daemon", config_option.c_str(), "--nofork",
                                   nullptr);
    ASSERT_NE(bus.process, nullptr) << error->message;
    ASSERT_TRUE(wait_for_socket(socket, bus, WAIT_S)) << "no bus socket at " << socket;

    g_auto(GStrv) environment = sim_env_simcam_environment();
    const std::string address = "unix:path=" + socket;
    // g_environ_setenv() takes the array over and may return another one, so the result must
    // replace the old pointer.
    environment = g_environ_setenv(environment, "DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    const std::string bin_dir = g_environ_getenv(environment, "SIMCAM_BIN_DIR");
    const std::string camsim_program = bin_dir + "/camsim";
    const std::string camsimctl_program = bin_dir + "/camsimctl";
    const std::string log_path = dir + "/camsim.log";
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_environ(launcher, environment);
    // The log goes to a file so that it can be read in full after camsim has ended.
    g_subprocess_launcher_set_stderr_file_path(launcher, log_path.c_str());
    child camsim;
    camsim.process = g_subprocess_launcher_spawn(launcher, &error, camsim_program.c_str(),
                                                 "--run-dir", dir.c_str(), nullptr);
    ASSERT_NE(camsim.process, nullptr) << error->message;

    char timeout[G_ASCII_DTOSTR_BUF_SIZE];
    // Writes the number with a point whatever the locale, here "20", for the command line of
    // camsimctl.
    g_ascii_dtostr(timeout, sizeof timeout, WAIT_S);
    const char *ready_argv[] = { camsimctl_program.c_str(), "wait-ready", "--timeout", timeout,
                                 nullptr };
    g_autofree char *ready_err = nullptr;
    int ready_status = 0;
    // Success here only means that the program could be started and waited for; how it ended is in
    // the wait status, checked next.
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(ready_argv), environment,
                             G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &ready_err,
                             &ready_status, &error))
        << error->message;
    ASSERT_TRUE(g_spawn_check_wait_status(ready_status, &error))
        << "camsim did not come up: " << ready_err << "; its log: " << log_path;
    EXPECT_TRUE(g_file_test((dir + "/camsim-events.jsonl").c_str(), G_FILE_TEST_IS_REGULAR))
        << "the call records go to the run folder";

    // SIGKILL on Unix: the daemon gets no chance to shut down in order, and its connections simply
    // break.
    g_subprocess_force_exit(bus.process);
    ASSERT_TRUE(camsim.wait_end(WAIT_S)) << "camsim still runs " << WAIT_S << " s after the bus";
    // The exit status may only be asked of a process that ended by itself, so this check has to
    // come before the next one.
    ASSERT_TRUE(g_subprocess_get_if_exited(camsim.process)) << "camsim ended by a signal";
    EXPECT_EQ(g_subprocess_get_exit_status(camsim.process), 1);
    std::vector<std::string> said = telling_lines(log_path);
    // Must stop the test when it fails, as said[0] is read next. Any further line on stderr that
    // is not blank, debug or info fails it too.
    ASSERT_EQ(said.size(), 1u) << "camsim's log:\n" << testing::PrintToString(said);
    EXPECT_NE(said[0].find("lost its bus connection"), std::string::npos) << said[0];
}

} // namespace
