/*
 * Reading the stored calibrations and aiming with them (getStoredCalibration, getPointPosition)
 * through the dispatcher, in process against the simulated camera's undistorted default scene:
 * the parameters and errors, the replies word for word, and the PTZ position of points of a
 * sensor's image against the world's truth after a manual calibration and for a centre written
 * without a lens model.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "calibration_common/lens_store.h"
#include "calibration_in_process.h"
#include "table_cases.h"
#include "workflow/manual/manual_calibration.h"

namespace {

using namespace manual_test;
using calibration_api::request_in;

const char stored_method[] = "getStoredCalibration";
const char point_method[] = "getPointPosition";

/* A request asked in 1.1, the version the two methods came with. */
std::string call_1_1(const std::string &method, const std::string &params = "")
{
    return api(request_in("1.1", method, params));
}

std::string point_params(int camera, double x, double y)
{
    g_autofree gchar *text = g_strdup_printf(R"({"camera": %d, "x": %.17g, "y": %.17g})", camera, x,
                                             y);
    return text;
}

/* The pan and tilt of a getPointPosition reply, and its model; NAN where missing. */
struct aimed {
    double pan;
    double tilt;
    std::string model;
};
aimed point_position(int camera, double x, double y)
{
    const std::string reply = call_1_1(point_method, point_params(camera, x, y));
    g_autoptr(json_t) root = parse_reply(reply);
    const json_t *data = json_object_get(root, "data");
    EXPECT_NE(data, nullptr) << reply;
    const json_t *pan = json_object_get(data, "pan"), *tilt = json_object_get(data, "tilt");
    const char *model = json_string_value(json_object_get(data, "model"));
    return { json_is_number(pan) ? json_number_value(pan) : NAN,
             json_is_number(tilt) ? json_number_value(tilt) : NAN, model ? model : "" };
}

/* The corners, the centre and the middle of two edges. */
const direction image_points[] = { { 0, 0 },  { -1, 1 }, { 1, 1 },  { -1, -1 },
                                   { 1, -1 }, { 0, -1 }, { 1, 0.5 } };

/* Every point of CAMERA's image is aimed at where the truth says that point looks, within
 * TOLERANCE degrees, by MODEL. */
void expect_aims_as_the_truth(int camera, const char *model, double tolerance)
{
    for (const direction &point : image_points) {
        SCOPED_TRACE("camera " + std::to_string(camera) + " point " + std::to_string(point.pan) +
                     ", " + std::to_string(point.tilt));
        const aimed position = point_position(camera, point.pan, point.tilt);
        const direction truth = true_direction(camera, point.pan, point.tilt);
        EXPECT_EQ(position.model, model);
        EXPECT_LT(fabs(remainder(position.pan - truth.pan, 360.0)), tolerance)
            << position.pan << " truth " << truth.pan;
        EXPECT_LT(fabs(position.tilt - truth.tilt), tolerance)
            << position.tilt << " truth " << truth.tilt;
        EXPECT_LE(fabs(position.pan), 180.0);
    }
}

class StoredApi : public ::testing::Test {
protected:
    void SetUp() override { reset_calibration_state(); }
    void TearDown() override
    {
        if (current_session)
            call("abortManualCalibration");
    }
};

/* ---- Parameters and errors ---- */

enum class setup {
    none,
    not_calibrated,    /* camera 2's record status 0 */
    in_progress,       /* ... 1 */
    skipped,           /* ... 3 */
    record_unreadable, /* camera 2's record cannot be read */
    no_field_of_view,  /* camera 2 calibrated without a lens model, its lens without a field */
};

struct error_case {
    const char *name;
    setup before;
    const char *version;
    const char *method;
    const char *params; /* nullptr: none */
    int code;
    const char *message;
};

const error_case error_cases[] = {
    { "StoredAt10", setup::none, "1.0", stored_method, nullptr, 8002,
      "Could not find implementation for method getStoredCalibration" },
    { "PointAt10", setup::none, "1.0", point_method, R"({"camera": 2, "x": 0, "y": 0})", 8002,
      "Could not find implementation for method getPointPosition" },
    { "NoParams", setup::none, "1.1", point_method, nullptr, 4001,
      "Failed to find key 'params' in JSON input" },
    { "NoCamera", setup::none, "1.1", point_method, R"({"x": 0, "y": 0})", 4001,
      "Failed to find key 'camera' in JSON input" },
    { "NoX", setup::none, "1.1", point_method, R"({"camera": 2, "y": 0})", 4001,
      "Failed to find key 'x' in JSON input" },
    { "NoY", setup::none, "1.1", point_method, R"({"camera": 2, "x": 0})", 4001,
      "Failed to find key 'y' in JSON input" },
    { "CameraText", setup::none, "1.1", point_method, R"({"camera": "2", "x": 0, "y": 0})", 4002,
      "Invalid JSON input value type for key 'camera'" },
    { "CameraReal", setup::none, "1.1", point_method, R"({"camera": 2.0, "x": 0, "y": 0})", 4002,
      "Invalid JSON input value type for key 'camera'" },
    { "XText", setup::none, "1.1", point_method, R"({"camera": 2, "x": "0", "y": 0})", 4002,
      "Invalid JSON input value type for key 'x'" },
    { "YNull", setup::none, "1.1", point_method, R"({"camera": 2, "x": 0, "y": null})", 4002,
      "Invalid JSON input value type for key 'y'" },
    { "CameraZero", setup::none, "1.1", point_method, R"({"camera": 0, "x": 0, "y": 0})", 1000,
      "Invalid value '0' for parameter 'camera'" },
    { "CameraFive", setup::none, "1.1", point_method, R"({"camera": 5, "x": 0, "y": 0})", 1000,
      "Invalid value '5' for parameter 'camera'" },
    { "XBeyondTheEdge", setup::none, "1.1", point_method, R"({"camera": 2, "x": 1.5, "y": 0})",
      1000, "Invalid value '1.5' for parameter 'x'" },
    { "YBelowTheEdge", setup::none, "1.1", point_method, R"({"camera": 2, "x": 0, "y": -1.01})",
      1000, "Invalid value '-1.01' for parameter 'y'" },
    { "XBeyondFloat", setup::none, "1.1", point_method, R"({"camera": 2, "x": 1e39, "y": 0})", 1000,
      "Invalid value '1e+39' for parameter 'x'" },
    { "NotCalibrated", setup::not_calibrated, "1.1", point_method,
      R"({"camera": 2, "x": 0, "y": 0})", 21, "Sensor is not calibrated" },
    { "InProgress", setup::in_progress, "1.1", point_method, R"({"camera": 2, "x": 0, "y": 0})", 21,
      "Sensor is not calibrated" },
    { "Skipped", setup::skipped, "1.1", point_method, R"({"camera": 2, "x": 0, "y": 0})", 21,
      "Sensor is not calibrated" },
    { "PointRecordUnreadable", setup::record_unreadable, "1.1", point_method,
      R"({"camera": 2, "x": 0, "y": 0})", 10, "Error reading calibration data" },
    { "StoredRecordUnreadable", setup::record_unreadable, "1.1", stored_method, nullptr, 10,
      "Error reading calibration data" },
    { "NoFieldOfView", setup::no_field_of_view, "1.1", point_method,
      R"({"camera": 2, "x": 0.5, "y": 0.5})", 13, "Error calculating calibration" },
};

class StoredApiError : public StoredApi, public ::testing::WithParamInterface<error_case> {};

TEST_P(StoredApiError, AnswersWithItsCode)
{
    const error_case &c = GetParam();
    const unsigned status[] = { 2, 0, 1, 3, 2, 2 };
    agent_set_calibration(2, 20.0, -30.0, status[static_cast<int>(c.before)], 0);
    if (c.before == setup::record_unreadable)
        set_fault(program_camera(), "ptz-agent/2.GetCalibrationData", "error");
    if (c.before == setup::no_field_of_view)
        set_fault(program_camera(), "lens/1.OpticsWideHFoV", "value:0");

    EXPECT_EQ(api(request_in(c.version, c.method, c.params ? c.params : "")),
              error_reply(c.method, c.code, c.message, c.version));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredApiError, ::testing::ValuesIn(error_cases), case_name());

/* ---- The stored calibrations ---- */

/* The record's centre, status and type as the PTZ agent keeps them; the lens only where the
 * record is calibrated; its time only where it is known. */
TEST_F(StoredApi, ReadsEachSensorsRecordAndLensModel)
{
    agent_set_calibration(1, 12.5, -31.25, 2, 1);
    agent_set_calibration(3, 40.0, -20.0, 3, 0);
    agent_set_calibration(4, -40.0, -30.0, 2, 0);
    lens_record lens = { { 12.5, -31.25, 0.375, 35.0625, 26.5, 0.015625 },
                         LENS_FIT_ROLL | LENS_FIT_K1,
                         0.0078125,
                         0.0,
                         0.00048828125,
                         0.40625,
                         812,
                         4,
                         LENS_SOURCE_AUTOMATIC,
                         1799093523 };
    ASSERT_TRUE(lens_store_save(1, &lens, nullptr));
    ASSERT_TRUE(lens_store_save(3, &lens, nullptr)) << "not shown: the sensor was skipped";

    const std::string expected = R"({
  "apiVersion": "1.1",
  "context": "c",
  "method": "getStoredCalibration",
  "data": {
    "cameras": [
      {
        "camera": 1,
        "status": 2,
        "type": 1,
        "pan": 12.5,
        "tilt": -31.25,
        "lens": {
          "source": "automatic",
          "made": "2027-01-04T20:12:03Z",
          "pan": 12.5,
          "tilt": -31.25,
          "roll": 0.375,
          "hfov": 35.0625,
          "vfov": 26.5,
          "k1": 0.015625,
          "fitted": [
            "roll",
            "k1"
          ],
          "rollError": 0.0078125,
          "hfovError": 0.0,
          "k1Error": 0.00048828125,
          "rmsPixels": 0.40625,
          "pairs": 812,
          "positions": 4
        }
      },
      {
        "camera": 2,
        "status": 0,
        "type": 0
      },
      {
        "camera": 3,
        "status": 3,
        "type": 0
      },
      {
        "camera": 4,
        "status": 2,
        "type": 0,
        "pan": -40.0,
        "tilt": -30.0
      }
    ]
  }
})";
    EXPECT_EQ(api(R"({"apiVersion": "1.1", "context": "c", "method": "getStoredCalibration"})"),
              expected);

    /* A model stored before its time was kept: no "made". */
    lens.made = 0;
    lens.fitted = 0;
    lens.source = LENS_SOURCE_MANUAL;
    ASSERT_TRUE(lens_store_save(1, &lens, nullptr));
    g_autoptr(json_t) root = parse_reply(call_1_1(stored_method));
    const json_t *read = json_object_get(
        json_array_get(json_object_get(json_object_get(root, "data"), "cameras"), 0), "lens");
    EXPECT_EQ(json_object_get(read, "made"), nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(read, "source")), "manual");
    EXPECT_EQ(json_array_size(json_object_get(read, "fitted")), 0u);
}

/* ---- Aiming ---- */

/* A centre another client wrote, without a lens model: the pinhole of the lens service's fields
 * of view at the record's centre, which on an undistorted scene is the truth but for the record's
 * single precision once the sensors' rolls are knocked out of them. */
TEST_F(StoredApi, AimsWithTheCentreAloneWhereNoLensModelIsStored)
{
    g_autoptr(json_t) all = camera_truth(program_camera());
    for (int camera = 1; camera <= 4; camera++) {
        const json_t *sensor = json_array_get(json_object_get(all, "sensors"),
                                              static_cast<size_t>(camera - 1));
        knock_sensor(program_camera(), camera - 1, 0.0, 0.0,
                     -json_number_value(json_object_get(sensor, "roll")));
        const direction centre = true_centre(camera);
        agent_set_calibration(camera, centre.pan, centre.tilt, 2, 0);
    }
    for (int camera = 1; camera <= 4; camera++)
        expect_aims_as_the_truth(camera, "centre", 0.05);

    /* The right edge of a sensor looking along pan 179.5 lies beyond 180: wrapped. */
    agent_set_calibration(1, 179.5, -30.0, 2, 0);
    const aimed wrapped = point_position(1, 1.0, 0.0);
    EXPECT_LT(wrapped.pan, 0.0);
    EXPECT_GT(wrapped.pan, -180.0);
}

/* One manual calibration with exact aiming at five targets: while it is open the sensor reads as
 * in progress and is not aimed with; once saved, its lens model aims every point as the truth. */
TEST_F(StoredApi, AimsWithTheLensModelOfAManualCalibration)
{
    const int camera = 3;
    g_autoptr(json_t) all = camera_truth(program_camera());
    const json_t *sensor = json_array_get(json_object_get(all, "sensors"),
                                          static_cast<size_t>(camera - 1));
    g_autofree gchar *start = g_strdup_printf(
        R"({"camera": %d, "width": %d, "height": %d})", camera,
        static_cast<int>(json_integer_value(json_object_get(sensor, "width"))),
        static_cast<int>(json_integer_value(json_object_get(sensor, "height"))));
    ASSERT_EQ(call("startManualCalibration", start), empty_reply("startManualCalibration"));
    for (const direction &target :
         { direction{ 0, 0 }, direction{ 0.8, 0.8 }, direction{ -0.8, -0.8 },
           direction{ -0.8, 0.8 }, direction{ 0.8, -0.8 } }) {
        g_autofree gchar *params = g_strdup_printf(R"({"x": %g, "y": %g})", target.pan,
                                                   target.tilt);
        const std::string selected = call("selectCalibrationTarget", params);
        ASSERT_EQ(selected.find("\"error\""), std::string::npos) << selected;
        aim(camera, target.pan, target.tilt);
        ASSERT_EQ(call("onCalibrationTarget"), empty_reply("onCalibrationTarget"));
    }
    EXPECT_EQ(call_1_1(point_method, point_params(camera, 0, 0)),
              error_reply(point_method, 21, "Sensor is not calibrated", "1.1"));
    g_autoptr(json_t) open = parse_reply(call_1_1(stored_method));
    EXPECT_EQ(
        json_integer_value(json_object_get(
            json_array_get(json_object_get(json_object_get(open, "data"), "cameras"), camera - 1),
            "status")),
        1);

    const gint64 saved_after = lens_store_now();
    ASSERT_EQ(call("saveManualCalibration"), empty_reply("saveManualCalibration"));
    expect_aims_as_the_truth(camera, "manual", 0.05);

    g_autoptr(json_t) root = parse_reply(call_1_1(stored_method));
    const json_t *entry = json_array_get(json_object_get(json_object_get(root, "data"), "cameras"),
                                         camera - 1);
    const json_t *lens = json_object_get(entry, "lens");
    EXPECT_STREQ(json_string_value(json_object_get(lens, "source")), "manual");
    g_autoptr(GDateTime) made = g_date_time_new_from_iso8601(
        json_string_value(json_object_get(lens, "made")), nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_GE(g_date_time_to_unix(made), saved_after);
    EXPECT_EQ(json_integer_value(json_object_get(lens, "positions")), 5);
}

} // namespace
