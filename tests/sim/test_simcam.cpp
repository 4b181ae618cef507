/* Bringing the simulated camera up and down with sim/simcam. */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_env.h"

namespace {

int read_number(const std::string &path)
{
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return -1;
    return atoi(text);
}

/* True while PID is a live process (a zombie counts as gone). */
bool process_alive(int pid)
{
    g_autofree char *stat = NULL;
    g_autofree char *path = g_strdup_printf("/proc/%d/stat", pid);
    if (pid <= 0 || !g_file_get_contents(path, &stat, NULL, NULL))
        return false;
    const char *state = strrchr(stat, ')');
    return state && state[1] == ' ' && state[2] != 'Z';
}

const char *const parts[] = { "dbus", "camsim" };

/* The viewpick program simcam would start (the build may not have it yet). */
std::string viewpick_program()
{
    g_auto(GStrv) environment = sim_env_simcam_environment();
    g_autofree char *path =
        g_build_filename(g_environ_getenv(environment, "SIMCAM_BIN_DIR"), "viewpick", NULL);
    return path;
}

bool is_program(const std::string &path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE);
}

TEST(SimcamTest, EnvFileNamesTheCamerasParts)
{
    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    struct {
        const char *key;
        std::string value;
    } expected[] = {
        { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/system_bus_socket" },
        { "SIMCAM_DIR", dir },
        { "FCGI_SOCKET_NAME", dir + "/fcgi/aimcal.sock" },
        { "SIMCAM_SYSLOG_FILE", dir + "/syslog.log" },
        { "SIMCAM_EVENT_LOG", dir + "/camsim-events.jsonl" },
    };
    for (const auto &entry : expected) {
        const char *value = sim_env_get(env, entry.key);
        ASSERT_NE(value, nullptr) << entry.key;
        EXPECT_EQ(value, entry.value) << entry.key;
    }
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
    std::vector<int> pids;
    for (const char *part : parts) {
        int pid = read_number(dir + "/" + part + ".pid");
        ASSERT_TRUE(process_alive(pid)) << part;
        pids.push_back(pid);
    }

    ASSERT_TRUE(sim_env_down(env, &error)) << error->message;
    for (size_t i = 0; i < pids.size(); i++)
        EXPECT_FALSE(process_alive(pids[i])) << parts[i];
    EXPECT_EQ(read_number(dir + "/camsim.exit"), 0);
    EXPECT_TRUE(sim_env_down(env, &error)) << "a second down is harmless";
}

/* Removes a folder when the test leaves, however it leaves. */
struct scoped_dir {
    char *path;
    ~scoped_dir()
    {
        if (!path)
            return;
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
    const char *owner[] = { "sh", "-c", command, NULL };
    int wait_status = 0;
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(g_spawn_sync(NULL, const_cast<char **>(owner), environment, G_SPAWN_SEARCH_PATH,
                             NULL, NULL, NULL, NULL, &wait_status, &error))
        << error->message;
    ASSERT_TRUE(g_spawn_check_wait_status(wait_status, &error)) << error->message;

    std::vector<int> pids;
    for (const char *part : parts)
        pids.push_back(read_number(std::string(dir.path) + "/" + part + ".pid"));
    if (is_program(viewpick_program())) {
        pids.push_back(read_number(std::string(dir.path) + "/viewpick.pid"));
        EXPECT_TRUE(process_alive(pids.back())) << "viewpick is part of the camera";
    }
    /* Bounded: the watch looks twice a second, and down takes seconds at most. */
    gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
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
    if (any_alive) {
        const char *down[] = { "timeout", "60", script, "down", dir.path, NULL };
        g_spawn_sync(NULL, const_cast<char **>(down), environment, G_SPAWN_SEARCH_PATH, NULL,
                     NULL, NULL, NULL, NULL, NULL);
    }
}

/* The lines of a text file, without the last newline's empty rest. */
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return lines;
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
    for (const auto &line : read_lines(path))
        names.push_back(line.substr(0, line.find(':')));
    return names;
}

/* The HTTP status of a POST to URL with basic authentication, by curl (0 when none came). */
int http_status(const std::string &url, const std::string &user, const std::string &password)
{
    std::string credentials = user + ":" + password;
    const char *argv[] = { "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                           "-u", credentials.c_str(), "-d", "{}", url.c_str(), NULL };
    g_autofree char *out = NULL;
    if (!g_spawn_sync(NULL, const_cast<char **>(argv), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out,
                      NULL, NULL, NULL))
        return 0;
    return atoi(out);
}

TEST(SimcamTest, ViewpickServesOnItsSocketAndRestarts)
{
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
    struct {
        const char *key;
        std::string value;
    } expected[] = {
        { "VIEWPICK_SOCKET", dir + "/http/viewpick.sock" },
        { "VIEWPICK_CONFIG_FILE", dir + "/viewpick.conf" },
        { "SIMCAM_VIEWPICK_SYSLOG_FILE", dir + "/viewpick.syslog" },
        { "SIMCAM_PARAMETER_FILE", dir + "/parameters.state" },
        { "SIMCAM_VIDEO_STATE", dir + "/video.state" },
        { "SIMCAM_VIEWPICK_URL", url + "/local/viewpick/viewpick.cgi" },
    };
    for (const auto &entry : expected) {
        const char *value = sim_env_get(env, entry.key);
        ASSERT_NE(value, nullptr) << entry.key;
        EXPECT_EQ(value, entry.value) << entry.key;
    }

    /* Reachable by the web server's workers, by nobody else. */
    GStatBuf info;
    ASSERT_EQ(g_stat(sim_env_get(env, "VIEWPICK_SOCKET"), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);

    /* Every account of the view-mode API, each with the run's password. */
    const std::vector<std::string> accounts = { "admin", "operator", "viewer", "guest",
                                                "anonymous" };
    EXPECT_EQ(first_fields(dir + "/nginx/viewpick.htpasswd"), accounts);
    EXPECT_EQ(first_fields(dir + "/nginx/htpasswd"), std::vector<std::string>{ "operator" })
        << "the calibration API stays the operator's";
    std::vector<std::string> users = first_fields(dir + "/users/passwd");
    ASSERT_GE(users.size(), accounts.size());
    EXPECT_EQ(std::vector<std::string>(users.begin(), users.begin() + 5), accounts);
    /* Each of the three groups has only the user of its name as member. */
    std::vector<std::string> groups = read_lines(dir + "/users/group");
    ASSERT_GE(groups.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        g_auto(GStrv) fields = g_strsplit(groups[i].c_str(), ":", -1);
        ASSERT_EQ(g_strv_length(fields), 4u) << groups[i];
        EXPECT_EQ(fields[0], accounts[i]);
        EXPECT_EQ(fields[3], accounts[i]);
    }

    int before = read_number(dir + "/viewpick.pid");
    ASSERT_TRUE(process_alive(before));
    ASSERT_TRUE(sim_env_restart_viewpick(env, &error)) << error->message;
    int after = read_number(dir + "/viewpick.pid");
    EXPECT_NE(after, before);
    EXPECT_FALSE(process_alive(before));
    EXPECT_TRUE(process_alive(after));
    ASSERT_EQ(g_stat(sim_env_get(env, "VIEWPICK_SOCKET"), &info), 0) << "listening again";
    EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST(SimcamTest, DownStopsViewpick)
{
    if (!is_program(viewpick_program()))
        GTEST_SKIP() << "no " << viewpick_program();
    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    options.viewpick = true;
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    int pid = read_number(dir + "/viewpick.pid");
    ASSERT_TRUE(process_alive(pid));

    ASSERT_TRUE(sim_env_down(env, &error)) << error->message;
    EXPECT_FALSE(process_alive(pid));
    /* It keeps SIGTERM's default action: the wrapper saw it end by that signal. */
    EXPECT_EQ(read_number(dir + "/viewpick.exit"), 128 + SIGTERM);
    EXPECT_FALSE(g_file_test(sim_env_get(env, "VIEWPICK_SOCKET"), G_FILE_TEST_EXISTS));
}

TEST(SimcamTest, CameraComesUpWithoutAViewpickProgram)
{
    /* The build's programs, all but viewpick. */
    g_auto(GStrv) environment = sim_env_simcam_environment();
    const char *bin_dir = g_environ_getenv(environment, "SIMCAM_BIN_DIR");
    scoped_dir programs = { g_dir_make_tmp("simcam-bin-XXXXXX", NULL) };
    ASSERT_NE(programs.path, nullptr);
    for (const char *name : { "camsim", "camsimctl", "aimcal" }) {
        g_autofree char *target = g_build_filename(bin_dir, name, NULL);
        g_autofree char *link = g_build_filename(programs.path, name, NULL);
        ASSERT_EQ(symlink(target, link), 0) << link;
    }
    g_autofree char *bin_setting = g_strdup_printf("SIMCAM_BIN_DIR=%s", programs.path);
    const char *extra[] = { bin_setting, NULL };

    g_autoptr(GError) error = NULL;
    sim_env_options options = {};
    options.viewpick = true;
    options.nginx = true;
    options.env = extra;
    g_autoptr(sim_env) env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    std::string dir = sim_env_dir(env);
    EXPECT_FALSE(g_file_test((dir + "/viewpick.pid").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(http_status(sim_env_get(env, "SIMCAM_VIEWPICK_URL"), "admin",
                          sim_env_http_password(env)),
              503);
    EXPECT_FALSE(sim_env_restart_viewpick(env, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(strstr(error->message, "runs without viewpick"), nullptr) << error->message;
}

} // namespace
