/* camsimctl as scripts and people use it. */

#include "camsim_fixture.h"

#include <vector>

namespace {

// Runs camsimctl as a child process against the test's own camera and checks its exit status and
// what it prints. CamsimctlTest::run starts it and hands everything back in a run_result. The
// query test compares the printed JSON with what the fixture reads from the same camera, and the
// action test confirms each change with a further command or a D-Bus call. The failing cases share
// one rule: status 1, nothing on standard output and a single line on standard error.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

class CamsimctlTest : public CamsimTest {
protected:
    // ARGS holds only the arguments of camsimctl; the program and the closing NULL are added here.
    // Running it under timeout ends a hanging command after 30 seconds, with a status that is
    // neither 0 nor 1.
    run_result run(std::vector<const char *> args)
    {
        g_autofree char *program = sim_env_program(env, "camsimctl");
        g_auto(GStrv) child_env = sim_env_child_environment(env);
        std::vector<char *> argv = { const_cast<char *>("timeout"),
                                     const_cast<char *>("30"), program };
        for (const char *arg : args)
            argv.push_back(const_cast<char *>(arg));
        argv.push_back(NULL);
        g_autofree char *out = NULL;
        g_autofree char *err = NULL;
        int wait_status = 0;
        g_autoptr(GError) error = NULL;
        EXPECT_TRUE(g_spawn_sync(NULL, argv.data(), child_env, G_SPAWN_SEARCH_PATH, NULL, NULL,
                                 &out, &err, &wait_status, &error))
            << error->message;
        // A child killed by a signal has no exit status; -1 matches none of the expected values.
        int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        return { status, out ? out : "", err ? err : "" };
    }
};

TEST_F(CamsimctlTest, QueriesPrintWhatTheControlInterfaceHolds)
{
    // Declared first, so that both queries have something to print.
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    g_autoptr(json_t) declarations = sim_env_get_declarations(env, &error);
    ASSERT_NE(declarations, nullptr) << error->message;
    g_autoptr(json_t) all = records();

    struct {
        const char *command;
        json_t *expected;
    } queries[] = { { "records", all }, { "declarations", declarations } };
    for (const auto &query : queries) {
        run_result result = run({ query.command });
        ASSERT_EQ(result.status, 0) << query.command << ": " << result.err;
        // Parsed and dumped again, so that the layout of the printed JSON doesn't matter.
        g_autoptr(json_t) printed = json_loads(result.out.c_str(), 0, NULL);
        EXPECT_EQ(dump(printed), dump(query.expected)) << query.command;
    }

    run_result found = run({ "wait-record", "--call", "DeclareEvent", "--topic",
                             "PositioningCalibration/AutoCalibration", "--timeout", "10" });
    ASSERT_EQ(found.status, 0) << found.err;
    g_autoptr(json_t) record = json_loads(found.out.c_str(), 0, NULL);
    EXPECT_EQ(dump(record), dump(json_array_get(all, 0)));
}

TEST_F(CamsimctlTest, ActionsReachCamsim)
{
    // The fault is set by one process and listed by another, which shows that it is held outside
    // the command.
    run_result fault = run({ "fault", "event-producer.SendEvent", "service-unknown" });
    ASSERT_EQ(fault.status, 0) << fault.err;
    run_result faults = run({ "faults" });
    ASSERT_EQ(faults.status, 0) << faults.err;
    g_autoptr(json_t) listed = json_loads(faults.out.c_str(), 0, NULL);
    EXPECT_EQ(dump(json_object_get(listed, "active")),
              R"({"event-producer.SendEvent":"service-unknown"})");

    run_result absent = run({ "absent", "event-producer" });
    ASSERT_EQ(absent.status, 0) << absent.err;
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        call_producer("DeclareEvent", minimal_declaration("AutoCalibration"), &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN));
    run_result present = run({ "present", "event-producer" });
    ASSERT_EQ(present.status, 0) << present.err;
    // The declaration refused while the service was absent used up no id, so this one still gets
    // 1.
    EXPECT_EQ(declare("AutoCalibration"), 1);
}

struct failing_case {
    const char *name;
    std::vector<const char *> args;
};

// CamsimctlTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CamsimctlFailureTest : public CamsimctlTest,
                             public ::testing::WithParamInterface<failing_case> {};

TEST_P(CamsimctlFailureTest, ExitsOneWithOneLine)
{
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Must stop the test here: for an empty string size() - 1 wraps round to npos, and the line
    // feed check below would pass.
    ASSERT_FALSE(result.err.empty());
    // The first line feed has to be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    // Searching backwards from position 0 can only match at the very start.
    EXPECT_EQ(result.err.rfind("camsimctl: ", 0), 0u) << result.err;
}

const failing_case failing_cases[] = {
    { "UnknownCommand", { "reboot" } },
    { "MissingArgument", { "fault", "event-producer.DeclareEvent" } },
    { "BadMode", { "fault", "event-producer.DeclareEvent", "explode" } },
    { "UnknownService", { "absent", "lens" } },
    { "WaitWithoutCall", { "wait-record" } },
    { "NoSuchRecord", { "wait-record", "--call", "SendEvent", "--timeout", "0.2" } },
};

INSTANTIATE_TEST_SUITE_P(Camsim, CamsimctlFailureTest, ::testing::ValuesIn(failing_cases),
                         [](const ::testing::TestParamInfo<failing_case> &info) {
                             // Becomes part of the test's name, so the names must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace
