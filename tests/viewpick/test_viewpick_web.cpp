/*
 * The view-mode service behind the real web server on the simulated camera: who is served by
 * account, what choosing a mode does to the video pipeline, the camera parameter and the stored
 * setting, the rule against "quad" while a sensor is rotated, the restore at a restart, and the
 * answer to anything but POST.  The firmware's side is read and reset through camsim's control
 * interface.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http_client.h"
#include "program_camera.h"
#include "sim_env.h"
#include "table_cases.h"

namespace {

const bool configured = program_camera_configure([] {
    sim_env_options options = {};
    options.viewpick = true;
    options.nginx = true;
    return options;
}());

const char *const parameter_name = "root.Image.I4.Enabled";

std::string url()
{
    return sim_env_get(program_camera(), "SIMCAM_VIEWPICK_URL");
}

std::string password()
{
    return sim_env_http_password(program_camera());
}

/* The service's reply texts: one line of JSON, then the CGI text's line end. */
std::string reply(const std::string &method, const std::string &member)
{
    return R"({"apiVersion": "1.0", "method": ")" + method + "\", " + member + "}\r\n";
}

std::string error_reply(const std::string &method, int code, const std::string &message)
{
    return reply(method, R"("error": {"code": )" + std::to_string(code) + R"(, "message": ")" +
                             message + "\"}");
}

std::string info_reply(const std::string &current, const std::string &modes)
{
    return reply("getViewModeInfo",
                 R"("data": {"current": ")" + current + R"(", "viewModes": )" + modes + "}");
}

const std::string both_modes = R"(["single", "quad"])";

std::string request_body(const std::string &method, const std::string &params = "")
{
    return R"({"apiVersion": "1.0", "method": ")" + method + "\"" +
           (params.empty() ? "" : ", \"params\": " + params) + "}";
}

/* A request as USER, with the run's password, that the web server lets through: the service's
 * reply text. */
std::string call(const std::string &user, const std::string &method, const std::string &params = "")
{
    auto response = http_client::request("POST", url(), { { "Content-Type", "application/json" } },
                                         request_body(method, params), user, password());
    EXPECT_EQ(response.status, 200) << response.headers;
    return response.body;
}

std::string set_mode(const std::string &mode)
{
    return call("operator", "setViewMode", R"({"value": ")" + mode + "\"}");
}

const std::string set_mode_done = reply("setViewMode", R"("data": {})");

/* The video pipeline's live mode and the parameter that follows it, as camsim holds them. */
std::string live_mode()
{
    return video_info(program_camera(), "view_mode.name");
}

std::string parameter()
{
    return camera_parameter(program_camera(), parameter_name);
}

/* The mode in the service's configuration file. */
std::string stored_mode()
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(file, sim_env_get(program_camera(), "VIEWPICK_CONFIG_FILE"),
                                   G_KEY_FILE_NONE, &error))
        return std::string("(") + error->message + ")";
    g_autofree char *mode = g_key_file_get_string(file, "general", "view_mode", &error);
    return mode ? mode : std::string("(") + error->message + ")";
}

/* Every case starts from no sensor rotated, both modes available and "single" everywhere. */
class ViewpickWebTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(program_camera(), nullptr);
        set_rotations(program_camera(), { 0, 0, 0, 0 });
        set_video_info(program_camera(), "available_view_modes", "single,quad");
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(set_mode("single"), set_mode_done);
        ASSERT_EQ(live_mode(), "single");
        ASSERT_EQ(parameter(), "no");
        ASSERT_EQ(stored_mode(), "single");
    }
};

/* Who gets what from getViewModeInfo. */
enum class credentials { right, wrong, none };

struct access_case {
    const char *name;
    const char *user;
    credentials given;
    const char *claimed_user; /* sent by the client as X-Authenticated-User, or NULL */
    int status;
    bool served; /* with status 200: the info, else error 2001 */
};

const access_case access_cases[] = {
    { "admin", "admin", credentials::right, nullptr, 200, true },
    { "operator", "operator", credentials::right, nullptr, 200, true },
    { "viewer", "viewer", credentials::right, nullptr, 200, false },
    { "guest", "guest", credentials::right, nullptr, 200, false },
    { "anonymous", "anonymous", credentials::right, nullptr, 200, false },
    { "viewer_claiming_admin", "viewer", credentials::right, "admin", 200, false },
    { "no_credentials", "", credentials::none, nullptr, 401, false },
    { "operator_wrong_password", "operator", credentials::wrong, nullptr, 401, false },
    { "unknown_account", "root", credentials::right, nullptr, 401, false },
};

void PrintTo(const access_case &c, std::ostream *os)
{
    *os << c.name;
}

class AccountAccess : public ViewpickWebTest, public ::testing::WithParamInterface<access_case> {};

TEST_P(AccountAccess, GetViewModeInfo)
{
    const access_case &c = GetParam();
    http_client::header_list headers = { { "Content-Type", "application/json" } };
    if (c.claimed_user)
        headers.push_back({ "X-Authenticated-User", c.claimed_user });
    std::string secret = c.given == credentials::wrong ? password() + "x" : password();
    auto response = http_client::request("POST", url(), headers, request_body("getViewModeInfo"),
                                         c.given == credentials::none ? "" : c.user, secret);
    ASSERT_EQ(response.status, c.status) << response.headers;
    if (c.status != 200)
        return;
    EXPECT_EQ(response.body, c.served ? info_reply("single", both_modes)
                                      : error_reply("getViewModeInfo", 2001, "Access forbidden."));
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountAccess, ::testing::ValuesIn(access_cases), case_name());

TEST_F(ViewpickWebTest, QuadReachesThePipelineTheParameterAndTheFile)
{
    ASSERT_EQ(set_mode("quad"), set_mode_done);
    EXPECT_EQ(live_mode(), "quad");
    EXPECT_EQ(parameter(), "yes");
    EXPECT_EQ(stored_mode(), "quad");
    EXPECT_EQ(call("admin", "getViewModeInfo"), info_reply("quad", both_modes));
}

/* Sensor and rotation of the camera's one rotated sensor. */
struct rotation_case {
    const char *name;
    int sensor;
    int degrees;
};

const rotation_case rotation_cases[] = {
    { "sensor2_90", 2, 90 },
    { "sensor0_270", 0, 270 },
};

void PrintTo(const rotation_case &c, std::ostream *os)
{
    *os << c.name;
}

class RotatedSensor : public ViewpickWebTest,
                      public ::testing::WithParamInterface<rotation_case> {};

TEST_P(RotatedSensor, RefusesQuadAndOffersOnlySingle)
{
    camera_command(program_camera(), "SetAutoRotation",
                   g_variant_new("(ii)", GetParam().sensor, GetParam().degrees));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(set_mode("quad"), error_reply("setViewMode", 1000, "Invalid parameter value."));
    EXPECT_EQ(live_mode(), "single");
    EXPECT_EQ(parameter(), "no");
    EXPECT_EQ(stored_mode(), "single");
    EXPECT_EQ(call("operator", "getViewModeInfo"), info_reply("single", R"(["single"])"));
}

INSTANTIATE_TEST_SUITE_P(Rotations, RotatedSensor, ::testing::ValuesIn(rotation_cases),
                         case_name());

TEST_F(ViewpickWebTest, RestartRestoresTheStoredMode)
{
    ASSERT_EQ(set_mode("quad"), set_mode_done);
    /* The pipeline comes back in "single", as after a restart of the camera's video. */
    set_video_info(program_camera(), "view_mode.name", "single");
    ASSERT_EQ(live_mode(), "single");

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_restart_viewpick(program_camera(), &error)) << error->message;
    EXPECT_EQ(live_mode(), "quad");
    EXPECT_EQ(parameter(), "yes");
    EXPECT_EQ(stored_mode(), "quad");
    EXPECT_EQ(call("operator", "getViewModeInfo"), info_reply("quad", both_modes));
}

/* A batch of COUNT copies of ITEM, as JSON text. */
std::string batch_of(size_t count, const std::string &item)
{
    std::string text = "[";
    for (size_t i = 0; i < count; i++)
        text += (i ? ", " : "") + item;
    return text + "]";
}

TEST_F(ViewpickWebTest, BatchesAreServedUpToSixteenRequestsAndRefusedWholeBeyond)
{
    struct batch_case {
        const char *name;
        size_t size;
        bool served;
    };
    const batch_case cases[] = {
        { "sixteen", 16, true },
        { "seventeen", 17, false },
    };
    const std::string set_quad = request_body("setViewMode", R"({"value": "quad"})");
    const std::string done = R"({"apiVersion": "1.0", "method": "setViewMode", "data": {}})";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set_mode("single"), set_mode_done);
        clear_records(program_camera());
        auto response = http_client::request("POST", url(),
                                             { { "Content-Type", "application/json" } },
                                             batch_of(c.size, set_quad), "operator", password());
        ASSERT_EQ(response.status, 200) << response.headers;
        if (c.served) {
            EXPECT_EQ(response.body, batch_of(c.size, done) + "\r\n");
            EXPECT_EQ(live_mode(), "quad");
            continue;
        }
        EXPECT_EQ(response.body,
                  error_reply("unknown", 2005, "Batch too large. At most 16 requests supported."));
        g_autoptr(json_t) records = camera_records(program_camera());
        EXPECT_EQ(json_array_size(records), 0u) << "the firmware was asked: " << json_text(records);
        EXPECT_EQ(live_mode(), "single");
        EXPECT_EQ(stored_mode(), "single");
    }
}

TEST_F(ViewpickWebTest, GetIsAnsweredWithTheEnvelopeOfItsError)
{
    auto response = http_client::request("GET", url(), {}, "", "operator", password());
    ASSERT_EQ(response.status, 200) << response.headers;
    EXPECT_EQ(response.body, error_reply("unknown", 2002,
                                         "HTTP request type not supported. Only POST supported."));
    EXPECT_NE(response.headers.find("Content-Type: application/json"), std::string::npos)
        << response.headers;
}

} // namespace
