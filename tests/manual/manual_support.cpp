/*
 * Gives calibration tests one lazily started simulated camera and the means to drive and observe
 * it. The first call of camera() starts it, points the system bus address at it and declares the
 * events; a global googletest environment takes it down after the last test. Requests go straight
 * into the dispatcher within the process, while moves, faults, records and ground truth go through
 * the simulator's control functions and calibration writes through the PTZ agent on the bus.
 * reset_camera() ties these together and has to run before each test, since the session, proxies
 * and faults are shared by the whole program.
 */
#include "manual_support.h"

#include <gtest/gtest.h>

#include <math.h>

#include "workflow/auto/auto_calibration_state.h"
#include "backends/events/events.h"
#include "workflow/manual/manual_calibration.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_channel.h"
#include "api/dispatch.h"
#include "api/api_version.h"
#include "log/debug_categories.h"

namespace manual_test {

namespace {

/* Bound of waiting for the PTZ camera to stand still. */
constexpr gint64 settle_timeout_us = 15 * G_USEC_PER_SEC;

// Null until camera() first succeeds in starting it, and null again after TearDown().
sim_env *the_camera = nullptr;
/*
 * The event proxy learns of a new owner of the producer's name through a signal of the main
 * context, which nothing runs in a test: after the producer has been away the events are made
 * anew.
 */
bool event_producer_was_absent = false;

/* One camera for the whole program: GIO keeps one system bus connection per process. */
class CameraEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        // No test asked for the camera, so there is nothing to take down.
        if (!the_camera)
            return;
        // Everything that talks over the camera's bus is released before the camera that provides
        // the bus.
        g_clear_pointer(&current_session, calibration_session_free);
        ptz_channel_close();
        dbus_proxies_free();
        events_cleanup();
        g_clear_pointer(&the_camera, sim_env_free);
    }
};

// googletest takes ownership of the environment, so nothing here deletes it. Registering from an
// initialiser gets it in place before the tests run.
CameraEnvironment *const environment =
    static_cast<CameraEnvironment *>(::testing::AddGlobalTestEnvironment(new CameraEnvironment));

// Separate from camera() because the ASSERT macros return without a value and so need a void
// function.
void bring_up()
{
    g_autoptr(GError) error = nullptr;
    sim_env_options options = {};
    the_camera = sim_env_up(&options, &error);
    ASSERT_NE(the_camera, nullptr) << error->message;
    // Has to precede events_init() and other bus use: GIO looks the address up when it first
    // connects and then shares that connection. TRUE replaces an address inherited from the
    // environment.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(the_camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
    ASSERT_TRUE(events_init());
    ASSERT_GT(manual_event_id, 0);
}

// The caller owns the reply. A failed call is recorded as a test failure and gives null, so
// callers check before unpacking.
GVariant *control(const char *method, GVariant *parameters, const char *reply_type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = sim_env_control_call(camera(), method, parameters, reply_type, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << error->message;
    return reply;
}

json_t *truth()
{
    g_autoptr(GVariant) reply = control("GetTruth", nullptr, "(s)");
    if (!reply)
        return nullptr;
    const char *text = nullptr;
    // The & borrows the string from reply instead of copying it. That is enough here, because
    // json_loads builds its own tree before reply is released.
    g_variant_get(reply, "(&s)", &text);
    return json_loads(text, 0, nullptr);
}

json_t *sensor_truth(json_t *all, int camera)
{
    return json_array_get(json_object_get(all, "sensors"), static_cast<size_t>(camera - 1));
}

GVariant *agent_call(int object, const char *method, GVariant *parameters)
{
    g_autoptr(GError) error = nullptr;
    GDBusConnection *bus = sim_env_bus(camera(), &error);
    EXPECT_NE(bus, nullptr) << error->message;
    if (!bus)
        return nullptr;
    // Blocks for at most 5000 ms. The path string is a temporary that lives until the end of this
    // full expression, so its c_str() stays valid throughout the call.
    GVariant *reply = g_dbus_connection_call_sync(bus, "com.orvo.RemotePtzAgent1", agent_path(object).c_str(),
                                                  "com.orvo.RemotePtzAgent1.Channel", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << error->message;
    return reply;
}

} // namespace

sim_env *camera()
{
    // When the start fails the pointer stays null, so the caller gets null and the next call tries
    // again.
    if (!the_camera)
        bring_up();
    return the_camera;
}

void reset_camera()
{
    g_autoptr(GError) error = nullptr;
    sim_env *env = camera();
    ASSERT_NE(env, nullptr);
    /* The test owns the process: whatever a failed test left behind goes without asking camsim. */
    if (current_session) {
        calibration_session_reset(current_session);
        g_clear_pointer(&current_session, calibration_session_free);
    }
    auto_calibration_set_idle();
    set_debug_category("None");
    ptz_channel_close();
    dbus_proxies_free();
    // Faults go and services return before the move and the calibration writes below, which need a
    // working agent.
    ASSERT_TRUE(sim_env_clear_faults(env, &error)) << error->message;
    for (const char *service : {"ptz-agent", "lens", "remote-control", "event-producer"})
        ASSERT_TRUE(sim_env_set_service_absent(env, service, FALSE, &error)) << error->message;
    if (event_producer_was_absent) {
        events_cleanup();
        ASSERT_TRUE(events_init());
        ASSERT_GT(manual_event_id, 0);
        event_producer_was_absent = false;
    }
    move_ptz(home_pan, home_tilt);
    for (int object = 1; object <= 4; object++)
        agent_set_calibration(object, 0.0, 0.0, 0, 0);
    // Last, so that the calibration writes above leave no records for the test to find.
    ASSERT_TRUE(sim_env_clear_records(env, &error)) << error->message;
}

std::string api(const std::string &text)
{
    /* As the intake registers it before the first request. */
    if (!supported_api_versions)
        json_add_supported_api_version(1, 0);
    g_autofree gchar *reply = get_positioning_calibration_response(text.c_str());
    return reply ? reply : "(no reply)";
}

std::string request(const std::string &method, const std::string &params)
{
    // Both arguments are pasted in unescaped, so params must already be JSON text. Method m with
    // params [1] gives {"apiVersion": "1.0", "method": "m", "params": [1]}.
    std::string text = R"({"apiVersion": "1.0", "method": ")" + method + "\"";
    if (!params.empty())
        text += ", \"params\": " + params;
    return text + "}";
}

std::string call(const std::string &method, const std::string &params)
{
    return api(request(method, params));
}

std::string error_reply(const std::string &method, int code, const std::string &message)
{
    // Tests compare whole strings, so the indentation, the key order and the missing final newline
    // all count.
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n"
           "  \"method\": \"" + method + "\",\n"
           "  \"error\": {\n"
           "    \"code\": " + std::to_string(code) + ",\n"
           "    \"message\": \"" + message + "\"\n"
           "  }\n"
           "}";
}

std::string empty_reply(const std::string &method)
{
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n"
           "  \"method\": \"" + method + "\",\n"
           "  \"data\": {}\n"
           "}";
}

std::vector<json_t *> records(const std::string &service, const std::string &call_name, const std::string &path)
{
    std::vector<json_t *> found;
    g_autoptr(GError) error = nullptr;
    g_autoptr(json_t) all = sim_env_get_records(camera(), &error);
    if (!all) {
        ADD_FAILURE() << error->message;
        return found;
    }
    size_t index;
    json_t *record;
    json_array_foreach(all, index, record)
    {
        // The service must match, while an empty call name or path matches every record. The extra
        // reference keeps a record alive once all is released on return; the caller gives it back
        // through release().
        if (member(record, "service") == service && (call_name.empty() || member(record, "call") == call_name) &&
            (path.empty() || member(record, "path") == path))
            found.push_back(json_incref(record));
    }
    return found;
}

void release(std::vector<json_t *> &list)
{
    for (json_t *record : list)
        json_decref(record);
    list.clear();
}

std::string member(json_t *record, const char *key)
{
    json_t *value = json_object_get(record, key);
    if (!value)
        return "";
    if (json_is_string(value))
        return json_string_value(value);
    // JSON_ENCODE_ANY lets a bare number or boolean be dumped, not just an object or array. The
    // number 3 and the string "3" therefore both come back as 3.
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_PRESERVE_ORDER);
    return text ? text : "";
}

void set_fault(const std::string &target, const std::string &mode)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_set_fault(camera(), target.c_str(), mode.c_str(), &error))
        << target << " " << mode << ": " << error->message;
}

void set_absent(const std::string &service, bool absent)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_set_service_absent(camera(), service.c_str(), absent, &error)) << error->message;
    // Set for either value of absent, and kept until reset_camera() has made the events anew.
    if (service == "event-producer")
        event_producer_was_absent = true;
}

static void wait_until_still()
{
    // The monotonic clock keeps the bound right even if the wall clock is changed during the wait.
    const gint64 deadline = g_get_monotonic_time() + settle_timeout_us;
    for (;;) {
        g_autoptr(GVariant) position = control("GetPtzPosition", nullptr, "(ddb)");
        ASSERT_NE(position, nullptr);
        gboolean moving = TRUE;
        // The null pointers skip pan and tilt; only the moving flag is wanted.
        g_variant_get(position, "(ddb)", nullptr, nullptr, &moving);
        if (!moving)
            return;
        ASSERT_LT(g_get_monotonic_time(), deadline) << "the PTZ camera did not come to rest";
        g_usleep(20 * 1000);
    }
}

void move_ptz(double pan, double tilt)
{
    g_autoptr(GVariant) reply = control("MovePtz", g_variant_new("(dd)", pan, tilt), "()");
    ASSERT_NE(reply, nullptr);
    // The empty reply carries no position, so rest is established by polling. A timeout fails the
    // test but returns only from the helper, not from the test body.
    wait_until_still();
}

void agent_absolute_move(double pan, double tilt)
{
    g_autoptr(GVariant) reply =
        agent_call(1, "AbsoluteMove",
                   g_variant_new("((u(bd)(bd))(udd)(u(bd))(ud))", 2u, TRUE, pan, TRUE, tilt, 1u, 1.0, 1.0, 1u, TRUE,
                                 0.0, 1u, 1.0));
    ASSERT_NE(reply, nullptr);
}

void agent_set_calibration(int object, double pan, double tilt, unsigned status, unsigned type)
{
    g_autoptr(GVariant) reply =
        agent_call(object, "SetCalibrationData", g_variant_new("((dduu))", pan, tilt, status, type));
    ASSERT_NE(reply, nullptr);
}

direction true_direction(int camera_number, double x, double y)
{
    g_autoptr(json_t) all = truth();
    json_t *sensor = sensor_truth(all, camera_number);
    const int width = static_cast<int>(json_integer_value(json_object_get(sensor, "width")));
    const int height = static_cast<int>(json_integer_value(json_object_get(sensor, "height")));
    EXPECT_GT(width, 0);
    // Maps -1 to 1 onto pixels and flips y. On a 640 by 480 sensor (0.5, 0.5) becomes column 1.5 *
    // 640 / 2 = 480 and row 0.5 * 480 / 2 = 120.
    g_autoptr(GVariant) reply =
        control("GetPixelDirection",
                g_variant_new("(iddii)", camera_number, (x + 1.0) * width / 2.0, (1.0 - y) * height / 2.0, width,
                              height),
                "(dd)");
    direction result = {NAN, NAN};
    if (reply)
        g_variant_get(reply, "(dd)", &result.pan, &result.tilt);
    return result;
}

direction true_centre(int camera_number)
{
    g_autoptr(json_t) all = truth();
    json_t *sensor = sensor_truth(all, camera_number);
    // json_number_value accepts integers as well as reals, and gives 0.0 for a missing member.
    return {json_number_value(json_object_get(sensor, "pan")), json_number_value(json_object_get(sensor, "tilt"))};
}

direction field_of_view(int camera_number)
{
    g_autoptr(json_t) all = truth();
    json_t *sensor = sensor_truth(all, camera_number);
    return {json_number_value(json_object_get(sensor, "hfov")), json_number_value(json_object_get(sensor, "vfov"))};
}

direction aim(int camera_number, double x, double y)
{
    direction target = true_direction(camera_number, x, y);
    move_ptz(target.pan, target.tilt);
    // This is the spot's true direction, not a position read back after the move.
    return target;
}

std::string agent_path(int camera_number)
{
    return "/com/orvo/RemotePtzAgent1/Channel/" + std::to_string(camera_number);
}

std::string lens_path(int camera_number)
{
    // Lens objects count from 0 and agent objects from 1: camera 2 has lens path ending in 1 but
    // agent path ending in 2.
    return "/com/orvo/M12LensSelectionFov/" + std::to_string(camera_number - 1);
}

json_t *parse(const std::string &text)
{
    json_error_t error;
    json_t *root = json_loads(text.c_str(), 0, &error);
    // The caller owns the returned tree. Being an EXPECT, a parse failure still returns, with
    // null.
    EXPECT_NE(root, nullptr) << "not JSON (" << error.text << "): " << text;
    return root;
}

} // namespace manual_test
