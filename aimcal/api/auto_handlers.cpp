/* The automatic calibration methods: start a run on its own thread, ask it to stop, its state. */
#include "api/handlers.h"

#include <syslog.h>

#include "calibration_common/api_error.h"
#include "api/auto_json.h"
#include "api/json_response.h"
#include "workflow/auto/auto_calibration_run.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/manual/manual_calibration.h"

gchar *handle_start_auto_calibration(const gchar *text, const api_version *version,
                                     const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !(*error), nullptr);
    g_assert(text);

    /* The parameters come first: a malformed request during a run gets its parameter error. */
    g_autoptr(calibration_sensors) sensors = nullptr;
    if (!json_parse_start_auto_calibration(text, &sensors, error))
        return nullptr;
    if (manual_calibration_is_active() || !auto_calibration_try_start()) {
        g_set_error_literal(error, API_ERROR, API_ERROR_INVALID_STATE, "Invalid state");
        return nullptr;
    }

    /* The run owns the record from here and is never joined. */
    g_autoptr(GError) thread_error = nullptr;
    calibration_sensors *handed = g_steal_pointer(&sensors);
    GThread *thread = g_thread_try_new("calibration thread", auto_calibration_thread, handed,
                                       &thread_error);
    if (!thread) {
        syslog(LOG_ERR, "Failed to create calibration thread: %s", thread_error->message);
        calibration_sensors_free(handed);
        auto_calibration_set_idle();
        g_set_error_literal(error, API_ERROR, API_ERROR_INTERNAL, "Internal error");
        return nullptr;
    }
    g_thread_unref(thread);
    return json_success_response(version, context, "startAutoCalibration");
}

gchar *handle_abort_auto_calibration(const api_version *version, const gchar *context)
{
    auto_calibration_abort();
    return json_success_response(version, context, "abortAutoCalibration");
}

gchar *handle_get_auto_calibration_state(const api_version *version, const gchar *context)
{
    return json_integer_response(version, context, "getAutoCalibrationState", "state",
                                 auto_calibration_get_state());
}
