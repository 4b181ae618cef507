/* The firmware services' calls as camsim takes, answers, refuses and records them. */

#include "firmware_client.h"

#include <math.h>
#include "table_cases.h"

#include <cmath>

namespace {

// Calls the simulated services over D-Bus and compares the answers with fixed expectations or with
// the scene's own truth. Two tables hold single calls: a row names the destination, the method and
// the arguments as GVariant text, and one parameterized test body per table sends it. Refused rows
// end at the D-Bus error name, while accepted rows go on to fetch the service's last record and
// hold it against what was sent. The tests after the tables look at lasting behaviour: what a
// write, a move or a changed scene_text() does to later reads.
struct refused_case {
    const char *name;
    const char *bus_name;
    // The rows build this with channel_path() or lens_path(), so the row holds its own copy of the
    // text instead of a pointer into a temporary.
    std::string path;
    const char *interface;
    const char *method;
    // Goes through g_variant_new_parsed(), which aborts the program on text it cannot parse and
    // reads a percent sign as the start of a conversion. Bare whole numbers become int32 and bare
    // decimals double, so a uint32 has to be spelled out, and a tuple of one needs its trailing
    // comma, as in (uint32 1,).
    const char *arguments; /* GVariant text of the whole argument tuple */
    const char *error_name;
};

class RefusedCallTest : public FirmwareTest, public ::testing::WithParamInterface<refused_case> {};

TEST_P(RefusedCallTest, AnswersTheError)
{
    const refused_case &c = GetParam();
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = camera_bus_call(env, c.bus_name, c.path, c.interface, c.method,
                                                g_variant_new_parsed(c.arguments), &error);
    // EXPECT instead of ASSERT keeps the test going when the call is answered after all, so the
    // error name is reported too. In that case error is still NULL, hence the guard around its
    // message.
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(remote_error_name(error), c.error_name) << (error ? error->message : "no error");
}

// Expands to three initializers, bus name, path and interface, so it has to follow the name in a
// row and keep the field order of refused_case.
#define AGENT CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(1), CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE
// The same object as AGENT, addressed through the standard properties interface; the interface
// that owns the property moves into the arguments of Get.
#define AGENT_PROPERTIES                                                                           \
    CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(1), "org.freedesktop.DBus.Properties"
#define LENS_PROPERTIES CAMSIM_LENS_BUS_NAME, lens_path(0), "org.freedesktop.DBus.Properties"
#define REMOTE                                                                                     \
    CAMSIM_REMOTE_CONTROL_BUS_NAME, CAMSIM_REMOTE_CONTROL_OBJECT_PATH,                             \
        CAMSIM_REMOTE_CONTROL_INTERFACE
#define FRAMES CAMSIM_FRAMES_BUS_NAME, CAMSIM_FRAMES_OBJECT_PATH, CAMSIM_FRAMES_INTERFACE
#define INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"

// Many rows are near misses of calls that recorded_cases expects to be accepted. An accepted
// AbsoluteMove has four structures, typed (u(bd)(bd)), (udd), (u(bd)) and (ud): the first row
// wraps the four in one more tuple, the second drops the booleans, the third the last structure. A
// tilt of -95.0 has the right type but lies outside the -90 to 90 that GetPtzSpaces gives for
// space 2. OpenChannel with (0,) carries an int32, though the same channel as uint32 0 is
// accepted.
const refused_case refused_cases[] = {
    { "MoveAsOneStructure", AGENT, "AbsoluteMove",
      "(((uint32 2, (true, 30.0), (true, -35.0)), (uint32 1, 1.0, 1.0), (uint32 1, (true, 0.0)),"
      " (uint32 0, 1.0)),)",
      INVALID_ARGS },
    { "MoveWithoutFlags", AGENT, "AbsoluteMove",
      "((uint32 2, 30.0, -35.0), (uint32 1, 1.0, 1.0), (uint32 1, (true, 0.0)), (uint32 0, 1.0))",
      INVALID_ARGS },
    { "MoveWithoutZoomSpeed", AGENT, "AbsoluteMove",
      "((uint32 2, (true, 30.0), (true, -35.0)), (uint32 1, 1.0, 1.0), (uint32 1, (true, 0.0)))",
      INVALID_ARGS },
    { "MoveInAnotherSpace", AGENT, "AbsoluteMove",
      "((uint32 3, (true, 30.0), (true, -35.0)), (uint32 1, 1.0, 1.0), (uint32 1, (true, 0.0)),"
      " (uint32 0, 1.0))",
      INVALID_ARGS },
    { "MoveBeyondTheTiltRange", AGENT, "AbsoluteMove",
      "((uint32 2, (true, 30.0), (true, -95.0)), (uint32 1, 1.0, 1.0), (uint32 1, (true, 0.0)),"
      " (uint32 0, 1.0))",
      INVALID_ARGS },
    { "CalibrationAsFourArguments", AGENT, "SetCalibrationData", "(1.0, -40.0, uint32 2, uint32 0)",
      INVALID_ARGS },
    { "CalibrationWithSignedNumbers", AGENT, "SetCalibrationData", "((1.0, -40.0, 2, 0),)",
      INVALID_ARGS },
    { "GetCalibrationWithArgument", AGENT, "GetCalibrationData", "(uint32 1,)", INVALID_ARGS },
    { "SpacesWithArgument", AGENT, "GetPtzSpaces", "(uint32 2,)", INVALID_ARGS },
    { "GetWithOneString", AGENT_PROPERTIES, "Get", "('com.orvo.RemotePtzAgent1.Channel',)",
      INVALID_ARGS },
    { "GetWithThreeStrings", LENS_PROPERTIES, "Get",
      "('com.orvo.M12LensSelectionFov', 'OpticsWideHFoV', 'x')", INVALID_ARGS },
    { "GetUnknownProperty", AGENT_PROPERTIES, "Get",
      "('com.orvo.RemotePtzAgent1.Channel', 'Ready')", INVALID_ARGS },
    { "GetOfAnotherInterface", LENS_PROPERTIES, "Get",
      "('com.orvo.RemotePtzAgent1.Channel', 'OpticsWideHFoV')", INVALID_ARGS },
    { "SetReadOnlyProperty", LENS_PROPERTIES, "Set",
      "('com.orvo.M12LensSelectionFov', 'OpticsWideHFoV', <5.0>)",
      "org.freedesktop.DBus.Error.PropertyReadOnly" },
    { "OpenChannelSigned", REMOTE, "OpenChannel", "(0,)", INVALID_ARGS },
    { "OpenAnotherChannel", REMOTE, "OpenChannel", "(uint32 1,)", INVALID_ARGS },
    { "FrameWithOneString", FRAMES, "GetFrame", "('image/jpeg',)", INVALID_ARGS },
    { "FrameOfCameraFive", FRAMES, "GetFrame", "('image/jpeg', 'resolution=800x600&camera=5')",
      INVALID_ARGS },
    { "FrameWithoutCamera", FRAMES, "GetFrame", "('image/jpeg', 'resolution=800x600')",
      INVALID_ARGS },
    { "FrameWithUnknownKey", FRAMES, "GetFrame", "('image/jpeg', 'camera=1&quality=9')",
      INVALID_ARGS },
    { "FrameAsPng", FRAMES, "GetFrame", "('image/png', 'camera=1')",
      "org.freedesktop.DBus.Error.NotSupported" },
};

INSTANTIATE_TEST_SUITE_P(Firmware, RefusedCallTest, ::testing::ValuesIn(refused_cases),
                         case_name());

struct recorded_case {
    const char *name;
    const char *bus_name;
    std::string path;
    const char *interface;
    const char *method;
    const char *arguments;
    const char *service; /* of the record */
    const char *record_call;
    const char *member;  /* the decoded member of the record */
    // Compared as text, so the order of the keys and the form of the numbers count: 30.0 and 30
    // differ, and a JSON string keeps its quotes.
    const char *decoded; /* its JSON */
};

class RecordedCallTest : public FirmwareTest,
                         public ::testing::WithParamInterface<recorded_case> {};

TEST_P(RecordedCallTest, RecordsTheArgumentsAsReceived)
{
    const recorded_case &c = GetParam();
    g_autoptr(GError) error = NULL;
    // g_variant_new_parsed() returns a floating reference, which the call would take over and
    // release. Sinking it first keeps the arguments alive for the print after the call.
    g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_new_parsed(c.arguments));
    g_autoptr(GVariant)
        reply = camera_bus_call(env, c.bus_name, c.path, c.interface, c.method, arguments, &error);
    // What follows needs the record of an accepted call, so a refusal ends the test here. The
    // message is evaluated on failure alone, when error is set; on success error is NULL.
    ASSERT_NE(reply, nullptr) << error->message;

    g_autoptr(json_t) record = camera_last_record(env, { c.service, c.record_call });
    ASSERT_NE(record, nullptr);
    // TRUE adds type annotations, so the record has to preserve types as well as values: (uint32
    // 0,) and (0,) would otherwise print alike. The variant is printed again instead of using the
    // row's text, whose spacing and annotations may differ from the printed form.
    g_autofree char *sent = g_variant_print(arguments, TRUE);
    EXPECT_STREQ(json_string_value(json_object_get(record, "gvariant")), sent);
    EXPECT_EQ(json_string_value(json_object_get(record, "path")), c.path);
    // The std::string makes this a comparison of contents; two const char pointers would be
    // compared by address. The check also relies on the call having gone out over the fixture's
    // own connection, bus.
    EXPECT_EQ(json_string_value(json_object_get(record, "sender")),
              std::string(g_dbus_connection_get_unique_name(bus)));
    EXPECT_EQ(json_text(json_object_get(record, c.member)), c.decoded);
    EXPECT_EQ(json_object_get(record, "error"), nullptr);
}

// The decoded column shows how a service breaks its arguments up: (true, 30.0) becomes a set flag
// with a value, and resolution=800x600 becomes width 800 and height 600 whatever the order of the
// keys in the request. GetCalibrationData has no arguments, so its row checks the calibration
// member instead, all zeros for a channel that this test has not written to.
const recorded_case recorded_cases[] = {
    { "AbsoluteMove", CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(1),
      CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "AbsoluteMove",
      "((uint32 2, (true, 30.0), (true, -35.0)), (uint32 1, 1.0, 1.0), (uint32 1, (true, 0.0)),"
      " (uint32 0, 1.0))",
      CAMSIM_SERVICE_PTZ_AGENT, "AbsoluteMove", "move",
      R"({"pan_tilt":{"space":2,"pan":{"set":true,"value":30.0},"tilt":{"set":true,"value":-35.0}},)"
      R"("pan_tilt_speed":{"space":1,"pan":1.0,"tilt":1.0},)"
      R"("zoom":{"space":1,"zoom":{"set":true,"value":0.0}},"zoom_speed":{"space":0,"speed":1.0}})" },
    { "SetCalibrationData", CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(3),
      CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "SetCalibrationData",
      "((12.5, -38.25, uint32 2, uint32 1),)", CAMSIM_SERVICE_PTZ_AGENT, "SetCalibrationData",
      "calibration", R"({"pan":12.5,"tilt":-38.25,"status":2,"type":1})" },
    { "GetCalibrationData", CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(4),
      CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "GetCalibrationData", "()", CAMSIM_SERVICE_PTZ_AGENT,
      "GetCalibrationData", "calibration", R"({"pan":0.0,"tilt":0.0,"status":0,"type":0})" },
    { "PtzReady", CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(1), "org.freedesktop.DBus.Properties",
      "Get", "('com.orvo.RemotePtzAgent1.Channel', 'PtzReady')", CAMSIM_SERVICE_PTZ_AGENT, "Get",
      "property", R"("PtzReady")" },
    { "LensField", CAMSIM_LENS_BUS_NAME, lens_path(2), "org.freedesktop.DBus.Properties", "Get",
      "('com.orvo.M12LensSelectionFov', 'OpticsWideVFoV')", CAMSIM_SERVICE_LENS, "Get", "interface",
      R"("com.orvo.M12LensSelectionFov")" },
    { "OpenChannel", CAMSIM_REMOTE_CONTROL_BUS_NAME, CAMSIM_REMOTE_CONTROL_OBJECT_PATH,
      CAMSIM_REMOTE_CONTROL_INTERFACE, "OpenChannel", "(uint32 0,)", CAMSIM_SERVICE_REMOTE_CONTROL,
      "OpenChannel", "channel", "0" },
    { "GetFrame", CAMSIM_FRAMES_BUS_NAME, CAMSIM_FRAMES_OBJECT_PATH, CAMSIM_FRAMES_INTERFACE,
      "GetFrame", "('image/jpeg', 'compression=25&resolution=800x600&camera=2')",
      CAMSIM_SERVICE_FRAMES, "GetFrame", "request",
      R"({"camera":2,"width":800,"height":600,"compression":25})" },
};

INSTANTIATE_TEST_SUITE_P(Firmware, RecordedCallTest, ::testing::ValuesIn(recorded_cases),
                         case_name());

TEST_F(FirmwareTest, SpacesOfferSpaceTwoWithThePtzCamerasFieldOfView)
{
    g_autoptr(json_t) world = camera_truth(env);
    double fov = json_number_value(
        json_object_get(json_object_get(world, "ptz"), "reference_hfov"));
    // json_number_value() gives 0 for a missing member, so a failed lookup shows up here and not
    // as a puzzling difference in the long text below.
    ASSERT_GT(fov, 0);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = call_agent(2, "GetPtzSpaces", NULL, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_autofree char *text = g_variant_print(reply, TRUE);
    // In GVariant format text %d takes a double, not an int, so fov is passed as it is, once for
    // each of the three numbers of space 2 in the fifth list. The second entries write a bare 2
    // because the elements of an array share one type, which the uint32 of the first entry
    // settles.
    g_autoptr(GVariant) expected = g_variant_ref_sink(g_variant_new_parsed(
        "([(uint32 1, (-1.0, 1.0), (-1.0, 1.0)), (2, (-180.0, 180.0), (-90.0, 90.0))],"
        " [(uint32 1, (-1.0, 1.0), (-1.0, 1.0)), (2, (-360.0, 360.0), (-180.0, 180.0))],"
        " [(uint32 1, (-1.0, 1.0), (-1.0, 1.0))], [(uint32 1, (0.0, 1.0), (0.0, 1.0))],"
        " [(uint32 1, (0.0, 0.0, 1.0)), (2, (%d, %d, %d))],"
        " [(uint32 1, (-1.0, 1.0))], [(uint32 1, (-1.0, 1.0))], [(uint32 1, (0.0, 1.0))])",
        fov, fov, fov));
    g_autofree char *expected_text = g_variant_print(expected, TRUE);
    EXPECT_EQ(std::string(text), expected_text);
}

/* Every lens reports what the truth calls its reported fields of view; without reported_hfov in
 * the scene, exactly the true ones. */
template <typename Get>
void expect_lenses_report_the_truths_fields(sim_env *env, int off_lens, Get get)
{
    g_autoptr(json_t) world = camera_truth(env);
    json_t *sensors = json_object_get(world, "sensors");
    // ASSERT returns from this helper alone, and the calling test carries on after it. The check
    // comes first because the loop indexes four sensors.
    ASSERT_EQ(json_array_size(sensors), 4u);
    for (int lens = 0; lens < 4; lens++) {
        const json_t *sensor = json_array_get(sensors, lens);
        for (const char *property : { "OpticsWideHFoV", "OpticsWideVFoV" }) {
            g_autoptr(GError) error = NULL;
            // The read comes in as a callable because get_property() belongs to the fixture and
            // this is a free function.
            g_autoptr(GVariant) value = get(lens, property, &error);
            ASSERT_NE(value, nullptr) << error->message;
            bool horizontal = g_str_equal(property, "OpticsWideHFoV");
            double reported = json_number_value(
                json_object_get(sensor, horizontal ? "reported_hfov" : "reported_vfov"));
            double truth = json_number_value(json_object_get(sensor, horizontal ? "hfov" : "vfov"));
            EXPECT_DOUBLE_EQ(g_variant_get_double(value), reported)
                << "lens " << lens << " " << property;
            // An off_lens of -1 matches no index, so all four lenses must then report the truth.
            // For a real index both properties must be off by more than 0.1, which means that a
            // scene setting just reported_hfov has to shift the reported vertical field as well.
            if (lens == off_lens)
                EXPECT_GT(std::fabs(reported - truth), 0.1) << "lens " << lens << " " << property;
            else
                EXPECT_DOUBLE_EQ(reported, truth) << "lens " << lens << " " << property;
        }
    }
}

// Captures this, so it can be used only inside a fixture's member, such as a TEST_F body.
#define LENS_GETTER                                                                                \
    [this](int lens, const char *property, GError **error) {                                       \
        return get_property(CAMSIM_LENS_BUS_NAME, lens_path(lens), CAMSIM_LENS_INTERFACE,          \
                            property, error);                                                      \
    }

TEST_F(FirmwareTest, LensFieldsOfViewAreTheScenesSensors)
{
    expect_lenses_report_the_truths_fields(env, -1, LENS_GETTER);
}

class NominalLensTest : public FirmwareTest {
protected:
    const char *scene_text() const override { return "[sensor2]\nreported_hfov=30.6\n"; }
};

TEST_F(NominalLensTest, LensReportsTheScenesReportedFieldOfView)
{
    expect_lenses_report_the_truths_fields(env, 2, LENS_GETTER);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) hfov = get_property(CAMSIM_LENS_BUS_NAME, lens_path(2),
                                            CAMSIM_LENS_INTERFACE, "OpticsWideHFoV", &error);
    ASSERT_NE(hfov, nullptr) << error->message;
    // Ties the value to the number in scene_text(). The helper compares the lens with the truth,
    // and would pass if both carried the same wrong number.
    EXPECT_EQ(g_variant_get_double(hfov), 30.6);
}

TEST_F(FirmwareTest, CalibrationRecordsBelongToTheirChannel)
{
    g_autoptr(GError) error = NULL;
    // The doubled parentheses make one argument that is a structure; four separate arguments are
    // refused, as CalibrationAsFourArguments shows.
    g_autoptr(GVariant) set = call_agent(3, "SetCalibrationData",
                                         g_variant_new("((dduu))", 12.5, -38.25, 2u, 1u), &error);
    ASSERT_NE(set, nullptr) << error->message;
    // Reading all four channels after one write catches a lost value on channel 3 as well as one
    // leaking to its neighbours. The numbers 12.5 and -38.25 are exact in binary, so they print
    // short; 30.6 would print with 17 digits and need a different expected text.
    for (int channel = 1; channel <= 4; channel++) {
        g_autoptr(GVariant) reply = call_agent(channel, "GetCalibrationData", NULL, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_autofree char *text = g_variant_print(reply, TRUE);
        EXPECT_STREQ(text, channel == 3 ? "((12.5, -38.25, uint32 2, uint32 1),)"
                                        : "((0.0, 0.0, uint32 0, uint32 0),)")
            << "channel " << channel;
    }
}

TEST_F(FirmwareTest, EveryChannelMovesTheOnePtzCamera)
{
    const double targets[][2] = { { 30.0, -35.0 }, { -150.0, 0.0 } };
    int channel = 4;
    for (const auto &target : targets) {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) moved = call_agent(channel, "AbsoluteMove",
                                               absolute_move(target[0], target[1]), &error);
        ASSERT_NE(moved, nullptr) << error->message;
        // The position is read after the camera has come to rest; an earlier read could catch it
        // on its way to the target.
        ASSERT_TRUE(wait_ptz_still(env, 30));
        // Asks the simulator's control interface instead of the agent, so the answer does not
        // depend on the channel that moved the camera.
        g_autoptr(GVariant) position = camera_control(env, "GetPtzPosition", NULL, "(ddb)");
        double pan = 0, tilt = 0;
        g_variant_get(position, "(ddb)", &pan, &tilt, NULL);
        EXPECT_NEAR(pan, target[0], 1e-9) << "moved through channel " << channel;
        EXPECT_NEAR(tilt, target[1], 1e-9) << "moved through channel " << channel;
        // The first target goes through channel 4, the second through channel 2, and both must
        // show up in the same position.
        channel = 2;
    }
}

TEST_F(FirmwareTest, PropertiesGetAllAnswersEveryProperty)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = camera_bus_call(
        env, CAMSIM_LENS_BUS_NAME, lens_path(1), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", CAMSIM_LENS_INTERFACE), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_autoptr(GVariant) all = g_variant_get_child_value(reply, 0);
    g_autoptr(GVariantDict) dict = g_variant_dict_new(all);
    EXPECT_TRUE(g_variant_dict_contains(dict, "OpticsWideHFoV"));
    EXPECT_TRUE(g_variant_dict_contains(dict, "OpticsWideVFoV"));
    // The two lookups prove presence; the count makes an additional property fail the test.
    EXPECT_EQ(g_variant_n_children(all), 2u);
}

class SlowStartTest : public FirmwareTest {
protected:
    const char *scene_text() const override { return "[ptz]\nready_after=6\n"; }
};

TEST_F(SlowStartTest, PtzReadyTurnsOneOnceTheCameraIsReady)
{
    g_autoptr(GError) error = NULL;
    // This read must land before the scene's ready_after has passed, so lengthy setup ahead of it
    // would break the test.
    EXPECT_EQ(ptz_ready(1, &error), 0u) << (error ? error->message : "");
    guint32 ready = 0;
    gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (ready != 1 && g_get_monotonic_time() < deadline) {
        g_usleep(100 * G_TIME_SPAN_MILLISECOND);
        ready = ptz_ready(1, &error);
        // Stops at the first failed read instead of polling on to the deadline, and guarantees
        // that error is NULL again for the next call.
        ASSERT_EQ(error, nullptr) << error->message;
    }
    EXPECT_EQ(ready, 1u);
    // The other channels are read once, without polling: when channel 1 reports ready, they must
    // do so too.
    for (int channel = 2; channel <= 4; channel++)
        EXPECT_EQ(ptz_ready(channel, &error), 1u) << "channel " << channel;
}

} // namespace
