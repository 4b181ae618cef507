/* The log routing: a probe program logs through GLib with the routing set up, its syslog(3)
 * records go through simsyslog to a file, and the file's lines are compared. */

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "service_process.h"
#include "table_cases.h"

namespace {

// Limit in milliseconds for the whole run of one probe. A probe still running then is killed and
// the test fails, so a hang cannot stall the suite.
#define PROBE_TIMEOUT_MS 10000

// One record for the probe to log. run_probe() flattens it into four command line arguments, so {
// "log", 16, NULL, "x" } is passed as: log 16 - x.
struct record {
    const char *api; /* "log" or "structured" */
    int level;
    const char *domain; /* NULL: none */
    const char *message;
};

// The defaults describe a probe that never started: finished stays false when the spawn fails.
// wait_status is the raw status, to be decoded with the W* macros and not compared with an exit
// code.
struct probe_result {
    bool finished = false;
    int wait_status = 0;
    std::vector<std::string> lines;
};

// Runs in the child between fork and exec, where only async-signal-safe work is allowed. The limit
// survives the exec, so the cases that end in a trap or abort() leave no core file behind.
void no_core_dump(gpointer)
{
    struct rlimit none = { 0, 0 };
    setrlimit(RLIMIT_CORE, &none);
}

// Only notes that the wait is over; the status is read from the subprocess object afterwards.
void on_exited(GObject *, GAsyncResult *, gpointer data)
{
    *static_cast<bool *>(data) = true;
}

gboolean on_deadline(gpointer data)
{
    *static_cast<bool *>(data) = true;
    // One shot: the flag is never reset, so a second call would add nothing.
    return G_SOURCE_REMOVE;
}

class OvlogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = NULL;
        dir = g_dir_make_tmp("ovlog-test-XXXXXX", &error);
        // A failure here skips the test body, but TearDown() still runs, which is why it checks
        // dir.
        ASSERT_NE(dir, nullptr) << error->message;
        log_path = std::string(dir) + "/syslog";
    }

    void TearDown() override
    {
        if (dir) {
            // The file has to go first, since g_rmdir() removes only an empty directory.
            g_unlink(log_path.c_str());
            g_rmdir(dir);
            g_free(dir);
        }
    }

    /* Runs the probe with RECORDS and ENV ("NAME=VALUE", or "NAME" to unset it) and reads
     * the system log it left. */
    probe_result run_probe(const std::vector<record> &records,
                           const std::vector<std::string> &env = {})
    {
        probe_result result;
        // Drops what an earlier run in the same test logged, so the lines read back belong to this
        // run alone.
        g_unlink(log_path.c_str());
        // g_get_environ() returns a copy, so the test's own environment stays as it is. Each
        // helper consumes the list and returns the new one, hence the reassignment every time.
        GStrv environment = g_get_environ();
        // Values inherited from the developer's shell would change the results: fatal-criticals in
        // G_DEBUG, for instance, would kill the probe in cases that expect it to survive.
        environment = g_environ_unsetenv(environment, "G_DEBUG");
        environment = g_environ_unsetenv(environment, "G_MESSAGES_DEBUG");
        environment = environ_with_preload(environment, SIMSYSLOG_LIBRARY);
        environment = g_environ_setenv(environment, "SIMCAM_SYSLOG_FILE", log_path.c_str(), TRUE);
        // Applied last, so a case can override anything set above. "G_MESSAGES_DEBUG=" has a '='
        // and sets an empty value; the bare name would unset the variable.
        for (const std::string &pair : env) {
            size_t equals = pair.find('=');
            if (equals == std::string::npos)
                environment = g_environ_unsetenv(environment, pair.c_str());
            else
                environment = g_environ_setenv(environment, pair.substr(0, equals).c_str(),
                                               pair.c_str() + equals + 1, TRUE);
        }
        g_autoptr(GSubprocessLauncher)
            launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
                G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
        g_subprocess_launcher_set_environ(launcher, environment);
        // The launcher has made its own copy of the list.
        g_strfreev(environment);
        g_subprocess_launcher_set_child_setup(launcher, no_core_dump, NULL, NULL);

        std::vector<std::string> arguments = { OVLOG_PROBE };
        for (const record &r : records) {
            arguments.push_back(r.api);
            arguments.push_back(std::to_string(r.level));
            // A missing domain still needs an argument, as each record takes exactly four places.
            arguments.push_back(r.domain ? r.domain : "-");
            arguments.push_back(r.message);
        }
        // These pointers refer into the strings of arguments, which must not grow from here on: a
        // reallocation would leave them dangling.
        std::vector<const char *> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string &argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(NULL);

        g_autoptr(GError) error = NULL;
        g_autoptr(GSubprocess) probe = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        EXPECT_NE(probe, nullptr) << error->message;
        if (!probe)
            return result;

        /* Bounded wait on a context of our own. */
        g_autoptr(GMainContext) context = g_main_context_new();
        // Must come before the asynchronous wait, which delivers its callback to the context that
        // is the thread default when it starts. Otherwise the loop below would never see the exit.
        g_main_context_push_thread_default(context);
        bool exited = false;
        bool late = false;
        g_subprocess_wait_async(probe, NULL, on_exited, &exited);
        g_autoptr(GSource) deadline = g_timeout_source_new(PROBE_TIMEOUT_MS);
        g_source_set_callback(deadline, on_deadline, &late, NULL);
        g_source_attach(deadline, context);
        while (!exited && !late)
            g_main_context_iteration(context, TRUE);
        // The context still holds the source after an early exit, and the source points to a local
        // variable. Destroying one that has already fired does no harm.
        g_source_destroy(deadline);
        if (!exited) {
            g_subprocess_force_exit(probe);
            // The wait goes on after the kill: the pending callback writes to exited on this stack
            // frame, and the status may only be read once the process has ended.
            while (!exited)
                g_main_context_iteration(context, TRUE);
        }
        g_main_context_pop_thread_default(context);
        EXPECT_FALSE(late) << "the probe did not end within " << PROBE_TIMEOUT_MS << " ms";
        // A probe that needed the kill counts as unfinished, so neither status check below accepts
        // it.
        result.finished = !late;
        result.wait_status = g_subprocess_get_status(probe);

        result.lines = log_file(log_path).lines();
        return result;
    }

    char *dir = nullptr;
    std::string log_path;
};

// The finished test matters: the default wait_status of 0 would otherwise decode as a normal exit
// with code 0 when the probe never started.
bool exited_normally(const probe_result &result)
{
    return result.finished && WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0;
}

/* GLib ends a process on a fatal record with a breakpoint trap, or with abort() on a record
 * logged while logging. */
bool ended_by_fatal_record(const probe_result &result)
{
    return result.finished && WIFSIGNALED(result.wait_status) &&
           (WTERMSIG(result.wait_status) == SIGTRAP || WTERMSIG(result.wait_status) == SIGABRT);
}

const int ERROR_LEVEL = G_LOG_LEVEL_ERROR;
const int CRITICAL = G_LOG_LEVEL_CRITICAL;
const int WARNING = G_LOG_LEVEL_WARNING;
const int MESSAGE = G_LOG_LEVEL_MESSAGE;
const int INFO = G_LOG_LEVEL_INFO;
const int DEBUG = G_LOG_LEVEL_DEBUG;
// 1 << 8 is 256, the first bit GLib leaves to applications, just above G_LOG_LEVEL_DEBUG at 1 <<
// 7.
const int SERVICE_ERROR = 1 << 8;
const int OTHER_USER_LEVEL = 1 << 9;

struct level_case {
    record logged;
    const char *line;
};

// Besides the priorities, the rows pin down the text: a trailing line feed is dropped, an inner
// one is kept, percent signs pass through unformatted, and a NULL domain leaves out the "domain: "
// prefix. SERVICE_ERROR maps to err, while another user level falls to notice.
const level_case level_cases[] = {
    { { "log", SERVICE_ERROR, "viewpick", "Error setting view mode: quad" },
      "err viewpick: Error setting view mode: quad" },
    { { "log", SERVICE_ERROR, NULL, "Unrecognized view mode: triple" },
      "err Unrecognized view mode: triple" },
    { { "log", CRITICAL, "viewpick", "failed to get system instance: gone" },
      "crit viewpick: failed to get system instance: gone" },
    { { "log", WARNING, "viewpick", "failed to get mode info: no answer\n" },
      "warning viewpick: failed to get mode info: no answer" },
    { { "log", MESSAGE, "viewpick", "two\nlines" }, "notice viewpick: two\nlines" },
    { { "log", INFO, "viewpick", "100% done" }, "info viewpick: 100% done" },
    { { "log", OTHER_USER_LEVEL, "viewpick", "another level" }, "notice viewpick: another level" },
    { { "structured", SERVICE_ERROR, "viewpick", "Failed pik_param_set_view_mode" },
      "err viewpick: Failed pik_param_set_view_mode" },
    { { "structured", CRITICAL, "lumo", "critical %s" }, "crit lumo: critical %s" },
    { { "structured", WARNING, NULL, "failed to apply mode settings: refused\n" },
      "warning failed to apply mode settings: refused" },
    { { "structured", MESSAGE, "viewpick", "a message" }, "notice viewpick: a message" },
    { { "structured", INFO, "viewpick", "some information" }, "info viewpick: some information" },
};

TEST_F(OvlogTest, EveryLevelGoesOutAtItsPriorityWithItsDomain)
{
    // All rows go through a single probe run, so the comparison covers their order too. The 12
    // rows give 13 expected lines, as "two\nlines" is split in two.
    std::vector<record> records;
    std::vector<std::string> expected;
    for (const level_case &c : level_cases) {
        records.push_back(c.logged);
        /* simsyslog writes one line per record: a line feed inside stays one. */
        g_auto(GStrv) pieces = g_strsplit(c.line, "\n", -1);
        for (char **piece = pieces; *piece; piece++)
            expected.push_back(*piece);
    }
    probe_result result = run_probe(records);
    EXPECT_TRUE(exited_normally(result)) << "wait status " << result.wait_status;
    EXPECT_EQ(result.lines, expected);
}

struct debug_case {
    const char *name;
    const char *messages_debug; /* NULL: unset */
    bool shown;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const debug_case &c, std::ostream *out)
{
    *out << c.name;
}

class OvlogDebugTest : public OvlogTest, public ::testing::WithParamInterface<debug_case> {};

TEST_P(OvlogDebugTest, DebugRecordsOnlyForTheDomainsAskedFor)
{
    const debug_case &c = GetParam();
    std::vector<std::string> env;
    // NULL adds nothing and leaves the variable unset, while "" sets it to an empty value; the two
    // are separate cases.
    if (c.messages_debug)
        env.push_back(std::string("G_MESSAGES_DEBUG=") + c.messages_debug);
    // The closing warning is expected in every case, so an empty log cannot pass for correctly
    // hidden debug records.
    probe_result result = run_probe({ { "log", DEBUG, "probe", "old api" },
                                      { "structured", DEBUG, "probe", "structured api" },
                                      { "log", WARNING, "probe", "always" } },
                                    env);
    EXPECT_TRUE(exited_normally(result));
    std::vector<std::string> expected;
    if (c.shown)
        expected = { "debug probe: old api", "debug probe: structured api" };
    expected.push_back("warning probe: always");
    EXPECT_EQ(result.lines, expected);
}

// "viewpick probe,lumo" has a space before the domain and a comma after it, so both must work as
// separators.
const debug_case debug_cases[] = {
    { "Unset", NULL, false },
    { "Empty", "", false },
    { "OtherDomain", "viewpick", false },
    { "TheDomain", "probe", true },
    { "AmongOthers", "viewpick probe,lumo", true },
    { "All", "all", true },
};

INSTANTIATE_TEST_SUITE_P(Ovlog, OvlogDebugTest, ::testing::ValuesIn(debug_cases), case_name());

struct fatal_case {
    const char *name;
    const char *g_debug; /* NULL: unset */
    record fatal;
    const char *line;
    // True for either signal that ended_by_fatal_record() accepts, the trap as well as SIGABRT.
    bool aborts;
};

void PrintTo(const fatal_case &c, std::ostream *out)
{
    *out << c.name;
}

class OvlogFatalTest : public OvlogTest, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(OvlogFatalTest, FatalLevelsStillEndTheProcessAfterTheRecord)
{
    const fatal_case &c = GetParam();
    std::vector<std::string> env;
    if (c.g_debug)
        env.push_back(std::string("G_DEBUG=") + c.g_debug);
    // The second record shows whether the probe lived on: it must be missing after a fatal record
    // and present otherwise. The fatal record itself is expected in both cases, so it has to reach
    // the log before the process dies.
    probe_result result = run_probe({ c.fatal, { "log", MESSAGE, "probe", "after" } }, env);
    std::vector<std::string> expected = { c.line };
    if (c.aborts) {
        EXPECT_TRUE(ended_by_fatal_record(result)) << "wait status " << result.wait_status;
    } else {
        EXPECT_TRUE(exited_normally(result)) << "wait status " << result.wait_status;
        expected.push_back("notice probe: after");
    }
    EXPECT_EQ(result.lines, expected);
}

// fatal-criticals leaves warnings alone, and fatal-warnings makes them fatal. ERROR_LEVEL ends the
// process with G_DEBUG unset, whereas SERVICE_ERROR, logged at the same err priority, does not
// even under fatal-criticals.
const fatal_case fatal_cases[] = {
    { "CriticalWithFatalCriticals",
      "fatal-criticals",
      { "log", CRITICAL, "probe", "bad" },
      "crit probe: bad",
      true },
    { "StructuredCriticalWithFatalCriticals",
      "fatal-criticals",
      { "structured", CRITICAL, "probe", "bad" },
      "crit probe: bad",
      true },
    { "CriticalWithoutFatalCriticals",
      NULL,
      { "log", CRITICAL, "probe", "bad" },
      "crit probe: bad",
      false },
    { "StructuredCriticalWithoutFatalCriticals",
      NULL,
      { "structured", CRITICAL, "probe", "bad" },
      "crit probe: bad",
      false },
    { "WarningWithFatalCriticals",
      "fatal-criticals",
      { "log", WARNING, "probe", "odd" },
      "warning probe: odd",
      false },
    { "StructuredWarningWithFatalWarnings",
      "fatal-warnings",
      { "structured", WARNING, "probe", "odd" },
      "warning probe: odd",
      true },
    { "Error", NULL, { "log", ERROR_LEVEL, "probe", "broken" }, "err probe: broken", true },
    { "StructuredError",
      NULL,
      { "structured", ERROR_LEVEL, "probe", "broken" },
      "err probe: broken",
      true },
    { "ServiceErrorWithFatalCriticals",
      "fatal-criticals",
      { "log", SERVICE_ERROR, "probe", "not fatal" },
      "err probe: not fatal",
      false },
};

INSTANTIATE_TEST_SUITE_P(Ovlog, OvlogFatalTest, ::testing::ValuesIn(fatal_cases), case_name());

} // namespace
