#include "api/handlers.h"

#include "calibration_common/api_error.h"
#include "api/json_request.h"
#include "api/json_response.h"
#include "log/debug_categories.h"

gchar *handle_set_dynamic_syslog_debug(const gchar *text, const api_version *version,
                                       const gchar *context, GError **error)
{
    g_return_val_if_fail(!error || !*error, nullptr);
    g_assert(text);

    g_autofree gchar *value = nullptr;
    if (!json_parse_param(text, VALUE_STRING, "value", &value, error))
        return nullptr;
    if (!set_debug_category(value)) {
        // g_set_error formats its own copy of the text, so value can still be freed on return.
        g_set_error(error, API_ERROR, API_ERROR_INVALID_VALUE,
                    "Invalid value '%s' for parameter '%s'", value, "value");
        return nullptr;
    }
    return json_success_response(version, context, "setDynamicSyslogDebug");
}
