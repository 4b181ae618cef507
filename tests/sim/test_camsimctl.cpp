/* camsimctl as scripts and people use it. */

#include "event_producer_client.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <vector>
#include "table_cases.h"

namespace {

// What one run of camsimctl left behind. `status` is the exit code, or -1 when the process did not
// exit by itself, for instance after a signal.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

class CamsimctlTest : public CamsimTest {
protected:
    // Runs camsimctl with ARGS in the environment of this test's own camera and waits for it to
    // end, collecting both output streams. ARGS holds borrowed pointers, so strings behind a
    // `c_str()` must live until the call returns.
    run_result run(const std::vector<const char *> &args)
    {
        g_autofree char *program = sim_env_program(env, "camsimctl");
        g_auto(GStrv) child_env = sim_env_child_environment(env);
        // The command runs under `timeout 30`, so a camsimctl that hangs ends with status 124
        // instead of blocking the whole test run. That also keeps a hang distinct from the exit
        // status 1 of an ordinary failure.
        std::vector<char *> argv = { const_cast<char *>("timeout"), const_cast<char *>("30"),
                                     program };
        for (const char *arg : args)
            argv.push_back(const_cast<char *>(arg));
        // g_spawn_sync finds the end of the arguments by this NULL, so it has to be pushed last.
        argv.push_back(NULL);
        g_autofree char *out = NULL;
        g_autofree char *err = NULL;
        int wait_status = 0;
        g_autoptr(GError) error = NULL;
        EXPECT_TRUE(g_spawn_sync(NULL, argv.data(), child_env, G_SPAWN_SEARCH_PATH, NULL, NULL,
                                 &out, &err, &wait_status, &error))
            << error->message;
        int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        // Both buffers stay NULL when the spawn itself fails, and a std::string must not be built
        // from NULL.
        return { status, out ? out : "", err ? err : "" };
    }
};

TEST_F(CamsimctlTest, QueriesPrintWhatTheControlInterfaceHolds)
{
    // The camera belongs to this test alone, so its first declaration gets id 1. It also leaves
    // the one call that the queries below have to show.
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    g_autoptr(json_t) declarations = sim_env_get_declarations(env, &error);
    ASSERT_NE(declarations, nullptr) << error->message;
    g_autoptr(json_t) all = camera_records(env);

    // `expected` only borrows the values that the autoptrs above own.
    struct {
        const char *command;
        json_t *expected;
    } queries[] = { { "records", all }, { "declarations", declarations } };
    for (const auto &query : queries) {
        run_result result = run({ query.command });
        ASSERT_EQ(result.status, 0) << query.command << ": " << result.err;
        // The output is parsed and both sides go through json_text, so the layout in which
        // camsimctl prints its JSON does not matter.
        g_autoptr(json_t) printed = json_loads(result.out.c_str(), 0, NULL);
        EXPECT_EQ(json_text(printed), json_text(query.expected)) << query.command;
    }

    // The topic joins the topic0 and topic1 values of minimal_declaration with a slash. The call
    // was recorded before the wait starts, so the ten seconds are only a bound. The record found
    // has to be the first one the camera holds.
    run_result found = run({ "wait-record", "--call", "DeclareEvent", "--topic",
                             "PositioningCalibration/AutoCalibration", "--timeout", "10" });
    ASSERT_EQ(found.status, 0) << found.err;
    g_autoptr(json_t) record = json_loads(found.out.c_str(), 0, NULL);
    EXPECT_EQ(json_text(record), json_text(json_array_get(all, 0)));
}

TEST_F(CamsimctlTest, ActionsReachCamsim)
{
    // The fault concerns SendEvent only, so it cannot be what makes the DeclareEvent call further
    // down fail.
    run_result fault = run({ "fault", "event-producer.SendEvent", "service-unknown" });
    ASSERT_EQ(fault.status, 0) << fault.err;
    run_result faults = run({ "faults" });
    ASSERT_EQ(faults.status, 0) << faults.err;
    g_autoptr(json_t) listed = json_loads(faults.out.c_str(), 0, NULL);
    EXPECT_EQ(json_text(json_object_get(listed, "active")),
              R"({"event-producer.SendEvent":"service-unknown"})");

    run_result absent = run({ "absent", "event-producer" });
    ASSERT_EQ(absent.status, 0) << absent.err;
    g_autoptr(GError) error = NULL;
    // call_producer permits auto-start, which is why a bus name without an owner answers
    // ServiceUnknown here.
    g_autoptr(GVariant)
        reply = call_producer("DeclareEvent", minimal_declaration("AutoCalibration"), &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN));
    run_result present = run({ "present", "event-producer" });
    ASSERT_EQ(present.status, 0) << present.err;
    // Id 1 shows that the service is back and that the call made during its absence used up no id.
    EXPECT_EQ(declare("AutoCalibration"), 1);
}

struct failing_case {
    const char *name;
    std::vector<const char *> args;
};

// Inherits the fixture of the other tests, so each row of failing_cases runs against a camera of
// its own and cannot be affected by what an earlier row did.
class CamsimctlFailureTest : public CamsimctlTest,
                             public ::testing::WithParamInterface<failing_case> {};

TEST_P(CamsimctlFailureTest, ExitsOneWithOneLine)
{
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // This has to stop the test before the next check: on an empty string find() gives npos and
    // size() - 1 wraps around to the same value, so the two would compare equal.
    ASSERT_FALSE(result.err.empty());
    // The first line feed must be the last character, which means exactly one complete line. With
    // "camsimctl: x\n" the size is 13 and the line feed is at 12. Text without a line feed fails
    // too, as find() then gives npos.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    // rfind with position 0 tries only the start of the string, so this is a test for the prefix.
    EXPECT_EQ(result.err.rfind("camsimctl: ", 0), 0u) << result.err;
}

// Cameras are numbered from 1 and sensors from 0, so camera 5 and sensor 4 are each the first
// number past the four that exist. The arguments of `knock` are the sensor followed by pan, tilt
// and roll in degrees. NoSuchRecord has a short timeout of its own because it has to wait that
// timeout out before it fails.
const failing_case failing_cases[] = {
    { "UnknownCommand", { "reboot" } },
    { "MissingArgument", { "fault", "event-producer.DeclareEvent" } },
    { "BadMode", { "fault", "event-producer.DeclareEvent", "explode" } },
    { "UnknownService", { "absent", "sprinkler" } },
    { "WaitWithoutCall", { "wait-record" } },
    { "NoSuchRecord", { "wait-record", "--call", "SendEvent", "--timeout", "0.2" } },
    { "NoCameraFive", { "truth-pixel", "5", "10", "10" } },
    { "PixelNotANumber", { "truth-pixel", "1", "ten", "10" } },
    { "MoveBeyondRange", { "move", "30", "-95" } },
    { "MoveWithoutTilt", { "move", "30" } },
    { "SizeNotWxH", { "snapshot", "/nonexistent/s.jpg", "--size", "640" } },
    { "ImageIntoMissingFolder", { "sensor-image", "1", "/nonexistent/s.jpg" } },
    { "OptionTheCommandLacks", { "position", "--size", "64x48" } },
    { "KnockSensorFour", { "knock", "4", "1", "0", "0" } },
    { "KnockWithTwoAngles", { "knock", "0", "1", "2" } },
    { "KnockNeitherAnglesNorReset", { "knock", "0", "back" } },
    { "KnockPastStraightDown", { "knock", "0", "0", "-60", "0" } },
    { "KnockNotFinite", { "knock", "0", "nan", "0", "0" } },
};

// GoogleTest makes one test of each row and requires the generated names to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Camsim, CamsimctlFailureTest, ::testing::ValuesIn(failing_cases),
                         case_name());

// Jansson gives 0.0 for a missing member or one that is not a number, so a misspelt NAME reads as
// zero and does not fail by itself.
double member(const json_t *object, const char *name)
{
    return json_number_value(json_object_get(object, name));
}

TEST_F(CamsimctlTest, TruthPixelOfEachImageCentreIsItsTruth)
{
    run_result truth = run({ "truth" });
    ASSERT_EQ(truth.status, 0) << truth.err;
    g_autoptr(json_t) parsed = json_loads(truth.out.c_str(), 0, NULL);
    const json_t *sensors = json_object_get(parsed, "sensors");
    ASSERT_EQ(json_array_size(sensors), 4u);
    size_t index;
    json_t *sensor;
    json_array_foreach(sensors, index, sensor)
    {
        // The array index counts from 0 and the camera number from 1: index 0 is camera "1".
        std::string camera = std::to_string(index + 1);
        EXPECT_EQ(json_integer_value(json_object_get(sensor, "camera")), (json_int_t)index + 1);
        // No --size is given below, so the pixel is taken in the sensor's own width and height,
        // and half of each is the centre.
        std::string u = std::to_string(json_integer_value(json_object_get(sensor, "width")) / 2);
        std::string v = std::to_string(json_integer_value(json_object_get(sensor, "height")) / 2);
        run_result pixel = run({ "truth-pixel", camera.c_str(), u.c_str(), v.c_str() });
        ASSERT_EQ(pixel.status, 0) << pixel.err;
        g_autoptr(json_t) direction = json_loads(pixel.out.c_str(), 0, NULL);
        EXPECT_NEAR(member(direction, "pan"), member(sensor, "pan"), 1e-9) << camera;
        EXPECT_NEAR(member(direction, "tilt"), member(sensor, "tilt"), 1e-9) << camera;
    }

    /* A corner of a smaller image lies up and to the left of the centre. */
    run_result corner = run({ "truth-pixel", "1", "0", "0", "--size", "800x600" });
    ASSERT_EQ(corner.status, 0) << corner.err;
    g_autoptr(json_t) direction = json_loads(corner.out.c_str(), 0, NULL);
    const json_t *first = json_array_get(sensors, 0);
    // Pan grows to the right and tilt grows upwards, while v grows downwards. Pixel (0, 0)
    // therefore has the smaller pan and the larger tilt.
    EXPECT_LT(member(direction, "pan"), member(first, "pan"));
    EXPECT_GT(member(direction, "tilt"), member(first, "tilt"));

    run_result table = run({ "truth", "--table" });
    ASSERT_EQ(table.status, 0) << table.err;
    // g_strstrip works in place, hence the pointer into the string's own buffer. Without it the
    // final line feed would add an empty seventh field to the split.
    g_auto(GStrv) lines = g_strsplit(g_strstrip(&table.out[0]), "\n", -1);
    EXPECT_EQ(g_strv_length(lines), 6u) << table.out; /* heading, four sensors, the PTZ camera */
}

TEST_F(CamsimctlTest, MoveSteersThePtzCameraThatPositionReports)
{
    // --wait matters here: the position is read straight afterwards and must already show the
    // target with `moving` false.
    run_result moved = run({ "move", "-150.5", "-35", "--wait", "--timeout", "20" });
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out, "");
    run_result position = run({ "position" });
    ASSERT_EQ(position.status, 0) << position.err;
    g_autoptr(json_t) parsed = json_loads(position.out.c_str(), 0, NULL);
    EXPECT_EQ(json_text(parsed), R"({"pan":-150.5,"tilt":-35.0,"moving":false})");
    /* Where directions lie in the view from there: "U V IN-FRONT". */
    struct {
        std::vector<const char *> args;
        // Expected pixel. A negative v stands for "above the centre" where no exact value is
        // given.
        double u, v;
        // The last row looks exactly backwards: -150.5 + 180 = 29.5 in pan, with the sign of the
        // tilt turned round. That direction lies behind the camera.
        const char *in_front;
    } pixels[] = {
        { { "ptz-pixel", "-150.5", "-35" }, 960, 540, "true" },
        { { "ptz-pixel", "-150.5", "-35", "--size", "640x360" }, 320, 180, "true" },
        { { "ptz-pixel", "-150.5", "-30", "--size", "640x360" }, 320, -1, "true" },
        { { "ptz-pixel", "29.5", "35" }, 0, 0, "false" },
    };
    for (const auto &pixel : pixels) {
        run_result shown = run(pixel.args);
        ASSERT_EQ(shown.status, 0) << shown.err;
        g_auto(GStrv) fields = g_strsplit(g_strstrip(&shown.out[0]), " ", -1);
        ASSERT_EQ(g_strv_length(fields), 3u) << shown.out;
        EXPECT_STREQ(fields[2], pixel.in_front) << shown.out;
        // A direction behind the camera has no pixel to compare, so the zeros in its row are never
        // used.
        if (g_str_equal(pixel.in_front, "false"))
            continue;
        EXPECT_NEAR(g_ascii_strtod(fields[0], NULL), pixel.u, 1e-6) << shown.out;
        if (pixel.v >= 0)
            EXPECT_NEAR(g_ascii_strtod(fields[1], NULL), pixel.v, 1e-6) << shown.out;
        else /* five degrees up: above the centre, inside the view */
            EXPECT_LT(g_ascii_strtod(fields[1], NULL), 180.0) << shown.out;
    }
    g_autoptr(json_t) all = camera_records(env);
    EXPECT_EQ(json_array_size(all), 0u) << "steering by hand is not a call of the firmware";
}

TEST_F(CamsimctlTest, ImagesAreJpegFilesOfTheAskedSize)
{
    std::string dir = sim_env_dir(env);
    struct {
        std::vector<const char *> args;
        std::string file;
        int width;
        int height;
    } images[] = {
        { { "snapshot", "", "--size", "640x360" }, dir + "/snapshot.jpg", 640, 360 },
        { { "sensor-image", "2", "", "--size", "800x600" }, dir + "/sensor2.jpg", 800, 600 },
    };
    for (auto &image : images) {
        // An argument without characters marks where the output path goes, which is known only at
        // run time. The pointer is filled in once the table stands, so it refers to the string in
        // its final place and stays valid during the run.
        for (const char *&arg : image.args)
            if (!*arg)
                arg = image.file.c_str();
        run_result result = run(image.args);
        ASSERT_EQ(result.status, 0) << result.err;
        // imread gives an empty image for a file that is missing or cannot be decoded, and its
        // size of 0 by 0 then fails both checks.
        cv::Mat decoded = cv::imread(image.file, cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.cols, image.width) << image.file;
        EXPECT_EQ(decoded.rows, image.height) << image.file;
    }
}

/* A frame of CAMERA as the frame service delivers it to the calibration service, grey. */
cv::Mat grab_grey_frame(sim_env *env, int camera, const char *resolution)
{
    // CAMERA counts from 1, so sensor 1 is asked for as camera 2.
    g_autofree char *properties = g_strdup_printf("camera=%d&resolution=%s", camera, resolution);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = camera_bus_call(
        env, CAMSIM_FRAMES_BUS_NAME, CAMSIM_FRAMES_OBJECT_PATH, CAMSIM_FRAMES_INTERFACE, "GetFrame",
        g_variant_new("(ss)", "image/jpeg", properties), &error);
    EXPECT_NE(reply, nullptr) << error->message;
    // An empty image tells the caller of the failure; imdecode gives the same for bytes it cannot
    // decode.
    if (!reply)
        return cv::Mat();
    g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
    gsize size = 0;
    // The pointer leads into `bytes` and is valid only while that is held. The vector below takes
    // a copy for the decoder.
    const guchar *data = static_cast<const guchar *>(g_variant_get_fixed_array(bytes, &size, 1));
    return cv::imdecode(std::vector<guchar>(data, data + size), cv::IMREAD_GRAYSCALE);
}

/* camsimctl knock turns a sensor on its running camera: the truth follows, a frame grabbed after
 * it shows a spot where the truth of the knocked pose puts the spot's direction, and reset puts
 * everything back. */
TEST_F(CamsimctlTest, KnockTurnsASensorThatTruthAndFramesFollow)
{
    run_result truth = run({ "truth" });
    ASSERT_EQ(truth.status, 0) << truth.err;
    g_autoptr(json_t) before = json_loads(truth.out.c_str(), 0, NULL);
    const json_t *before_sensors = json_object_get(before, "sensors");
    const cv::Mat before_frame = grab_grey_frame(env, 2, "640x480");
    ASSERT_FALSE(before_frame.empty());
    /* The direction of a spot of camera 2's (sensor 1's) image, and the spot itself. */
    const cv::Rect patch(380, 240, 41, 41);
    // The centre of the patch: 380 + 20.5 = 400.5 and 240 + 20.5 = 260.5.
    const double spot_u = patch.x + patch.width / 2.0, spot_v = patch.y + patch.height / 2.0;
    // Asks for the truth at the moment of the call, so the same pixel gives another direction once
    // the sensor has been knocked. The check inside is an EXPECT because a fatal assertion cannot
    // be used in a function that returns a value.
    auto direction_of = [&](double u, double v) {
        std::string us = std::to_string(u), vs = std::to_string(v);
        run_result shown = run({ "truth-pixel", "2", us.c_str(), vs.c_str(), "--size", "640x480" });
        EXPECT_EQ(shown.status, 0) << shown.err;
        g_autoptr(json_t) parsed = json_loads(shown.out.c_str(), 0, NULL);
        return cv::Point2d(member(parsed, "pan"), member(parsed, "tilt"));
    };
    // Has to be taken before the knock, as it is the direction that the moved spot is compared
    // with at the end.
    const cv::Point2d spot = direction_of(spot_u, spot_v);

    /* The control method's own checks, past camsimctl's: the pose stays. */
    const struct {
        const char *name;
        const char *method;
        GVariant *parameters;
    } refused[] = {
        { "sensor 4", "KnockSensor", g_variant_new("(iddd)", 4, 1.0, 0.0, 0.0) },
        { "sensor -1", "UnknockSensor", g_variant_new("(i)", -1) },
        { "infinite roll", "KnockSensor", g_variant_new("(iddd)", 1, 0.0, 0.0, INFINITY) },
        { "past straight up", "KnockSensor", g_variant_new("(iddd)", 1, 0.0, 135.0, 0.0) },
    };
    for (const auto &r : refused) {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) reply = sim_env_control_call(env, r.method, r.parameters, "()", &error);
        EXPECT_EQ(reply, nullptr) << r.name;
        EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.InvalidArgs") << r.name;
    }

    // Sensor 1 turns by 3 degrees in pan, 2 in tilt and -0.5 in roll. Its new pose is compared
    // with the one read before the refused calls, so this also shows that none of them changed
    // anything.
    run_result knocked = run({ "knock", "1", "3", "2", "-0.5" });
    ASSERT_EQ(knocked.status, 0) << knocked.err;
    EXPECT_EQ(knocked.out, "");
    g_autoptr(json_t) after = camera_truth(env);
    const json_t *after_sensors = json_object_get(after, "sensors");
    for (size_t i = 0; i < 4; i++) {
        const json_t *was = json_array_get(before_sensors, i),
                     *is = json_array_get(after_sensors, i);
        // The other sensors must match to the last digit, since a knock concerns one sensor only.
        if (i != 1) {
            EXPECT_EQ(json_text(is), json_text(was)) << "sensor " << i;
            continue;
        }
        EXPECT_NEAR(member(is, "pan"), member(was, "pan") + 3.0, 1e-9);
        EXPECT_NEAR(member(is, "tilt"), member(was, "tilt") + 2.0, 1e-9);
        EXPECT_NEAR(member(is, "roll"), member(was, "roll") - 0.5, 1e-9);
    }

    /* The spot has moved in the frame, to a pixel that now looks the spot's way. */
    const cv::Mat after_frame = grab_grey_frame(env, 2, "640x480");
    // This also stops the test when the second frame could not be fetched, before the search below
    // needs it.
    ASSERT_EQ(after_frame.size(), before_frame.size());
    cv::Mat scores;
    // Looks for the old patch at every position of the new frame. A score of 1 is a perfect match,
    // and `at` is the top left corner of the best one, so half the patch size is added to get its
    // centre.
    cv::matchTemplate(after_frame, before_frame(patch), scores, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    cv::Point at;
    cv::minMaxLoc(scores, NULL, &best, NULL, &at);
    EXPECT_GT(best, 0.8);
    const double found_u = at.x + patch.width / 2.0, found_v = at.y + patch.height / 2.0;
    // At 0.125 degrees per pixel the knock moves the view by roughly 3 / 0.125 = 24 pixels across
    // and 2 / 0.125 = 16 down, about 29 together. Fifteen leaves room for the place in the image
    // but rules out a spot that stayed put.
    EXPECT_GT(std::hypot(found_u - spot_u, found_v - spot_v), 15.0)
        << "the spot stayed at (" << found_u << ", " << found_v << ")";
    const cv::Point2d seen = direction_of(found_u, found_v);
    const double pixel_degrees = 80.0 / 640; /* sensor 1's lens */
    // A degree of pan spans less of the view the further the tilt is from level, so the pan
    // difference is scaled by the cosine of the tilt. The bound is 1.5 * 0.125 = 0.1875 degrees,
    // which allows for a match found only to whole pixels.
    EXPECT_LT(std::hypot((seen.x - spot.x) * std::cos(spot.y * M_PI / 180), seen.y - spot.y),
              1.5 * pixel_degrees)
        << "found at (" << found_u << ", " << found_v << ")";

    run_result reset = run({ "knock", "1", "reset" });
    ASSERT_EQ(reset.status, 0) << reset.err;
    g_autoptr(json_t) back = camera_truth(env);
    EXPECT_EQ(json_text(back), json_text(before));
    // NORM_INF is the largest difference of any single pixel, so 0 demands an identical frame.
    // This relies on the same pose giving the same image each time.
    EXPECT_EQ(cv::norm(grab_grey_frame(env, 2, "640x480"), before_frame, cv::NORM_INF), 0.0);
}

} // namespace
