/* The check of stored calibrations: start it on the calibration thread, ask it to stop, its
 * state and result. */
#include "api/handlers.h"

#include <syslog.h>

#include "api/check_json.h"
#include "api/json_response.h"
#include "calibration_common/api_error.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/auto/calibration_check.h"
#include "workflow/manual/manual_calibration.h"

gchar *handle_start_calibration_check(const gchar *text, const api_version *version,
                                      const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);

    /* The parameters come first, as for the automatic run's start. */
    g_autoptr(calibration_sensors) sensors = nullptr;
    gdouble tolerance = CHECK_DEFAULT_TOLERANCE;
    if (!json_parse_start_calibration_check(text, &sensors, &tolerance, error))
        return nullptr;
    if (manual_calibration_is_active() || !auto_calibration_try_start_check()) {
        g_set_error_literal(error, API_ERROR, API_ERROR_INVALID_STATE, "Invalid state");
        return nullptr;
    }

    calibration_check_prepare(sensors->cameras, sensors->count, tolerance);
    /* The check is never joined. */
    g_autoptr(GError) thread_error = nullptr;
    GThread *thread = g_thread_try_new("calibration thread", calibration_check_thread, nullptr,
                                       &thread_error);
    if (!thread) {
        syslog(LOG_ERR, "Failed to create calibration thread: %s", thread_error->message);
        calibration_check_unprepare();
        auto_calibration_set_idle();
        g_set_error_literal(error, API_ERROR, API_ERROR_INTERNAL, "Internal error");
        return nullptr;
    }
    g_thread_unref(thread);
    return json_success_response(version, context, "startCalibrationCheck");
}

gchar *handle_abort_calibration_check(const api_version *version, const gchar *context)
{
    auto_calibration_abort_check();
    return json_success_response(version, context, "abortCalibrationCheck");
}

gchar *handle_get_calibration_check_state(const api_version *version, const gchar *context)
{
    /* The result first: once the word reads idle, the result read before it may still say
     * running, never the other way round. */
    check_result result = {};
    calibration_check_get_result(&result);
    gint state = 0;
    auto_calibration_holder holder = AUTO_CALIBRATION_HOLDER_NONE;
    auto_calibration_get_state_and_holder(&state, &holder);
    return json_data_response(
        version, context, "getCalibrationCheckState",
        json_calibration_check_state(holder == AUTO_CALIBRATION_HOLDER_CHECK ? state : 0, &result));
}
