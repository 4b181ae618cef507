/*
 * The parameter rules of the manual calibration methods, in process through the dispatcher against
 * the simulated camera: which values each method takes and which error, word for word, refuses
 * the others; the refusal of a manual start or skip while an automatic calibration is active; and
 * the process-wide automatic calibration state that decides it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/auto/auto_calibration_state.h"
#include "workflow/manual/manual_calibration.h"
#include "calibration_in_process.h"
#include "table_cases.h"

namespace {

using namespace manual_test;

// Drives the manual calibration methods as whole JSON requests and compares the complete reply
// text, then looks behind the reply at the session pointer and at the records that reached the
// simulated PTZ agent. Most checks are tables of cases: a fixture resets the shared calibration
// state, one test body sends the request, and the case carries the exact expectations. The manual
// session and the automatic calibration state both live in the process and outlast a single test,
// so tests depend on the reset before them and on the automatic state being put back to idle
// afterwards. The last part leaves the dispatcher aside and checks the transitions of the
// automatic state by calling its functions directly.
const char start_method[] = "startManualCalibration";
const char skip_method[] = "skipManualCalibration";
const char select_method[] = "selectCalibrationTarget";
const char information_method[] = "getCalibrationInformation";
const char status_method[] = "getCalibrationStatus";

// The value is the text as the reply prints it, not as the request spelled it: a request with
// 1e300 is refused with '1e+300'. Goes with error code 1000.
std::string invalid_value(const std::string &value, const std::string &name)
{
    return "Invalid value '" + value + "' for parameter '" + name + "'";
}

// Goes with error code 4001. The key may also be "params" itself, when the request has no such
// member.
std::string missing_key(const std::string &key)
{
    return "Failed to find key '" + key + "' in JSON input";
}

// Goes with error code 4002: the key is present, but its JSON type is not accepted. An explicit
// null counts as this, not as a missing key.
std::string wrong_type(const std::string &key)
{
    return "Invalid JSON input value type for key '" + key + "'";
}

/* How many calibration records reached the PTZ agent, accepted or not. */
size_t agent_writes()
{
    // The list is released when the function returns, after its size has been taken.
    g_autoptr(json_t)
        list = camera_records(program_camera(), { "ptz-agent", "SetCalibrationData" });
    return json_array_size(list);
}

/* ---- One request, one reply. ---- */

struct parameter_case {
    const char *name;
    std::string method;
    std::string params;  /* "" sends no "params" member */
    std::string reply;   /* exact */
    // True only for an accepted start. An accepted skip writes a record but leaves no session
    // open.
    bool session_after;  /* a calibration runs afterwards */
    // Written as the last segment of the record's path, a space and the calibration text, so '4
    // {"pan":0.0,"tilt":0.0,"status":3,"type":0}' means that camera 4 was stored with status 3.
    std::string written; /* the one record that reached the PTZ agent, or "" for none */
};

// GoogleTest finds this overload through the namespace of the case type, so it has to stay beside
// the struct. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const parameter_case &c, std::ostream *os)
{
    *os << c.name;
}

class ManualParameters : public ::testing::TestWithParam<parameter_case> {
protected:
    // The test body counts agent records from zero and expects no session after a refusal, so
    // nothing may be left over from the case before.
    void SetUp() override { reset_calibration_state(); }
};

// Checks three things for each case: the reply, whether a session exists afterwards, and what was
// written to the agent. A refused request must therefore also be free of side effects, not just
// answer with the right error.
TEST_P(ManualParameters, AreChecked)
{
    const auto &c = GetParam();
    EXPECT_EQ(call(c.method, c.params), c.reply);
    EXPECT_EQ(current_session != nullptr, c.session_after);
    g_autoptr(json_t)
        writes = camera_records(program_camera(), { "ptz-agent", "SetCalibrationData" });
    if (c.written.empty()) {
        EXPECT_EQ(json_array_size(writes), 0u);
    } else {
        // Has to be fatal, because the lines below read element 0, which does not exist in an
        // empty list.
        ASSERT_EQ(json_array_size(writes), 1u);
        json_t *write = json_array_get(writes, 0);
        const std::string path = record_member(write, "path");
        // Keeps what follows the last slash, which is the camera number, and joins it to the
        // stored text. Without a slash rfind gives npos, npos + 1 wraps to 0 and the whole path is
        // compared.
        EXPECT_EQ(path.substr(path.rfind('/') + 1) + " " + record_member(write, "calibration"),
                  c.written);
    }
}

// Cameras 1 to 4 are accepted; 0, 5 and negative numbers are not. The cases also pin the order of
// the checks: a missing width is reported even with camera 9, then a zero width, then a zero
// height, and the camera range last, so camera 9 with width 0 and height 0 complains about the
// width. Only zero is refused as a size, so -640 and -1 start a calibration. JSON integers are
// required: 1.0 is a wrong type for the camera. An accepted start stores pan 0, tilt 0, status 1
// and type 0.
INSTANTIATE_TEST_SUITE_P(
    Start, ManualParameters,
    ::testing::Values(
        parameter_case{ "camera_5", start_method, R"({"camera": 5, "width": 640, "height": 480})",
                        error_reply(start_method, 1000, invalid_value("5", "camera")), false, "" },
        parameter_case{ "camera_minus_1", start_method,
                        R"({"camera": -1, "width": 640, "height": 480})",
                        error_reply(start_method, 1000, invalid_value("-1", "camera")), false, "" },
        parameter_case{ "camera_0", start_method, R"({"camera": 0, "width": 640, "height": 480})",
                        error_reply(start_method, 1000, invalid_value("0", "camera")), false, "" },
        parameter_case{ "camera_most_negative", start_method,
                        R"({"camera": -2147483648, "width": 640, "height": 480})",
                        error_reply(start_method, 1000, invalid_value("-2147483648", "camera")),
                        false, "" },
        parameter_case{ "camera_1", start_method, R"({"camera": 1, "width": 640, "height": 480})",
                        empty_reply(start_method), true,
                        R"(1 {"pan":0.0,"tilt":0.0,"status":1,"type":0})" },
        parameter_case{ "camera_4", start_method, R"({"camera": 4, "width": 640, "height": 480})",
                        empty_reply(start_method), true,
                        R"(4 {"pan":0.0,"tilt":0.0,"status":1,"type":0})" },
        parameter_case{ "width_0", start_method, R"({"camera": 2, "width": 0, "height": 480})",
                        error_reply(start_method, 1000, invalid_value("0", "width")), false, "" },
        parameter_case{ "height_0", start_method, R"({"camera": 2, "width": 640, "height": 0})",
                        error_reply(start_method, 1000, invalid_value("0", "height")), false, "" },
        parameter_case{ "width_0_before_bad_camera", start_method,
                        R"({"camera": 9, "width": 0, "height": 0})",
                        error_reply(start_method, 1000, invalid_value("0", "width")), false, "" },
        parameter_case{ "height_0_before_bad_camera", start_method,
                        R"({"camera": 9, "width": 640, "height": 0})",
                        error_reply(start_method, 1000, invalid_value("0", "height")), false, "" },
        parameter_case{ "width_minus_640", start_method,
                        R"({"camera": 2, "width": -640, "height": 480})", empty_reply(start_method),
                        true, R"(2 {"pan":0.0,"tilt":0.0,"status":1,"type":0})" },
        parameter_case{ "height_minus_1", start_method,
                        R"({"camera": 3, "width": 640, "height": -1})", empty_reply(start_method),
                        true, R"(3 {"pan":0.0,"tilt":0.0,"status":1,"type":0})" },
        parameter_case{ "no_width_camera_9", start_method, R"({"camera": 9, "height": 480})",
                        error_reply(start_method, 4001, missing_key("width")), false, "" },
        parameter_case{ "no_height", start_method, R"({"camera": 1, "width": 640})",
                        error_reply(start_method, 4001, missing_key("height")), false, "" },
        parameter_case{ "no_camera", start_method, R"({"width": 640, "height": 480})",
                        error_reply(start_method, 4001, missing_key("camera")), false, "" },
        parameter_case{ "no_params", start_method, "",
                        error_reply(start_method, 4001, missing_key("params")), false, "" },
        parameter_case{ "camera_as_text", start_method,
                        R"({"camera": "1", "width": 640, "height": 480})",
                        error_reply(start_method, 4002, wrong_type("camera")), false, "" },
        parameter_case{ "camera_as_real", start_method,
                        R"({"camera": 1.0, "width": 640, "height": 480})",
                        error_reply(start_method, 4002, wrong_type("camera")), false, "" },
        parameter_case{ "width_as_real", start_method,
                        R"({"camera": 1, "width": 640.5, "height": 480})",
                        error_reply(start_method, 4002, wrong_type("width")), false, "" },
        parameter_case{ "height_as_boolean", start_method,
                        R"({"camera": 1, "width": 640, "height": true})",
                        error_reply(start_method, 4002, wrong_type("height")), false, "" }),
    case_name());

// Skip needs only the camera, with the same range of 1 to 4, and an unrelated member such as width
// does not stand in for it. The accepted case stores status 3 where a start stores status 1.
INSTANTIATE_TEST_SUITE_P(
    Skip, ManualParameters,
    ::testing::Values(
        parameter_case{ "camera_5", skip_method, R"({"camera": 5})",
                        error_reply(skip_method, 1000, invalid_value("5", "camera")), false, "" },
        parameter_case{ "camera_0", skip_method, R"({"camera": 0})",
                        error_reply(skip_method, 1000, invalid_value("0", "camera")), false, "" },
        parameter_case{ "camera_minus_1", skip_method, R"({"camera": -1})",
                        error_reply(skip_method, 1000, invalid_value("-1", "camera")), false, "" },
        parameter_case{ "camera_4", skip_method, R"({"camera": 4})", empty_reply(skip_method),
                        false, R"(4 {"pan":0.0,"tilt":0.0,"status":3,"type":0})" },
        parameter_case{ "no_camera", skip_method, R"({"width": 1})",
                        error_reply(skip_method, 4001, missing_key("camera")), false, "" },
        parameter_case{ "no_params", skip_method, "",
                        error_reply(skip_method, 4001, missing_key("params")), false, "" },
        parameter_case{ "camera_as_text", skip_method, R"({"camera": "2"})",
                        error_reply(skip_method, 4002, wrong_type("camera")), false, "" }),
    case_name());

// Parameters are judged before the session is looked for: error 16 appears only once x and y are
// both well formed, while a bad or missing one gets its own error although no calibration runs.
// The two range cases lie beyond the largest single precision number, about 3.4e38: 1e300 is far
// above it and -4e38 just below its negative.
INSTANTIATE_TEST_SUITE_P(
    SelectWithoutCalibration, ManualParameters,
    ::testing::Values(
        parameter_case{ "well_formed", select_method, R"({"x": 0.5, "y": 0.5})",
                        error_reply(select_method, 16, "No active calibration"), false, "" },
        parameter_case{ "x_beyond_single_precision", select_method, R"({"x": 1e300, "y": 0})",
                        error_reply(select_method, 1000, invalid_value("1e+300", "x")), false, "" },
        parameter_case{ "y_beyond_single_precision", select_method, R"({"x": 0, "y": -4e38})",
                        error_reply(select_method, 1000, invalid_value("-4e+38", "y")), false, "" },
        parameter_case{ "x_as_text_is_read_first", select_method, R"({"x": "1", "y": 0})",
                        error_reply(select_method, 4002, wrong_type("x")), false, "" },
        parameter_case{ "no_y", select_method, R"({"x": 1})",
                        error_reply(select_method, 4001, missing_key("y")), false, "" },
        parameter_case{ "no_params", select_method, "",
                        error_reply(select_method, 4001, missing_key("params")), false, "" }),
    case_name());

/* ---- Targets while a calibration runs. ---- */

struct target_case {
    const char *name;
    std::string params;
    std::string reply; /* of selectCalibrationTarget, exact */
    // Spliced between the "camera" line and the closing braces of the expected reply, so the text
    // has to bring its own indentation, the comma after x and both line ends.
    std::string
        information; /* "" when no target is open afterwards; else the reply's "x" and "y" lines */
};

void PrintTo(const target_case &c, std::ostream *os)
{
    *os << c.name;
}

class ManualTargets : public ::testing::TestWithParam<target_case> {
protected:
    // A calibration of camera 2 must be running before a target can be chosen. If this start
    // fails, the fatal assertion makes GoogleTest skip the test body, so the target checks do not
    // report errors that follow from it.
    void SetUp() override
    {
        reset_calibration_state();
        ASSERT_EQ(call(start_method, R"({"camera": 2, "width": 800, "height": 600})"),
                  empty_reply(start_method));
    }
};

// Sends the target, then asks for it back through getCalibrationInformation, which shows whether
// it was really stored and with which values.
TEST_P(ManualTargets, AreRead)
{
    const auto &c = GetParam();
    EXPECT_EQ(call(select_method, c.params), c.reply);
    if (c.information.empty()) {
        // Error 10 says that the session still runs but has no target open; without a session the
        // same method answers 16. A refused target thus neither opens a datapoint nor ends the
        // calibration.
        EXPECT_EQ(call(information_method),
                  error_reply(information_method, 10, "Error no open datapoint"));
    } else {
        // Camera 2 is the one started in SetUp; a change there has to be repeated here.
        EXPECT_EQ(call(information_method), "{\n"
                                            "  \"apiVersion\": \"1.0\",\n"
                                            "  \"method\": \"getCalibrationInformation\",\n"
                                            "  \"data\": {\n"
                                            "    \"camera\": 2,\n" +
                                                c.information +
                                                "  }\n"
                                                "}");
    }
}

// Unlike the start parameters, x and y take integers as well as reals, and an integer comes back
// as a real: 1 is reported as 1.0. Coordinates are not held to the range -1 to 1, so 2.5 and -3
// are stored as given. An array as params has no keys, so it is reported as a missing x and not as
// a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Select, ManualTargets,
    ::testing::Values(
        target_case{ "integers_are_accepted", R"({"x": 1, "y": -1})", empty_reply(select_method),
                     "    \"x\": 1.0,\n    \"y\": -1.0\n" },
        target_case{ "reals", R"({"x": -0.75, "y": 0.125})", empty_reply(select_method),
                     "    \"x\": -0.75,\n    \"y\": 0.125\n" },
        target_case{ "beyond_the_image", R"({"x": 2.5, "y": -3})", empty_reply(select_method),
                     "    \"x\": 2.5,\n    \"y\": -3.0\n" },
        target_case{ "x_as_text", R"({"x": "1", "y": 0})",
                     error_reply(select_method, 4002, wrong_type("x")), "" },
        target_case{ "y_as_text", R"({"x": 1, "y": "0"})",
                     error_reply(select_method, 4002, wrong_type("y")), "" },
        target_case{ "x_null", R"({"x": null, "y": 0})",
                     error_reply(select_method, 4002, wrong_type("x")), "" },
        target_case{ "no_x", R"({"y": 0})", error_reply(select_method, 4001, missing_key("x")),
                     "" },
        target_case{ "params_not_an_object", R"([1, 2])",
                     error_reply(select_method, 4001, missing_key("x")), "" }),
    case_name());

/* ---- While an automatic calibration is active. ---- */

struct auto_case {
    const char *name;
    int state; /* 1 running, 2 abort requested, -1 failed */
    std::string method;
    // May be incomplete or out of range on purpose, since the state has to be refused before the
    // parameters are read.
    std::string params;
};

void PrintTo(const auto_case &c, std::ostream *os)
{
    *os << c.name;
}

// Brings the automatic state to the wanted value through its public functions, whatever it was
// before. State 2 is reached in two steps, 0 to 1 by a start and 1 to 2 by an abort request. The
// assertions are fatal only for this helper: after a failure the calling test carries on.
void enter_auto_state(int state)
{
    // A start is accepted only from idle, so a state left at failed or running would make the
    // try_start below return FALSE.
    auto_calibration_set_idle();
    if (state == AUTO_CALIBRATION_IDLE)
        return;
    if (state == AUTO_CALIBRATION_FAILED) {
        // Failure can be set straight from idle, without a start before it.
        auto_calibration_set_failed();
        return;
    }
    ASSERT_TRUE(auto_calibration_try_start());
    // Must follow the start, because an abort request in idle changes nothing.
    if (state == AUTO_CALIBRATION_ABORT_REQUESTED)
        auto_calibration_abort();
    ASSERT_EQ(auto_calibration_get_state(), state);
}

class ManualDuringAutomatic : public ::testing::TestWithParam<auto_case> {
protected:
    void SetUp() override { reset_calibration_state(); }
    // The automatic state is shared by the whole process. Left active, it would make later tests
    // that start or skip manually fail with error 2000.
    void TearDown() override { auto_calibration_set_idle(); }
};

// The reply must be the state error, with no session opened, no record written and the automatic
// state exactly as it was set, so a refused manual call cannot clear a failure or an abort
// request.
TEST_P(ManualDuringAutomatic, IsRefused)
{
    const auto &c = GetParam();
    enter_auto_state(c.state);
    EXPECT_EQ(call(c.method, c.params), error_reply(c.method, 2000, "Invalid state"));
    EXPECT_EQ(current_session, nullptr);
    EXPECT_EQ(agent_writes(), 0u);
    EXPECT_EQ(auto_calibration_get_state(), c.state) << "the manual methods leave the state alone";
}

// Running, abort requested and failed all block both methods; a failure keeps blocking until the
// state is set to idle. The cases with a missing camera, missing params or camera 7 would give
// 4001 or 1000 in idle, and getting 2000 instead proves that the state is checked first.
INSTANTIATE_TEST_SUITE_P(
    States, ManualDuringAutomatic,
    ::testing::Values(auto_case{ "start_while_running", 1, start_method,
                                 R"({"camera": 1, "width": 640, "height": 480})" },
                      auto_case{ "start_without_camera", 1, start_method,
                                 R"({"width": 640, "height": 480})" },
                      auto_case{ "start_without_params", 1, start_method, "" },
                      auto_case{ "start_with_bad_camera", 1, start_method, R"({"camera": 7})" },
                      auto_case{ "start_while_abort_requested", 2, start_method,
                                 R"({"camera": 1, "width": 640, "height": 480})" },
                      auto_case{ "start_while_failed", -1, start_method,
                                 R"({"camera": 1, "width": 640, "height": 480})" },
                      auto_case{ "skip_while_running", 1, skip_method, R"({"camera": 2})" },
                      auto_case{ "skip_without_camera", 1, skip_method, "{}" },
                      auto_case{ "skip_while_abort_requested", 2, skip_method, R"({"camera": 2})" },
                      auto_case{ "skip_while_failed", -1, skip_method, R"({"camera": 2})" }),
    case_name());

class ManualBesideAutomatic : public ::testing::Test {
protected:
    void SetUp() override { reset_calibration_state(); }
    void TearDown() override { auto_calibration_set_idle(); }
};

// Only start and skip are blocked by a running automatic calibration. Select and information
// report the missing session with 16 instead of the state error 2000, and abort succeeds even
// though there is nothing to abort.
TEST_F(ManualBesideAutomatic, OtherMethodsAnswerAsUsual)
{
    enter_auto_state(AUTO_CALIBRATION_RUNNING);
    EXPECT_EQ(call(select_method, R"({"x": 0, "y": 0})"),
              error_reply(select_method, 16, "No active calibration"));
    EXPECT_EQ(call("abortManualCalibration"), empty_reply("abortManualCalibration"));
    EXPECT_EQ(call(information_method),
              error_reply(information_method, 16, "No active calibration"));
    // Only the absence of an error matters here; the exact status reply is compared in the
    // ManualStatus tests.
    EXPECT_EQ(call(status_method).find("\"error\""), std::string::npos);
    // Once the state is idle again a manual start works at once, so the block leaves nothing
    // behind in the manual part.
    auto_calibration_set_idle();
    EXPECT_EQ(call(start_method, R"({"camera": 1, "width": 640, "height": 480})"),
              empty_reply(start_method));
}

/* ---- Status of all four cameras. ---- */

TEST(ManualStatus, ListsTheFourCamerasInOrder)
{
    reset_calibration_state();
    // The last two arguments are the status and the type, as the reply below shows: 3 and 1 for
    // camera 1. The pairs differ from camera to camera, so swapped fields or mixed up cameras
    // change the reply. The two reals before them do not appear in it.
    agent_set_calibration(1, 1.0, 2.0, 3, 1);
    agent_set_calibration(2, 0.0, 0.0, 0, 1);
    agent_set_calibration(3, 0.0, 0.0, 1, 0);
    agent_set_calibration(4, 10.0, -40.0, 2, 0);
    // Compared as text, so the order of members, the indentation and the line ends count as well
    // as the values.
    EXPECT_EQ(call(status_method), "{\n"
                                   "  \"apiVersion\": \"1.0\",\n"
                                   "  \"method\": \"getCalibrationStatus\",\n"
                                   "  \"data\": {\n"
                                   "    \"cameras\": [\n"
                                   "      {\n"
                                   "        \"camera\": 1,\n"
                                   "        \"status\": 3,\n"
                                   "        \"type\": 1\n"
                                   "      },\n"
                                   "      {\n"
                                   "        \"camera\": 2,\n"
                                   "        \"status\": 0,\n"
                                   "        \"type\": 1\n"
                                   "      },\n"
                                   "      {\n"
                                   "        \"camera\": 3,\n"
                                   "        \"status\": 1,\n"
                                   "        \"type\": 0\n"
                                   "      },\n"
                                   "      {\n"
                                   "        \"camera\": 4,\n"
                                   "        \"status\": 2,\n"
                                   "        \"type\": 0\n"
                                   "      }\n"
                                   "    ]\n"
                                   "  }\n"
                                   "}");
}

// The context string of the request comes back between apiVersion and method. The request is given
// whole through api, since the two arguments used with call, method and params, leave no place for
// it.
TEST(ManualStatus, EchoesTheContext)
{
    reset_calibration_state();
    std::string expected = "{\n"
                           "  \"apiVersion\": \"1.0\",\n"
                           "  \"context\": \"op-7\",\n"
                           "  \"method\": \"getCalibrationStatus\",\n"
                           "  \"data\": {\n"
                           "    \"cameras\": [\n";
    // After the reset all four cameras report status 0 and type 0. Cameras 1 to 3 are followed by
    // a comma, camera 4 is not.
    for (int n = 1; n <= 4; n++)
        expected += "      {\n"
                    "        \"camera\": " +
                    std::to_string(n) +
                    ",\n"
                    "        \"status\": 0,\n"
                    "        \"type\": 0\n"
                    "      }" +
                    (n < 4 ? ",\n" : "\n");
    expected += "    ]\n"
                "  }\n"
                "}";
    EXPECT_EQ(api(R"({"apiVersion": "1.0", "method": "getCalibrationStatus", "context": "op-7"})"),
              expected);
}

/* ---- The automatic calibration state itself. ---- */

struct state_change_case {
    const char *name;
    // Set up with enter_auto_state, so it must be one of the states that helper can reach: 0, 1, 2
    // or -1.
    int from;
    // One signature for all changes lets a single test body run them; the wrappers below return
    // TRUE where the state function gives nothing to compare.
    std::function<gboolean()> change; /* the change, and its result (TRUE for those without one) */
    gboolean result;
    int to;
};

void PrintTo(const state_change_case &c, std::ostream *os)
{
    *os << c.name;
}

// Needs no reset before the test, because enter_auto_state begins by going to idle; only the state
// left behind has to be cleared.
class AutoCalibrationState : public ::testing::TestWithParam<state_change_case> {
protected:
    void TearDown() override { auto_calibration_set_idle(); }
};

TEST_P(AutoCalibrationState, Changes)
{
    const auto &c = GetParam();
    enter_auto_state(c.from);
    // gboolean is an int, so this compares with exactly 1 or 0 and not just with true or false.
    EXPECT_EQ(c.change(), c.result);
    EXPECT_EQ(auto_calibration_get_state(), c.to);
}

// The only wrapper that passes on a real result: whether the start was accepted.
gboolean try_start()
{
    return auto_calibration_try_start();
}

// The constant TRUE says nothing about whether the request had an effect; that shows only in the
// state read afterwards.
gboolean request_abort()
{
    auto_calibration_abort();
    return TRUE;
}

gboolean mark_failed()
{
    auto_calibration_set_failed();
    return TRUE;
}

gboolean mark_idle()
{
    auto_calibration_set_idle();
    return TRUE;
}

// Taken together: a start succeeds only from 0 and leads to 1; an abort request acts only on 1 and
// leads to 2; a failure replaces 1 or 2 with -1; and idle leads back to 0 from there. A refused
// start leaves the state as it was, and an abort request does not overwrite -1, so a failure stays
// visible until idle is set.
INSTANTIATE_TEST_SUITE_P(
    Transitions, AutoCalibrationState,
    ::testing::Values(state_change_case{ "start_from_idle", 0, try_start, TRUE, 1 },
                      state_change_case{ "second_start_refused", 1, try_start, FALSE, 1 },
                      state_change_case{ "start_while_abort_requested", 2, try_start, FALSE, 2 },
                      state_change_case{ "start_while_failed", -1, try_start, FALSE, -1 },
                      state_change_case{ "abort_while_idle_stays", 0, request_abort, TRUE, 0 },
                      state_change_case{ "abort_while_running", 1, request_abort, TRUE, 2 },
                      state_change_case{ "abort_twice", 2, request_abort, TRUE, 2 },
                      state_change_case{ "abort_cannot_hide_a_failure", -1, request_abort, TRUE,
                                         -1 },
                      state_change_case{ "failure_while_running", 1, mark_failed, TRUE, -1 },
                      state_change_case{ "failure_after_abort_request", 2, mark_failed, TRUE, -1 },
                      state_change_case{ "idle_after_failure", -1, mark_idle, TRUE, 0 },
                      state_change_case{ "idle_after_abort_request", 2, mark_idle, TRUE, 0 }),
    case_name());

// Walks through one whole life of the state in sequence, where the table above checks single
// steps, and shows that a failed run does not prevent the next one once idle is set.
TEST(AutoCalibrationStateLifecycle, AfterIdleANewStartIsAccepted)
{
    // There is no fixture here, so the test sets its own starting point.
    auto_calibration_set_idle();
    EXPECT_EQ(auto_calibration_get_state(), 0);
    EXPECT_TRUE(auto_calibration_try_start());
    EXPECT_FALSE(auto_calibration_try_start());
    // The state goes from 1 to 2 with the abort request, to -1 with the failure, and stays at -1
    // through the second abort request.
    auto_calibration_abort();
    auto_calibration_set_failed();
    auto_calibration_abort();
    EXPECT_EQ(auto_calibration_get_state(), -1);
    auto_calibration_set_idle();
    EXPECT_TRUE(auto_calibration_try_start());
    // The start just above left the state at running; without a TearDown the test has to return it
    // to idle itself.
    auto_calibration_set_idle();
}

} // namespace
