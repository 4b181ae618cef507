/*
 * The automatic calibration's three API methods through the dispatcher, in process against the
 * simulated camera (tests/auto/fast.scene): the camera list's rules, the state word's
 * compare-and-set against a run and a manual calibration, abort and state at every stage, and the
 * replies word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/auto_json.h"
#include "auto_in_process.h"
#include "table_cases.h"
#include "workflow/auto/auto_calibration_state.h"

namespace {

using namespace auto_test;

// Initialised at namespace scope, so the camera is configured before main runs any test.
const bool configured = use_scene("fast.scene");

const char start_method[] = "startAutoCalibration";
const char abort_method[] = "abortAutoCalibration";
const char state_method[] = "getAutoCalibrationState";

// The text goes into the request as it stands, so a test can pass a malformed list as easily as
// "[2]".
std::string start(const std::string &cameras)
{
    return call(start_method, "{\"camera\": " + cameras + "}");
}

/* getAutoCalibrationState's reply. */
std::string state_reply(int state)
{
    // Replies are compared as whole strings, so the indentation, the line breaks and the order of
    // the members all count.
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n"
           "  \"method\": \"getAutoCalibrationState\",\n"
           "  \"data\": {\n"
           "    \"state\": " +
           std::to_string(state) +
           "\n"
           "  }\n"
           "}";
}

// One reply for each state conflict: a run that is active, a run that is aborting and a manual
// calibration.
const std::string invalid_state = error_reply(start_method, 2000, "Invalid state");

// Gives each test an idle service at the start and leaves none of its runs active at the end, so
// that tests can start runs without ending them.
class AutoApi : public ::testing::Test {
protected:
    void SetUp() override { reset_auto_state(); }
    void TearDown() override
    {
        // Abort also succeeds when idle, so this suits tests that never started a run. The wait is
        // needed because abort answers before the run has stopped.
        call(abort_method);
        wait_idle();
    }
    /* A run of camera 2, whose wide image never scores 80, so that it runs until it is stopped;
     * returns once its first attempt has begun. */
    void start_long_run()
    {
        ASSERT_EQ(start("[2]"), empty_reply(start_method));
        // The start method answers before the run has done anything, so its reply proves no
        // progress. The first AbsoluteMove on record does.
        g_autoptr(json_t) moved = wait_records(program_camera(), { "ptz-agent", "AbsoluteMove" }, 1,
                                               run_timeout_s);
        ASSERT_NE(moved, nullptr);
    }
};

/* ---- the camera list ---- */

struct parameter_case {
    const char *name;
    const char *params;
    // 4001 stands for a missing key, 4002 for a wrong JSON type and 1000 for a number of the right
    // type outside 1 to 4.
    int code;
    const char *message;
};

// An empty list counts as a wrong type, not as a bad value. In a mixed list the message names the
// offending entry, 7 in [1, 2, 7]. The last case is 2^32 + 1, which would become the valid camera
// 1 if it were cut to 32 bits.
const parameter_case parameter_cases[] = {
    { "EmptyList", R"({"camera": []})", 4002, "Invalid JSON input value type for key 'camera'" },
    { "NotAList", R"({"camera": 2})", 4002, "Invalid JSON input value type for key 'camera'" },
    { "NoCamera", R"({"cameras": [1]})", 4001, "Failed to find key 'camera' in JSON input" },
    { "CameraZero", R"({"camera": [0]})", 1000, "Invalid value '0' for parameter 'camera'" },
    { "CameraFive", R"({"camera": [5]})", 1000, "Invalid value '5' for parameter 'camera'" },
    { "CameraNegative", R"({"camera": [-1]})", 1000, "Invalid value '-1' for parameter 'camera'" },
    { "CameraAsText", R"({"camera": ["1"]})", 4002,
      "Invalid JSON input value type for key 'camera'" },
    { "CameraWithFraction", R"({"camera": [1.5]})", 4002,
      "Invalid JSON input value type for key 'camera'" },
    { "BadOneAfterGoodOnes", R"({"camera": [1, 2, 7]})", 1000,
      "Invalid value '7' for parameter 'camera'" },
    /* Beyond 32 bits an integer is refused, never wrapped into a camera number. */
    { "BeyondThirtyTwoBits", R"({"camera": [4294967297]})", 4002,
      "Invalid JSON input value type for key 'camera'" },
};

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const parameter_case &c, std::ostream *os)
{
    *os << c.name;
}

// AutoApi already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class StartParameters : public AutoApi, public ::testing::WithParamInterface<parameter_case> {};

TEST_P(StartParameters, AreRefusedBeforeAnythingStarts)
{
    const auto &c = GetParam();
    EXPECT_EQ(call(start_method, c.params), error_reply(start_method, c.code, c.message));
    // The reply alone would not show that a refused start left no trace: the state word must be
    // unclaimed, and neither a calibration record nor an event may have gone out.
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
    EXPECT_TRUE(calibration_writes().empty());
    EXPECT_TRUE(state_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, StartParameters, ::testing::ValuesIn(parameter_cases), case_name());

TEST_F(AutoApi, StartWithoutParamsIsRefused)
{
    // Without a second argument the request has no params, so the error names that key and not
    // 'camera'.
    EXPECT_EQ(call(start_method),
              error_reply(start_method, 4001, "Failed to find key 'params' in JSON input"));
}

/* The parser hands back what it made, also after a failure, for the caller to release. */
struct parsed_case {
    const char *name;
    const char *cameras;
    gboolean accepted;
    std::vector<int> stored; /* the record's entries up to the first bad one, then zeros */
};

// Repeated cameras and lists longer than four are accepted. In the last case the count stays 4
// although parsing stops at the third entry, so the 2 after it is never stored.
const parsed_case parsed_cases[] = {
    { "Repeats", "[2, 2]", TRUE, { 2, 2 } },
    { "LongerThanFour", "[4, 3, 2, 1, 1]", TRUE, { 4, 3, 2, 1, 1 } },
    { "BadThird", "[1, 3, 0, 2]", FALSE, { 1, 3, 0, 0 } },
};

void PrintTo(const parsed_case &c, std::ostream *os)
{
    *os << c.name;
}

// Only parses text and starts nothing, so it does without AutoApi's reset.
class Parser : public ::testing::TestWithParam<parsed_case> {};

TEST_P(Parser, HandsBackTheRecord)
{
    const auto &c = GetParam();
    const std::string text = request(start_method, std::string("{\"camera\": ") + c.cameras + "}");
    g_autoptr(GError) error = nullptr;
    // Released at the end of the scope in the refused cases too, where the parser still hands over
    // a record.
    g_autoptr(calibration_sensors) sensors = nullptr;
    EXPECT_EQ(json_parse_start_auto_calibration(text.c_str(), &sensors, &error), c.accepted);
    EXPECT_EQ(error != nullptr, !c.accepted);
    ASSERT_NE(sensors, nullptr);
    // Builds the vector from the record's own count, so one comparison covers both the length and
    // the entries.
    EXPECT_EQ(std::vector<int>(sensors->cameras, sensors->cameras + sensors->count), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Lists, Parser, ::testing::ValuesIn(parsed_cases), case_name());

/* ---- the state word ---- */

TEST_F(AutoApi, StartSetsTheStateBeforeItAnswers)
{
    EXPECT_EQ(start("[1, 3]"), empty_reply(start_method));
    /* Before the run has done anything (it takes five attempts). */
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_RUNNING);
    // The second start comes straight after the first, without waiting for a move: the state word
    // must already be claimed when the first reply is out.
    EXPECT_EQ(start("[1]"), invalid_state);
}

TEST_F(AutoApi, StateReadsOneWhileARunIsActive)
{
    start_long_run();
    EXPECT_EQ(call(state_method), state_reply(1));
    /* With the request's context. */
    EXPECT_EQ(api(R"({"apiVersion": "1.0", "method": "getAutoCalibrationState", "context": "x"})"),
              "{\n"
              "  \"apiVersion\": \"1.0\",\n"
              "  \"context\": \"x\",\n"
              "  \"method\": \"getAutoCalibrationState\",\n"
              "  \"data\": {\n"
              "    \"state\": 1\n"
              "  }\n"
              "}");
}

TEST_F(AutoApi, SecondStartWhileRunningIsRefused)
{
    start_long_run();
    EXPECT_EQ(start("[1]"), invalid_state);
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_RUNNING);
}

TEST_F(AutoApi, SecondStartWhileAbortingIsRefused)
{
    start_long_run();
    ASSERT_EQ(call(abort_method), empty_reply(abort_method));
    // Relies on abort answering while the run is still winding down. A start needs the idle state,
    // so aborting refuses it just as running does.
    EXPECT_EQ(start("[1]"), invalid_state);
}

TEST_F(AutoApi, MalformedStartDuringARunGetsItsParameterError)
{
    // The list is checked before the state: a bad list gets its own error during a run, where a
    // good one would get 2000.
    start_long_run();
    EXPECT_EQ(start("[0]"),
              error_reply(start_method, 1000, "Invalid value '0' for parameter 'camera'"));
    EXPECT_EQ(start("[]"),
              error_reply(start_method, 4002, "Invalid JSON input value type for key 'camera'"));
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_RUNNING);
}

TEST_F(AutoApi, StartDuringAManualCalibrationIsRefused)
{
    ASSERT_EQ(call("startManualCalibration", R"({"camera": 1, "width": 1280, "height": 960})"),
              empty_reply("startManualCalibration"));
    EXPECT_EQ(start("[2]"), invalid_state);
    // The refused start must leave the word idle, as no run exists that would set it back later.
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
    // Ended here because TearDown aborts only the automatic calibration.
    ASSERT_EQ(call("abortManualCalibration"), empty_reply("abortManualCalibration"));
    EXPECT_TRUE(state_events().empty());
}

TEST_F(AutoApi, AbortWhenIdleSucceedsAndChangesNothing)
{
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    // With no run to finish the abort, a state of 2 set here would never return to 0.
    EXPECT_EQ(call(state_method), state_reply(0));
}

TEST_F(AutoApi, AbortAnswersBeforeTheRunHasStoppedThenTheStateReturnsToIdle)
{
    start_long_run();
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    // 2 is the aborting state, held from the abort's reply until the run's thread has ended its
    // work.
    EXPECT_EQ(call(state_method), state_reply(2));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(call(state_method), state_reply(0));
    /* The run ended as a stopped one, and a new start is accepted. */
    const auto events = state_events();
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, since the number of RUNNING events before it depends on how
    // far the run got. A stopped run reports progress 100 and error code 0.
    EXPECT_EQ(event_summaries({ events.back() }), (std::vector<std::string>{ "STOPPED 100 0" }));
    EXPECT_EQ(start("[1]"), empty_reply(start_method));
}

TEST_F(AutoApi, AFailedRunReturnsTheStateToIdle)
{
    // Makes the run fail at its first move, before any attempt is complete.
    set_fault(program_camera(), "ptz-agent.AbsoluteMove", "error");
    ASSERT_EQ(start("[1]"), empty_reply(start_method));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(call(state_method), state_reply(0));
    // The whole list is compared, so this also shows that no RUNNING event came before the error
    // and that progress stayed at 0.
    EXPECT_EQ(event_summaries(state_events()), (std::vector<std::string>{ "ERROR 0 20" }));
}

} // namespace
