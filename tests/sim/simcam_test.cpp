/* Bringing the simulated camera up and down with sim/simcam. */

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_env.h"

namespace {

// Brings simulated cameras up and down and checks the paths they announce and that their processes
// end. Each part leaves a pid file in the camera's folder; read_number fetches the number and
// process_alive looks it up in /proc. Two tests use the sim_env functions, while the last runs the
// simcam script under a shell that ends and then polls until the parts are gone. read_number
// answers -1 for a file it can't read, which counts as no process and can't pass for the exit
// status 0 expected in camsim.exit.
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
    // The command name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the last one is searched for. In "42 (a) b) S 1" the state is the S after
    // it.
    const char *state = strrchr(stat, ')');
    return state && state[1] == ' ' && state[2] != 'Z';
}

// These names are also the stems of the pid files, as in dbus.pid.
const char *const parts[] = { "dbus", "camsim" };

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
    // Read while the parts still run, so the numbers are known whatever happens to the pid files
    // on the way down.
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
    // Owned, from g_dir_make_tmp; NULL when no folder could be made, and then nothing is removed.
    char *path;
    ~scoped_dir()
    {
        if (!path)
            return;
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not do.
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
    // Returns once the shell has ended, so from here on the owner is gone and the camera has to
    // stop by itself.
    ASSERT_TRUE(g_spawn_sync(NULL, const_cast<char **>(owner), environment, G_SPAWN_SEARCH_PATH,
                             NULL, NULL, NULL, NULL, &wait_status, &error))
        << error->message;
    ASSERT_TRUE(g_spawn_check_wait_status(wait_status, &error)) << error->message;

    std::vector<int> pids;
    for (const char *part : parts)
        pids.push_back(read_number(std::string(dir.path) + "/" + part + ".pid"));
    /* Bounded: the watch looks twice a second, and down takes seconds at most. */
    gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    // Starts as true so that the processes are looked at at least once. After the loop it is false
    // if all have ended and true if the deadline passed first.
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
    // The test has already failed here; this only keeps the processes from outliving it, so the
    // outcome is ignored. The folder still exists, because dir is destroyed when the test returns.
    if (any_alive) {
        const char *down[] = { "timeout", "60", script, "down", dir.path, NULL };
        g_spawn_sync(NULL, const_cast<char **>(down), environment, G_SPAWN_SEARCH_PATH, NULL,
                     NULL, NULL, NULL, NULL, NULL);
    }
}

} // namespace
