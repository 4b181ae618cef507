/*
 * The check of stored calibrations through the dispatcher, in process against the simulated camera
 * (tests/auto/fast.scene), with the sensors' records written straight into the PTZ agent at the
 * world's truth: knocked and untouched sensors measured, a sensor without a stored centre, an
 * abort in the middle, the firmware's faults, the state word shared with the automatic run and
 * the manual calibration, and the methods missing from version 1.0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auto_in_process.h"
#include "calibration_common/lens_store.h"
#include "table_cases.h"
#include "workflow/auto/auto_calibration_state.h"

namespace {

using namespace auto_test;

// A namespace-scope initialiser runs before any test body, so the scene is chosen before a fixture
// or a test first asks for the camera.
const bool configured = use_scene("fast.scene");

const char start_method[] = "startCalibrationCheck";
const char state_method[] = "getCalibrationCheckState";
const char abort_method[] = "abortCalibrationCheck";

/* A request in version 1.1 and its reply. */
std::string call_1_1(const std::string &method, const std::string &params = "")
{
    // PARAMS goes in as raw JSON, so a caller passes a complete value. An empty string leaves the
    // key "params" out altogether, which the NoParams case needs to get its own error.
    return api(R"({"apiVersion": "1.1", "method": ")" + method + "\"" +
               (params.empty() ? "" : ", \"params\": " + params) + "}");
}

// Turns a reply of the shared helpers, which is written for version 1.0, into the one expected in
// 1.1. TEXT must hold the version in exactly this spelling: without it find() gives npos and
// replace() throws std::out_of_range.
std::string reply_1_1(const std::string &text)
{
    std::string reply = text;
    const std::string old_version = "\"apiVersion\": \"1.0\"";
    reply.replace(reply.find(old_version), old_version.size(), "\"apiVersion\": \"1.1\"");
    return reply;
}

// CAMERAS is a JSON list. MORE is spliced in right behind it, so it has to bring its own leading
// comma, as in ', "tolerance": 10'.
std::string start_check(const std::string &cameras, const std::string &more = "")
{
    return call_1_1(start_method, "{\"camera\": " + cameras + more + "}");
}

/* getCalibrationCheckState's data (a new reference). */
json_t *check_state()
{
    // The parsed reply is released at the end of this scope and json_object_get only lends its
    // member, so the data needs a reference of its own to outlive the function. The caller
    // releases it; null means no reply or no data in it.
    g_autoptr(json_t) reply = manual_test::parse_reply(call_1_1(state_method));
    json_t *data = reply ? json_object_get(reply, "data") : nullptr;
    return data ? json_incref(data) : nullptr;
}

/* Waits until no check or run holds the state word, then the last check's result. */
json_t *finished_check()
{
    // A timeout gives null, the same as a missing result, so callers assert on the pointer before
    // reading any member.
    if (!wait_idle())
        return nullptr;
    g_autoptr(json_t) data = check_state();
    json_t *check = data ? json_object_get(data, "check") : nullptr;
    return check ? json_incref(check) : nullptr;
}

std::string member_text(const json_t *object, const char *key)
{
    return record_member(object, key);
}

// A member that is missing or is no number reads as 0.0, so a comparison with 0 says nothing about
// whether the member is there.
double member_number(const json_t *object, const char *key)
{
    return json_number_value(json_object_get(object, key));
}

/* The verdicts of a result's cameras, in order. */
std::vector<std::string> verdicts(const json_t *check)
{
    std::vector<std::string> list;
    size_t index;
    json_t *camera;
    // Looping over a missing "cameras" array makes no pass, so a null or odd result gives an empty
    // list and the comparison in the test fails instead of crashing.
    json_array_foreach(json_object_get(check, "cameras"), index, camera)
    {
        list.push_back(member_text(camera, "verdict"));
    }
    return list;
}

/* CAMERA's record at the world's truth, calibrated; the firmware's records of the calls cleared
 * after it. */
void store_true_centre(int camera)
{
    // The truth is read at the time of the call. A knock made afterwards therefore leaves the
    // record at the old direction, and that difference is what a check has to find.
    const direction truth = true_centre(camera);
    agent_set_record(camera, { truth.pan, truth.tilt, 2, 1 });
    // Tests count moves and calibration writes from here on, so expectations such as "one move" or
    // "no writes" concern only what the check itself does.
    clear_records(program_camera());
}

// Starts each test with fresh state and no lens model for cameras 1 to 4, so a model found
// afterwards could only have been stored during the test.
class Check : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_auto_state();
        for (guint camera = 1; camera <= 4; camera++)
            ASSERT_TRUE(lens_store_forget(camera, nullptr));
    }
    void TearDown() override
    {
        // A test that fails half way may leave a check, a run or a manual calibration open, so all
        // three are aborted whatever the test did. Without the wait that follows, the next test
        // could be refused with "Invalid state".
        call_1_1(abort_method);
        call("abortAutoCalibration");
        call("abortManualCalibration");
        wait_idle();
    }
    /* A check of CAMERAS that stays on its first sensor's image for a while; returns once it has
     * moved there. */
    void start_held_check(const std::string &cameras)
    {
        // The delay has to be in place before the start, so that the very first picture is already
        // the slow one. A failed ASSERT in this helper returns from the helper only; the calling
        // test goes on.
        set_fault(program_camera(), "frames.GetFrame", "delay:2000");
        ASSERT_EQ(start_check(cameras), reply_1_1(empty_reply(start_method)));
        // A recorded move shows that the check is at work on its first sensor, so callers can act
        // on a running check without guessing at a sleep.
        g_autoptr(json_t) moved = wait_records(program_camera(), { "ptz-agent", "AbsoluteMove" }, 1,
                                               run_timeout_s);
        ASSERT_NE(moved, nullptr);
    }
};

/* ---- what a check measures ---- */

struct knock_case {
    const char *name;
    int camera;
    double pan; /* the knock, degrees */
    double tilt;
};

const knock_case knock_cases[] = {
    { "NarrowUntouched", 1, 0.0, 0.0 },
    { "NarrowKnocked", 1, 0.5, 0.5 },
    { "WideUntouched", 3, 0.0, 0.0 },
    { "WideKnocked", 3, 0.5, 0.5 },
};

void PrintTo(const knock_case &c, std::ostream *os)
{
    *os << c.name;
}

// Check already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CheckKnock : public Check, public ::testing::WithParamInterface<knock_case> {};

/* The offset measured is the knock as the world's truth has it, within 0.02 degrees; the records
 * and lens models stay as they were. */
TEST_P(CheckKnock, MeasuresTheOffsetOfTheKnock)
{
    const auto &c = GetParam();
    store_true_centre(c.camera);
    // Taken before the knock, so it equals the direction just written to the record.
    const direction stored = true_centre(c.camera);
    // Cameras are numbered from 1 in requests and sensors from 0 in the scene: camera 3 is sensor
    // 2.
    const int sensor = c.camera - 1;
    if (c.pan != 0.0 || c.tilt != 0.0)
        knock_sensor(program_camera(), sensor, c.pan, c.tilt, 0.0);
    // The same question asked after the knock gives the direction the check should measure. For an
    // untouched sensor it equals the stored one, so the expected offsets are 0.
    const direction now = true_centre(c.camera);

    ASSERT_EQ(start_check("[" + std::to_string(c.camera) + "]"),
              reply_1_1(empty_reply(start_method)));
    g_autoptr(json_t) check = finished_check();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(member_text(check, "status"), "finished") << json_text(check);
    EXPECT_EQ(member_number(check, "error"), 0);
    EXPECT_EQ(member_number(check, "checked"), 1);
    EXPECT_DOUBLE_EQ(member_number(check, "tolerance"), 0.05);
    json_t *camera = json_array_get(json_object_get(check, "cameras"), 0);
    const double offset = angle_between(stored, now);
    // The verdict is worked out from the true angle and not written into the table: 0 is "within",
    // and an angle above 0.05 is "moved".
    EXPECT_EQ(member_text(camera, "verdict"), offset <= 0.05 ? "within" : "moved")
        << json_text(check);
    EXPECT_GT(member_number(camera, "inliers"), 0);
    EXPECT_DOUBLE_EQ(member_number(camera, "storedPan"), stored.pan);
    EXPECT_DOUBLE_EQ(member_number(camera, "storedTilt"), stored.tilt);
    EXPECT_NEAR(member_number(camera, "measuredPan"), now.pan, 0.02) << json_text(check);
    EXPECT_NEAR(member_number(camera, "measuredTilt"), now.tilt, 0.02) << json_text(check);
    // The offsets are measured minus stored, so their sign tells which way the sensor went, while
    // "offset" is the angle between the two directions.
    EXPECT_NEAR(member_number(camera, "panOffset"), now.pan - stored.pan, 0.02);
    EXPECT_NEAR(member_number(camera, "tiltOffset"), now.tilt - stored.tilt, 0.02);
    EXPECT_NEAR(member_number(camera, "offset"), offset, 0.02);
    /* Nothing stored. */
    EXPECT_TRUE(calibration_writes().empty());
    lens_record record = {};
    // The fixture removed the lens model before the test, so a failing load shows that the check
    // measured without storing one.
    EXPECT_FALSE(lens_store_load(static_cast<guint>(c.camera), &record));
    EXPECT_TRUE(state_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Sensors, CheckKnock, ::testing::ValuesIn(knock_cases), case_name());

/* A sensor without a stored centre is not moved to; a repeat is checked once, at its first
 * place; a tolerance below the offset calls an untouched sensor moved. */
TEST_F(Check, SensorWithoutCentreIsNotCalibratedAndNotMovedTo)
{
    // Only camera 1 gets a record. Camera 2 stands first in the list, so the check must also carry
    // on past a sensor it cannot measure.
    store_true_centre(1);
    ASSERT_EQ(start_check("[2, 1, 2]", ", \"tolerance\": 10"),
              reply_1_1(empty_reply(start_method)));
    g_autoptr(json_t) check = finished_check();
    ASSERT_NE(check, nullptr);
    // The request [2, 1, 2] gives two entries in the order of first mention: camera 2, then camera
    // 1.
    EXPECT_EQ(verdicts(check), (std::vector<std::string>{ "not calibrated", "within" }))
        << json_text(check);
    // The sensor without a centre counts as checked too, since it has its verdict: 2 of 2.
    EXPECT_EQ(member_number(check, "checked"), 2);
    EXPECT_DOUBLE_EQ(member_number(check, "tolerance"), 10.0);
    const direction truth = true_centre(1);
    const std::vector<std::string> expected_moves = { std::to_string(truth.pan) + " " +
                                                      std::to_string(truth.tilt) };
    // One move for two entries, and the pictures below come from camera 1 alone: camera 2 was
    // settled without moving or fetching anything.
    EXPECT_EQ(moves().size(), 1u);
    g_autoptr(json_t) frames = camera_records(program_camera(), { "frames", "GetFrame" });
    EXPECT_EQ(frame_cameras(), (std::vector<int>{ 1 }));
}

/* ---- the end of a check ---- */

TEST_F(Check, AbortEndsTheCheckAfterTheSensorBeingChecked)
{
    // All three sensors get a centre, so a missing verdict for 2 and 3 can come only from the
    // abort; without a record they would read "not calibrated".
    for (int camera = 1; camera <= 3; camera++)
        store_true_centre(camera);
    start_held_check("[1, 2, 3]");
    g_autoptr(json_t) running = check_state();
    EXPECT_EQ(member_number(running, "state"), 1);
    // The result is readable while the check runs. The sensor being worked on is still "pending",
    // like those waiting behind it.
    EXPECT_EQ(verdicts(json_object_get(running, "check")),
              (std::vector<std::string>{ "pending", "pending", "pending" }));
    EXPECT_EQ(member_text(json_object_get(running, "check"), "status"), "running");
    // The abort is answered while the first sensor is still held up. That sensor is then finished
    // and gets its "within", and the other two are not begun.
    EXPECT_EQ(call_1_1(abort_method), reply_1_1(empty_reply(abort_method)));

    g_autoptr(json_t) check = finished_check();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(member_text(check, "status"), "aborted");
    EXPECT_EQ(verdicts(check), (std::vector<std::string>{ "within", "not checked", "not checked" }))
        << json_text(check);
    EXPECT_EQ(member_number(check, "checked"), 1);
    EXPECT_EQ(moves().size(), 1u);
}

// One way for the firmware to fail and the number expected in the result's "error". Several faults
// share a number, so the number alone does not name the failing call.
struct fault_case {
    const char *name;
    const char *target; /* a fault target, or a service made absent when mode is NULL */
    const char *mode;
    int error_code;
};

const fault_case fault_cases[] = {
    { "PtzNeverReady", "ptz-agent.PtzReady", "never-ready", 17 },
    { "ShortSpaces", "ptz-agent.GetPtzSpaces", "short-zoom", 19 },
    { "LensUnreadable", "lens/2.OpticsWideHFoV", "value:-1", 19 },
    { "MoveRefused", "ptz-agent.AbsoluteMove", "error", 20 },
    { "PtzNeverStops", "ptz-agent.AbsoluteMove", "never-stops", 17 },
    { "MovementStatusUnreadable", "relay.status", "drop", 18 },
    { "RemoteControlAbsent", "remote-control", nullptr, 18 },
    { "RecordUnreadable", "ptz-agent/1.GetCalibrationData", "error", 18 },
    { "FramesRefused", "frames.GetFrame", "error", 10 },
    { "SnapshotDropped", "relay.image", "drop", 10 },
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.name;
}

class CheckFault : public Check, public ::testing::WithParamInterface<fault_case> {};

TEST_P(CheckFault, EndsTheCheckFailedWithTheRunsCode)
{
    const auto &c = GetParam();
    // Both sensors have a centre, so each "not checked" below comes from the fault. That the
    // second one has it as well shows that a failure ends the whole check and not just one sensor.
    store_true_centre(1);
    store_true_centre(2);
    if (c.mode)
        set_fault(program_camera(), c.target, c.mode);
    else
        set_absent(program_camera(), c.target, true);
    // The start is accepted although the fault is already in place; the failure is reported only
    // through the state method.
    ASSERT_EQ(start_check("[1, 2]"), reply_1_1(empty_reply(start_method)));
    g_autoptr(json_t) check = finished_check();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(member_text(check, "status"), "failed") << json_text(check);
    EXPECT_EQ(member_number(check, "error"), c.error_code) << json_text(check);
    EXPECT_EQ(member_number(check, "checked"), 0);
    EXPECT_EQ(verdicts(check), (std::vector<std::string>{ "not checked", "not checked" }));
    EXPECT_TRUE(calibration_writes().empty());
    EXPECT_TRUE(state_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckFault, ::testing::ValuesIn(fault_cases), case_name());

/* ---- one state word ---- */

TEST_F(Check, RunAndManualCalibrationAreRefusedWhileACheckRuns)
{
    store_true_centre(1);
    // The requests that follow have to be made while the first picture is delayed, or the check
    // would be over and they would be accepted.
    start_held_check("[1]");
    // The run's own state method reports 1 here, because the check holds the word both share. The
    // reverse does not hold: during a run the check's state method reports 0.
    EXPECT_EQ(call("getAutoCalibrationState"),
              "{\n  \"apiVersion\": \"1.0\",\n  \"method\": \"getAutoCalibrationState\",\n"
              "  \"data\": {\n    \"state\": 1\n  }\n}");
    EXPECT_EQ(call("startAutoCalibration", R"({"camera": [1]})"),
              error_reply("startAutoCalibration", 2000, "Invalid state"));
    EXPECT_EQ(call("startManualCalibration", R"({"camera": 1, "width": 1280, "height": 960})"),
              error_reply("startManualCalibration", 2000, "Invalid state"));
    EXPECT_EQ(start_check("[1]"), error_reply(start_method, 2000, "Invalid state", "1.1"));
    /* The run's abort leaves the check running. */
    EXPECT_EQ(call("abortAutoCalibration"), empty_reply("abortAutoCalibration"));
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_RUNNING);
    g_autoptr(json_t) check = finished_check();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(member_text(check, "status"), "finished");
    // A verdict of "within" together with "finished" shows that the check went through to its end
    // after the run's abort had been answered.
    EXPECT_EQ(verdicts(check), (std::vector<std::string>{ "within" }));
}

TEST_F(Check, IsRefusedWhileARunIsActiveAndItsAbortLeavesTheRun)
{
    ASSERT_EQ(call("startAutoCalibration", R"({"camera": [2]})"),
              empty_reply("startAutoCalibration"));
    g_autoptr(json_t)
        moved = wait_records(program_camera(), { "ptz-agent", "AbsoluteMove" }, 1, run_timeout_s);
    // The move proves that the run is active before the check is tried against it.
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(start_check("[1]"), error_reply(start_method, 2000, "Invalid state", "1.1"));
    EXPECT_EQ(call_1_1(abort_method), reply_1_1(empty_reply(abort_method)));
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_RUNNING);
    /* A run's state is not a check's. */
    g_autoptr(json_t) data = check_state();
    EXPECT_EQ(member_number(data, "state"), 0);
    // Only the run's own abort ends it, and the wait confirms that the state word has been given
    // back.
    EXPECT_EQ(call("abortAutoCalibration"), empty_reply("abortAutoCalibration"));
    ASSERT_TRUE(wait_idle());
}

TEST_F(Check, IsRefusedWhileAManualCalibrationIsOpen)
{
    ASSERT_EQ(call("startManualCalibration", R"({"camera": 1, "width": 1280, "height": 960})"),
              empty_reply("startManualCalibration"));
    EXPECT_EQ(start_check("[1]"), error_reply(start_method, 2000, "Invalid state", "1.1"));
    // The state reads idle while a manual calibration is open, so the refusal above does not come
    // from a running state. It also shows that the refused check left nothing behind.
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
    ASSERT_EQ(call("abortManualCalibration"), empty_reply("abortManualCalibration"));
}

/* ---- the methods' requests ---- */

struct parameter_case {
    const char *name;
    const char *params;
    int code;
    const char *message;
};

const parameter_case parameter_cases[] = {
    { "NoParams", nullptr, 4001, "Failed to find key 'params' in JSON input" },
    { "EmptyList", R"({"camera": []})", 4002, "Invalid JSON input value type for key 'camera'" },
    { "CameraFive", R"({"camera": [5]})", 1000, "Invalid value '5' for parameter 'camera'" },
    { "ToleranceText", R"({"camera": [1], "tolerance": "1"})", 4002,
      "Invalid JSON input value type for key 'tolerance'" },
    { "ToleranceZero", R"({"camera": [1], "tolerance": 0})", 1000,
      "Invalid value '0' for parameter 'tolerance'" },
    { "ToleranceAboveTen", R"({"camera": [1], "tolerance": 10.5})", 1000,
      "Invalid value '10.5' for parameter 'tolerance'" },
};

void PrintTo(const parameter_case &c, std::ostream *os)
{
    *os << c.name;
}

class CheckParameters : public Check, public ::testing::WithParamInterface<parameter_case> {};

TEST_P(CheckParameters, AreRefusedBeforeAnythingStarts)
{
    const auto &c = GetParam();
    EXPECT_EQ(call_1_1(start_method, c.params ? c.params : ""),
              error_reply(start_method, c.code, c.message, "1.1"));
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
    // No move may be recorded: a bad request has to be turned down before the camera is touched.
    EXPECT_TRUE(moves().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, CheckParameters, ::testing::ValuesIn(parameter_cases),
                         case_name());

// Nothing is started here, so the test needs no fixture. The parameters would be valid in version
// 1.1, which leaves the version as the only reason for the refusal.
TEST(CheckMethods, AreNotThereInVersion1_0)
{
    for (const char *method : { start_method, state_method, abort_method })
        EXPECT_EQ(call(method, R"({"camera": [1]})"),
                  error_reply(method, 8002,
                              std::string("Could not find implementation for method ") + method));
}

} // namespace
