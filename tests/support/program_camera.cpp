#include "program_camera.h"

#include <gtest/gtest.h>

namespace {

sim_env *camera = nullptr;

/* Set during static initialisation, read when the tests start: a function's static, so the
 * order in which the program's files are initialised does not matter. */
sim_env_options &configured_options()
{
    static sim_env_options options = {};
    return options;
}

void bring_up()
{
    g_autoptr(GError) error = nullptr;
    camera = sim_env_up(&configured_options(), &error);
    ASSERT_NE(camera, nullptr) << error->message;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
}

class ProgramCamera : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!camera)
            bring_up();
    }
    void TearDown() override { g_clear_pointer(&camera, sim_env_free); }
};

const auto *const registered = ::testing::AddGlobalTestEnvironment(new ProgramCamera);

const char *text_member(json_t *record, const char *key)
{
    return json_string_value(json_object_get(record, key));
}

} // namespace

bool program_camera_configure(const sim_env_options &options)
{
    configured_options() = options;
    return true;
}

sim_env *program_camera(void)
{
    if (!camera)
        bring_up();
    return camera;
}

GVariant *program_camera_control(const char *method, GVariant *parameters,
                                 const char *reply_type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply =
        sim_env_control_call(program_camera(), method, parameters, reply_type, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << error->message;
    return reply;
}

void program_camera_command(const char *method, GVariant *parameters)
{
    GVariant *reply = program_camera_control(method, parameters, NULL);
    if (reply)
        g_variant_unref(reply);
}

json_t *program_camera_records(const char *service, const char *call)
{
    json_t *selected = json_array();
    g_autoptr(GError) error = nullptr;
    json_t *all = sim_env_get_records(program_camera(), &error);
    if (!all) {
        ADD_FAILURE() << error->message;
        return selected;
    }
    size_t index;
    json_t *record;
    json_array_foreach(all, index, record)
    {
        const char *record_service = text_member(record, "service");
        const char *record_call = text_member(record, "call");
        if (record_service && g_str_equal(record_service, service) &&
            (!call || (record_call && g_str_equal(record_call, call))))
            json_array_append(selected, record);
    }
    json_decref(all);
    return selected;
}
