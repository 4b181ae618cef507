#include "program_camera.h"

#include <gtest/gtest.h>

#include "http_client.h"

namespace {

sim_env *camera = nullptr;

struct configuration {
    sim_env_options options = {};
    void (*after_up)() = nullptr;
    void (*before_down)() = nullptr;
};

/* Set during static initialisation, read when the tests start: a function's static, so the
 * order in which the program's files are initialised does not matter. */
configuration &configured()
{
    static configuration setup;
    return setup;
}

void bring_up()
{
    g_autoptr(GError) error = nullptr;
    camera = sim_env_up(&configured().options, &error);
    ASSERT_NE(camera, nullptr) << error->message;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
    /* The service's code in this process keeps its lens models and earlier records where the
     * camera's would. */
    g_setenv("AIMCAL_LENS_FILE", sim_env_get(camera, "AIMCAL_LENS_FILE"), TRUE);
    g_setenv("AIMCAL_PENDING_FILE", sim_env_get(camera, "AIMCAL_PENDING_FILE"), TRUE);
    if (configured().after_up)
        configured().after_up();
}

class ProgramCamera : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!camera)
            bring_up();
    }
    void TearDown() override
    {
        // The hook runs while the camera is still up, and is skipped when it never came up.
        if (camera && configured().before_down)
            configured().before_down();
        g_clear_pointer(&camera, sim_env_free);
    }
};

// GoogleTest owns the environment from here on and deletes it itself.
const auto *const registered = ::testing::AddGlobalTestEnvironment(new ProgramCamera);

} // namespace

bool program_camera_configure(const sim_env_options &options, void (*after_up)(),
                              void (*before_down)())
{
    // A second call replaces the whole earlier configuration, hooks included.
    configured() = { options, after_up, before_down };
    return true;
}

sim_env *program_camera(void)
{
    if (!camera)
        bring_up();
    return camera;
}

std::string program_camera_api_post(const std::string &body)
{
    const std::string url = std::string(sim_env_get(program_camera(), "SIMCAM_HTTP_URL")) +
                            "/local/aimcal/aimcal.fcgi";
    auto response = http_client::request("POST", url, { { "Content-Type", "application/json" } },
                                         body, sim_env_get(program_camera(), "SIMCAM_HTTP_USER"),
                                         sim_env_http_password(program_camera()));
    // EXPECT_EQ lets the function go on, so the body is returned for any status.
    EXPECT_EQ(response.status, 200) << response.headers;
    return response.body;
}
