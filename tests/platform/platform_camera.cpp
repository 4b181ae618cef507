#include "platform_camera.h"

#include <gtest/gtest.h>

#include "api/camsim_api.h"

namespace {

sim_env *camera = nullptr;

class PlatformCamera : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        sim_env_options options = {};
        camera = sim_env_up(&options, &error);
        ASSERT_NE(camera, nullptr) << error->message;
        /* The libraries find the bus as the view-mode service does. */
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
    }
    void TearDown() override { g_clear_pointer(&camera, sim_env_free); }
};

const auto *const registered = ::testing::AddGlobalTestEnvironment(new PlatformCamera);

} // namespace

sim_env *platform_camera(void)
{
    return camera;
}

void reset_platform_camera(void)
{
    ASSERT_NE(camera, nullptr);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_clear_faults(camera, &error)) << error->message;
    for (const char *service : { CAMSIM_SERVICE_PARAMETERS, CAMSIM_SERVICE_VIDEO })
        ASSERT_TRUE(sim_env_set_service_absent(camera, service, FALSE, &error))
            << error->message;
    g_autoptr(GVariant) info = platform_control("GetVideoInfo", NULL, "(a{ss})");
    ASSERT_NE(info, nullptr);
    g_autoptr(GVariantIter) entries = NULL;
    g_variant_get(info, "(a{ss})", &entries);
    const char *key = NULL;
    while (g_variant_iter_next(entries, "{&s&s}", &key, NULL)) {
        if (!g_str_equal(key, CAMSIM_VIDEO_KEY_MODE) &&
            !g_str_equal(key, CAMSIM_VIDEO_KEY_AVAILABLE)) {
            platform_control_call("RemoveVideoInfo", g_variant_new("(s)", key));
        }
    }
    platform_control_call("SetVideoInfo",
                          g_variant_new("(ss)", CAMSIM_VIDEO_KEY_MODE, "single"));
    platform_control_call("SetVideoInfo",
                          g_variant_new("(ss)", CAMSIM_VIDEO_KEY_AVAILABLE, "single,quad"));
    platform_control_call("SetParameter", g_variant_new("(ss)", "root.Image.I4.Enabled", "no"));
    ASSERT_TRUE(sim_env_clear_records(camera, &error)) << error->message;
}

json_t *platform_records(const char *service, const char *call)
{
    json_t *selected = json_array();
    g_autoptr(GError) error = nullptr;
    json_t *all = sim_env_get_records(camera, &error);
    if (!all) {
        ADD_FAILURE() << error->message;
        return selected;
    }
    size_t index;
    json_t *record;
    json_array_foreach(all, index, record)
    {
        const char *record_service = json_string_value(json_object_get(record, "service"));
        const char *record_call = json_string_value(json_object_get(record, "call"));
        if (record_service && record_call && g_str_equal(record_service, service) &&
            g_str_equal(record_call, call))
            json_array_append(selected, record);
    }
    json_decref(all);
    return selected;
}

GVariant *platform_control(const char *method, GVariant *parameters, const char *reply_type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = sim_env_control_call(camera, method, parameters, reply_type, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << error->message;
    return reply;
}

void platform_control_call(const char *method, GVariant *parameters)
{
    GVariant *reply = platform_control(method, parameters, NULL);
    if (reply)
        g_variant_unref(reply);
}

std::string live_video_info(const char *key)
{
    g_autoptr(GVariant) reply = platform_control("GetVideoInfo", NULL, "(a{ss})");
    if (!reply)
        return "";
    g_autoptr(GVariant) info = g_variant_get_child_value(reply, 0);
    const char *value = NULL;
    return g_variant_lookup(info, key, "&s", &value) ? value : "";
}

std::string json_text(const json_t *value)
{
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
    return text ? text : "(null)";
}
