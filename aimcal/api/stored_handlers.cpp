/* Reading the stored calibrations, and the PTZ position of a point of a sensor's image. */
#include "api/handlers.h"

#include "api/json_response.h"
#include "api/stored_json.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/stored_pointing.h"
#include "calibration_common/api_error.h"
#include "workflow/manual/manual_calibration.h"

namespace {

/* The request's own proxy set, released on every way out. */
struct connection {
    // Connects on construction. The destructor frees the set even when this failed, so handlers
    // can return from any point without cleaning up.
    gboolean ok = dbus_proxies_init();
    ~connection() { dbus_proxies_free(); }
};

// Returns FALSE so that it can end a condition or a return statement directly.
gboolean fail(GError **error, gint code, const gchar *message)
{
    g_set_error_literal(error, API_ERROR, code, message);
    return FALSE;
}

gboolean connect_or_fail(const connection &c, GError **error)
{
    return c.ok || fail(error, API_ERROR_CONNECT, "Could not connect to remote camera");
}

/* CAMERA's record as the calibration status reads it: in progress while its manual calibration is
 * open. */
gboolean read_record(guint camera, calibration_data *record, GError **error)
{
    // Records are numbered from 0 and cameras from 1, so camera 4 reads record 3. Anything but 0
    // in return is a failure.
    if (get_calibration_record(static_cast<gint>(camera - 1), record) != 0)
        return fail(error, API_ERROR_SESSION, "Error reading calibration data");
    // An open session overrides the stored status in this copy. A sensor that was calibrated
    // before therefore counts as not calibrated while it is being redone, and both handlers below
    // rely on that.
    if (current_session && current_session->camera == camera)
        record->status = CALIBRATION_STATUS_IN_PROGRESS;
    return TRUE;
}

} // namespace

gchar *handle_get_stored_calibration(const api_version *version, const gchar *context,
                                     GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    connection c;
    if (!connect_or_fail(c, error))
        return nullptr;
    // Zeroed, so a sensor without a lens model has has_lens FALSE.
    stored_calibration cameras[4] = {};
    for (guint camera = 1; camera <= 4; camera++) {
        stored_calibration &stored = cameras[camera - 1];
        // One unreadable record fails the whole request; no partial list is sent.
        if (!read_record(camera, &stored.record, error))
            return nullptr;
        // The lens store is asked for calibrated sensors only. A lens that does not load is no
        // error: the sensor is then listed without one.
        stored.has_lens = stored.record.status == CALIBRATION_STATUS_CALIBRATED &&
                          lens_store_load(camera, &stored.lens);
    }
    return json_stored_calibration_response(version, context, cameras);
}

gchar *handle_get_point_position(const gchar *text, const api_version *version,
                                 const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);
    gint camera = 0;
    gdouble x = 0, y = 0;
    // Parameters are checked before connecting, so a bad request costs no bus traffic. The camera
    // is within 1 to 4 from here on, which the record index depends on.
    if (!json_parse_point_position(text, &camera, &x, &y, error))
        return nullptr;
    connection c;
    calibration_data record = {};
    sensor_pointing pointing = {};
    gdouble pan = 0, tilt = 0;
    const guint number = static_cast<guint>(camera);
    if (!connect_or_fail(c, error) || !read_record(number, &record, error))
        return nullptr;
    // Also refuses a sensor whose manual calibration is open, because read_record has changed its
    // status.
    if (record.status != CALIBRATION_STATUS_CALIBRATED) {
        fail(error, API_ERROR_NOT_CALIBRATED, "Sensor is not calibrated");
        return nullptr;
    }
    if (!stored_pointing_model(number, &record, &pointing, error))
        return nullptr;
    if (!sensor_pointing_position(&pointing.model, x, y, &pan, &tilt)) {
        fail(error, API_ERROR_CALCULATION, "Error calculating calibration");
        return nullptr;
    }
    // The camera and the point are repeated from the request, next to the position and the name of
    // the model's source.
    return json_point_position_response(version, context, camera, x, y, pan, tilt,
                                        sensor_pointing_source_name(pointing.source));
}
