/* camsimctl as scripts and people use it. */

#include "event_producer_client.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <vector>
#include "table_cases.h"

namespace {

struct run_result {
    int status;
    std::string out;
    std::string err;
};

class CamsimctlTest : public CamsimTest {
protected:
    run_result run(const std::vector<const char *> &args)
    {
        g_autofree char *program = sim_env_program(env, "camsimctl");
        g_auto(GStrv) child_env = sim_env_child_environment(env);
        std::vector<char *> argv = { const_cast<char *>("timeout"), const_cast<char *>("30"),
                                     program };
        for (const char *arg : args)
            argv.push_back(const_cast<char *>(arg));
        argv.push_back(NULL);
        g_autofree char *out = NULL;
        g_autofree char *err = NULL;
        int wait_status = 0;
        g_autoptr(GError) error = NULL;
        EXPECT_TRUE(g_spawn_sync(NULL, argv.data(), child_env, G_SPAWN_SEARCH_PATH, NULL, NULL,
                                 &out, &err, &wait_status, &error))
            << error->message;
        int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        return { status, out ? out : "", err ? err : "" };
    }
};

TEST_F(CamsimctlTest, QueriesPrintWhatTheControlInterfaceHolds)
{
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    g_autoptr(json_t) declarations = sim_env_get_declarations(env, &error);
    ASSERT_NE(declarations, nullptr) << error->message;
    g_autoptr(json_t) all = camera_records(env);

    struct {
        const char *command;
        json_t *expected;
    } queries[] = { { "records", all }, { "declarations", declarations } };
    for (const auto &query : queries) {
        run_result result = run({ query.command });
        ASSERT_EQ(result.status, 0) << query.command << ": " << result.err;
        g_autoptr(json_t) printed = json_loads(result.out.c_str(), 0, NULL);
        EXPECT_EQ(json_text(printed), json_text(query.expected)) << query.command;
    }

    run_result found = run({ "wait-record", "--call", "DeclareEvent", "--topic",
                             "PositioningCalibration/AutoCalibration", "--timeout", "10" });
    ASSERT_EQ(found.status, 0) << found.err;
    g_autoptr(json_t) record = json_loads(found.out.c_str(), 0, NULL);
    EXPECT_EQ(json_text(record), json_text(json_array_get(all, 0)));
}

TEST_F(CamsimctlTest, ActionsReachCamsim)
{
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
    g_autoptr(GVariant)
        reply = call_producer("DeclareEvent", minimal_declaration("AutoCalibration"), &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN));
    run_result present = run({ "present", "event-producer" });
    ASSERT_EQ(present.status, 0) << present.err;
    EXPECT_EQ(declare("AutoCalibration"), 1);
}

struct failing_case {
    const char *name;
    std::vector<const char *> args;
};

class CamsimctlFailureTest : public CamsimctlTest,
                             public ::testing::WithParamInterface<failing_case> {};

TEST_P(CamsimctlFailureTest, ExitsOneWithOneLine)
{
    run_result result = run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(result.err.rfind("camsimctl: ", 0), 0u) << result.err;
}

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
};

INSTANTIATE_TEST_SUITE_P(Camsim, CamsimctlFailureTest, ::testing::ValuesIn(failing_cases),
                         case_name());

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
        std::string camera = std::to_string(index + 1);
        EXPECT_EQ(json_integer_value(json_object_get(sensor, "camera")), (json_int_t)index + 1);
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
    EXPECT_LT(member(direction, "pan"), member(first, "pan"));
    EXPECT_GT(member(direction, "tilt"), member(first, "tilt"));

    run_result table = run({ "truth", "--table" });
    ASSERT_EQ(table.status, 0) << table.err;
    g_auto(GStrv) lines = g_strsplit(g_strstrip(&table.out[0]), "\n", -1);
    EXPECT_EQ(g_strv_length(lines), 6u) << table.out; /* heading, four sensors, the PTZ camera */
}

TEST_F(CamsimctlTest, MoveSteersThePtzCameraThatPositionReports)
{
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
        double u, v;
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
        for (const char *&arg : image.args)
            if (!*arg)
                arg = image.file.c_str();
        run_result result = run(image.args);
        ASSERT_EQ(result.status, 0) << result.err;
        cv::Mat decoded = cv::imread(image.file, cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.cols, image.width) << image.file;
        EXPECT_EQ(decoded.rows, image.height) << image.file;
    }
}

} // namespace
