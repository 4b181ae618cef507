/*
 * Hands request text straight to the calibration dispatcher in this process and returns its reply,
 * registering API versions 1.0 and 1.1 first if none are.
 */
#include "dispatcher_requests.h"

#include <glib.h>

#include "api/api_version.h"
#include "api/dispatch.h"

namespace manual_test {

std::string api(const std::string &text)
{
    /* As the intake registers it before the first request. */
    if (!supported_api_versions) {
        json_add_supported_api_version(1, 0);
        json_add_supported_api_version(1, 1);
    }
    g_autofree gchar *reply = get_positioning_calibration_response(text.c_str());
    // The returned string copies the text before g_autofree releases it.
    return reply ? reply : "(no reply)";
}

std::string call(const std::string &method, const std::string &params)
{
    return api(request(method, params));
}

} // namespace manual_test
