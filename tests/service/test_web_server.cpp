/* The calibration API through the real web server, with and without the operator's credentials. */
#include <gtest/gtest.h>

#include "calibration_api_texts.h"
#include "http_client.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

// The case table keeps c_str() pointers into these two strings, so they must live as long as the
// tests.
const std::string supported_versions_request = calibration_api::request("getSupportedVersions");
const std::string supported_versions_reply = calibration_api::supported_versions_reply();

const char *const password = "test-operator-secret";
// Runs during static initialisation, so the options are in place before a test body first asks for
// program_camera(). The web server gets the same password that the cases send.
const bool configured = program_camera_configure([] {
    sim_env_options options = {};
    options.aimcal = true;
    options.nginx = true;
    options.http_password = password;
    return options;
}());

// Holds plain pointers and owns nothing: whatever a case refers to must outlive the test run.
struct web_case {
    const char *name;
    const char *method;
    const char *path;
    const char *content_type; /* nullptr: none sent */
    const char *body;
    const char *user;
    const char *password;
    int status;
    const char *reply; /* exact body; nullptr: not checked */
};

void PrintTo(const web_case &c, std::ostream *os)
{
    *os << c.name;
}

class WebServer : public ::testing::TestWithParam<web_case> {};

TEST_P(WebServer, Answers)
{
    const auto &c = GetParam();
    http_client::header_list headers;
    // With nullptr no Content-Type header is added at all, which is different from sending an
    // empty one.
    if (c.content_type)
        headers.emplace_back("Content-Type", c.content_type);
    // The base URL and the path are simply joined, so each path brings its own leading slash.
    std::string url = std::string(sim_env_get(program_camera(), "SIMCAM_HTTP_URL")) + c.path;
    auto response = http_client::request(c.method, url, headers, c.body, c.user, c.password);
    EXPECT_EQ(response.status, c.status) << response.headers;
    // The 401 and 404 cases give no reply text, so for them the status alone decides.
    if (c.reply) {
        EXPECT_EQ(response.body, c.reply);
    }
}

// Compared byte for byte, line breaks and indentation included. The error travels in the body: the
// HTTP status of this case is still 200.
const char *const wrong_type_reply =
    "{\n"
    "  \"method\": \"\",\n"
    "  \"error\": {\n"
    "    \"code\": 4000,\n"
    "    \"message\": \"Failed to load JSON content type 'text/plain'\"\n"
    "  }\n"
    "}";

// The refused logins each change one thing: wrong_password keeps the valid user and unknown_user
// the valid password, so neither half is enough alone. The 404 case sends valid credentials, so
// the path is the only reason for its refusal.
INSTANTIATE_TEST_SUITE_P(
    Requests, WebServer,
    ::testing::Values(
        web_case{ "operator_is_answered", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "operator", password, 200,
                  supported_versions_reply.c_str() },
        web_case{ "no_credentials", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "", "", 401, nullptr },
        web_case{ "wrong_password", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "operator", "guess", 401, nullptr },
        web_case{ "unknown_user", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "intruder", password, 401, nullptr },
        web_case{ "get_is_told_to_post", "GET", "/local/aimcal/aimcal.fcgi", nullptr, "",
                  "operator", password, 200, R"({"errorMsg": "Please use HTTP post"})" },
        web_case{ "wrong_content_type", "POST", "/aimcal.fcgi", "text/plain", "{}", "operator",
                  password, 200, wrong_type_reply },
        web_case{ "other_paths_are_not_served", "POST", "/local/aimcal/other.fcgi",
                  "application/json", supported_versions_request.c_str(), "operator", password, 404,
                  nullptr }),
    case_name());

} // namespace
