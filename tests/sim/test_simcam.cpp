/* Bringing the simulated camera up and down with sim/simcam and its C++ interface (simcam.h). */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sim_env.h"
#include "simcam.h"

namespace {

int read_number(const std::string &path)
{
    g_autofree char *text = NULL;
    // A missing file gives -1, which process_alive() takes for no process. Text that does not
    // start with a number gives 0.
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return -1;
    return atoi(text);
}

/* True while PID is a live process (a zombie counts as gone). */
bool process_alive(int pid)
{
    g_autofree char *stat = NULL;
    g_autofree char *path = g_strdup_printf("/proc/%d/stat", pid);
    // Pids of 0 and below are turned away before the file is read, so the -1 from read_number()
    // can be passed in directly.
    if (pid <= 0 || !g_file_get_contents(path, &stat, NULL, NULL))
        return false;
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. In "12 (sh) S 1" it is followed by a space and the state letter,
    // here S.
    const char *state = strrchr(stat, ')');
    return state && state[1] == ' ' && state[2] != 'Z';
}

// The parts that run in a camera brought up without options. Tests use the names to find the pid
// files, and one of them relies on this order to match pids with names.
const char *const parts[] = { "dbus", "camsim" };

/* The viewpick program simcam would start (the build may not have it yet). */
std::string viewpick_program()
{
    // The folder is taken from the environment that simcam itself gets, so the answer holds for
    // the program that would really be started.
    g_auto(GStrv) environment = sim_env_simcam_environment();
    g_autofree char *path = g_build_filename(g_environ_getenv(environment, "SIMCAM_BIN_DIR"),
                                             "viewpick", NULL);
    return path;
}

bool is_program(const std::string &path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE);
}

/* Each KEY of the camera's env file holds its VALUE. */
void expect_env_values(const sim_env *env,
                       const std::vector<std::pair<const char *, std::string>> &expected)
{
    for (const auto &entry : expected) {
        const char *value = sim_env_get(env, entry.first);
        // A failed ASSERT leaves this helper but not the test that called it, which goes on with
        // its next statement.
        ASSERT_NE(value, nullptr) << entry.first;
        EXPECT_EQ(value, entry.second) << entry.first;
    }
}

TEST(SimcamTest, EnvFileNamesTheCamerasParts)
{
    g_autoptr(GError) error = NULL;
    // Zeroed options ask for neither viewpick nor the web server.
    sim_env_options options = {};
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    // The folder is the base for the expected values: the bus, the socket and the logs have to lie
    // inside it, which keeps cameras that run at the same time apart.
    std::string dir = sim_env_dir(env);
    expect_env_values(env,
                      {
                          { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/system_bus_socket" },
                          { "SIMCAM_DIR", dir },
                          { "FCGI_SOCKET_NAME", dir + "/fcgi/aimcal.sock" },
                          { "SIMCAM_SYSLOG_FILE", dir + "/syslog.log" },
                          { "SIMCAM_EVENT_LOG", dir + "/camsim-events.jsonl" },
                      });
    // A part that was not started leaves its setting out, so that a test can tell the two cases by
    // NULL.
    EXPECT_EQ(sim_env_get(env, "SIMCAM_HTTP_URL"), nullptr) << "no web server was asked for";
    g_auto(GStrv) lines = sim_env_read_syslog(env);
    EXPECT_EQ(g_strv_length(lines), 0u);
}

TEST(SimcamTest, DownStopsEveryPartAndCamsimExitsZero)
{
    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    // The pids are noted while the parts are known to run, so the check after the down looks at
    // these very processes.
    std::vector<int> pids;
    for (const char *part : parts) {
        int pid = read_number(dir + "/" + part + ".pid");
        ASSERT_TRUE(process_alive(pid)) << part;
        pids.push_back(pid);
    }

    ASSERT_TRUE(sim_env_down(env, &error)) << error->message;
    for (size_t i = 0; i < pids.size(); i++)
        EXPECT_FALSE(process_alive(pids[i])) << parts[i];
    // The status file is still there after the down. 0 means that camsim ended in order and was
    // not killed.
    EXPECT_EQ(read_number(dir + "/camsim.exit"), 0);
    EXPECT_TRUE(sim_env_down(env, &error)) << "a second down is harmless";
}

/* Removes a folder when the test leaves, however it leaves. */
struct scoped_dir {
    // Owned by this object, from g_dir_make_tmp, and NULL if that failed. The object must not be
    // copied, or the path would be freed twice.
    char *path;
    ~scoped_dir()
    {
        if (!path)
            return;
        // With an error code to fill in, remove_all reports failures there and does not throw,
        // which a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        g_free(path);
    }
};

TEST(SimcamTest, CameraGoesDownWithItsOwner)
{
    const char *script = sim_env_simcam_script();
    scoped_dir dir = { g_dir_make_tmp("simcam-owner-XXXXXX", NULL) };
    ASSERT_NE(dir.path, nullptr);
    g_auto(GStrv) environment = sim_env_simcam_environment();

    /* The owner: a shell that starts the camera watching itself, then ends. */
    g_autofree char *command = g_strdup_printf(
        "timeout 60 '%s' up '%s' --no-aimcal --no-nginx --watch-pid $$ >/dev/null", script,
        dir.path);
    // The shell replaces $$ by its own pid, so the camera watches this shell. It ends as soon as
    // the up has returned, and the 60 s of timeout keep a hanging up from blocking the test.
    const char *owner[] = { "sh", "-c", command, NULL };
    int wait_status = 0;
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(g_spawn_sync(NULL, const_cast<char **>(owner), environment, G_SPAWN_SEARCH_PATH,
                             NULL, NULL, NULL, NULL, &wait_status, &error))
        << error->message;
    // g_spawn_sync succeeds once the shell has run; whether the up itself worked shows in the exit
    // status.
    ASSERT_TRUE(g_spawn_check_wait_status(wait_status, &error)) << error->message;

    std::vector<int> pids;
    for (const char *part : parts)
        pids.push_back(read_number(std::string(dir.path) + "/" + part + ".pid"));
    // The command line leaves out aimcal and nginx but not viewpick, so viewpick runs too if the
    // build has it, and has to go down with the others.
    if (is_program(viewpick_program())) {
        pids.push_back(read_number(std::string(dir.path) + "/viewpick.pid"));
        EXPECT_TRUE(process_alive(pids.back())) << "viewpick is part of the camera";
    }
    /* Bounded: the watch looks twice a second, and down takes seconds at most. */
    gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    // Starts as true so that the loop looks at least once. A round sets it back to false and then
    // to true again if one of the pids is still alive.
    bool any_alive = true;
    while (any_alive && g_get_monotonic_time() < deadline) {
        any_alive = false;
        for (int pid : pids)
            any_alive = any_alive || process_alive(pid);
        if (any_alive)
            g_usleep(100 * G_TIME_SPAN_MILLISECOND);
    }
    EXPECT_FALSE(any_alive);
    EXPECT_EQ(read_number(std::string(dir.path) + "/camsim.exit"), 0);
    // The failure is already noted. The camera is still taken down by hand, since otherwise its
    // processes would outlive the test and lose their folder under them. The result is not looked
    // at.
    if (any_alive) {
        const char *down[] = { "timeout", "60", script, "down", dir.path, NULL };
        g_spawn_sync(NULL, const_cast<char **>(down), environment, G_SPAWN_SEARCH_PATH, NULL, NULL,
                     NULL, NULL, NULL, NULL);
    }
}

/* The lines of a text file, without the last newline's empty rest. */
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return lines;
    // "a\nb\n" splits into "a", "b" and "". The last piece is dropped because it is empty and has
    // no successor; an empty line in the middle has one and is kept.
    g_auto(GStrv) parts = g_strsplit(text, "\n", -1);
    for (char **part = parts; *part; part++)
        if (**part || part[1])
            lines.push_back(*part);
    return lines;
}

/* The first colon-separated field of every line of PATH. */
std::vector<std::string> first_fields(const std::string &path)
{
    std::vector<std::string> names;
    // A line without a colon is taken whole, because find then gives npos and substr runs to the
    // end.
    for (const auto &line : read_lines(path))
        names.push_back(line.substr(0, line.find(':')));
    return names;
}

/* The HTTP status of a POST of BODY (JSON) to URL with basic authentication, by curl (0 when
 * none came); REPLY, when given, gets the reply's body. */
int http_post(const std::string &url, const std::string &user, const std::string &password,
              const char *body = "{}", std::string *reply = NULL)
{
    std::string credentials = user + ":" + password;
    // With -d curl sends a POST. The -w text puts a line feed and the status after the body, and
    // -s keeps progress output away.
    const char *argv[] = { "curl",       "-s",
                           "-w",         "\n%{http_code}",
                           "--max-time", "10",
                           "-u",         credentials.c_str(),
                           "-H",         "Content-Type: application/json",
                           "-d",         body,
                           url.c_str(),  NULL };
    g_autofree char *out = NULL;
    // Only a curl that could not be run ends here. If it ran without getting a response, it prints
    // 000 as the status, which atoi turns into 0 as well.
    if (!g_spawn_sync(NULL, const_cast<char **>(argv), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out,
                      NULL, NULL, NULL))
        return 0;
    std::string text = out;
    // The last line feed is the one added by -w, even if the body has its own: from a body "{}"
    // the output is "{}\n200", which gives the reply "{}" and the status 200.
    size_t status_line = text.rfind('\n');
    if (status_line == std::string::npos)
        return 0;
    if (reply)
        *reply = text.substr(0, status_line);
    return atoi(text.c_str() + status_line + 1);
}

int http_status(const std::string &url, const std::string &user, const std::string &password)
{
    return http_post(url, user, password);
}

TEST(SimcamTest, ViewpickServesOnItsSocketAndRestarts)
{
    // The program may not be part of the build, so the test is skipped and does not fail.
    if (!is_program(viewpick_program()))
        GTEST_SKIP() << "no " << viewpick_program();
    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    options.viewpick = true;
    options.nginx = true;
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    std::string url = sim_env_get(env, "SIMCAM_HTTP_URL");
    expect_env_values(env, {
                               { "VIEWPICK_SOCKET", dir + "/http/viewpick.sock" },
                               { "VIEWPICK_CONFIG_FILE", dir + "/viewpick.conf" },
                               { "SIMCAM_VIEWPICK_SYSLOG_FILE", dir + "/viewpick.syslog" },
                               { "SIMCAM_PARAMETER_FILE", dir + "/parameters.state" },
                               { "SIMCAM_VIDEO_STATE", dir + "/video.state" },
                               { "SIMCAM_VIEWPICK_URL", url + "/local/viewpick/viewpick.cgi" },
                           });

    /* Reachable by the web server's workers, by nobody else. */
    GStatBuf info;
    ASSERT_EQ(g_stat(sim_env_get(env, "VIEWPICK_SOCKET"), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky. 0660 lets the owner and the group read and write and gives others nothing.
    EXPECT_EQ(info.st_mode & 07777, 0660u);

    /* Every account of the view-mode API, each with the run's password. */
    const std::vector<std::string> accounts = { "admin", "operator", "viewer", "guest",
                                                "anonymous" };
    // The vectors are compared in order, so the accounts have to stand in the file in this order
    // as well.
    EXPECT_EQ(first_fields(dir + "/nginx/viewpick.htpasswd"), accounts);
    EXPECT_EQ(first_fields(dir + "/nginx/htpasswd"), std::vector<std::string>{ "operator" })
        << "the calibration API stays the operator's";
    std::vector<std::string> users = first_fields(dir + "/users/passwd");
    // The file may list more users after these five. The check has to be an ASSERT, because
    // begin() + 5 below must not go past the end.
    ASSERT_GE(users.size(), accounts.size());
    EXPECT_EQ(std::vector<std::string>(users.begin(), users.begin() + 5), accounts);
    /* Each of the three groups has only the user of its name as member. */
    std::vector<std::string> groups = read_lines(dir + "/users/group");
    ASSERT_GE(groups.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        // A group line has four fields: name, password, number and members. g_strsplit keeps empty
        // fields, so the members are at index 3 even if a field before them is empty.
        g_auto(GStrv) fields = g_strsplit(groups[i].c_str(), ":", -1);
        ASSERT_EQ(g_strv_length(fields), 4u) << groups[i];
        EXPECT_EQ(fields[0], accounts[i]);
        EXPECT_EQ(fields[3], accounts[i]);
    }

    // The pid tells a real restart from a call that left the old process in place: it has to
    // change, the old process has to be gone and the new one alive.
    int before = read_number(dir + "/viewpick.pid");
    ASSERT_TRUE(process_alive(before));
    ASSERT_TRUE(sim_env_restart_viewpick(env, &error)) << error->message;
    int after = read_number(dir + "/viewpick.pid");
    EXPECT_NE(after, before);
    EXPECT_FALSE(process_alive(before));
    EXPECT_TRUE(process_alive(after));
    ASSERT_EQ(g_stat(sim_env_get(env, "VIEWPICK_SOCKET"), &info), 0) << "listening again";
    // The restarted program has made its socket anew, so the permissions are checked a second
    // time.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST(SimcamTest, DownStopsViewpick)
{
    if (!is_program(viewpick_program()))
        GTEST_SKIP() << "no " << viewpick_program();
    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    // Without nginx: here viewpick is looked at through its pid, exit status and socket alone.
    options.viewpick = true;
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    int pid = read_number(dir + "/viewpick.pid");
    ASSERT_TRUE(process_alive(pid));

    ASSERT_TRUE(sim_env_down(env, &error)) << error->message;
    EXPECT_FALSE(process_alive(pid));
    /* It keeps SIGTERM's default action: the supervisor saw it end by that signal. */
    EXPECT_EQ(read_number(dir + "/viewpick.exit"), 128 + SIGTERM);
    // A process ended by a signal's default action cannot remove its own socket, so the down has
    // to do it.
    EXPECT_FALSE(g_file_test(sim_env_get(env, "VIEWPICK_SOCKET"), G_FILE_TEST_EXISTS));
}

TEST(SimcamTest, CameraComesUpWithoutAViewpickProgram)
{
    /* The build's programs, all but viewpick. */
    g_auto(GStrv) environment = sim_env_simcam_environment();
    // Points into environment, so it is valid as long as that array lives and is not changed.
    const char *bin_dir = g_environ_getenv(environment, "SIMCAM_BIN_DIR");
    scoped_dir programs = { g_dir_make_tmp("simcam-bin-XXXXXX", NULL) };
    ASSERT_NE(programs.path, nullptr);
    // simcam looks for its programs in one folder, so a folder of links to the others stands for a
    // build without viewpick.
    for (const char *name : { "camsim", "camsimctl", "aimcal" }) {
        g_autofree char *target = g_build_filename(bin_dir, name, NULL);
        g_autofree char *link = g_build_filename(programs.path, name, NULL);
        ASSERT_EQ(symlink(target, link), 0) << link;
    }
    g_autofree char *bin_setting = g_strdup_printf("SIMCAM_BIN_DIR=%s", programs.path);
    // The extra settings are an array that ends with NULL. It refers to bin_setting, which
    // therefore has to outlive the call to sim_env_up.
    const char *extra[] = { bin_setting, NULL };

    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    options.viewpick = true;
    options.nginx = true;
    options.env = extra;
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    // No pid file means that viewpick was not started at all, although the options asked for it.
    EXPECT_FALSE(g_file_test((dir + "/viewpick.pid").c_str(), G_FILE_TEST_EXISTS));
    // The web server runs and knows the address, but has nothing behind it, so the answer is 503
    // and not a refused connection.
    EXPECT_EQ(
        http_status(sim_env_get(env, "SIMCAM_VIEWPICK_URL"), "admin", sim_env_http_password(env)),
        503);
    // error is still NULL here since the up succeeded; this call is the one expected to fill it
    // in.
    EXPECT_FALSE(sim_env_restart_viewpick(env, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(strstr(error->message, "runs without viewpick"), nullptr) << error->message;
}

/* The pids of live processes with DIR, or a path in it, among their arguments: what runs of the
 * camera in DIR (the supervisor, the bus, camsim, the services, nginx). */
std::vector<int> processes_of(const std::string &dir)
{
    std::vector<int> pids;
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, NULL);
    // If /proc cannot be opened, proc is NULL, the loop does not run and the list stays empty.
    for (const char *name; proc && (name = g_dir_read_name(proc));) {
        int pid = atoi(name);
        g_autofree char *path = g_strdup_printf("/proc/%s/cmdline", name);
        g_autofree char *cmdline = NULL;
        gsize length = 0;
        // Names in /proc that are not numbers give 0 and are passed over, as is the test process
        // itself. A process may end between the two reads; its file then cannot be read and it is
        // passed over too.
        if (pid <= 0 || pid == getpid() || !process_alive(pid) ||
            !g_file_get_contents(path, &cmdline, &length, NULL))
            continue;
        // The arguments lie one after the other, each ended by a zero byte, so a step is the
        // argument's length plus one. g_file_get_contents adds a zero byte of its own, which stops
        // strlen even if the last argument has none.
        for (gsize at = 0; at < length; at += strlen(cmdline + at) + 1) {
            std::string arg = cmdline + at;
            // The slash keeps folders apart whose names begin alike: /tmp/a does not match
            // /tmp/ab/env. An option with the path inside, such as --conf=/tmp/a/x, does match.
            if (arg == dir || arg.find(dir + "/") != std::string::npos) {
                pids.push_back(pid);
                // One matching argument is enough; going on could list the same pid twice.
                break;
            }
        }
    }
    return pids;
}

/* Waits up to 30 s (the watch looks twice a second, a down takes seconds at most) until nothing
 * of the camera in DIR runs. */
bool wait_nothing_runs(const std::string &dir)
{
    gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    // The processes are looked at before the time, so a camera that is gone at the last moment
    // still counts as gone.
    while (!processes_of(dir).empty()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(50 * G_TIME_SPAN_MILLISECOND);
    }
    return true;
}

/* A camera brought up through simcam.h in a folder of its own, down and gone when the test leaves;
 * it watches the test process, as sim_env's do. */
struct own_camera {
    // The destructor's body runs before the members are destroyed, so the camera is down before
    // this folder is removed.
    scoped_dir dir = { g_dir_make_tmp("simcam-own-XXXXXX", NULL) };
    GStrv environment = sim_env_simcam_environment();
    simcam_options options = {};

    // The test process is the default to watch, so a test that crashes leaves no camera behind. A
    // test can set another pid before up().
    own_camera() { options.watch_pid = getpid(); }
    ~own_camera()
    {
        g_autoptr(GError) error = NULL;
        // Runs even if the test took the camera down itself or up() failed, and relies on a
        // further down being harmless. ADD_FAILURE is used because gtest's ASSERT macros cannot be
        // used in a destructor.
        if (dir.path && !simcam_down(dir.path, NULL, NULL, &error))
            ADD_FAILURE() << error->message;
        g_strfreev(environment);
    }
    void set(const char *name, const char *value)
    {
        // g_environ_setenv takes the array over and may move it, so the result has to be stored. A
        // value fetched earlier for the same name is no longer valid afterwards.
        environment = g_environ_setenv(environment, name, value, TRUE);
    }
    gboolean up(GError **error)
    {
        // The options hold plain pointers, such as scene, and what they point to has to live at
        // least until this call returns.
        return simcam_up(dir.path, &options, environment, NULL, NULL, error);
    }
    std::string path(const char *name) const { return std::string(dir.path) + "/" + name; }
};

bool write_file(const std::string &path, const char *text, int mode)
{
    return g_file_set_contents(path.c_str(), text, -1, NULL) && g_chmod(path.c_str(), mode) == 0;
}

std::string file_text(const std::string &path)
{
    g_autofree char *text = NULL;
    // An unreadable file gives the same result as an empty one. The string is made before text is
    // freed.
    return g_file_get_contents(path.c_str(), &text, NULL, NULL) ? text : "";
}

TEST(SimcamTest, APartThatEndsAtStartFailsUpAndLeavesNothingRunning)
{
    // One case for a part that ends early in the start and one for a later part, when the bus and
    // camsim are already up and have to be stopped again.
    struct {
        const char *part;
        int exit_status;
        const char *message; /* what the failure names */
        const char *logged;  /* from the end of the part's log */
    } cases[] = {
        { "camsim", 1, "camsim ended before camsim's bus names (exit status 1)",
          "which is not a key-value pair" },
        { "aimcal", 3, "aimcal ended before FastCGI socket (exit status 3)",
          "aimcal: no socket today" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        own_camera camera;
        ASSERT_NE(camera.dir.path, nullptr);
        /* camsim with a scene it cannot read; an aimcal that gives up at once. */
        std::string scene = camera.path("broken.scene");
        ASSERT_TRUE(write_file(scene, "no scene at all\n", 0644));
        scoped_dir programs = { g_dir_make_tmp("simcam-bin-XXXXXX", NULL) };
        ASSERT_NE(programs.path, nullptr);
        // Fetched before camera.set() below, which replaces SIMCAM_BIN_DIR and makes this pointer
        // invalid. The links have to be made before that.
        const char *bin_dir = g_environ_getenv(camera.environment, "SIMCAM_BIN_DIR");
        for (const char *name : { "camsim", "camsimctl" }) {
            g_autofree char *target = g_build_filename(bin_dir, name, NULL);
            g_autofree char *link = g_build_filename(programs.path, name, NULL);
            ASSERT_EQ(symlink(target, link), 0) << link;
        }
        g_autofree char *aimcal = g_build_filename(programs.path, "aimcal", NULL);
        // The script writes to standard error and ends with status 3. Both have to come back in
        // the error message: the status in its first part, the text as the end of the part's log.
        ASSERT_TRUE(
            write_file(aimcal, "#!/bin/sh\necho 'aimcal: no socket today' >&2\nexit 3\n", 0755));
        // One case changes the scene and the other the programs. So the camsim case runs the
        // build's own programs, and the aimcal case has a camsim that starts normally.
        if (g_str_equal(c.part, "camsim"))
            camera.options.scene = scene.c_str();
        else
            camera.set("SIMCAM_BIN_DIR", programs.path);
        camera.options.aimcal = TRUE;

        g_autoptr(GError) error = NULL;
        // up() reports the failure only after it has cleaned up, so the checks below can look for
        // processes and files at once, without waiting.
        ASSERT_FALSE(camera.up(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED)) << error->message;
        EXPECT_NE(strstr(error->message, c.message), nullptr) << error->message;
        EXPECT_NE(strstr(error->message, c.logged), nullptr) << error->message;
        EXPECT_TRUE(processes_of(camera.dir.path).empty()) << "all down again";
        // The status file of the failed part is left in the folder and agrees with the number in
        // the message.
        EXPECT_EQ(read_number(camera.path(c.part) + ".exit"), c.exit_status);
        EXPECT_EQ(read_number(camera.path("dbus.exit")), 0) << "the bus was stopped";
        EXPECT_FALSE(g_file_test(camera.path("simcam.sock").c_str(), G_FILE_TEST_EXISTS));
        /* The folder goes with the test: what the supervisor logged is kept in the failure. */
        if (::testing::Test::HasFailure())
            ADD_FAILURE() << "simcam.log:\n" << file_text(camera.path("simcam.log"));
    }
}

/* Waits up to 30 s until DONE() holds: a part that ends is started again after a second, and the
 * parts after the bus then take a few seconds at most to serve. */
template <typename Check>
bool eventually(Check done)
{
    // The limit is looked at between the checks, so a slow check can run past it. The condition is
    // tested at least once, and once more after the last pause.
    gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(100 * G_TIME_SPAN_MILLISECOND);
    }
    return true;
}

/* TRUE when the supervisor's log of the camera has a line with TEXT. */
bool logged(const own_camera &camera, const std::string &text)
{
    // A log that does not exist yet reads as empty, so the answer is false and eventually() can go
    // on asking.
    return file_text(camera.path("simcam.log")).find(text) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // The search goes on one character after the last match, so matches may overlap: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

/* TRUE when the environment PID started with holds TEXT. */
bool environment_holds(int pid, const std::string &text)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/environ", pid);
    g_autofree char *environ_text = NULL;
    gsize length = 0;
    // An unreadable file also gives false. A test that wants to show that a text is absent has to
    // check first that the process is alive, or it would prove nothing.
    if (!g_file_get_contents(path, &environ_text, &length, NULL))
        return false;
    // The variables are separated by zero bytes. Giving the length keeps them all in the string;
    // without it the search would end after the first variable.
    return std::string(environ_text, length).find(text) != std::string::npos;
}

TEST(SimcamTest, APartThatEndsWithStatusZeroIsNotStartedAgain)
{
    own_camera camera;
    ASSERT_NE(camera.dir.path, nullptr);
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(camera.up(&error)) << error->message;
    int camsim = read_number(camera.path("camsim.pid"));
    ASSERT_TRUE(process_alive(camsim));
    ASSERT_EQ(kill(camsim, SIGTERM), 0); /* camsim ends cleanly on SIGTERM */

    // The supervisor notices the end in its own time, so the test waits for the log line. Once it
    // is there, the decision not to start camsim again has been made.
    ASSERT_TRUE(eventually([&] {
        return logged(camera, "camsim ended by itself with exit status 0: "
                              "not started again");
    }));
    EXPECT_EQ(read_number(camera.path("camsim.exit")), 0);
    EXPECT_FALSE(logged(camera, "camsim started again"));
    // A down has to cope with a part that is gone already, and to keep the exit status recorded
    // for it.
    ASSERT_TRUE(simcam_down(camera.dir.path, NULL, NULL, &error)) << error->message;
    EXPECT_EQ(read_number(camera.path("camsim.exit")), 0);
    EXPECT_EQ(read_number(camera.path("dbus.exit")), 0);
    EXPECT_TRUE(processes_of(camera.dir.path).empty());
}

const char *const test_password = "simcam-test-password";
const char *const aimcal_path = "/local/aimcal/aimcal.fcgi";
const char *const supported_versions = R"({"apiVersion": "1.0", "method": "getSupportedVersions"})";
const char *const view_mode_info = R"({"apiVersion": "1.0", "method": "getViewModeInfo"})";

/* The value of NAME in the camera's env file (NAME='VALUE' lines), "" when it has none. */
std::string env_value(const own_camera &camera, const char *name)
{
    // The prefix includes the equals sign and the quote, so a name that merely begins another name
    // does not match. For A='xy' the prefix has 3 of the 6 characters, which leaves 6 - 3 - 1 = 2
    // for the value. The value is returned as it is written.
    std::string prefix = std::string(name) + "='";
    for (const auto &line : read_lines(camera.path("env")))
        if (line.compare(0, prefix.size(), prefix) == 0 && line.back() == '\'')
            return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return "";
}

/* A camera with every part, and the run's password given as people give it. */
void full_camera(own_camera *camera)
{
    // The requests in serves() sign in with test_password, so the signs that go through nginx need
    // a camera prepared by this function.
    camera->options.aimcal = camera->options.viewpick = camera->options.nginx = TRUE;
    camera->set("SIMCAM_HTTP_PASSWORD", test_password);
}

TEST(SimcamTest, ThePasswordReachesNoPart)
{
    own_camera camera;
    ASSERT_NE(camera.dir.path, nullptr);
    full_camera(&camera);
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(camera.up(&error)) << error->message;
    // This local list hides the shorter one at the top and includes the optional parts that
    // full_camera() asks for.
    std::vector<std::string> parts = { "dbus", "camsim", "aimcal", "nginx" };
    if (is_program(viewpick_program()))
        parts.push_back("viewpick");
    for (const auto &part : parts) {
        int pid = read_number(camera.path(part.c_str()) + ".pid");
        // Has to come first: for a process that is gone, environment_holds() gives false and the
        // two checks below would pass for nothing.
        ASSERT_TRUE(process_alive(pid)) << part;
        EXPECT_FALSE(environment_holds(pid, test_password)) << part;
        // The name is looked for as well, so a part may not even get the variable with an empty or
        // changed value.
        EXPECT_FALSE(environment_holds(pid, "SIMCAM_HTTP_PASSWORD")) << part;
    }
    /* It is still the accounts' password. */
    EXPECT_EQ(http_post(env_value(camera, "SIMCAM_HTTP_URL") + aimcal_path, "operator",
                        test_password, supported_versions),
              200);
}

/* What shows that the camera serves again. */
enum serving_sign {
    // Single bits, so that a case can ask for several signs at once: CAMSIM_ON_THE_BUS |
    // VIEWPICK_ANSWERS is 4 + 2 = 6.
    AIMCAL_ANSWERS = 1,    /* the calibration API through nginx */
    VIEWPICK_ANSWERS = 2,  /* the view mode, from the video pipeline, through nginx */
    CAMSIM_ON_THE_BUS = 4, /* every one of camsim's names is owned on the camera's bus */
};

bool camsim_on_the_bus(const own_camera &camera)
{
    g_autofree char *camsimctl = g_build_filename(
        g_environ_getenv(camera.environment, "SIMCAM_BIN_DIR"), "camsimctl", NULL);
    // The address comes from the camera's env file, so camsimctl asks this camera's bus.
    // g_environ_setenv takes over the array it is given, so it gets a copy and the camera's own
    // environment stays as it is.
    g_auto(GStrv)
        environment = g_environ_setenv(g_strdupv(camera.environment), "DBUS_SYSTEM_BUS_ADDRESS",
                                       env_value(camera, "DBUS_SYSTEM_BUS_ADDRESS").c_str(), TRUE);
    const char *argv[] = { camsimctl, "wait-ready", "--timeout", "5", NULL };
    int wait_status = 0;
    // Asked again and again while the camera recovers, so failures are normal here and the output
    // is thrown away. Success needs both a program that ran and exit status 0.
    return g_spawn_sync(
               NULL, const_cast<char **>(argv), environment,
               static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
               NULL, NULL, NULL, NULL, &wait_status, NULL) &&
           g_spawn_check_wait_status(wait_status, NULL);
}

bool serves(const own_camera &camera, int signs)
{
    std::string url = env_value(camera, "SIMCAM_HTTP_URL");
    std::string reply;
    // The status alone is not enough, since an error can also come as JSON with status 200. The
    // body has to hold what a real answer holds.
    if ((signs & AIMCAL_ANSWERS) && (http_post(url + aimcal_path, "operator", test_password,
                                               supported_versions, &reply) != 200 ||
                                     reply.find("apiVersions") == std::string::npos))
        return false;
    if ((signs & VIEWPICK_ANSWERS) &&
        (http_post(env_value(camera, "SIMCAM_VIEWPICK_URL"), "operator", test_password,
                   view_mode_info, &reply) != 200 ||
         reply.find("\"data\"") == std::string::npos))
        return false;
    // A sign that was not asked for counts as given. The bus is checked last, as that can take up
    // to 5 s, and is left out if an earlier sign is missing.
    return !(signs & CAMSIM_ON_THE_BUS) || camsim_on_the_bus(camera);
}

TEST(SimcamTest, APartThatEndsByItselfIsStartedAgain)
{
    bool viewpick = is_program(viewpick_program());
    own_camera camera;
    ASSERT_NE(camera.dir.path, nullptr);
    full_camera(&camera);
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(camera.up(&error)) << error->message;
    // Kept to show at the end that the restarts have not changed an address, since clients read
    // this file once and go on using it.
    std::string env_before = file_text(camera.path("env"));

    // The cases run one after the other on the same camera, so each also depends on the recovery
    // before it. No part is ended often enough here to be given up.
    struct {
        const char *part;
        int signs;
    } cases[] = {
        { "aimcal", AIMCAL_ANSWERS },
        { "viewpick", VIEWPICK_ANSWERS },
        { "camsim", CAMSIM_ON_THE_BUS | VIEWPICK_ANSWERS },
        /* camsim ends with the bus it served on, and comes back on the new one */
        { "dbus", CAMSIM_ON_THE_BUS | AIMCAL_ANSWERS },
    };
    for (const auto &c : cases) {
        std::string part = c.part;
        if (!viewpick && part == "viewpick")
            continue;
        // Without a viewpick program its bit is taken out: for camsim 6 becomes 4, and the bus is
        // the one sign left to wait for.
        int signs = viewpick ? c.signs : c.signs & ~VIEWPICK_ANSWERS;
        SCOPED_TRACE(part);
        std::string pid_file = camera.path(c.part) + ".pid";
        int before = read_number(pid_file);
        ASSERT_TRUE(process_alive(before));
        // SIGKILL cannot be caught, so the part ends with a failure status. With SIGTERM camsim
        // would end with status 0 and would not be started again.
        ASSERT_EQ(kill(before, SIGKILL), 0);

        int after = 0;
        // The pid file is read anew in each round, and a changed pid is asked for first: this
        // keeps an answer from before the kill from passing for a recovery. after keeps the last
        // pid read for the checks below.
        ASSERT_TRUE(eventually([&] {
            after = read_number(pid_file);
            return after != before && process_alive(after) && serves(camera, signs);
        }));
        // A part ended by a signal is logged with 128 plus its number, here 128 + 9 = 137.
        EXPECT_TRUE(logged(camera, part + " (pid " + std::to_string(before) +
                                       ") ended, exit status " + std::to_string(128 + SIGKILL)));
        EXPECT_TRUE(logged(camera, part + " started again (pid " + std::to_string(after) + ")"));
        // A restart takes another way than the first start, so the password is looked for again in
        // the new process.
        EXPECT_FALSE(environment_holds(after, test_password));
    }
    EXPECT_EQ(file_text(camera.path("env")), env_before) << "the same addresses";

    /* A down stops every part for good: none is started again. */
    size_t restarts = count_of(file_text(camera.path("simcam.log")), "started again");
    ASSERT_TRUE(simcam_down(camera.dir.path, NULL, NULL, &error)) << error->message;
    EXPECT_TRUE(processes_of(camera.dir.path).empty());
    EXPECT_EQ(count_of(file_text(camera.path("simcam.log")), "started again"), restarts);
}

TEST(SimcamTest, APartThatKeepsEndingIsGivenUp)
{
    own_camera camera;
    ASSERT_NE(camera.dir.path, nullptr);
    camera.options.aimcal = TRUE;
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(camera.up(&error)) << error->message;
    std::string pid_file = camera.path("aimcal.pid");
    /* Five restarts within 30 s, then the sixth end is the last. */
    for (int end = 1; end <= 6; end++) {
        SCOPED_TRACE(end);
        int pid = read_number(pid_file);
        ASSERT_TRUE(process_alive(pid));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        // After the sixth end no new process comes, so there is no pid to wait for.
        if (end == 6)
            break;
        // The next kill needs the new process: killing too early would hit the old pid, and that
        // end would not count.
        ASSERT_TRUE(eventually([&] {
            int now = read_number(pid_file);
            return now != pid && process_alive(now);
        }));
    }
    ASSERT_TRUE(eventually([&] {
        return logged(camera, "aimcal was started again 5 times within 30 s: given up, it stays "
                              "down");
    }));
    // Holds whether the pid file still names the killed process or is gone, as a missing file
    // reads as -1.
    EXPECT_FALSE(process_alive(read_number(pid_file)));
    EXPECT_EQ(read_number(camera.path("aimcal.exit")), 128 + SIGKILL);
    EXPECT_TRUE(process_alive(read_number(camera.path("camsim.pid")))) << "the rest goes on";
    ASSERT_TRUE(simcam_down(camera.dir.path, NULL, NULL, &error)) << error->message;
    EXPECT_TRUE(processes_of(camera.dir.path).empty());
}

TEST(SimcamTest, CameraGoesDownWhenItsWatchedProcessEnds)
{
    g_autoptr(GError) error = NULL;
    // A process whose end the test can choose. If the test stops early, the sleeper ends by itself
    // after a minute.
    const char *sleeper_argv[] = { "sleep", "60", NULL };
    g_autoptr(GSubprocess)
        sleeper = g_subprocess_newv(sleeper_argv, G_SUBPROCESS_FLAGS_NONE, &error);
    ASSERT_NE(sleeper, nullptr) << error->message;
    own_camera camera;
    ASSERT_NE(camera.dir.path, nullptr);
    // Replaces the test's own pid from the constructor. It has to be set before up(), which hands
    // it to the camera.
    camera.options.watch_pid = atoi(g_subprocess_get_identifier(sleeper));
    ASSERT_TRUE(camera.up(&error)) << error->message;
    std::vector<int> running = processes_of(camera.dir.path);
    // Shows that processes_of() finds the camera's processes at all; otherwise the wait for
    // nothing to run would succeed at once.
    EXPECT_EQ(running.size(), 3u) << "the supervisor, the bus and camsim";

    g_subprocess_force_exit(sleeper);
    EXPECT_TRUE(wait_nothing_runs(camera.dir.path));
    // Going down because of the watch is the same orderly stop as a down by command: both parts
    // end with status 0.
    EXPECT_EQ(read_number(camera.path("camsim.exit")), 0);
    EXPECT_EQ(read_number(camera.path("dbus.exit")), 0);
    EXPECT_TRUE(simcam_down(camera.dir.path, NULL, NULL, &error)) << "a later down is harmless";
}

TEST(SimcamTest, CamerasKeepToTheirFolders)
{
    g_autoptr(GError) error = NULL;
    own_camera first;
    own_camera second;
    ASSERT_TRUE(first.dir.path && second.dir.path);
    ASSERT_TRUE(first.up(&error)) << error->message;
    ASSERT_TRUE(second.up(&error)) << error->message;
    // Kept for comparison: a part that was started again would have a new pid, so equal lists
    // below mean that the first camera was left alone.
    std::vector<int> first_parts = processes_of(first.dir.path);
    ASSERT_EQ(first_parts.size(), 3u);

    /* A folder that is up already is refused, and the camera there goes on. */
    EXPECT_FALSE(first.up(&error));
    ASSERT_NE(error, nullptr);
    // The refusal has an error code of its own, so a caller can tell a folder in use from a start
    // that failed, which gives G_IO_ERROR_FAILED.
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) << error->message;
    EXPECT_NE(strstr(error->message, "is up already"), nullptr) << error->message;
    // Cleared because the calls below need an error that is NULL.
    g_clear_error(&error);
    EXPECT_EQ(processes_of(first.dir.path), first_parts);

    /* Down in one folder leaves the other. */
    ASSERT_TRUE(simcam_down(second.dir.path, NULL, NULL, &error)) << error->message;
    EXPECT_TRUE(processes_of(second.dir.path).empty());
    EXPECT_EQ(processes_of(first.dir.path), first_parts);
}

TEST(SimcamTest, CommandLineRefusesWhatItCannotDo)
{
    // A folder that exists but has no camera in it, as opposed to missing, which is a path that
    // does not exist.
    scoped_dir idle = { g_dir_make_tmp("simcam-idle-XXXXXX", NULL) };
    ASSERT_NE(idle.path, nullptr);
    std::string missing = std::string(idle.path) + "/nothing-here";
    // Status 2 stands for a command line that is not understood, 1 for a command that cannot be
    // carried out. A down with nothing to stop succeeds with 0. An empty said matches whatever was
    // printed, because strstr finds an empty string at the start.
    struct {
        std::vector<std::string> args;
        int exit_status;
        const char *said; /* on standard error */
    } cases[] = {
        { {}, 2, "usage: simcam up DIR" },
        { { "up", "relative/dir" }, 2, "DIR must be an absolute path" },
        { { "up", idle.path, "--watch-pid", "soon" }, 2, "usage:" },
        { { "sideways", idle.path }, 2, "usage:" },
        { { "down", idle.path, "now" }, 2, "usage:" },
        { { "restart-viewpick", idle.path }, 1, "is not up" },
        { { "down", idle.path }, 0, "" },
        { { "down", missing }, 0, "" },
    };
    g_auto(GStrv) environment = sim_env_simcam_environment();
    for (const auto &c : cases) {
        // The pointers refer to the strings in cases, which outlive the vector. A command that
        // hangs is ended after 60 s, and the status of timeout then does not match the expected
        // one.
        std::vector<const char *> argv = { "timeout", "60", sim_env_simcam_script() };
        for (const auto &arg : c.args)
            argv.push_back(arg.c_str());
        argv.push_back(NULL);
        SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args[0]);
        g_autofree char *err = NULL;
        int wait_status = 0;
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(g_spawn_sync(NULL, const_cast<char **>(argv.data()), environment,
                                 G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, &err, &wait_status, &error))
            << error->message;
        // WEXITSTATUS has a meaning only for a process that ended by itself and not by a signal.
        ASSERT_TRUE(WIFEXITED(wait_status));
        EXPECT_EQ(WEXITSTATUS(wait_status), c.exit_status) << err;
        EXPECT_NE(strstr(err, c.said), nullptr) << err;
    }
    EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS)) << "down makes nothing";
}

} // namespace
