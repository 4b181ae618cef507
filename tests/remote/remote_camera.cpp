/*
 * Forwards the remote tests' needs to the one simulated camera the test program shares, turning a
 * refusal by camsim into a gtest failure. Faults and records live in that camera and outlast a
 * test, so reset_camera() is what separates one test from the next.
 */
#include "remote_camera.h"

#include <gtest/gtest.h>

#include <string.h>

#include "program_camera.h"

sim_env *remote_camera(void)
{
    return program_camera();
}

void set_fault(const char *target, const char *mode)
{
    g_autoptr(GError) error = nullptr;
    // ASSERT_TRUE leaves only this helper: the calling test is marked failed but runs on.
    ASSERT_TRUE(sim_env_set_fault(program_camera(), target, mode, &error)) << target << " " << mode << ": " << error->message;
}

void reset_camera(void)
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_clear_faults(camera, &error)) << error->message;
    for (const char *service : {"ptz-agent", "lens", "remote-control"})
        ASSERT_TRUE(sim_env_set_service_absent(camera, service, FALSE, &error)) << error->message;
    ASSERT_TRUE(sim_env_clear_records(camera, &error)) << error->message;
}

json_t *records_of(const char *service, const char *call)
{
    return program_camera_records(service, call);
}

// Strings come back unquoted, other values as compact JSON: 7 gives "7". A missing key, a JSON
// null and an empty string all give "".
std::string member(json_t *record, const char *key)
{
    json_t *value = json_object_get(record, key);
    if (json_is_string(value))
        return json_string_value(value);
    if (!value || json_is_null(value))
        return "";
    // JSON_ENCODE_ANY is needed for bare numbers and booleans, which json_dumps otherwise refuses.
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    return text ? text : "";
}
