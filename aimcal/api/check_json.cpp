#include "api/check_json.h"

#include "api/auto_json.h"
#include "api/json_request.h"
#include "calibration_common/api_error.h"
#include "json_autoptr.h"

namespace {

constexpr gdouble largest_tolerance = 10.0;

const char *status_text(check_status status)
{
    switch (status) {
    case CHECK_STATUS_RUNNING:
        return "running";
    case CHECK_STATUS_FINISHED:
        return "finished";
    case CHECK_STATUS_ABORTED:
        return "aborted";
    case CHECK_STATUS_FAILED:
        break;
    }
    return "failed";
}

const char *verdict_text(check_verdict verdict)
{
    switch (verdict) {
    case CHECK_VERDICT_PENDING:
        return "pending";
    case CHECK_VERDICT_NOT_CHECKED:
        return "not checked";
    case CHECK_VERDICT_NOT_CALIBRATED:
        return "not calibrated";
    case CHECK_VERDICT_NOT_FOUND:
        return "not found";
    case CHECK_VERDICT_WITHIN:
        return "within";
    case CHECK_VERDICT_MOVED:
        break;
    }
    return "moved";
}

json_t *sensor_object(const check_sensor &sensor)
{
    json_t *object = json_object();
    json_object_set_new(object, "camera", json_integer(sensor.camera));
    json_object_set_new(object, "verdict", json_string(verdict_text(sensor.verdict)));
    if (sensor.verdict == CHECK_VERDICT_NOT_FOUND || sensor.verdict == CHECK_VERDICT_WITHIN ||
        sensor.verdict == CHECK_VERDICT_MOVED)
        json_object_set_new(object, "inliers", json_integer(sensor.inliers));
    if (sensor.verdict != CHECK_VERDICT_WITHIN && sensor.verdict != CHECK_VERDICT_MOVED)
        return object;
    json_object_set_new(object, "storedPan", json_real(sensor.stored_pan));
    json_object_set_new(object, "storedTilt", json_real(sensor.stored_tilt));
    json_object_set_new(object, "measuredPan", json_real(sensor.measured_pan));
    json_object_set_new(object, "measuredTilt", json_real(sensor.measured_tilt));
    json_object_set_new(object, "panOffset", json_real(sensor.pan_offset));
    json_object_set_new(object, "tiltOffset", json_real(sensor.tilt_offset));
    json_object_set_new(object, "offset", json_real(sensor.offset));
    return object;
}

json_t *check_object(const check_result &result)
{
    json_t *object = json_object();
    json_object_set_new(object, "status", json_string(status_text(result.status)));
    json_object_set_new(object, "error", json_integer(result.error));
    json_object_set_new(object, "tolerance", json_real(result.tolerance));
    json_object_set_new(object, "checked", json_integer(result.checked));
    g_autoptr(GDateTime) started = g_date_time_new_from_unix_utc(result.started);
    g_autofree gchar *started_text = started ? g_date_time_format(started, "%Y-%m-%dT%H:%M:%SZ")
                                             : nullptr;
    if (started_text)
        json_object_set_new(object, "started", json_string(started_text));
    json_t *cameras = json_array();
    for (guint i = 0; i < result.count; i++)
        json_array_append_new(cameras, sensor_object(result.sensors[i]));
    json_object_set_new(object, "cameras", cameras);
    return object;
}

} // namespace

gboolean json_parse_start_calibration_check(const gchar *post_data, calibration_sensors **sensors,
                                            gdouble *tolerance, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(tolerance);
    if (!json_parse_start_auto_calibration(post_data, sensors, error))
        return FALSE;
    /* The camera list read, the document and its params are there. */
    g_autoptr(json_t) root = load_json_root(post_data, error);
    json_t *params = root ? parse_params(root, error) : nullptr;
    if (!params)
        return FALSE;
    if (!json_object_get(params, "tolerance"))
        return TRUE;
    gdouble value = 0;
    if (!parse_value(params, VALUE_DOUBLE, "tolerance", &value, error))
        return FALSE;
    if (!(value > 0.0 && value <= largest_tolerance)) {
        g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE,
                    "Invalid value '%g' for parameter '%s'", value, "tolerance");
        return FALSE;
    }
    *tolerance = value;
    return TRUE;
}

json_t *json_calibration_check_state(gint state, const check_result *result)
{
    g_assert(result);
    json_t *data = json_object();
    json_object_set_new(data, "state", json_integer(state));
    if (result->present)
        json_object_set_new(data, "check", check_object(*result));
    return data;
}
