/*
 * Lets tests drive the simulated camera and read back what it recorded, turning failures into test
 * failures where they occur. Most commands go through camera_control to the simulator's control
 * interface, while camera_bus_call speaks to the camera's services as a client would and leaves
 * the error to its caller. Records are fetched as a whole and filtered by select_records, either
 * once or repeatedly until enough have come. A GVariant or json_t returned from here is a
 * reference the caller must release. A camera that did not come up is a NULL pointer, which is
 * reported and not dereferenced.
 */
#include "camera_control.h"

#include <gtest/gtest.h>

#include "api/camsim_api.h"

namespace {

// In milliseconds, and only for calls made directly on the bus by camera_bus_call.
#define CALL_TIMEOUT_MS 5000
// In microseconds, as g_usleep takes them: 20 times 1000.
#define POLL_INTERVAL_US (20 * G_TIME_SPAN_MILLISECOND)
#define VIEW_PARAMETER "root.Image.I4.Enabled"

// The services that reset_camera brings back. One that a test makes absent but that is not listed
// here would stay absent for the tests after it.
const char *const every_service[] = {
    CAMSIM_SERVICE_EVENT_PRODUCER, CAMSIM_SERVICE_PTZ_AGENT, CAMSIM_SERVICE_LENS,
    CAMSIM_SERVICE_REMOTE_CONTROL, CAMSIM_SERVICE_FRAMES,    CAMSIM_SERVICE_AUTO_ROTATION,
    CAMSIM_SERVICE_PARAMETERS,     CAMSIM_SERVICE_VIDEO,
};

bool text_is(const json_t *record, const char *key, const char *expected)
{
    // jansson passes NULL through both calls, so a missing member or one that is no string counts
    // as a mismatch.
    const char *value = json_string_value(json_object_get(record, key));
    return value && g_str_equal(value, expected);
}

bool matches(const json_t *record, const record_match &match)
{
    // A criterion left NULL accepts every record. A record counts as accepted when it has no
    // "error" member at all, and after_seq is exclusive: with 7, the first match has number 8 or
    // more.
    return (!match.service || text_is(record, "service", match.service)) &&
           (!match.call || text_is(record, "call", match.call)) &&
           (!match.path || text_is(record, "path", match.path)) &&
           (!match.topic || text_is(record, "topic", match.topic)) &&
           (!match.accepted_only || !json_object_get(record, "error")) &&
           json_integer_value(json_object_get(record, "seq")) > match.after_seq;
}

/* The matching records, or NULL with ERROR. */
json_t *select_records(sim_env *camera, const record_match &match, GError **error)
{
    if (!camera) {
        // The same error path as for a failed fetch, so callers can print error->message whenever
        // they get NULL.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "the simulated camera is not up");
        return nullptr;
    }
    g_autoptr(json_t) all = sim_env_get_records(camera, error);
    if (!all)
        return nullptr;
    // An empty array means that nothing matched; NULL is kept for a failed fetch. Callers rely on
    // the difference.
    json_t *selected = json_array();
    size_t index;
    json_t *record;
    json_array_foreach(all, index, record)
    {
        // json_array_append takes a reference of its own, so the chosen records survive when the
        // full list is released on return.
        if (matches(record, match))
            json_array_append(selected, record);
    }
    return selected;
}

/* A record's name for failure messages. */
std::string described(const record_match &match)
{
    std::string text = match.service ? match.service : "any service";
    if (match.call)
        text += std::string(" ") + match.call;
    if (match.path)
        text += std::string(" on ") + match.path;
    if (match.topic)
        text += std::string(" with topic ") + match.topic;
    return text;
}

/* FALSE, with a test failure, when there is no camera to drive: it did not come up. */
bool is_up(const sim_env *camera)
{
    EXPECT_NE(camera, nullptr) << "the simulated camera is not up";
    return camera != nullptr;
}

std::string dumped(const json_t *value, size_t flags)
{
    if (!value)
        return "(null)";
    // JSON_ENCODE_ANY lets single strings and numbers be printed too; without it json_dumps
    // accepts only objects and arrays.
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | flags);
    return text ? text : "(null)";
}

} // namespace

GVariant *camera_control(sim_env *camera, const char *method, GVariant *parameters,
                         const char *reply_type)
{
    if (!is_up(camera)) {
        // Callers pass a fresh, floating g_variant_new. With no call to take it over, it is sunk
        // and released here so that it does not leak.
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    g_autoptr(GError) error = nullptr;
    GVariant *reply = sim_env_control_call(camera, method, parameters, reply_type, &error);
    // The message is evaluated only when the check fails, which is when error has been set. The
    // test goes on after that, so callers must expect a NULL reply.
    EXPECT_NE(reply, nullptr) << error->message;
    return reply;
}

void camera_command(sim_env *camera, const char *method, GVariant *parameters)
{
    GVariant *reply = camera_control(camera, method, parameters);
    if (reply)
        g_variant_unref(reply);
}

GVariant *camera_bus_call(sim_env *camera, const char *bus_name, const std::string &path,
                          const char *interface, const char *method, GVariant *parameters,
                          GError **error)
{
    // Sinks the floating parameters before anything can return, so they are released on every
    // path. The bus call then takes its own reference.
    g_autoptr(GVariant) owned = parameters ? g_variant_ref_sink(parameters) : nullptr;
    if (!camera) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "the simulated camera is not up");
        return nullptr;
    }
    GDBusConnection *bus = sim_env_bus(camera, error);
    if (!bus)
        return nullptr;
    // No reply type is given, so a reply of any shape is accepted and the caller has to unpack it
    // with the right format.
    return g_dbus_connection_call_sync(bus, bus_name, path.c_str(), interface, method, owned,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                       error);
}

std::string agent_calibration_text(sim_env *camera, int object)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = camera_bus_call(
        camera, CAMSIM_PTZ_AGENT_BUS_NAME,
        CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(object),
        CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "GetCalibrationData", nullptr, &error);
    EXPECT_NE(reply, nullptr) << error->message;
    if (!reply)
        return "";
    double pan = 0, tilt = 0;
    guint32 status = 0, type = 0;
    // The outer brackets are the reply's argument list, the inner ones the single structure in it.
    g_variant_get(reply, "((dduu))", &pan, &tilt, &status, &type);
    // g_ascii_dtostr ignores the locale and keeps the full precision, so equal texts mean equal
    // values. Pan 1.5, tilt -2, status 1 and type 0 give "1.5 -2 1 0".
    char pan_text[G_ASCII_DTOSTR_BUF_SIZE], tilt_text[G_ASCII_DTOSTR_BUF_SIZE];
    return std::string(g_ascii_dtostr(pan_text, sizeof pan_text, pan)) + " " +
           g_ascii_dtostr(tilt_text, sizeof tilt_text, tilt) + " " + std::to_string(status) + " " +
           std::to_string(type);
}

void set_fault(sim_env *camera, const std::string &target, const std::string &mode)
{
    if (!is_up(camera))
        return;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_set_fault(camera, target.c_str(), mode.c_str(), &error))
        << target << " " << mode << ": " << error->message;
}

void clear_faults(sim_env *camera)
{
    if (!is_up(camera))
        return;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_clear_faults(camera, &error)) << error->message;
}

void set_absent(sim_env *camera, const std::string &service, bool absent)
{
    if (!is_up(camera))
        return;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_set_service_absent(camera, service.c_str(), absent, &error))
        << service << ": " << error->message;
}

void clear_records(sim_env *camera)
{
    if (!is_up(camera))
        return;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_clear_records(camera, &error)) << error->message;
}

// Puts faults, services and sensors back, whatever the test before left. The records are cleared
// last, so that anything recorded during the reset is dropped as well.
void reset_camera(sim_env *camera)
{
    ASSERT_NE(camera, nullptr);
    clear_faults(camera);
    for (const char *service : every_service)
        set_absent(camera, service, false);
    // Sensors are numbered from 0 here, unlike the cameras in true_pixel_direction, which start at
    // 1.
    for (int sensor = 0; sensor < CAMSIM_SENSOR_COUNT; sensor++)
        unknock_sensor(camera, sensor);
    clear_records(camera);
}

void reset_view_mode_camera(sim_env *camera)
{
    reset_camera(camera);
    // The assertion in reset_camera leaves only that function, so the missing camera has to be
    // caught again here.
    if (!camera)
        return;
    g_autoptr(GVariant) reply = camera_control(camera, "GetVideoInfo", nullptr, "(a{ss})");
    ASSERT_NE(reply, nullptr);
    g_autoptr(GVariantIter) entries = nullptr;
    g_variant_get(reply, "(a{ss})", &entries);
    const char *key = nullptr;
    // The key is borrowed from the reply, which is a fixed snapshot; entries can therefore be
    // removed from the camera while this loop walks through it.
    while (g_variant_iter_next(entries, "{&s&s}", &key, nullptr)) {
        if (!g_str_equal(key, CAMSIM_VIDEO_KEY_MODE) &&
            !g_str_equal(key, CAMSIM_VIDEO_KEY_AVAILABLE))
            remove_video_info(camera, key);
    }
    // The two keys spared by the loop are overwritten with the starting values: single view, with
    // quad on offer.
    set_video_info(camera, CAMSIM_VIDEO_KEY_AVAILABLE, "single,quad");
    set_video_info(camera, CAMSIM_VIDEO_KEY_MODE, "single");
    set_camera_parameter(camera, VIEW_PARAMETER, "no");
    set_rotations(camera, { 0, 0, 0, 0 });
    // Cleared a second time, since the settings above came after the clearing in reset_camera.
    clear_records(camera);
}

json_t *camera_records(sim_env *camera, const record_match &match)
{
    g_autoptr(GError) error = nullptr;
    json_t *selected = select_records(camera, match, &error);
    if (!selected) {
        // The failure is reported, yet an empty array is returned, so callers can loop over the
        // result without checking for NULL.
        ADD_FAILURE() << error->message;
        return json_array();
    }
    return selected;
}

json_t *camera_last_record(sim_env *camera, const record_match &match)
{
    g_autoptr(json_t) selected = camera_records(camera, match);
    size_t count = json_array_size(selected);
    // The array only lends its element, so a reference is added before the array is released.
    // Having no match gives NULL without a test failure; the caller decides whether that is wrong.
    return count ? json_incref(json_array_get(selected, count - 1)) : nullptr;
}

json_t *wait_records(sim_env *camera, const record_match &match, size_t count, double timeout_s)
{
    // The monotonic clock does not jump when the system time is set.
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    size_t seen = 0;
    for (;;) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(json_t) selected = select_records(camera, match, &error);
        // A failed fetch ends the wait at once; only too few records are worth another look.
        if (!selected) {
            ADD_FAILURE() << error->message;
            return nullptr;
        }
        seen = json_array_size(selected);
        // More records than asked for may come back. Stealing the pointer keeps the automatic
        // release from freeing the result.
        if (seen >= count)
            return static_cast<json_t *>(g_steal_pointer(&selected));
        // The time is checked after the look, so even a timeout of 0 examines the records once.
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    ADD_FAILURE() << "camsim recorded " << seen << " of " << count << " records of "
                  << described(match) << " within " << timeout_s << " s";
    return nullptr;
}

json_int_t last_record_seq(sim_env *camera)
{
    g_autoptr(json_t) all = camera_records(camera);
    // Stays 0 when there are no records. Used as after_seq, the result selects only what is
    // recorded from then on.
    json_int_t seq = 0;
    size_t index;
    json_t *record;
    json_array_foreach(all, index, record)
    {
        seq = std::max(seq, json_integer_value(json_object_get(record, "seq")));
    }
    return seq;
}

json_t *camera_record_window(sim_env *camera)
{
    g_autoptr(GVariant) reply = camera_control(camera, "GetRecordWindow", nullptr, "(s)");
    if (!reply)
        return nullptr;
    const char *text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    // The text belongs to the reply, while the parsed window is independent of it and outlives
    // this function.
    json_t *window = json_loads(text, 0, nullptr);
    // Also fails when the text is no JSON, as json_is_object is false for NULL; the caller then
    // gets NULL.
    EXPECT_TRUE(json_is_object(window)) << "GetRecordWindow answered " << text;
    return window;
}

std::string record_member(const json_t *record, const char *key)
{
    json_t *value = json_object_get(record, key);
    // A missing member gives an empty text, and a string comes without quotes. Other values come
    // as JSON: 200 gives "200" and a JSON null gives "null".
    if (!value)
        return "";
    if (json_is_string(value))
        return json_string_value(value);
    return json_text(value);
}

std::string json_text(const json_t *value)
{
    return dumped(value, 0);
}

std::string json_text_sorted(const json_t *value)
{
    // With sorted keys, two objects that differ only in the order of their members give the same
    // text.
    return dumped(value, JSON_SORT_KEYS);
}

json_t *camera_truth(sim_env *camera)
{
    if (!is_up(camera))
        return nullptr;
    g_autoptr(GError) error = nullptr;
    json_t *truth = sim_env_get_truth(camera, &error);
    EXPECT_NE(truth, nullptr) << error->message;
    return truth;
}

bool true_pixel_direction(sim_env *camera, int sensor_camera, double x, double y, double *pan,
                          double *tilt)
{
    // Converts a normalized image position, -1 to 1 with y pointing up, to pixels counted from the
    // top left. On a sensor 1280 wide, x = -1 gives 0, x = 0 gives 640 and x = 1 gives 1280; y = 1
    // gives the top row, 0.
    g_autoptr(json_t) all = camera_truth(camera);
    const json_t *sensor = json_array_get(json_object_get(all, "sensors"),
                                          static_cast<size_t>(sensor_camera - 1));
    const int width = static_cast<int>(json_integer_value(json_object_get(sensor, "width")));
    const int height = static_cast<int>(json_integer_value(json_object_get(sensor, "height")));
    EXPECT_GT(width, 0) << "camera " << sensor_camera;
    // A camera number outside the list ends here too: the lookup yields NULL, and jansson reads
    // its width as 0.
    if (width <= 0)
        return false;
    g_autoptr(GVariant)
        reply = camera_control(camera, "GetPixelDirection",
                               g_variant_new("(iddii)", sensor_camera, (x + 1.0) * width / 2.0,
                                             (1.0 - y) * height / 2.0, width, height),
                               "(dd)");
    if (!reply)
        return false;
    g_variant_get(reply, "(dd)", pan, tilt);
    return true;
}

bool wait_ptz_still(sim_env *camera, double timeout_s)
{
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    for (;;) {
        g_autoptr(GVariant) position = camera_control(camera, "GetPtzPosition", nullptr, "(ddb)");
        // This must be a gboolean, because g_variant_get writes that type for "b". It starts as
        // TRUE so that a failed call is not taken for a camera at rest.
        gboolean moving = TRUE;
        if (position)
            g_variant_get(position, "(ddb)", nullptr, nullptr, &moving);
        if (!moving)
            return true;
        // A failed call gives up at once, without waiting for the deadline.
        if (!position || g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(POLL_INTERVAL_US);
    }
}

void move_ptz(sim_env *camera, double pan, double tilt)
{
    g_autoptr(GVariant)
        reply = camera_control(camera, "MovePtz", g_variant_new("(dd)", pan, tilt), "()");
    ASSERT_NE(reply, nullptr);
    // The reply to MovePtz does not end the move, so the camera is polled until it rests. Tests
    // can then rely on a settled position.
    EXPECT_TRUE(wait_ptz_still(camera, 30)) << "the PTZ camera did not come to rest";
}

void knock_sensor(sim_env *camera, int sensor, double pan, double tilt, double roll)
{
    camera_command(camera, "KnockSensor", g_variant_new("(iddd)", sensor, pan, tilt, roll));
}

void unknock_sensor(sim_env *camera, int sensor)
{
    camera_command(camera, "UnknockSensor", g_variant_new("(i)", sensor));
}

void set_rotations(sim_env *camera, const std::array<int, 4> &degrees)
{
    for (int sensor = 0; sensor < 4; sensor++)
        camera_command(camera, "SetAutoRotation", g_variant_new("(ii)", sensor, degrees[sensor]));
}

std::string video_info(sim_env *camera, const std::string &key)
{
    g_autoptr(GVariant) reply = camera_control(camera, "GetVideoInfo", nullptr, "(a{ss})");
    if (!reply)
        return "";
    g_autoptr(GVariant) info = g_variant_get_child_value(reply, 0);
    const char *value = nullptr;
    // A missing key and a failed call both give an empty text; only the failed call also fails the
    // test. The value is borrowed from info and copied into the string before info is released.
    return g_variant_lookup(info, key.c_str(), "&s", &value) ? value : "";
}

void set_video_info(sim_env *camera, const std::string &key, const std::string &value)
{
    camera_command(camera, "SetVideoInfo", g_variant_new("(ss)", key.c_str(), value.c_str()));
}

void remove_video_info(sim_env *camera, const std::string &key)
{
    camera_command(camera, "RemoveVideoInfo", g_variant_new("(s)", key.c_str()));
}

std::string camera_parameter(sim_env *camera, const std::string &name)
{
    g_autoptr(GVariant)
        reply = camera_control(camera, "GetParameter", g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply)
        return "";
    const char *value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    // Copied into the returned string while the reply that owns the text still exists.
    return value;
}

void set_camera_parameter(sim_env *camera, const std::string &name, const std::string &value)
{
    camera_command(camera, "SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()));
}
