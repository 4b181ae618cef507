/*
 * An automatic calibration run on its own "calibration thread" while another thread plays the
 * request thread throughout: state requests, manual status requests (each with its own proxy set
 * and channel-free firmware calls) and, once the run is under way, abort requests.  The run keeps
 * its proxies, channel and values to itself and ends as a stopped run, and the request thread sees
 * only the states a run passes through.  Run it under ThreadSanitizer as well (scripts/test-all).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auto_in_process.h"
#include "backends/remote/remote_state.h"
#include "log_capture.h"
#include "workflow/auto/auto_calibration_state.h"

namespace {

using namespace auto_test;

const bool configured = use_scene("fast.scene");

/* The request thread asks for the state this often, and for the calibration status every so
 * many requests. */
#define REQUEST_PAUSE_US (5 * G_TIME_SPAN_MILLISECOND)
#define STATUS_EVERY 10
/* Attempts the run makes before the request thread starts asking it to stop. */
#define ATTEMPTS_BEFORE_ABORT 2

int reply_state(const std::string &reply)
{
    g_autoptr(json_t) root = manual_test::parse_reply(reply);
    json_t *state = json_object_get(json_object_get(root, "data"), "state");
    return json_is_integer(state) ? static_cast<int>(json_integer_value(state)) : -99;
}

TEST(AutoSharing, StatusAndAbortRequestsThroughoutARunLeaveItItsOwn)
{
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
            if (++requests % STATUS_EVERY == 0 &&
                call("getCalibrationStatus").find("\"error\"") != std::string::npos)
                bad_replies++;
            aborting = aborting || state_events().size() >= ATTEMPTS_BEFORE_ABORT;
            if (aborting && call("abortAutoCalibration") != empty_reply("abortAutoCalibration"))
                bad_replies++;
            g_usleep(REQUEST_PAUSE_US);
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
    ASSERT_GE(events.size(), static_cast<size_t>(ATTEMPTS_BEFORE_ABORT) + 1);
    EXPECT_EQ(event_summaries({ events.back() }), (std::vector<std::string>{ "STOPPED 100 0" }));
    EXPECT_EQ(log.count_prefix("err "), 0u) << log.text();
    /* This thread's own remote access was never touched. */
    EXPECT_EQ(ptz_channel_proxy, nullptr);
    EXPECT_EQ(ptz_channel_socket, -1);
}

} // namespace
