/*
 * A firmware that stops answering, for real: camsim stopped (SIGSTOP) under both services while
 * clients ask them through nginx.  Each request, and one queued behind it, is answered by the
 * service with its own error instead of running into the web server's timeout (504), and once the
 * firmware goes on (SIGCONT) the service answers as before.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "calibration_api_texts.h"
#include "json_autoptr.h"
#include "http_client.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

const char *const password = "test-operator-secret";
const bool configured = program_camera_configure([] {
    sim_env_options options = {};
    options.aimcal = true;
    options.viewpick = true;
    options.nginx = true;
    options.http_password = password;
    return options;
}());

/* Longer than the web server's read timeout, so that a 504 shows as such. */
const int client_timeout_s = 100;

/* camsim stopped for the object's life: every firmware service on the bus keeps its calls
 * unanswered, while the bus itself serves. */
class stopped_firmware {
public:
    explicit stopped_firmware(sim_env *camera)
    {
        std::string pid_file = std::string(sim_env_dir(camera)) + "/camsim.pid";
        g_autofree char *text = nullptr;
        if (g_file_get_contents(pid_file.c_str(), &text, nullptr, nullptr))
            pid_ = atoi(text);
        stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
    }
    ~stopped_firmware() { go_on(); }
    stopped_firmware(const stopped_firmware &) = delete;
    stopped_firmware &operator=(const stopped_firmware &) = delete;

    bool stopped() const { return stopped_; }
    void go_on()
    {
        if (stopped_)
            kill(pid_, SIGCONT);
        stopped_ = false;
    }

private:
    int pid_ = 0;
    bool stopped_ = false;
};

http_client::response post(const char *path, const std::string &body)
{
    std::string url = std::string(sim_env_get(program_camera(), "SIMCAM_HTTP_URL")) + path;
    return http_client::request("POST", url, { { "Content-Type", "application/json" } }, body,
                                "operator", password, client_timeout_s);
}

struct silence_case {
    const char *name;
    const char *path;
    std::string request;        /* sent first, and again once the firmware goes on */
    std::string silent_reply;   /* its answer while the firmware is silent */
    std::string queued_request; /* sent while the first is being served */
    std::string queued_reply;
};

void PrintTo(const silence_case &c, std::ostream *os)
{
    *os << c.name;
}

const char *const aimcal_path = "/local/aimcal/aimcal.fcgi";
const char *const viewpick_path = "/local/viewpick/viewpick.cgi";

const std::string view_mode_request = R"({"apiVersion": "1.0", "method": "getViewModeInfo"})";
const std::string view_mode_failed =
    R"({"apiVersion": "1.0", "method": "getViewModeInfo", "error": {"code": 8000, "message": )"
    R"("Internal error, could not complete request."}})"
    "\r\n";

class SilentFirmware : public ::testing::TestWithParam<silence_case> {};

TEST_P(SilentFirmware, AnswersWithTheServiceErrorAndServesOnceItGoesOn)
{
    const auto &c = GetParam();
    ASSERT_EQ(post(c.path, c.request).status, 200);

    stopped_firmware firmware(program_camera());
    ASSERT_TRUE(firmware.stopped());
    http_client::response first;
    std::thread client([&] { first = post(c.path, c.request); });
    /* Sent while the first is being served, so it waits behind it. */
    g_usleep(500 * G_TIME_SPAN_MILLISECOND);
    http_client::response queued = post(c.path, c.queued_request);
    client.join();
    firmware.go_on();

    EXPECT_EQ(first.status, 200) << first.headers << first.body;
    EXPECT_EQ(first.body, c.silent_reply);
    EXPECT_EQ(queued.status, 200) << queued.headers << queued.body;
    EXPECT_EQ(queued.body, c.queued_reply);

    http_client::response after = post(c.path, c.request);
    EXPECT_EQ(after.status, 200) << after.headers;
    g_autoptr(json_t) reply = calibration_api::parse_reply(after.body);
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(json_object_get(reply, "data"), nullptr) << after.body;
}

INSTANTIATE_TEST_SUITE_P(
    Services, SilentFirmware,
    ::testing::Values(
        silence_case{ "aimcal_status", aimcal_path,
                      calibration_api::request("getCalibrationStatus"),
                      calibration_api::error_reply("getCalibrationStatus", 10,
                                                   "Error reading calibration data"),
                      calibration_api::request("getCalibrationStatus"),
                      calibration_api::error_reply("getCalibrationStatus", 10,
                                                   "Error reading calibration data") },
        silence_case{ "aimcal_status_then_versions", aimcal_path,
                      calibration_api::request("getCalibrationStatus"),
                      calibration_api::error_reply("getCalibrationStatus", 10,
                                                   "Error reading calibration data"),
                      calibration_api::request("getSupportedVersions"),
                      calibration_api::supported_versions_reply() },
        silence_case{ "viewpick_mode", viewpick_path, view_mode_request, view_mode_failed,
                      view_mode_request, view_mode_failed }),
    case_name());

} // namespace
