/*
 * The manual calibration methods when the D-Bus system bus cannot be reached, so that not even
 * the proxies of the firmware's services can be made: every operation that needs them answers
 * "Could not connect to remote camera" and leaves a running calibration as it was.  No camera is
 * brought up; a running calibration is made by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "workflow/manual/manual_calibration.h"
#include "dispatcher_requests.h"
#include "table_cases.h"

namespace {

using namespace manual_test;

// Every row that expects error code 11 uses this one text; the rows with 12 and 16 spell out their
// own, because those answers are given without it.
const char no_connection[] = "Could not connect to remote camera";

// One operation and its reply, compared word for word. `running` picks the state before the call
// and also what the test checks afterwards.
struct no_bus_case {
    const char *name;
    bool
        running; /* a calibration of camera 2 with one data point and the open target (0.5, -0.25) */
    std::string method;
    std::string params;
    std::string reply;
};

// googletest finds this overload through the argument's namespace and names the row in failure
// messages, instead of dumping the struct's bytes.
void PrintTo(const no_bus_case &c, std::ostream *os)
{
    *os << c.name;
}

class ManualWithoutBus : public ::testing::TestWithParam<no_bus_case> {
protected:
    void SetUp() override
    {
        // No socket exists at this path, so connecting fails at once. TRUE overwrites an address
        // inherited from the environment, which could otherwise lead to a real bus.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/aimcal-test/system_bus_socket",
                 TRUE);
        // The session is a global. One left over would turn the rows without a calibration into
        // rows with one; a fatal failure here also keeps the test body from running.
        ASSERT_EQ(current_session, nullptr);
    }
    // g_clear_pointer does nothing on a null pointer and nulls the variable after freeing, so it
    // serves both kinds of row and keeps the check in SetUp true for the next one.
    void TearDown() override { g_clear_pointer(&current_session, calibration_session_free); }
    // startManualCalibration cannot be used here, as it answers error 11 without the bus. The
    // order matters: a target is opened, given a position and committed as data point 0, and only
    // then is the second target opened.
    void make_running_calibration()
    {
        current_session = calibration_session_new();
        ASSERT_NE(current_session, nullptr);
        calibration_session_reset(current_session);
        current_session->camera = 2;
        current_session->width = 800;
        current_session->height = 600;
        calibration_session_set_target(current_session, 0.0f, 0.0f);
        ASSERT_TRUE(calibration_session_set_ptz_position(current_session, 118.0f, -41.5f));
        ASSERT_TRUE(calibration_session_commit(current_session));
        // Opened after the commit, so it lies in slot 1, behind the data point in slot 0, and the
        // count stays 1.
        calibration_session_set_target(current_session, 0.5f, -0.25f);
    }
    log_capture log;
};

TEST_P(ManualWithoutBus, Answers)
{
    const auto &c = GetParam();
    if (c.running)
        make_running_calibration();

    EXPECT_EQ(call(c.method, c.params), c.reply);

    // The early return is needed as well as the check: everything below dereferences the session.
    if (!c.running) {
        EXPECT_EQ(current_session, nullptr) << "no calibration is begun";
        return;
    }
    ASSERT_NE(current_session, nullptr) << "the calibration goes on";
    EXPECT_EQ(current_session->count, 1u);
    // 118, 0.5 and -0.25 are exact in single precision, so they can be compared without a
    // tolerance.
    EXPECT_EQ(current_session->pan[0], 118.0);
    EXPECT_TRUE(current_session->target_open);
    EXPECT_FALSE(current_session->on_target);
    // Slot `count` holds the open target. In the select row the refused call asked for (0.125,
    // 0.125), which would show here if the target were replaced before the bus was needed.
    EXPECT_EQ(current_session->x[1], 0.5) << "the open target is unchanged";
    EXPECT_EQ(current_session->y[1], -0.25);
    EXPECT_EQ(log.count("err Open RemoteCameraControl channel failed"), 0u)
        << "no channel is tried";
}

// The codes show which check comes first. Starting or skipping during a calibration gives 12, and
// saving without one gives 16, both before the bus is needed; abort and status give 11 whether or
// not a calibration runs. getCalibrationInformation reads only the session and so succeeds.
INSTANTIATE_TEST_SUITE_P(
    Operations, ManualWithoutBus,
    ::testing::Values(
        no_bus_case{ "start", false, "startManualCalibration",
                     R"({"camera": 1, "width": 800, "height": 600})",
                     error_reply("startManualCalibration", 11, no_connection) },
        no_bus_case{ "start_while_running", true, "startManualCalibration",
                     R"({"camera": 1, "width": 800, "height": 600})",
                     error_reply("startManualCalibration", 12, "Ongoing calibration") },
        no_bus_case{ "abort", false, "abortManualCalibration", "",
                     error_reply("abortManualCalibration", 11, no_connection) },
        no_bus_case{ "abort_while_running", true, "abortManualCalibration", "",
                     error_reply("abortManualCalibration", 11, no_connection) },
        no_bus_case{ "save", false, "saveManualCalibration", "",
                     error_reply("saveManualCalibration", 16, "No active calibration") },
        no_bus_case{ "save_while_running", true, "saveManualCalibration", "",
                     error_reply("saveManualCalibration", 11, no_connection) },
        no_bus_case{ "select_while_running", true, "selectCalibrationTarget",
                     R"({"x": 0.125, "y": 0.125})",
                     error_reply("selectCalibrationTarget", 11, no_connection) },
        no_bus_case{ "on_target_while_running", true, "onCalibrationTarget", "",
                     error_reply("onCalibrationTarget", 11, no_connection) },
        no_bus_case{ "skip", false, "skipManualCalibration", R"({"camera": 3})",
                     error_reply("skipManualCalibration", 11, no_connection) },
        no_bus_case{ "skip_while_running", true, "skipManualCalibration", R"({"camera": 3})",
                     error_reply("skipManualCalibration", 12, "Ongoing calibration") },
        no_bus_case{ "status", false, "getCalibrationStatus", "",
                     error_reply("getCalibrationStatus", 11, no_connection) },
        no_bus_case{ "status_while_running", true, "getCalibrationStatus", "",
                     error_reply("getCalibrationStatus", 11, no_connection) },
        no_bus_case{ "information_needs_no_bus", true, "getCalibrationInformation", "",
                     "{\n"
                     "  \"apiVersion\": \"1.0\",\n"
                     "  \"method\": \"getCalibrationInformation\",\n"
                     "  \"data\": {\n"
                     "    \"camera\": 2,\n"
                     "    \"x\": 0.5,\n"
                     "    \"y\": -0.25\n"
                     "  }\n"
                     "}" }),
    case_name());

} // namespace
