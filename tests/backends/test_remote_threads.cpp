/*
 * The request thread and a calibration thread at the same time, against the simulated camera: the
 * calibration thread holds its proxies and channel for a whole run while the request thread
 * creates and releases its own for every operation.  Nothing the request thread does may take
 * anything away from the calibration thread.  Run it under ThreadSanitizer as well.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "log_capture.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "program_camera.h"

namespace {

/* Operations of the request thread: init, use, free. */
#define REQUEST_OPERATIONS 8
/* Bound on the calibration thread's rounds, should the request thread never finish. */
#define CALIBRATION_ROUNDS_MAX 60

/* Waits (bounded) until the simulated PTZ camera reports ready. */
bool wait_ptz_ready()
{
    if (!dbus_proxies_init())
        return false;
    guint ready = 0;
    for (int i = 0; i < 4 && ready != 1; i++)
        if (get_ptz_ready(&ready) != 0)
            break;
    dbus_proxies_free();
    return ready == 1;
}

/* One round of what a run does with its set and channel between two moves. */
int calibration_round()
{
    int failures = 0;
    guint ready = 0;
    failures += get_ptz_ready(&ready) != 0 || ready != 1;
    gint *widths = nullptr, *heights = nullptr, count = 0;
    failures += ptz_channel_get_resolutions(&widths, &heights, &count) != 0 || count < 1;
    g_free(widths);
    g_free(heights);
    failures += set_calibration_data(0, CALIBRATION_STATUS_NOT_CALIBRATED,
                                     CALIBRATION_TYPE_AUTOMATIC, 0.0, 0.0) != 0;
    return failures;
}

/* One request-thread operation: its own set and channel from start to end. */
int request_operation()
{
    if (!dbus_proxies_init())
        return 1;
    int failures = 0;
    guint **all = get_all_calibration_data(camera_count);
    for (gint i = 0; i < camera_count; i++)
        failures += all[i] == nullptr;
    calibration_data_list_free(all, camera_count);
    if (ptz_channel_open() < 0) {
        failures++;
    } else {
        gdouble pan = 0.0, tilt = 0.0;
        failures += dbus_connection_ptz_position(&pan, &tilt) != 0;
        ptz_channel_close();
    }
    dbus_proxies_free();
    return failures;
}

TEST(RemoteSharing, RequestOperationsLeaveARunningCalibrationItsProxiesAndChannel)
{
    reset_camera(program_camera());
    ASSERT_TRUE(wait_ptz_ready());
    log_capture log; /* before any thread starts: every thread reads where to log */

    std::atomic<bool> request_done{ false };
    std::atomic<int> calibration_failures{ 0 }, request_failures{ 0 }, rounds{ 0 };
    std::promise<bool> holding;
    auto held = holding.get_future();

    std::thread calibration([&] {
        bool ready = dbus_proxies_init() && ptz_channel_open() >= 0;
        holding.set_value(ready);
        if (!ready)
            return;
        while (!request_done && rounds < CALIBRATION_ROUNDS_MAX) {
            calibration_failures += calibration_round();
            rounds++;
        }
        /* And once more after every request operation has released its set. */
        calibration_failures += calibration_round();
        ptz_channel_close();
        dbus_proxies_free();
    });
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    bool calibration_ready = held.get();

    std::thread request([&] {
        for (int i = 0; i < REQUEST_OPERATIONS; i++)
            request_failures += request_operation();
        request_done = true;
    });
    request.join();
    calibration.join();

    ASSERT_TRUE(calibration_ready) << log.text();
    EXPECT_GE(rounds, 2) << "the two threads hardly overlapped";
    EXPECT_EQ(calibration_failures, 0) << log.text();
    EXPECT_EQ(request_failures, 0) << log.text();
    EXPECT_EQ(log.text(), "");
    /* This thread's set and channel were never touched. */
    EXPECT_EQ(ptz_channel_proxy, nullptr);
    EXPECT_EQ(ptz_proxy[0], nullptr);
    EXPECT_EQ(ptz_channel_socket, -1);
}

TEST(RemoteSharing, ThreadThatEndsWithItsSetOpenHasItReleased)
{
    reset_camera(program_camera());
    log_capture log;
    gpointer proxy = nullptr;
    gint fd = -1;
    std::thread forgetful([&] {
        if (!dbus_proxies_init())
            return;
        proxy = ptz_proxy[0];
        g_object_add_weak_pointer(G_OBJECT(proxy), &proxy);
        fd = ptz_channel_open();
    });
    forgetful.join();

    ASSERT_GE(fd, 0) << log.text();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the channel outlived its thread";
    EXPECT_EQ(proxy, nullptr) << "the proxies outlived their thread";
}

} // namespace
