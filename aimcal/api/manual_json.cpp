/*
 * Turns the parameters of manual calibration requests into checked numbers and the workflow's
 * results into response texts. A reader parses the request into its own document, borrows "params"
 * from it, then reads and checks the values one after another. The response builders fill a data
 * object and give it to json_data_response, which adds the header and takes ownership.
 */
#include "api/manual_json.h"

#include <math.h>

#include "calibration_common/api_error.h"
#include "json_autoptr.h"
#include "api/json_request.h"
#include "api/json_response.h"

static gboolean parse_dimension(json_t *params, const gchar *key, gint *out, GError **error)
{
    if (!parse_value(params, VALUE_INT, key, out, error))
        return FALSE;
    // Only 0 gets here, so the message can carry it as a constant.
    if (*out == 0) {
        g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE,
                    "Invalid value '%d' for parameter '%s'", 0, key);
        return FALSE;
    }
    return TRUE;
}

/* A target coordinate, which the session keeps in single precision: one that is no number there
 * (beyond about 3.4e38) is refused rather than kept as infinity. */
static gboolean parse_coordinate(json_t *params, const gchar *key, gdouble *out, GError **error)
{
    if (!parse_value(params, VALUE_DOUBLE, key, out, error))
        return FALSE;
    // 1e39 is finite as a double but becomes infinity in the cast, so it is refused; 0.5 passes.
    // The output already holds the refused value by then, so callers must ignore it on FALSE.
    if (!isfinite(static_cast<gfloat>(*out))) {
        g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE,
                    "Invalid value '%g' for parameter '%s'", *out, key);
        return FALSE;
    }
    return TRUE;
}

gboolean json_parse_resolution(const gchar *post_data, gint *width, gint *height, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(post_data);
    g_assert(width);
    g_assert(height);

    // The document has to outlive params, which is borrowed from it. The outputs are plain
    // numbers, so nothing points into it once it is released on return.
    g_autoptr(json_t) root = load_json_root(post_data, error);
    if (!root)
        return FALSE;
    json_t *params = parse_params(root, error);
    if (!params)
        return FALSE;
    // Width comes first and a failure stops the chain, so with both wrong the error names the
    // width. When only the height is wrong, the width has already been stored.
    return parse_dimension(params, "width", width, error) &&
           parse_dimension(params, "height", height, error);
}

gboolean json_parse_select_target(const gchar *post_data, gdouble *x, gdouble *y, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(post_data);
    g_assert(x);
    g_assert(y);

    g_autoptr(json_t) root = load_json_root(post_data, error);
    if (!root)
        return FALSE;
    json_t *params = parse_params(root, error);
    if (!params)
        return FALSE;
    // As with the resolution, "y" is not looked at once "x" has failed.
    return parse_coordinate(params, "x", x, error) && parse_coordinate(params, "y", y, error);
}

// Angles must be finite: json_real gives NULL for infinity or NaN, and the member would then be
// missing from the data.
gchar *json_select_target_response(const api_version *version, const gchar *context, gdouble pan,
                                   gdouble tilt)
{
    json_t *data = json_object();
    json_object_set_new(data, "pan", json_real(pan));
    json_object_set_new(data, "tilt", json_real(tilt));
    return json_data_response(version, context, "selectCalibrationTarget", data);
}

gchar *json_calibration_information_response(const api_version *version, const gchar *context,
                                             guint camera, gdouble x, gdouble y)
{
    json_t *data = json_object();
    json_object_set_new(data, "camera", json_integer(camera));
    json_object_set_new(data, "x", json_real(x));
    json_object_set_new(data, "y", json_real(y));
    return json_data_response(version, context, "getCalibrationInformation", data);
}

// An array that is given must hold at least four entries, since camera n is read from index n - 1.
gchar *json_calibration_status_response(const api_version *version, const gchar *context,
                                        const guint *status, const gboolean *type)
{
    json_t *cameras = json_array();
    for (gint n = 1; n <= 4; n++) {
        json_t *camera = json_object();
        json_object_set_new(camera, "camera", json_integer(n));
        if (status)
            json_object_set_new(camera, "status", json_integer(status[n - 1]));
        // The type is a gboolean but goes out as a number, not as true or false.
        if (type)
            json_object_set_new(camera, "type", json_integer(type[n - 1]));
        json_array_append_new(cameras, camera);
    }
    json_t *data = json_object();
    json_object_set_new(data, "cameras", cameras);
    return json_data_response(version, context, "getCalibrationStatus", data);
}
