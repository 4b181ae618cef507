/*
 * Sets up and tears down this process's side of the simulated camera, restores the state between
 * tests, and offers helpers on top of that. Writes and moves sent to the PTZ agent go through
 * agent_call, where a missing reply fails the test. Ground truth is queried anew for each
 * question, so nothing is cached here. The open session and the bus proxies are process-wide,
 * which is why both teardown and reset release them.
 */
#include "calibration_in_process.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <math.h>

#include "api/camsim_api.h"
#include "backends/events/events.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_channel.h"
#include "calibration_common/earlier_records.h"
#include "calibration_common/lens_store.h"
#include "log/debug_categories.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/manual/manual_calibration.h"

namespace manual_test {

namespace {

void declare_events()
{
    ASSERT_TRUE(events_init());
    ASSERT_GT(manual_event_id, 0);
}

/* What the process holds on the camera's bus goes before the camera does. */
void end_bus_use()
{
    g_clear_pointer(&current_session, calibration_session_free);
    ptz_channel_close();
    dbus_proxies_free();
    events_cleanup();
}

// Initialising this constant makes the call during program start-up, so both hooks are registered
// before a test runs.
const bool configured = program_camera_configure({}, declare_events, end_bus_use);

json_t *sensor_truth(json_t *all, int camera)
{
    // Cameras count from 1 and the array from 0: camera 4 reads index 3. The result is borrowed
    // from all and must not outlive it.
    return json_array_get(json_object_get(all, "sensors"), static_cast<size_t>(camera - 1));
}

void agent_call(int object, const char *method, GVariant *parameters)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant)
        reply = camera_bus_call(program_camera(), CAMSIM_PTZ_AGENT_BUS_NAME, agent_path(object),
                                CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, method, parameters, &error);
    // The message is streamed only on failure, so error is not dereferenced after a successful
    // call.
    EXPECT_NE(reply, nullptr) << method << ": " << error->message;
}

} // namespace

void reset_calibration_state()
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    /* The test owns the process: whatever a failed test left behind goes without asking camsim. */
    if (current_session) {
        calibration_session_reset(current_session);
        g_clear_pointer(&current_session, calibration_session_free);
    }
    auto_calibration_set_idle();
    set_debug_category("None");
    ptz_channel_close();
    dbus_proxies_free();
    reset_camera(camera);
    /*
     * The event proxy learns of a new owner of the producer's name through a signal of the main
     * context, which nothing runs in a test: should a test have made the producer absent, only
     * events made anew reach it again.
     */
    events_cleanup();
    declare_events();
    move_ptz(camera, home_pan, home_tilt);
    for (int object = 1; object <= 4; object++)
        agent_set_calibration(object, 0.0, 0.0, 0, 0);
    // Comes after the move and the four agent writes, so that their records do not show up among
    // the test's own.
    clear_records(camera);
    g_autofree gchar *lens_file = lens_store_path();
    g_unlink(lens_file);
    g_autofree gchar *earlier_file = earlier_records_path();
    g_unlink(earlier_file);
}

void agent_absolute_move(double pan, double tilt)
{
    // Variadic arguments are read by the format string alone, so each literal needs its exact
    // type: 2u for u, 1.0 for d.
    agent_call(1, "AbsoluteMove",
               g_variant_new("((u(bd)(bd))(udd)(u(bd))(ud))", 2u, TRUE, pan, TRUE, tilt, 1u, 1.0,
                             1.0, 1u, TRUE, 0.0, 1u, 1.0));
}

void agent_set_calibration(int object, double pan, double tilt, unsigned status, unsigned type)
{
    agent_call(object, "SetCalibrationData", g_variant_new("((dduu))", pan, tilt, status, type));
}

std::string agent_calibration(int object)
{
    return agent_calibration_text(program_camera(), object);
}

direction true_direction(int camera_number, double x, double y)
{
    // NaN compares false with everything, so a failed lookup fails a later tolerance check. Both
    // members are set again below in case the call wrote one of them.
    direction result = { NAN, NAN };
    if (!true_pixel_direction(program_camera(), camera_number, x, y, &result.pan, &result.tilt))
        result = { NAN, NAN };
    return result;
}

direction true_centre(int camera_number)
{
    g_autoptr(json_t) all = camera_truth(program_camera());
    json_t *sensor = sensor_truth(all, camera_number);
    // A missing sensor or member reads as 0.0 here, not as NaN.
    return { json_number_value(json_object_get(sensor, "pan")),
             json_number_value(json_object_get(sensor, "tilt")) };
}

direction field_of_view(int camera_number)
{
    g_autoptr(json_t) all = camera_truth(program_camera());
    json_t *sensor = sensor_truth(all, camera_number);
    return { json_number_value(json_object_get(sensor, "hfov")),
             json_number_value(json_object_get(sensor, "vfov")) };
}

direction aim(int camera_number, double x, double y)
{
    direction target = true_direction(camera_number, x, y);
    // The caller gets the exact direction asked for, not a reading of where the camera stopped.
    move_ptz(program_camera(), target.pan, target.tilt);
    return target;
}

std::string agent_path(int camera_number)
{
    return CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(camera_number);
}

std::string lens_path(int camera_number)
{
    // Lens objects count from 0, unlike the agent's: camera 4 has lens 3.
    return CAMSIM_LENS_PATH_PREFIX + std::to_string(camera_number - 1);
}

} // namespace manual_test
