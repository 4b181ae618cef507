/*
 * Methods whose calibration logic is not in this build yet.  They keep their rows in the dispatch
 * table and answer 8002 "Could not find implementation for method %s", as an unknown method would.
 */
#include "api/handlers.h"

#include "api/api_error.h"
#include "api/json_response.h"

static void set_not_implemented(GError **error, const gchar *method)
{
    g_set_error(error, API_ERROR, API_ERROR_NO_IMPLEMENTATION,
                "Could not find implementation for method %s", method);
}

#define PENDING_WITH_TEXT(function, method)                                                        \
    gchar *function(const gchar *text, const api_version *, const gchar *, GError **error)         \
    {                                                                                              \
        g_return_val_if_fail(!error || !*error, nullptr);                                          \
        g_assert(text);                                                                            \
        set_not_implemented(error, method);                                                        \
        return nullptr;                                                                            \
    }

/* Handlers that cannot fail build their error response themselves. */
#define PENDING_WITHOUT_ERROR(function, method)                                                    \
    gchar *function(const api_version *version, const gchar *)                                     \
    {                                                                                              \
        g_autoptr(GError) error = nullptr;                                                         \
        set_not_implemented(&error, method);                                                       \
        return json_error_response(version, nullptr, method, error);                               \
    }

PENDING_WITH_TEXT(handle_start_auto_calibration, "startAutoCalibration")
PENDING_WITHOUT_ERROR(handle_abort_auto_calibration, "abortAutoCalibration")
PENDING_WITHOUT_ERROR(handle_get_auto_calibration_state, "getAutoCalibrationState")
