#include "api/dispatch.h"

#include <string.h>

#include "calibration_common/api_error.h"
#include "api/json_request.h"
#include "api/json_response.h"
#include "api/handlers.h"
#include "backends/system_bus.h"

namespace {

using text_handler = gchar *(*)(const gchar *, const api_version *, const gchar *, GError **);
using plain_handler = gchar *(*)(const api_version *, const gchar *, GError **);
using infallible_handler = gchar *(*)(const api_version *, const gchar *);

/* One row per method; exactly one of the three handler shapes is set.  A method is served from
 * version SINCE on: asked in an earlier version it is not there, as before it came. */
struct dispatch_row {
    const char *method;
    text_handler with_text;
    plain_handler without_text;
    infallible_handler without_error;
    api_version since = { 1, 0 };
};

const dispatch_row dispatch_table[] = {
    { "startManualCalibration", handle_start, nullptr, nullptr },
    { "abortManualCalibration", nullptr, handle_abort, nullptr },
    { "saveManualCalibration", nullptr, handle_save, nullptr },
    { "skipManualCalibration", handle_skip, nullptr, nullptr },
    { "selectCalibrationTarget", handle_select_target, nullptr, nullptr },
    { "onCalibrationTarget", nullptr, handle_on_target, nullptr },
    { "getCalibrationInformation", handle_get_information, nullptr, nullptr },
    { "getCalibrationStatus", handle_get_status, nullptr, nullptr },
    { "startAutoCalibration", handle_start_auto_calibration, nullptr, nullptr },
    { "abortAutoCalibration", nullptr, nullptr, handle_abort_auto_calibration },
    { "getAutoCalibrationState", nullptr, nullptr, handle_get_auto_calibration_state },
    { "getSupportedVersions", nullptr, handle_get_supported_versions, nullptr },
    { "setDynamicSyslogDebug", handle_set_dynamic_syslog_debug, nullptr, nullptr },
    { "getStoredCalibration", nullptr, handle_get_stored_calibration, nullptr, { 1, 1 } },
    { "getPointPosition", handle_get_point_position, nullptr, nullptr, { 1, 1 } },
    { "startCalibrationCheck", handle_start_calibration_check, nullptr, nullptr, { 1, 1 } },
    { "getCalibrationCheckState", nullptr, nullptr, handle_get_calibration_check_state, { 1, 1 } },
    { "abortCalibrationCheck", nullptr, nullptr, handle_abort_calibration_check, { 1, 1 } },
};

gchar *dispatch_method(const gchar *text, const gchar *method, const api_version *version,
                       const gchar *context, GError **error)
{
    for (const auto &row : dispatch_table) {
        if (strcmp(row.method, method) != 0 ||
            !api_version_at_least(version, row.since.major, row.since.minor))
            continue;
        if (row.with_text)
            return row.with_text(text, version, context, error);
        if (row.without_text)
            return row.without_text(version, context, error);
        return row.without_error(version, context);
    }
    g_set_error(error, API_ERROR, API_ERROR_NO_IMPLEMENTATION,
                "Could not find implementation for method %s", method);
    return nullptr;
}

} // namespace

gchar *handle_get_supported_versions(const api_version *version, const gchar *context,
                                     GError **error)
{
    g_return_val_if_fail(!error || !*error, nullptr);
    // The header check has already run, so even this method is refused when the request names an
    // unsupported version.
    return json_supported_versions_response(version, context);
}

gchar *get_positioning_calibration_response(const gchar *text)
{
    g_assert(text);

    g_autoptr(GError) error = nullptr;
    g_autofree gchar *context = nullptr;
    g_autofree gchar *method = nullptr;
    const api_version *version = nullptr;

    gchar *response = nullptr;
    if (get_json_header_information(text, &context, &version, &method, &error)) {
        system_bus_begin_request();
        response = dispatch_method(text, method, version, context, &error);
        system_bus_end_request();
    }
    if (error || !response) {
        g_free(response);
        response = json_error_response(version, nullptr, method, error);
    }
    return response;
}
