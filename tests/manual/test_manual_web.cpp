/*
 * One whole manual calibration as an operator does it, through the real web server in front of
 * the real service on the simulated camera: start, targets spread over the image with the PTZ
 * camera steered onto each by the simulated operator (camsimctl aim, with a little aiming noise),
 * save; the PTZ agent then holds the calibrated centre close to the simulated world's truth and
 * the event producer has heard of it.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "calibration_api_texts.h"
#include "http_client.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

// The initialiser runs before main, so the camera's options are in place before any test body
// runs. The lambda is there because options are set member by member, and what is not named stays
// zero from the empty braces.
const bool configured = program_camera_configure([] {
    sim_env_options options = {};
    options.aimcal = true;
    options.nginx = true;
    return options;
}());

/* One API request through the web server with the operator's credentials: the reply's body. */
std::string post(const std::string &body)
{
    return program_camera_api_post(body);
}

using calibration_api::empty_reply;
using calibration_api::request;

/* camsimctl, run as the operator runs it, on the camera's bus; its standard output parsed. */
json_t *camsimctl(const std::vector<std::string> &words)
{
    g_autofree char *program = sim_env_program(program_camera(), "camsimctl");
    // The program runs under timeout, which ends it after 60 seconds and kills it 5 seconds later
    // if it is still there. The spawn below blocks, so a hanging tool would otherwise hang the
    // test.
    std::vector<char *> argv = { const_cast<char *>("timeout"),
                                 const_cast<char *>("--kill-after=5"), const_cast<char *>("60"),
                                 program };
    // The pointers are borrowed from the words, which outlive the synchronous call.
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    g_auto(GStrv) environment = sim_env_child_environment(program_camera());
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = 0;
    g_autoptr(GError) error = nullptr;
    // The search path flag is needed because "timeout" is a bare name. A false return means the
    // process could not be run at all; its exit status is judged separately below.
    if (!g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, &err, &status, &error)) {
        ADD_FAILURE() << error->message;
        return nullptr;
    }
    // Any exit status other than zero counts as a failure, including the one timeout gives when
    // the time has run out.
    if (!g_spawn_check_wait_status(status, &error)) {
        ADD_FAILURE() << "camsimctl " << words[0] << ": " << err;
        return nullptr;
    }
    return calibration_api::parse_reply(out);
}

struct centre {
    double pan, tilt;
};

// Cameras count from 1 and the sensors array from 0, so camera 4 is element 3. If camsimctl fails,
// the lookups pass the null along and the centre becomes 0, 0, with the failure already recorded.
centre true_centre(int camera_number)
{
    g_autoptr(json_t) truth = camsimctl({ "truth" });
    json_t *sensor = json_array_get(json_object_get(truth, "sensors"),
                                    static_cast<size_t>(camera_number - 1));
    return { json_number_value(json_object_get(sensor, "pan")),
             json_number_value(json_object_get(sensor, "tilt")) };
}

/* The PTZ agent's calibration record of CAMERA, read from the agent itself. */
json_t *agent_record(int camera_number)
{
    g_autoptr(GError) error = nullptr;
    GDBusConnection *bus = sim_env_bus(program_camera(), &error);
    EXPECT_NE(bus, nullptr) << error->message;
    if (!bus)
        return nullptr;
    const std::string path = "/com/orvo/RemotePtzAgent1/Channel/" + std::to_string(camera_number);
    // The expected reply type is given, so an answer of another shape becomes an error here and
    // never reaches the unpacking below. The call gives up after 5000 milliseconds.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "com.orvo.RemotePtzAgent1", path.c_str(), "com.orvo.RemotePtzAgent1.Channel",
        "GetCalibrationData", nullptr, G_VARIANT_TYPE("((dduu))"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    // The message is read only when the expectation fails, and that is when the error is set.
    EXPECT_NE(reply, nullptr) << error->message;
    if (!reply)
        return nullptr;
    double pan = 0, tilt = 0;
    guint32 status = 0, type = 0;
    // The outer parentheses are the reply's argument list and the inner ones the record. The
    // variables must match in width: double for d and 32 bits unsigned for u.
    g_variant_get(reply, "((dduu))", &pan, &tilt, &status, &type);
    return json_pack("{s:f, s:f, s:i, s:i}", "pan", pan, "tilt", tilt, "status", status, "type",
                     type);
}

struct calibration_case {
    const char *name;
    int camera;
    double tolerance;        /* degrees between the saved centre and the truth */
    double prediction_error; /* degrees between a prediction and where the target truly lies */
};

void PrintTo(const calibration_case &c, std::ostream *os)
{
    *os << c.name;
}

class WholeCalibration : public ::testing::TestWithParam<calibration_case> {};

// For each target the order is select, aim, confirm. The prediction is thus made before the camera
// is steered to the target and can rest only on targets confirmed earlier.
TEST_P(WholeCalibration, SavesTheTrueCentre)
{
    const auto &c = GetParam();
    const std::string camera_text = std::to_string(c.camera);
    // Kept as text so that the request and camsimctl receive exactly the same coordinates.
    const std::vector<std::pair<std::string, std::string>> targets = {
        { "0", "0" },      { "0.5", "0.5" },   { "-0.5", "0.5" },
        { "0.5", "-0.5" }, { "-0.5", "-0.5" }, { "0.75", "0.1" }
    };

    ASSERT_EQ(post(request("startManualCalibration",
                           "{\"camera\": " + camera_text + ", \"width\": 1280, \"height\": 960}")),
              empty_reply("startManualCalibration"));

    // Gives the aims the seeds 1 to 6, fixed for each target, so every run asks for the same
    // noise.
    int seed = 1;
    for (const auto &target : targets) {
        SCOPED_TRACE("target " + target.first + ", " + target.second);
        const std::string prediction = post(
            request("selectCalibrationTarget",
                    "{\"x\": " + target.first + ", \"y\": " + target.second + "}"));
        g_autoptr(json_t)
            aimed = camsimctl({ "aim", camera_text, target.first, target.second, "--noise", "0.05",
                                "--seed", std::to_string(seed++) });
        ASSERT_NE(aimed, nullptr);
        // Recognises the first target by its address, which works only while the loop variable is
        // a reference.
        if (&target == &targets.front()) {
            EXPECT_EQ(prediction, empty_reply("selectCalibrationTarget"))
                << "no prediction without data points";
        } else {
            g_autoptr(json_t) root = calibration_api::parse_reply(prediction);
            json_t *data = json_object_get(root, "data");
            EXPECT_NEAR(json_number_value(json_object_get(data, "pan")),
                        json_number_value(json_object_get(aimed, "true_pan")), c.prediction_error)
                << prediction;
            EXPECT_NEAR(json_number_value(json_object_get(data, "tilt")),
                        json_number_value(json_object_get(aimed, "true_tilt")), c.prediction_error)
                << prediction;
        }
        // Fatal on failure, because later predictions and the saved centre build on each confirmed
        // point.
        ASSERT_EQ(post(request("onCalibrationTarget")), empty_reply("onCalibrationTarget"));
    }

    // Taken before the save so that only later records match. Taken afterwards, the number could
    // already include the event, and the wait would miss it.
    const json_int_t before_save = last_record_seq(program_camera());
    ASSERT_EQ(post(request("saveManualCalibration")), empty_reply("saveManualCalibration"));

    const centre truth = true_centre(c.camera);
    g_autoptr(json_t) record = agent_record(c.camera);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(record, "status")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(record, "type")), 0);
    EXPECT_NEAR(json_number_value(json_object_get(record, "pan")), truth.pan, c.tolerance);
    EXPECT_NEAR(json_number_value(json_object_get(record, "tilt")), truth.tilt, c.tolerance);

    record_match manual_event = { "event-producer", "SendEvent" };
    manual_event.topic = "PositioningCalibration/ManualCalibration";
    manual_event.accepted_only = true;
    manual_event.after_seq = before_save;
    // The event is waited for because it may reach the producer's record after the save has been
    // answered.
    g_autoptr(json_t) events = wait_records(program_camera(), manual_event, 1, 10.0);
    ASSERT_NE(events, nullptr);
    json_t *event = json_array_get(events, 0);
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(event, "values"), "source")),
              c.camera);

    /* The status now tells the camera is calibrated, manually. */
    g_autoptr(json_t) status = calibration_api::parse_reply(post(request("getCalibrationStatus")));
    json_t *entry = json_array_get(json_object_get(json_object_get(status, "data"), "cameras"),
                                   static_cast<size_t>(c.camera - 1));
    // Confirms that the entry picked by position really is this camera's, before its status and
    // type are judged.
    EXPECT_EQ(json_integer_value(json_object_get(entry, "camera")), c.camera);
    EXPECT_EQ(json_integer_value(json_object_get(entry, "status")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(entry, "type")), 0);
}

INSTANTIATE_TEST_SUITE_P(Cameras, WholeCalibration,
                         ::testing::Values(calibration_case{ "camera_1_narrow", 1, 0.15, 1.0 },
                                           calibration_case{ "camera_4_widest", 4, 0.6, 1.5 }),
                         case_name());

} // namespace
