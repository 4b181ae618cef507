#include "remote_camera.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

sim_env *camera = nullptr;

class RemoteCamera : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        sim_env_options options = {};
        camera = sim_env_up(&options, &error);
        ASSERT_NE(camera, nullptr) << error->message;
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
    }
    void TearDown() override { g_clear_pointer(&camera, sim_env_free); }
};

const auto *const registered = ::testing::AddGlobalTestEnvironment(new RemoteCamera);

} // namespace

sim_env *remote_camera(void)
{
    return camera;
}

void set_fault(const char *target, const char *mode)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_set_fault(camera, target, mode, &error)) << target << " " << mode << ": " << error->message;
}

void reset_camera(void)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_clear_faults(camera, &error)) << error->message;
    for (const char *service : {"ptz-agent", "lens", "remote-control"})
        ASSERT_TRUE(sim_env_set_service_absent(camera, service, FALSE, &error)) << error->message;
    ASSERT_TRUE(sim_env_clear_records(camera, &error)) << error->message;
}

json_t *records_of(const char *service, const char *call)
{
    g_autoptr(GError) error = nullptr;
    json_t *records = sim_env_get_records(camera, &error);
    json_t *selected = json_array();
    if (!records) {
        ADD_FAILURE() << error->message;
        return selected;
    }
    size_t index;
    json_t *record;
    json_array_foreach(records, index, record)
    {
        if (member(record, "service") == service && (!call || member(record, "call") == call))
            json_array_append(selected, record);
    }
    json_decref(records);
    return selected;
}

std::string member(json_t *record, const char *key)
{
    json_t *value = json_object_get(record, key);
    if (json_is_string(value))
        return json_string_value(value);
    if (!value || json_is_null(value))
        return "";
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    return text ? text : "";
}
