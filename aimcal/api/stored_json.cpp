/*
 * Reads the camera and image point of a position request, and builds the responses for stored
 * calibrations and for a computed position. The reader checks ranges as it goes, so its caller can
 * use the camera number as an index. Both builders assemble a data object and leave the header,
 * the dump and the release to json_data_response. Values that do not apply to a sensor are left
 * out rather than sent as zeros.
 */
#include "api/stored_json.h"

#include <math.h>

#include "calibration_common/api_error.h"
#include "json_autoptr.h"
#include "api/json_request.h"
#include "api/json_response.h"

namespace {

// Indexed by a lens record's source, so the order must match its values: 0 is automatic and 1 is
// manual. A new source needs a name here.
const gchar *const source_names[] = { "automatic", "manual" };

// Takes the value as text so that integers and reals share one message.
gboolean invalid_value(GError **error, const gchar *value, const gchar *key)
{
    g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE, "Invalid value '%s' for parameter '%s'",
                value, key);
    return FALSE;
}

/* A point's coordinate: within the image, and a number in single precision too, as a target's. */
gboolean parse_point_coordinate(json_t *params, const gchar *key, gdouble *out, GError **error)
{
    if (!parse_value(params, VALUE_DOUBLE, key, out, error))
        return FALSE;
    // Both ends belong to the range: -1 and 1 pass, 1.01 does not.
    if (isfinite(static_cast<gfloat>(*out)) && *out >= -1.0 && *out <= 1.0)
        return TRUE;
    // %g keeps six significant digits, so a refused 1.0000001 appears as '1' in the message.
    g_autofree gchar *value = g_strdup_printf("%g", *out);
    return invalid_value(error, value, key);
}

/* "2027-01-04T20:12:03Z" (g_free it), or NULL for a time GLib cannot show. */
gchar *utc_text(gint64 seconds)
{
    g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(seconds);
    return time ? g_date_time_format(time, "%Y-%m-%dT%H:%M:%SZ") : nullptr;
}

json_t *lens_object(const lens_record &lens)
{
    json_t *object = json_object();
    json_object_set_new(object, "source", json_string(source_names[lens.source]));
    // A time of 0 or less counts as unknown. "made" is then left out, as it is for a time that
    // cannot be formatted.
    g_autofree gchar *made = lens.made > 0 ? utc_text(lens.made) : nullptr;
    if (made)
        json_object_set_new(object, "made", json_string(made));
    json_object_set_new(object, "pan", json_real(lens.model.pan));
    json_object_set_new(object, "tilt", json_real(lens.model.tilt));
    json_object_set_new(object, "roll", json_real(lens.model.roll));
    json_object_set_new(object, "hfov", json_real(lens.model.hfov));
    json_object_set_new(object, "vfov", json_real(lens.model.vfov));
    json_object_set_new(object, "k1", json_real(lens.model.k1));
    json_t *fitted = json_array();
    // Maps the bits of the fitted mask to names. The names come out in table order: a mask with
    // the roll and k1 bits set gives ["roll", "k1"], and one with none of the three gives an empty
    // array, not a missing member.
    const struct {
        guint bit;
        const gchar *name;
    } parameters[] = { { LENS_FIT_ROLL, "roll" },
                       { LENS_FIT_HFOV, "hfov" },
                       { LENS_FIT_K1, "k1" } };
    for (const auto &parameter : parameters)
        if (lens.fitted & parameter.bit)
            json_array_append_new(fitted, json_string(parameter.name));
    json_object_set_new(object, "fitted", fitted);
    // The error figures are written whether or not their parameter was fitted, so they are to be
    // read together with "fitted".
    json_object_set_new(object, "rollError", json_real(lens.roll_error));
    json_object_set_new(object, "hfovError", json_real(lens.hfov_error));
    json_object_set_new(object, "k1Error", json_real(lens.k1_error));
    json_object_set_new(object, "rmsPixels", json_real(lens.rms_pixels));
    json_object_set_new(object, "pairs", json_integer(lens.pairs));
    json_object_set_new(object, "positions", json_integer(lens.positions));
    return object;
}

} // namespace

gboolean json_parse_point_position(const gchar *post_data, gint *camera, gdouble *x, gdouble *y,
                                   GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(post_data && camera && x && y);

    // Owns the document that params points into, so it must stay in scope until the last value has
    // been read.
    g_autoptr(json_t) root = load_json_root(post_data, error);
    if (!root)
        return FALSE;
    json_t *params = parse_params(root, error);
    // The test for missing params comes first, so that parse_value is not given NULL.
    if (!params || !parse_value(params, VALUE_INT, "camera", camera, error))
        return FALSE;
    // Needed before the number is used: callers subtract 1 from it to find the sensor's record.
    if (*camera < 1 || *camera > 4) {
        g_autofree gchar *value = g_strdup_printf("%d", *camera);
        return invalid_value(error, value, "camera");
    }
    // The camera, x and y are checked in that order and the first failure is the one reported.
    // Outputs read before it keep their values.
    return parse_point_coordinate(params, "x", x, error) &&
           parse_point_coordinate(params, "y", y, error);
}

// The array must have four entries, camera 1 first; it is only read, and stays the caller's.
gchar *json_stored_calibration_response(const api_version *version, const gchar *context,
                                        const stored_calibration *cameras)
{
    g_assert(cameras);
    json_t *list = json_array();
    for (gint n = 1; n <= 4; n++) {
        const stored_calibration &stored = cameras[n - 1];
        json_t *camera = json_object();
        json_object_set_new(camera, "camera", json_integer(n));
        json_object_set_new(camera, "status", json_integer(stored.record.status));
        json_object_set_new(camera, "type", json_integer(stored.record.type));
        // The status decides, not the record's contents: a sensor whose calibration is in progress
        // gets no angles even if its record holds some.
        if (stored.record.status == CALIBRATION_STATUS_CALIBRATED) {
            json_object_set_new(camera, "pan", json_real(stored.record.pan));
            json_object_set_new(camera, "tilt", json_real(stored.record.tilt));
            // has_lens must be tested before the lens is used, since without it the lens holds no
            // loaded model.
            if (stored.has_lens)
                json_object_set_new(camera, "lens", lens_object(stored.lens));
        }
        json_array_append_new(list, camera);
    }
    json_t *data = json_object();
    json_object_set_new(data, "cameras", list);
    return json_data_response(version, context, "getStoredCalibration", data);
}

// All five numbers must be finite, because json_real yields nothing for infinity or NaN and the
// member would be missing.
gchar *json_point_position_response(const api_version *version, const gchar *context, gint camera,
                                    gdouble x, gdouble y, gdouble pan, gdouble tilt,
                                    const gchar *model)
{
    json_t *data = json_object();
    json_object_set_new(data, "camera", json_integer(camera));
    json_object_set_new(data, "x", json_real(x));
    json_object_set_new(data, "y", json_real(y));
    json_object_set_new(data, "pan", json_real(pan));
    json_object_set_new(data, "tilt", json_real(tilt));
    json_object_set_new(data, "model", json_string(model));
    return json_data_response(version, context, "getPointPosition", data);
}
