/* The manual calibration methods: parameters in, workflow call, response out. */
#include "api/handlers.h"

#include "workflow/auto/auto_calibration_state.h"
#include "workflow/manual/manual_calibration.h"
#include "calibration_common/api_error.h"
#include "api/json_request.h"
#include "api/json_response.h"
#include "api/manual_json.h"

namespace {

/* The manual start and skip refuse while an automatic calibration is active. */
gboolean check_no_auto_calibration(GError **error)
{
    // Any state other than 0 counts as active, negative ones included.
    if (auto_calibration_get_state() == 0)
        return TRUE;
    g_set_error_literal(error, API_ERROR, API_ERROR_INVALID_STATE, "Invalid state");
    return FALSE;
}

gboolean check_camera(gint camera, GError **error)
{
    // The cast turns a negative number into a huge one: -1 becomes 4294967295 and fails the upper
    // limit, so the lower limit is left to catch 0. The message below prints the signed original.
    const guint number = static_cast<guint>(camera);
    if (number >= 1 && number <= 4)
        return TRUE;
    g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE, "Invalid value '%d' for parameter '%s'",
                camera, "camera");
    return FALSE;
}

} // namespace

// Returns the response text, or NULL when a step failed, in which case no response has been built.
gchar *handle_start(const gchar *text, const api_version *version, const gchar *context,
                    GError **error)
{
    // The error must be unset on entry, because the steps below report through the same pointer
    // and GLib does not allow one error to be set over another.
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);
    gint camera = 0, width = 0, height = 0;
    // The chain stops at its first failure, so one error at most is reported, and the workflow
    // starts after every parameter has been accepted. The order decides which error the client
    // sees: camera 7 with width 0 is answered about the width, because the resolution is read
    // before the camera's range is checked.
    if (!check_no_auto_calibration(error) ||
        !json_parse_param(text, VALUE_INT, "camera", &camera, error) ||
        !json_parse_resolution(text, &width, &height, error) || !check_camera(camera, error) ||
        !manual_calibration_start(error, static_cast<guint>(camera), width, height))
        return nullptr;
    return json_success_response(version, context, "startManualCalibration");
}

gchar *handle_abort(const api_version *version, const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    // Neither this method nor save, on-target and the two getters check for an automatic
    // calibration; that is done by start and skip.
    if (!manual_calibration_abort(error))
        return nullptr;
    return json_success_response(version, context, "abortManualCalibration");
}

gchar *handle_save(const api_version *version, const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    if (!manual_calibration_save(error))
        return nullptr;
    return json_success_response(version, context, "saveManualCalibration");
}

// Same order as handle_start, without a resolution: state, camera parameter, camera range, then
// the workflow call.
gchar *handle_skip(const gchar *text, const api_version *version, const gchar *context,
                   GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);
    gint camera = 0;
    if (!check_no_auto_calibration(error) ||
        !json_parse_param(text, VALUE_INT, "camera", &camera, error) ||
        !check_camera(camera, error) || !manual_calibration_skip(error, static_cast<guint>(camera)))
        return nullptr;
    return json_success_response(version, context, "skipManualCalibration");
}

gchar *handle_select_target(const gchar *text, const api_version *version, const gchar *context,
                            GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);
    /* Left at this value, pan and tilt say that no prediction was made. */
    gdouble pan = G_MINDOUBLE, tilt = G_MINDOUBLE;
    gdouble x = 0, y = 0;
    // Both coordinates have been read and checked before the workflow sees either of them.
    if (!json_parse_select_target(text, &x, &y, error) ||
        !manual_calibration_select_target(error, x, y, &pan, &tilt))
        return nullptr;
    // G_MINDOUBLE is the smallest normal positive double, about 2.2e-308, not the most negative
    // one. An exact comparison is right because the value is either untouched or replaced, and a
    // predicted angle of 0 still counts as a prediction. If either angle is untouched, the answer
    // has empty data.
    if (pan == G_MINDOUBLE || tilt == G_MINDOUBLE)
        return json_success_response(version, context, "selectCalibrationTarget");
    return json_select_target_response(version, context, pan, tilt);
}

gchar *handle_on_target(const api_version *version, const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    if (!manual_calibration_on_target(error))
        return nullptr;
    return json_success_response(version, context, "onCalibrationTarget");
}

gchar *handle_get_information(const gchar *text, const api_version *version, const gchar *context,
                              GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    // The text is required but not read, as this method takes no parameters.
    g_assert(text);
    guint camera = 0;
    gdouble x = 0, y = 0;
    if (!manual_calibration_get_information(error, &camera, &x, &y))
        return nullptr;
    return json_calibration_information_response(version, context, camera, x, y);
}

gchar *handle_get_status(const gchar *text, const api_version *version, const gchar *context,
                         GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);
    // Four entries each, camera 1 at index 0, which is how json_calibration_status_response reads
    // them. They start at zero, so an entry the status call leaves alone reads as 0. Both are
    // freed after the response text has been made.
    g_autofree guint *status = g_new0(guint, 4);
    g_autofree gboolean *type = g_new0(gboolean, 4);
    if (!calibration_get_status(error, status, type))
        return nullptr;
    return json_calibration_status_response(version, context, status, type);
}
