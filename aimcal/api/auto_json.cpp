#include "api/auto_json.h"

#include "calibration_common/api_error.h"
#include "api/json_request.h"
#include "json_autoptr.h"

gboolean json_parse_start_auto_calibration(const gchar *post_data, calibration_sensors **sensors,
                                           GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(post_data);
    g_assert(sensors);

    g_autoptr(json_t) root = load_json_root(post_data, error);
    if (!root)
        return FALSE;
    json_t *params = parse_params(root, error);
    if (!params)
        return FALSE;
    json_t *cameras = nullptr;
    if (!parse_value(params, VALUE_ARRAY, "camera", &cameras, error))
        return FALSE;

    calibration_sensors *record = g_new0(calibration_sensors, 1);
    // Not zero here, because VALUE_ARRAY refuses an empty array.
    record->count = static_cast<guint32>(json_array_size(cameras));
    record->cameras = g_new0(gint, record->count);
    *sensors = record;

    for (guint32 i = 0; i < record->count; i++) {
        json_t *element = json_array_get(cameras, i);
        /* As for every integer parameter, one beyond 32 bits is refused, not wrapped. */
        if (!json_is_integer(element) || json_integer_value(element) < G_MININT32 ||
            json_integer_value(element) > G_MAXINT32) {
            g_set_error(error, API_ERROR, API_ERROR_INVALID_TYPE,
                        "Invalid JSON input value type for key '%s'", "camera");
            return FALSE;
        }
        const gint camera = static_cast<gint>(json_integer_value(element));
        // The cast turns a negative number into a huge one: -1 becomes 4294967295 and fails the
        // same upper check as 5, while 0 needs its own test.
        if (camera == 0 || static_cast<guint>(camera) > 4) {
            g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE,
                        "Invalid value '%d' for parameter '%s'", camera, "camera");
            return FALSE;
        }
        record->cameras[i] = camera;
    }
    return TRUE;
}
