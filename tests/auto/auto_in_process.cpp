/*
 * Drives an automatic calibration inside the test process against a simulated camera and reads
 * back what that camera recorded. use_scene configures the camera, reset_auto_state brings both
 * sides to a known start, and run_here executes a run on the caller's thread. The reading
 * functions then turn the camera's JSON call records into plain values for comparison. Service and
 * tests share process-wide state (the run's state, current_session, the proxies, the events), so a
 * reset waits for idle before it frees anything and clears the call records last.
 */
#include "auto_in_process.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <math.h>

#include "api/camsim_api.h"
#include "backends/events/events.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_channel.h"
#include "calibration_common/earlier_records.h"
#include "log/debug_categories.h"
#include "workflow/auto/auto_calibration_run.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/manual/manual_calibration.h"

namespace auto_test {

namespace {

// A failing ASSERT returns from this function alone: the failure is recorded, and the caller
// carries on with its next step.
void declare_events()
{
    ASSERT_TRUE(events_init());
    ASSERT_GT(state_event_id, 0);
}

/* What the process holds on the camera's bus goes before the camera does. */
void end_bus_use()
{
    // A run may still use what is released below, so the wait comes first. After a timeout
    // wait_idle has already recorded the failure, and the teardown goes on.
    wait_idle();
    g_clear_pointer(&current_session, calibration_session_free);
    ptz_channel_close();
    dbus_proxies_free();
    events_cleanup();
}

// Camera numbers start at 1 and the array at 0, so camera 3 reads element 2. The result is
// borrowed from ALL and must not outlive it; a number outside the array gives NULL.
json_t *sensor_truth(json_t *all, int camera)
{
    return json_array_get(json_object_get(all, "sensors"), static_cast<size_t>(camera - 1));
}

// A missing member, or one that is no integer, reads as 0, which a test cannot tell from a real 0.
int member_int(const json_t *object, const char *key)
{
    return static_cast<int>(json_integer_value(json_object_get(object, key)));
}

// Writes a decimal point whatever the locale. %g drops trailing zeros and keeps six significant
// digits: -40.0 becomes "-40", 12.5 stays "12.5".
std::string number_text(double value)
{
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(text, sizeof text, "%g", value);
}

/* Holds the scene's path and the options for the camera, which keeps pointers into them. */
struct camera_setup {
    // Owns the characters env[0] points at. A new assignment may move them, so env[0] has to be
    // taken again after it.
    std::string scene;
    const char *env[2] = { nullptr, nullptr };
};

} // namespace

std::string scene_path(const char *name)
{
    return std::string(AUTO_TEST_SCENE_DIR) + "/" + name;
}

bool use_scene(const char *name, bool web)
{
    // Static because the camera reads the text after this function has returned. A second call
    // would change the text under the first one's pointer.
    static camera_setup setup;
    setup.scene = "SIMCAM_SCENE=" + scene_path(name);
    setup.env[0] = setup.scene.c_str();
    sim_env_options options = {};
    options.env = setup.env;
    options.aimcal = web;
    options.nginx = web;
    // Only the camera without the web side gets the two callbacks that declare the events and end
    // the bus use.
    if (web)
        return program_camera_configure(options);
    return program_camera_configure(options, declare_events, end_bus_use);
}

// Polls every 20 ms against the monotonic clock, which a change of the wall clock does not move.
// The state is looked at before the deadline, so a timeout of 0 still succeeds when no run is
// active.
bool wait_idle(double timeout_s)
{
    const gint64 deadline = g_get_monotonic_time() +
                            static_cast<gint64>(timeout_s * G_USEC_PER_SEC);
    while (auto_calibration_get_state() != AUTO_CALIBRATION_IDLE) {
        if (g_get_monotonic_time() >= deadline) {
            // ADD_FAILURE does not leave the function; the false result is what lets a caller
            // stop.
            ADD_FAILURE() << "the run did not end within " << timeout_s << " s";
            return false;
        }
        g_usleep(20 * G_TIME_SPAN_MILLISECOND);
    }
    return true;
}

void reset_auto_state()
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(wait_idle());
    /* The test owns the process: whatever a failed test left behind goes without asking camsim. */
    g_clear_pointer(&current_session, calibration_session_free);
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
    // The outer brackets of "((dduu))" are the argument tuple, the inner ones its single struct
    // argument. The values pass through varargs, which convert nothing, hence 0.0 for the doubles
    // and 0u for the unsigned members.
    for (int object = 1; object <= 4; object++) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant)
            reply = camera_bus_call(camera, CAMSIM_PTZ_AGENT_BUS_NAME,
                                    CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(object),
                                    CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "SetCalibrationData",
                                    g_variant_new("((dduu))", 0.0, 0.0, 0u, 0u), &error);
        // The message is evaluated only when the check fails, so a successful call never touches
        // the NULL error.
        ASSERT_NE(reply, nullptr) << error->message;
    }
    g_autofree gchar *earlier_file = earlier_records_path();
    g_unlink(earlier_file);
    // Last, because the writes above are calls to the agent too: otherwise they could head the
    // list calibration_writes() returns.
    clear_records(camera);
}

calibration_sensors *new_sensors(const std::vector<int> &cameras)
{
    calibration_sensors *sensors = g_new0(calibration_sensors, 1);
    sensors->count = static_cast<guint32>(cameras.size());
    // One element more than needed, since g_new0 returns NULL for none: an empty list still gets
    // an array. The extra element stays 0 and is not counted.
    sensors->cameras = g_new0(gint, cameras.size() + 1);
    for (size_t i = 0; i < cameras.size(); i++)
        sensors->cameras[i] = cameras[i];
    return sensors;
}

// The run has to be claimed before the thread function is entered; when the claim is refused, the
// assertion returns first. The function is called directly, so the caller is blocked while it
// works.
void run_here(calibration_sensors *sensors)
{
    ASSERT_TRUE(auto_calibration_try_start());
    auto_calibration_thread(sensors);
}

std::vector<state_event> state_events()
{
    record_match sent = { "event-producer", "SendEvent" };
    sent.topic = "PositioningCalibration/AutoCalibration";
    g_autoptr(json_t) list = camera_records(program_camera(), sent);
    std::vector<state_event> events;
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        const json_t *values = json_object_get(record, "values");
        state_event event = {};
        // Kept at jansson's full width, while member_int narrows to int.
        event.seq = json_integer_value(json_object_get(record, "seq"));
        // A missing string comes back as NULL, which std::string cannot take, so it becomes empty
        // text.
        event.state = json_string_value(json_object_get(values, "state")) ?: "";
        event.sources = json_string_value(json_object_get(values, "sources")) ?: "";
        for (int i = 0; i < 4; i++)
            event.sensors[i] = member_int(values, ("sensor" + std::to_string(i)).c_str());
        event.progress = member_int(values, "progress");
        event.error_code = member_int(values, "errorCode");
        events.push_back(event);
    }
    return events;
}

// Leaves out seq, sources and the sensors. The format matches running_summaries, so both lists
// compare directly.
std::vector<std::string> event_summaries(const std::vector<state_event> &events)
{
    std::vector<std::string> summaries;
    summaries.reserve(events.size());
    for (const auto &event : events)
        summaries.push_back(event.state + " " + std::to_string(event.progress) + " " +
                            std::to_string(event.error_code));
    return summaries;
}

std::vector<std::string> running_summaries(int count)
{
    std::vector<std::string> summaries;
    // Multiplies before the integer division, which cuts the fraction: attempt 1 gives 5, attempt
    // 2 gives 11, attempt 9 gives 50 and attempt 18 gives 100.
    for (int attempt = 1; attempt <= count; attempt++)
        summaries.push_back("RUNNING " + std::to_string(attempt * 100 / 18) + " 0");
    return summaries;
}

agent_record agent_record_of(int camera)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = camera_bus_call(
        program_camera(), CAMSIM_PTZ_AGENT_BUS_NAME,
        CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(camera),
        CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "GetCalibrationData", nullptr, &error);
    // These values remain when the call fails. NAN equals nothing, so a comparison of pan or tilt
    // cannot pass by accident.
    agent_record record = { NAN, NAN, 99, 99 };
    EXPECT_NE(reply, nullptr) << error->message;
    // EXPECT_NE does not return on failure, so the reply is checked again before it is unpacked.
    if (reply)
        g_variant_get(reply, "((dduu))", &record.pan, &record.tilt, &record.status, &record.type);
    return record;
}

void agent_set_record(int camera, const agent_record &r)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant)
        reply = camera_bus_call(program_camera(), CAMSIM_PTZ_AGENT_BUS_NAME,
                                CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(camera),
                                CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "SetCalibrationData",
                                g_variant_new("((dduu))", r.pan, r.tilt, r.status, r.type), &error);
    EXPECT_NE(reply, nullptr) << error->message;
}

std::vector<std::string> calibration_writes()
{
    record_match accepted = { "ptz-agent", "SetCalibrationData" };
    accepted.accepted_only = true;
    g_autoptr(json_t) list = camera_records(program_camera(), accepted);
    std::vector<std::string> writes;
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        const std::string path = record_member(record, "path");
        const json_t *calibration = json_object_get(record, "calibration");
        // Keeps what follows the last '/': a path ending in "/3" gives "3". Without a '/', npos +
        // 1 wraps to 0 and the whole path stays.
        writes.push_back(path.substr(path.rfind('/') + 1) + " " +
                         std::to_string(member_int(calibration, "status")) + " " +
                         std::to_string(member_int(calibration, "type")));
    }
    return writes;
}

std::vector<int> frame_cameras()
{
    g_autoptr(json_t) list = camera_records(program_camera(), { "frames", "GetFrame" });
    std::vector<int> cameras;
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        // Repeated requests stay repeated, and a record without a camera number counts as 0.
        cameras.push_back(member_int(json_object_get(record, "request"), "camera"));
    }
    return cameras;
}

std::vector<std::string> moves()
{
    g_autoptr(json_t) list = camera_records(program_camera(), { "ptz-agent", "AbsoluteMove" });
    std::vector<std::string> result;
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        const json_t *pan_tilt = json_object_get(json_object_get(record, "move"), "pan_tilt");
        // json_number_value takes integers and reals alike, so 30 and 30.0 give the same text; a
        // missing axis reads as 0.
        const double pan = json_number_value(
            json_object_get(json_object_get(pan_tilt, "pan"), "value"));
        const double tilt = json_number_value(
            json_object_get(json_object_get(pan_tilt, "tilt"), "value"));
        result.push_back(number_text(pan) + " " + number_text(tilt));
    }
    return result;
}

direction true_centre(int camera)
{
    g_autoptr(json_t) all = camera_truth(program_camera());
    json_t *sensor = sensor_truth(all, camera);
    // The numbers are copied out before ALL, which owns the sensor object, is released on return.
    return { json_number_value(json_object_get(sensor, "pan")),
             json_number_value(json_object_get(sensor, "tilt")) };
}

// The spherical law of cosines with tilt as latitude. At tilt -40, ten degrees of pan are only
// about 7.7 degrees apart; pans of 359 and 1 count as two degrees apart.
double angle_between(const direction &a, const direction &b)
{
    const double radians = M_PI / 180.0;
    const double dot = cos(a.tilt * radians) * cos(b.tilt * radians) *
                           cos((a.pan - b.pan) * radians) +
                       sin(a.tilt * radians) * sin(b.tilt * radians);
    // Rounding can push the dot product of equal directions just past 1, where acos gives NaN; the
    // clamp makes it 0.
    return acos(fmin(1.0, fmax(-1.0, dot))) / radians;
}

} // namespace auto_test
