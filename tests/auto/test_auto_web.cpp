/*
 * One whole automatic calibration of all four sensors as an installer starts it: through the real
 * web server in front of the real service on the simulated camera, its lenses distorted and its
 * sensors rolled (tests/auto/distorted.scene).  The event producer hears the run's progress in
 * order, every sensor ends up calibrated near the simulated world's truth, and its lens model is
 * kept beside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auto_in_process.h"
#include "calibration_common/lens_store.h"
#include "http_client.h"

namespace {

using namespace auto_test;

const bool configured = use_scene("distorted.scene", true);

/* One API request through the web server with the operator's credentials: the reply's body. */
std::string post(const std::string &body)
{
    return program_camera_api_post(body);
}

int remote_state()
{
    g_autoptr(json_t) reply = manual_test::parse_reply(post(request("getAutoCalibrationState")));
    json_t *state = json_object_get(json_object_get(reply, "data"), "state");
    EXPECT_TRUE(json_is_integer(state));
    return static_cast<int>(json_integer_value(state));
}

/* How far a stored centre may lie from the truth: the lens fit over every match's pairs places a
 * centre to about half of one of the snapshot's 0.094-degree pixels, wide lens or narrow. */
constexpr double tolerance = 0.05;

/* The PTZ position of each corner, the centre and an edge's middle of CAMERA's image, as the
 * service gives it, looks where that spot of the image looks by the truth. */
void expect_aims_as_the_truth(int camera)
{
    const struct {
        double x, y;
    } points[] = { { 0, 0 }, { -1, 1 }, { 1, 1 }, { -1, -1 }, { 1, -1 }, { 0.5, -1 } };
    for (const auto &point : points) {
        g_autofree gchar *params = g_strdup_printf(R"({"camera": %d, "x": %g, "y": %g})", camera,
                                                   point.x, point.y);
        const std::string reply = post(
            calibration_api::request_in("1.1", "getPointPosition", params));
        g_autoptr(json_t) root = manual_test::parse_reply(reply);
        const json_t *data = json_object_get(root, "data");
        EXPECT_STREQ(json_string_value(json_object_get(data, "model")), "automatic") << reply;
        const direction aimed = { json_number_value(json_object_get(data, "pan")),
                                  json_number_value(json_object_get(data, "tilt")) };
        direction truth = {};
        ASSERT_TRUE(true_pixel_direction(program_camera(), camera, point.x, point.y, &truth.pan,
                                         &truth.tilt));
        EXPECT_LT(angle_between(aimed, truth), tolerance)
            << "point " << point.x << ", " << point.y << ": " << reply << " truth " << truth.pan
            << ", " << truth.tilt;
    }
}

/* Each sensor's stored calibration as read back: the record and the run's lens model, made
 * during the run. */
void expect_stored_calibrations()
{
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    const std::string reply = post(calibration_api::request_in("1.1", "getStoredCalibration"));
    g_autoptr(json_t) root = manual_test::parse_reply(reply);
    const json_t *cameras = json_object_get(json_object_get(root, "data"), "cameras");
    ASSERT_EQ(json_array_size(cameras), 4u) << reply;
    for (int camera = 1; camera <= 4; camera++) {
        const json_t *entry = json_array_get(cameras, static_cast<size_t>(camera - 1));
        const agent_record stored = agent_record_of(camera);
        EXPECT_EQ(json_integer_value(json_object_get(entry, "status")), 2) << reply;
        EXPECT_EQ(json_integer_value(json_object_get(entry, "type")), 1) << reply;
        EXPECT_EQ(json_number_value(json_object_get(entry, "pan")), stored.pan) << reply;
        const json_t *lens = json_object_get(entry, "lens");
        EXPECT_STREQ(json_string_value(json_object_get(lens, "source")), "automatic") << reply;
        g_autoptr(GDateTime) made = g_date_time_new_from_iso8601(
            json_string_value(json_object_get(lens, "made")), nullptr);
        ASSERT_NE(made, nullptr) << reply;
        EXPECT_LE(g_date_time_to_unix(made), now) << reply;
        EXPECT_GT(g_date_time_to_unix(made), now - static_cast<gint64>(run_timeout_s)) << reply;
    }
}

TEST(WholeAutoCalibration, CalibratesEverySensorWithItsProgressInOrder)
{
    reset_camera(program_camera());
    ASSERT_EQ(post(request("startAutoCalibration", R"({"camera": [1, 2, 3, 4]})")),
              empty_reply("startAutoCalibration"));

    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(run_timeout_s * 1e6);
    int state = 1;
    while ((state = remote_state()) != 0 && g_get_monotonic_time() < deadline) {
        EXPECT_EQ(state, 1);
        g_usleep(200 * G_TIME_SPAN_MILLISECOND);
    }
    ASSERT_EQ(state, 0) << "the run did not end within " << run_timeout_s << " s";

    /* One RUNNING event after every attempt but an eighteenth, then STOPPED. */
    const auto events = state_events();
    const size_t attempts = moves().size();
    ASSERT_GE(attempts, 1u);
    ASSERT_LE(attempts, 18u);
    auto expected = running_summaries(static_cast<int>(attempts < 18 ? attempts : 17));
    expected.push_back("STOPPED 100 0");
    EXPECT_EQ(event_summaries(events), expected);
    for (size_t i = 0; i < events.size(); i++) {
        EXPECT_EQ(events[i].sources, "1,2,3,4");
        for (int sensor = 0; sensor < 4 && i > 0; sensor++)
            EXPECT_GE(events[i].sensors[sensor], events[i - 1].sensors[sensor])
                << "a best score only rises";
    }

    for (int camera = 1; camera <= 4; camera++) {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const agent_record stored = agent_record_of(camera);
        EXPECT_EQ(stored.status, 2u);
        EXPECT_EQ(stored.type, 1u);
        const direction truth = true_centre(camera);
        EXPECT_LT(angle_between({ stored.pan, stored.tilt }, truth), tolerance)
            << "stored " << stored.pan << ", " << stored.tilt << ", truth " << truth.pan << ", "
            << truth.tilt << ", score " << events.back().sensors[camera - 1];

        /* The model beside it agrees with the stored centre, and what it fitted of the lens with
         * the truth: within the goals, or three of its standard errors where a narrow lens shows
         * its distortion only faintly in these small snapshots. */
        lens_record model = {};
        ASSERT_TRUE(lens_store_load(static_cast<guint>(camera), &model));
        EXPECT_EQ(model.source, LENS_SOURCE_AUTOMATIC);
        EXPECT_NEAR(model.model.pan, stored.pan, 1e-4);
        EXPECT_NEAR(model.model.tilt, stored.tilt, 1e-4);
        EXPECT_GT(model.pairs, 0u);
        g_autoptr(json_t) all = camera_truth(program_camera());
        const json_t *sensor = json_array_get(json_object_get(all, "sensors"),
                                              static_cast<size_t>(camera - 1));
        auto truth_of = [&](const char *key) {
            return json_number_value(json_object_get(sensor, key));
        };
        if (model.fitted & LENS_FIT_ROLL) {
            EXPECT_NEAR(model.model.roll, truth_of("roll"), MAX(0.05, 3 * model.roll_error));
        }
        if (model.fitted & LENS_FIT_HFOV) {
            EXPECT_NEAR(model.model.hfov, truth_of("hfov"), MAX(0.3, 3 * model.hfov_error));
        }
        if (model.fitted & LENS_FIT_K1) {
            EXPECT_NEAR(model.model.k1, truth_of("k1"), MAX(0.01, 3 * model.k1_error));
        }
        expect_aims_as_the_truth(camera);
    }
    expect_stored_calibrations();
}

} // namespace
