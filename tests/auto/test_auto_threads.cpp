/*
 * An automatic calibration run on its own "calibration thread" while another thread plays the
 * request thread throughout: state requests, manual status requests (each with its own proxy set
 * and channel-free firmware calls) and abort requests.  The run keeps its proxies, channel and
 * values to itself and ends as a stopped run, and the request thread sees only the states a run
 * passes through.  The cases differ in how hard the requests come: paced, with a status request
 * now and then and aborts once the run is under way; or back to back, a status request every
 * time and aborts from the start, while the run is still setting up.  Run it under
 * ThreadSanitizer as well (scripts/test-all).  A check of stored calibrations on the same thread
 * is read the same way: its result, kept under a lock, while the check writes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auto_in_process.h"
#include "backends/remote/remote_state.h"
#include "log_capture.h"
#include "table_cases.h"
#include "workflow/auto/auto_calibration_state.h"

namespace {

using namespace auto_test;

const bool configured = use_scene("fast.scene");

struct requests_case {
    const char *name;
    gint64 pause_us;              /* between two requests of the request thread */
    int status_every;             /* a calibration status request every so many state requests */
    size_t attempts_before_abort; /* attempts the run makes before the aborts start */
};

const requests_case cases[] = {
    { "Paced", 5 * G_TIME_SPAN_MILLISECOND, 10, 2 },
    { "BackToBackAbortingFromTheStart", 0, 1, 0 },
};

void PrintTo(const requests_case &c, std::ostream *out)
{
    *out << c.name;
}

class RequestsThroughoutARun : public testing::TestWithParam<requests_case> {};

int reply_state(const std::string &reply)
{
    g_autoptr(json_t) root = manual_test::parse_reply(reply);
    json_t *state = json_object_get(json_object_get(root, "data"), "state");
    return json_is_integer(state) ? static_cast<int>(json_integer_value(state)) : -99;
}

TEST_P(RequestsThroughoutARun, LeaveItItsOwn)
{
    const requests_case &c = GetParam();
    reset_auto_state();
    log_capture log; /* before any thread starts: every thread reads where to log */

    /* Camera 2's wide image never scores 80: the run goes on until it is asked to stop. */
    ASSERT_EQ(call("startAutoCalibration", R"({"camera": [1, 2]})"),
              empty_reply("startAutoCalibration"));

    std::atomic<int> bad_replies{ 0 }, requests{ 0 };
    std::vector<int> states;
    std::thread request([&] {
        const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(run_timeout_s * 1e6);
        bool aborting = false;
        while (g_get_monotonic_time() < deadline) {
            const int state = reply_state(call("getAutoCalibrationState"));
            states.push_back(state);
            if (state == 0)
                break;
            if (++requests % c.status_every == 0 &&
                call("getCalibrationStatus").find("\"error\"") != std::string::npos)
                bad_replies++;
            aborting = aborting || state_events().size() >= c.attempts_before_abort;
            if (aborting && call("abortAutoCalibration") != empty_reply("abortAutoCalibration"))
                bad_replies++;
            if (c.pause_us > 0)
                g_usleep(c.pause_us);
        }
    });
    request.join();

    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 0) << "the run did not end";
    /* Running, then asked to stop, then idle: never failed, never back. */
    auto phase = [](int state) { return state == 1 ? 0 : state == 2 ? 1 : state == 0 ? 2 : -1; };
    EXPECT_EQ(states.front(), 1);
    for (size_t i = 1; i < states.size(); i++)
        ASSERT_GE(phase(states[i]), phase(states[i - 1]))
            << "state " << states[i] << " after " << states[i - 1];
    for (int state : states)
        ASSERT_NE(phase(state), -1) << state;
    EXPECT_EQ(bad_replies, 0);
    EXPECT_GT(requests, 10) << "the request thread hardly overlapped the run";

    const auto events = state_events();
    ASSERT_GE(events.size(), c.attempts_before_abort + 1);
    EXPECT_EQ(event_summaries({ events.back() }), (std::vector<std::string>{ "STOPPED 100 0" }));
    EXPECT_EQ(log.count_prefix("err "), 0u) << log.text();
    /* This thread's own remote access was never touched. */
    EXPECT_EQ(ptz_channel_proxy, nullptr);
    EXPECT_EQ(ptz_channel_socket, -1);
}

INSTANTIATE_TEST_SUITE_P(AutoSharing, RequestsThroughoutARun, testing::ValuesIn(cases),
                         case_name());

TEST(RequestsThroughoutACheck, ReadItsResultWhileItIsWritten)
{
    reset_auto_state();
    for (int camera : { 1, 3 }) {
        const direction truth = true_centre(camera);
        agent_set_record(camera, { truth.pan, truth.tilt, 2, 1 });
    }
    const std::string state_request =
        R"({"apiVersion": "1.1", "method": "getCalibrationCheckState"})";
    ASSERT_NE(api(R"({"apiVersion": "1.1", "method": "startCalibrationCheck",)"
                  R"( "params": {"camera": [1, 3]}})")
                  .find("\"data\""),
              std::string::npos);
    std::string last;
    std::thread request([&] {
        const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(run_timeout_s * 1e6);
        while (g_get_monotonic_time() < deadline) {
            last = api(state_request);
            if (reply_state(last) == 0)
                break;
        }
    });
    request.join();
    EXPECT_EQ(reply_state(last), 0);
    ASSERT_TRUE(wait_idle());
    g_autoptr(json_t) root = manual_test::parse_reply(api(state_request));
    json_t *check = json_object_get(json_object_get(root, "data"), "check");
    EXPECT_EQ(record_member(check, "status"), "finished") << last;
    EXPECT_EQ(record_member(check, "checked"), "2") << last;
}

} // namespace
