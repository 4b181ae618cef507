/*
 * The viewpick program on the simulated camera: the start-up restore of the stored view mode,
 * seen in the video pipeline, the camera parameter, the configuration file and the system log
 * once the service listens (it restores before it registers its HTTP handler).
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "program_camera.h"
#include "service_process.h"
#include "table_cases.h"
#include "viewpick_state.h"

using namespace viewpick_test;

namespace {

// An upper bound and not a delay: waiting ends as soon as the socket appears. SocketFailure uses
// the same bound for a program that should end during its start.
constexpr double start_timeout_s = 15;
constexpr double stop_timeout_s = 5;

/* One run of the program in a folder of its own: socket, configuration file, system log. */
class viewpick_run {
public:
    viewpick_run()
    {
        g_autofree char *made = g_dir_make_tmp("viewpick-run-XXXXXX", nullptr);
        // A null pointer must not reach std::string, so a failed creation turns into a path that
        // should not exist, and the later steps on it fail with messages of their own.
        dir_ = made ? made : "/nonexistent";
        socket_ = dir_ + "/http.sock";
        config_ = dir_ + "/viewpick.conf";
        log_ = log_file(dir_ + "/viewpick.syslog");
    }

    ~viewpick_run()
    {
        // The program has to be gone before its folder is removed, or it could still write there.
        // This also means that a run which started has its end by SIGTERM checked, even in tests
        // that never call stop().
        stop();
        std::error_code failure;
        // The overload with an error code reports a failure instead of throwing, which matters in
        // a destructor.
        std::filesystem::remove_all(dir_, failure);
    }

    // A copy would stop the same program and delete the same folder a second time.
    viewpick_run(const viewpick_run &) = delete;
    viewpick_run &operator=(const viewpick_run &) = delete;

    const std::string &config() const { return config_; }

    /* Starts the program with ENVIRONMENT (taken) plus its own paths; TRUE once it listens. */
    bool start(GStrv environment)
    {
        // g_environ_setenv() takes over the list and returns the one to use from then on, so each
        // result must be assigned back. These settings come last and replace values of the same
        // name from the caller.
        environment = g_environ_setenv(environment, "OV_HTTP_SOCKET", socket_.c_str(), TRUE);
        environment = g_environ_setenv(environment, "VIEWPICK_CONFIG_FILE", config_.c_str(), TRUE);
        environment = g_environ_setenv(environment, "SIMCAM_SYSLOG_FILE", log_.path().c_str(),
                                       TRUE);
        g_autoptr(GError) error = nullptr;
        if (!process_.start(VIEWPICK_PROGRAM, environment, SIMSYSLOG_LIBRARY, &error)) {
            ADD_FAILURE() << error->message;
            return false;
        }
        // The socket is the sign that the start-up restore is over. Tests can therefore read the
        // camera, the file and the log right after start() returns, with no further waiting.
        if (process_.wait_for_socket(socket_, start_timeout_s))
            return true;
        // A program that is alive but slow is told apart from one that has ended, and both
        // messages carry its log, because the folder with the log is deleted with this object.
        if (process_.running())
            ADD_FAILURE() << "viewpick did not listen within " << start_timeout_s << " s:\n"
                          << log_.text();
        else
            ADD_FAILURE() << "viewpick ended before it listened:\n" << log_.text();
        return false;
    }

    /* SIGTERM (the program keeps its default action), then a kill after a bounded wait. */
    void stop()
    {
        // Covers a run that never started. The destructor calls stop() again after a test has
        // called it, so a second call has to do no harm.
        if (!process_.started())
            return;
        process_.send_signal(SIGTERM);
        if (!process_.wait_end(stop_timeout_s)) {
            ADD_FAILURE() << "viewpick outlived SIGTERM";
            process_.kill();
            return;
        }
        // A program that handled the signal and exited by itself would not count as ended by
        // SIGTERM and would fail here.
        EXPECT_EQ(process_.end_signal(), SIGTERM) << "viewpick ended otherwise";
        process_.kill();
    }

    /* The program's system log. */
    const log_file &log() const { return log_; }

    // A missing file gives a marker that equals neither single_file nor quad_file, so the
    // comparison fails with a readable text.
    std::string config_contents() const
    {
        g_autofree char *text = nullptr;
        if (!g_file_get_contents(config_.c_str(), &text, nullptr, nullptr))
            return "(no file)";
        return text;
    }

private:
    std::string dir_, socket_, config_;
    // A placeholder, because the real path depends on the folder that the constructor creates in
    // its body; the constructor then assigns the real log over it.
    log_file log_{ "" };
    service_process process_;
};

// Compared with the whole file, so these texts fix the exact format the program writes, final
// newline included.
const std::string single_file = "[general]\nview_mode=single\n";
const std::string quad_file = "[general]\nview_mode=quad\n";

TEST(Process, RestoresTheStoredViewMode)
{
    struct restore_case {
        const char *name;
        const char *stored; /* the file before the start, or nullptr */
        // With nullptr the property is removed from the pipeline, and the program then reads the
        // mode as "none", as the expected log lines show.
        const char *live;   /* the pipeline's mode before the start; nullptr: none */
        std::array<int, 4> degrees;
        bool rotation_away;
        // nullptr demands that Apply was not called at all, which is stronger than the pipeline
        // ending up in the right mode.
        const char *applied;   /* the mode Apply received, or nullptr */
        const char *video;     /* the pipeline afterwards ("" for none) */
        // This can be "no" while the pipeline shows quad: when the program finds nothing to apply
        // it leaves the parameter alone, so the value from the camera reset remains.
        const char *parameter; /* the parameter afterwards */
        std::string file;      /* the file afterwards */
        // Beginnings of the lines in order. When both modes are unknown the live one is reported
        // first, as in "none" followed by "triple".
        std::vector<std::string> log;
    };
    // A known stored mode wins over a different live one if the rotations allow it; a stored quad
    // with a sensor at 90 or without the rotation service becomes single, in the file too. An
    // unknown stored mode yields to the live one if that is known and allowed: triple with live
    // quad stores quad without an Apply, but with a sensor at 90 it applies single. If neither is
    // usable the result is single, even when the two are equal, as with panorama. A missing file
    // counts as single, so a live quad is switched back.
    const restore_case cases[] = {
        { "stored quad, live single",
          quad_file.c_str(),
          "single",
          { 0, 0, 180, 0 },
          false,
          "quad",
          "quad",
          "yes",
          quad_file,
          {} },
        { "stored quad, a sensor at 90",
          quad_file.c_str(),
          "single",
          { 0, 90, 0, 0 },
          false,
          "single",
          "single",
          "no",
          single_file,
          {} },
        { "stored single, live quad, a sensor at 270",
          single_file.c_str(),
          "quad",
          { 0, 0, 0, 270 },
          false,
          "single",
          "single",
          "no",
          single_file,
          {} },
        { "equal modes",
          quad_file.c_str(),
          "quad",
          { 0, 0, 0, 0 },
          false,
          nullptr,
          "quad",
          "no",
          quad_file,
          {} },
        { "no configuration file",
          nullptr,
          "single",
          { 0, 0, 0, 0 },
          false,
          nullptr,
          "single",
          "no",
          single_file,
          {} },
        { "no configuration file, live quad",
          nullptr,
          "quad",
          { 0, 0, 0, 0 },
          false,
          "single",
          "single",
          "no",
          single_file,
          {} },
        { "rotation service away",
          quad_file.c_str(),
          "single",
          { 0, 0, 0, 0 },
          true,
          "single",
          "single",
          "no",
          single_file,
          { "err viewpick-dbus: Failed to call dbus method GetAutoRotation (" } },
        { "live mode unreadable",
          quad_file.c_str(),
          nullptr,
          { 0, 0, 0, 0 },
          false,
          "quad",
          "quad",
          "yes",
          quad_file,
          { "err viewpick: Unrecognized view mode: none" } },
        { "stored mode unknown, live quad",
          "[general]\nview_mode=triple\n",
          "quad",
          { 0, 0, 0, 0 },
          false,
          nullptr,
          "quad",
          "no",
          quad_file,
          { "err viewpick: Unrecognized view mode: triple" } },
        { "stored mode unknown, live quad, a sensor at 90",
          "[general]\nview_mode=triple\n",
          "quad",
          { 0, 90, 0, 0 },
          false,
          "single",
          "single",
          "no",
          single_file,
          { "err viewpick: Unrecognized view mode: triple" } },
        { "stored mode unknown, live quad, rotation service away",
          "[general]\nview_mode=triple\n",
          "quad",
          { 0, 0, 0, 0 },
          true,
          "single",
          "single",
          "no",
          single_file,
          { "err viewpick: Unrecognized view mode: triple",
            "err viewpick-dbus: Failed to call dbus method GetAutoRotation (" } },
        { "stored mode unknown, live single, a sensor at 270",
          "[general]\nview_mode=triple\n",
          "single",
          { 0, 0, 0, 270 },
          false,
          nullptr,
          "single",
          "no",
          single_file,
          { "err viewpick: Unrecognized view mode: triple" } },
        { "stored mode unknown, live unreadable",
          "[general]\nview_mode=triple\n",
          nullptr,
          { 0, 0, 0, 0 },
          false,
          "single",
          "single",
          "no",
          single_file,
          { "err viewpick: Unrecognized view mode: none",
            "err viewpick: Unrecognized view mode: triple" } },
        { "stored mode unknown, the same as the live one",
          "[general]\nview_mode=panorama\n",
          "panorama",
          { 0, 0, 0, 0 },
          false,
          "single",
          "single",
          "no",
          single_file,
          { "err viewpick: Unrecognized view mode: panorama",
            "err viewpick: Unrecognized view mode: panorama" } },
        { "stored mode none, live unreadable",
          "[general]\nview_mode=none\n",
          nullptr,
          { 0, 0, 0, 0 },
          false,
          "single",
          "single",
          "no",
          single_file,
          { "err viewpick: Unrecognized view mode: none",
            "err viewpick: Unrecognized view mode: none" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one camera, and nothing below brings the rotation service back or
        // restores the live mode. Each case relies on this reset to undo the one before.
        reset_view_mode_camera(program_camera());
        set_rotations(program_camera(), c.degrees);
        if (c.live)
            set_video_info(program_camera(), "view_mode.name", c.live);
        else
            remove_video_info(program_camera(), "view_mode.name");
        if (c.rotation_away)
            set_absent(program_camera(), "auto-rotation", true);
        // Done after the camera is prepared and before the program starts, so an Apply found later
        // was made by the program.
        clear_records(program_camera());

        // Declared inside the loop, so the program is stopped and its folder removed before the
        // next case resets the camera under it.
        viewpick_run run;
        if (c.stored) {
            ASSERT_TRUE(g_file_set_contents(run.config().c_str(), c.stored, -1, nullptr));
        }
        ASSERT_TRUE(run.start(sim_env_child_environment(program_camera())));

        std::vector<std::string> applied = calls("video", "Apply", { "settings" });
        if (c.applied) {
            EXPECT_EQ(applied, std::vector<std::string>{
                                   std::string("/com/orvo/Lumo1/Mode Apply settings={\"view_mode."
                                               "name\":\"") +
                                   c.applied + "\"}" });
        } else {
            EXPECT_EQ(applied, std::vector<std::string>{});
        }
        EXPECT_EQ(video_mode(), c.video);
        EXPECT_EQ(view_parameter(), c.parameter);
        EXPECT_EQ(run.config_contents(), c.file);
        // The message of a failed rotation call goes on with details in parentheses, so the
        // expected texts are compared as beginnings only.
        expect_line_prefixes(run.log(), c.log);
    }
}

TEST(Process, LogsModesThePipelineOffersThatItDoesNotKnow)
{
    reset_view_mode_camera(program_camera());
    // Splitting at the commas gives five entries. The two known ones pass silently, and the other
    // three are logged in list order: triple, the empty one with nothing after the colon, and
    // Quad, since the match heeds case.
    set_video_info(program_camera(), "available_view_modes", "single,quad,triple,,Quad");
    viewpick_run run;
    ASSERT_TRUE(run.start(sim_env_child_environment(program_camera())));
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping and would split the macro arguments at the commas inside.
    EXPECT_EQ(run.log().lines(), (std::vector<std::string>{
                                     "err viewpick: Unrecognized view mode: triple",
                                     "err viewpick: Unrecognized view mode: ",
                                     "err viewpick: Unrecognized view mode: Quad",
                                 }));
    EXPECT_EQ(run.config_contents(), single_file);
}

TEST(Process, StartsWithoutABus)
{
    /* No camera at all: every back end but the file fails, each failure logged as a warning or
     * an error (a critical would end the program here), and the service still listens. */
    viewpick_run run;
    // Storing quad makes the last check meaningful: the program falls back to single here, so a
    // file rewritten in spite of the failure would show.
    ASSERT_TRUE(g_file_set_contents(run.config().c_str(), quad_file.c_str(), -1, nullptr));
    GStrv environment = g_get_environ();
    environment = g_environ_setenv(environment, "G_DEBUG", "fatal-criticals", TRUE);
    g_autofree char *nowhere = g_strdup_printf("unix:path=%s/no-bus", g_get_tmp_dir());
    // Without this setting the program could reach a real system bus on the machine that runs the
    // test. The address names a socket that nothing is expected to listen on, so connecting fails.
    environment = g_environ_setenv(environment, "DBUS_SYSTEM_BUS_ADDRESS", nowhere, TRUE);
    ASSERT_TRUE(run.start(environment));

    // The system caps and the mode info both come back as "none", which gives the two equal lines
    // about an unrecognized mode. The last line names single although quad is stored, because quad
    // is not allowed while the rotations cannot be read.
    const std::vector<std::string> expected = {
        "err viewpick-dbus: Failed to create dbus connection[",
        "err viewpick-dbus: Failed to connect to bus",
        "warning viewpick-lumo: failed to get system instance: ",
        "warning viewpick-lumo: failed to get system caps: no video mode instance",
        "err viewpick: Unrecognized view mode: none",
        "warning viewpick-lumo: failed to get mode info: no video mode instance",
        "err viewpick: Unrecognized view mode: none",
        "warning viewpick-lumo: failed to apply mode settings: no video mode instance",
        "err viewpick-methods: Failed pik_lumo_set_view_mode",
        "err viewpick: Error setting view mode: single",
    };
    expect_line_prefixes(run.log(), expected);
    // The mode is stored after it has been applied, so a failed apply leaves the old entry in the
    // file.
    EXPECT_EQ(run.config_contents(), quad_file);
}

TEST(Process, StartsWithoutTheVideoService)
{
    /* The mode instance needs only the bus; the pipeline's absence shows in its reads and the
     * apply, each a warning (a critical would end the program here), and the service still
     * listens until it is stopped. */
    reset_view_mode_camera(program_camera());
    // Taken away before the program starts, so its first read of the pipeline already fails. The
    // other camera services stay, the rotation service among them.
    set_absent(program_camera(), "video", true);
    viewpick_run run;
    ASSERT_TRUE(g_file_set_contents(run.config().c_str(), quad_file.c_str(), -1, nullptr));
    GStrv environment = sim_env_child_environment(program_camera());
    environment = g_environ_setenv(environment, "G_DEBUG", "fatal-criticals", TRUE);
    ASSERT_TRUE(run.start(environment));

    // Unlike in StartsWithoutABus, the rotations can still be read here, so the stored quad
    // remains allowed and the last line names quad instead of single.
    const std::vector<std::string> expected = {
        "warning viewpick-lumo: failed to get system caps: reading the view mode: ",
        "err viewpick: Unrecognized view mode: none",
        "warning viewpick-lumo: failed to get mode info: reading the view mode: ",
        "err viewpick: Unrecognized view mode: none",
        "warning viewpick-lumo: failed to apply mode settings: applying the view mode: ",
        "err viewpick-methods: Failed pik_lumo_set_view_mode",
        "err viewpick: Error setting view mode: quad",
    };
    expect_line_prefixes(run.log(), expected);
    EXPECT_EQ(run.config_contents(), quad_file);
    // Stopped by hand while the pipeline is still away, so the program does not see it return.
    // Only then is the shared camera put right for later tests.
    run.stop();
    set_absent(program_camera(), "video", false);
}

/* --- a socket that cannot be made --- */

struct socket_failure_case {
    const char *name;
    const char *socket; /* under the run's folder */
    bool make_file;     /* a plain file already stands at the socket's path */
    const char *before; /* the handler's warning: BEFORE, the socket's path, AFTER */
    const char *after;
};

// GoogleTest finds this function by the type of its argument, so it has to stay in the same
// namespace as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const socket_failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class SocketFailure : public ::testing::TestWithParam<socket_failure_case> {};

TEST_P(SocketFailure, EndsWithStatusOneBeforeServing)
{
    /* No camera: the back ends fail as in StartsWithoutABus, and the service goes on to its
     * socket, which it cannot make; it ends rather than run a main loop that nobody reaches. */
    const socket_failure_case &c = GetParam();
    // viewpick_run does not fit here, since its start() reports a failure when no socket appears
    // and its stop() expects an end by SIGTERM. The test therefore makes its own folder and drives
    // the process directly.
    g_autofree char *made = g_dir_make_tmp("viewpick-socket-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    const std::string socket = dir + "/" + c.socket;
    if (c.make_file) {
        ASSERT_TRUE(g_file_set_contents(socket.c_str(), "", -1, nullptr));
    }
    log_file log(dir + "/viewpick.syslog");

    GStrv environment = g_get_environ();
    environment = g_environ_setenv(environment, "G_DEBUG", "fatal-criticals", TRUE);
    g_autofree char *nowhere = g_strdup_printf("unix:path=%s/no-bus", dir.c_str());
    environment = g_environ_setenv(environment, "DBUS_SYSTEM_BUS_ADDRESS", nowhere, TRUE);
    environment = g_environ_setenv(environment, "OV_HTTP_SOCKET", socket.c_str(), TRUE);
    environment = g_environ_setenv(environment, "VIEWPICK_CONFIG_FILE",
                                   (dir + "/viewpick.conf").c_str(), TRUE);
    environment = g_environ_setenv(environment, "SIMCAM_SYSLOG_FILE", log.path().c_str(), TRUE);
    service_process viewpick;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(viewpick.start(VIEWPICK_PROGRAM, environment, SIMSYSLOG_LIBRARY, &error))
        << error->message;

    const bool ended = viewpick.wait_end(start_timeout_s);
    // The kill comes before the ASSERT, which leaves the test at once when it fails.
    if (!ended)
        viewpick.kill();
    ASSERT_TRUE(ended) << "viewpick still runs without its socket:\n" << log.text();
    // Zero means the program exited by itself. With fatal criticals switched on, a critical
    // message would end it by a signal and fail here, whatever the exit status.
    EXPECT_EQ(viewpick.end_signal(), 0);
    EXPECT_EQ(viewpick.exit_status(), 1);
    // The failed back ends log lines too, so the test counts this one message instead of comparing
    // the whole log. For FolderMissing it reads "HTTP handler not started: binding ", then the
    // socket's path, then ": No such file or directory".
    EXPECT_EQ(log.count("warning ovhttp: HTTP handler not started: " + std::string(c.before) +
                        socket + c.after),
              1u)
        << log.text();
    struct stat status;
    // Asks for a socket and not for mere existence, because in FileInTheWay a plain file rightly
    // stays at the path. If lstat() fails, the second half is not evaluated and the unfilled
    // status is never read.
    EXPECT_FALSE(lstat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        << "a socket was left at " << socket;

    std::error_code failure;
    std::filesystem::remove_all(dir, failure);
}

// The two literals of NameTooLong join into a name of 109 characters. A Unix socket address on
// Linux has room for 108 bytes, so the name is too long however short the folder's path is, yet
// still short enough for an ordinary file name.
const socket_failure_case socket_failure_cases[] = {
    { "FolderMissing", "absent/http.sock", false, "binding ", ": No such file or directory" },
    { "FileInTheWay", "http.sock", true, "", " exists and is no socket" },
    { "NameTooLong",
      "http-socket-whose-name-is-longer-than-any-unix-socket-address-holds-for-it-goes-on-and-on"
      "-past-the-limit.sock",
      false, "", ": name too long" },
};

INSTANTIATE_TEST_SUITE_P(Process, SocketFailure, ::testing::ValuesIn(socket_failure_cases),
                         case_name());

/* --- the loss of the system bus --- */

constexpr double bus_loss_end_timeout_s = 10;

// Gives -1 for a file that cannot be read, and 0 for text that does not begin with a number.
// Callers must refuse both before using the result with kill(), where they stand for whole groups
// of processes.
int pid_in(const std::string &path)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return -1;
    return (int)g_ascii_strtoll(text, nullptr, 10);
}

TEST(Process, EndsWithStatusOneWhenTheSystemBusGoes)
{
    /* A camera of its own: its bus daemon is killed, as a restart of the bus would end it. */
    g_autoptr(GError) error = nullptr;
    sim_env_options options = {};
    // The shared camera cannot be used, since later tests would find its bus dead. This one is
    // declared before the process object, so it is released after it.
    g_autoptr(sim_env) camera = sim_env_up(&options, &error);
    ASSERT_NE(camera, nullptr) << error->message;
    const std::string dir = sim_env_dir(camera);
    const std::string socket = dir + "/viewpick-http.sock";
    log_file log(dir + "/viewpick-own.syslog");

    GStrv environment = sim_env_child_environment(camera);
    environment = g_environ_setenv(environment, "OV_HTTP_SOCKET", socket.c_str(), TRUE);
    environment = g_environ_setenv(environment, "VIEWPICK_CONFIG_FILE",
                                   (dir + "/viewpick-own.conf").c_str(), TRUE);
    environment = g_environ_setenv(environment, "SIMCAM_SYSLOG_FILE", log.path().c_str(), TRUE);
    service_process viewpick;
    ASSERT_TRUE(viewpick.start(VIEWPICK_PROGRAM, environment, SIMSYSLOG_LIBRARY, &error))
        << error->message;
    ASSERT_TRUE(viewpick.wait_for_socket(socket, start_timeout_s)) << log.text();
    // An empty log at this point makes the final comparison exact: the one line expected there
    // must come from the loss of the bus.
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "a clean start";

    const int bus = pid_in(dir + "/dbus.pid");
    // Guards the kill() below: 0 would signal the test's own process group, and -1 every process
    // the user may signal.
    ASSERT_GT(bus, 0);
    // SIGKILL cannot be caught, so the daemon gets no chance to take leave of its clients, and the
    // program has to notice the closed connection itself.
    ASSERT_EQ(kill(bus, SIGKILL), 0);

    ASSERT_TRUE(viewpick.wait_end(bus_loss_end_timeout_s))
        << "viewpick outlived its bus by " << bus_loss_end_timeout_s << " s";
    // GLib can answer a closed bus connection by raising SIGTERM in the process. A zero here
    // together with status 1 shows that the program ended by its own decision instead.
    EXPECT_EQ(viewpick.end_signal(), 0);
    EXPECT_EQ(viewpick.exit_status(), 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{ "err viewpick: Lost the system bus connection" });
    EXPECT_FALSE(g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
        << "the HTTP handler was released before the end";
}

} // namespace
