/* Faults of the PTZ agent, the lens service, the remote camera control and the frame service,
 * and services that leave the bus. */

#include "firmware_client.h"

#include <algorithm>
#include "table_cases.h"

namespace {

// Injects faults into the simulated services with set_fault(), or takes a service off the bus, and
// checks how far the effect reaches. The tables pair a faulty object with one that must stay as it
// was, or mark the fault as reaching the whole service. Property reads and absent services are
// also checked after the fault is lifted, to show that the service recovers. Separate tests cover
// the order of calls behind a delayed one, the precedence of an object's fault over its service's,
// and the list of targets.
struct property_fault_case {
    const char *name;
    // Written as service.member for the whole service or service/object.member for one object:
    // ptz-agent.PtzReady reaches every channel, ptz-agent/2.PtzReady channel 2.
    const char *target;
    const char *mode;
    const char *bus_name;
    const char *path_prefix;
    const char *interface;
    const char *property;
    int faulty_object;    /* the object whose read the fault changes */
    int other_object;     /* one it leaves alone, or -1 when it changes all */
    const char *expected; /* printed value, or a D-Bus error name */
};

class PropertyFaultTest : public FirmwareTest,
                          public ::testing::WithParamInterface<property_fault_case> {
protected:
    // Folds a value and a failure into one string, so the table can expect either in a single
    // column and the test can compare reads before, during and after the fault.
    std::string read(const property_fault_case &c, int object)
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) value = get_property(c.bus_name, c.path_prefix + std::to_string(object),
                                                 c.interface, c.property, &error);
        if (!value)
            return remote_error_name(error);
        g_autofree char *text = g_variant_print(value, TRUE);
        // The return type is std::string, so the text is copied before g_autofree releases the
        // buffer.
        return text;
    }
};

TEST_P(PropertyFaultTest, ChangesTheReadOfItsObjects)
{
    const property_fault_case &c = GetParam();
    // Both reads have to happen before the fault is set, as they are the reference for the
    // untouched object and for the recovery at the end.
    std::string before = read(c, c.faulty_object);
    std::string other_before = c.other_object >= 0 ? read(c, c.other_object) : "";
    set_fault(env, c.target, c.mode);
    EXPECT_EQ(read(c, c.faulty_object), c.expected);
    if (c.other_object >= 0) {
        EXPECT_EQ(read(c, c.other_object), other_before) << "object " << c.other_object;
    }
    // Cleared with the same target it was set on. The read that follows must match the first one,
    // which shows that the fault altered the answer and not the stored value.
    set_fault(env, c.target, "none");
    EXPECT_EQ(read(c, c.faulty_object), before);
}

// Fills four fields in a row, bus_name to property, and so depends on their order in
// property_fault_case.
#define PTZ_READY                                                                                  \
    CAMSIM_PTZ_AGENT_BUS_NAME, CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX,                               \
        CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "PtzReady"
#define LENS(property)                                                                             \
    CAMSIM_LENS_BUS_NAME, CAMSIM_LENS_PATH_PREFIX, CAMSIM_LENS_INTERFACE, property

// Expected values carry their GVariant type: the double from value:-1 prints as -1.0, and a
// PtzReady of zero as uint32 0. Rows for one object name a neighbour, such as lens 3 beside the
// faulty lens 2, while service-wide rows pass -1 because no object is left to compare.
const property_fault_case property_fault_cases[] = {
    { "NeverReady", "ptz-agent.PtzReady", "never-ready", PTZ_READY, 1, -1, "uint32 0" },
    { "NeverReadyOnChannelTwo", "ptz-agent/2.PtzReady", "never-ready", PTZ_READY, 2, 1,
      "uint32 0" },
    { "ReadyFails", "ptz-agent.PtzReady", "error", PTZ_READY, 1, -1, CAMSIM_ERROR_INJECTED },
    { "WideFieldMinusOne", "lens.OpticsWideHFoV", "value:-1", LENS("OpticsWideHFoV"), 0, -1,
      "-1.0" },
    { "NarrowFieldZeroOnLensTwo", "lens/2.OpticsWideVFoV", "value:0", LENS("OpticsWideVFoV"), 2, 3,
      "0.0" },
    { "LensReadFailsOnLensZero", "lens/0.OpticsWideHFoV", "service-unknown", LENS("OpticsWideHFoV"),
      0, 1, "org.freedesktop.DBus.Error.ServiceUnknown" },
};

INSTANTIATE_TEST_SUITE_P(Firmware, PropertyFaultTest, ::testing::ValuesIn(property_fault_cases),
                         case_name());

struct spaces_fault_case {
    const char *name;
    const char *mode;
    size_t pan_tilt_entries; /* of the first list */
    size_t zoom_entries;     /* of the fifth */
    guint32 second_id;       /* of both lists' second entries, where they have one */
    // Zero works as the marker for the scene's value, so a fault that sets the field of view to 0
    // could not be expressed in this table.
    double fov;              /* first number of the second zoom entry; 0: the scene's */
};

class SpacesFaultTest : public FirmwareTest,
                        public ::testing::WithParamInterface<spaces_fault_case> {};

TEST_P(SpacesFaultTest, ShapesTheLists)
{
    const spaces_fault_case &c = GetParam();
    g_autoptr(json_t) world = camera_truth(env);
    double scene_fov = json_number_value(
        json_object_get(json_object_get(world, "ptz"), "reference_hfov"));
    set_fault(env, "ptz-agent.GetPtzSpaces", c.mode);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = call_agent(1, "GetPtzSpaces", NULL, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    // An emptied list still takes its place in the reply, so the count stays at eight and the
    // indexes 0 and 4 below keep their meaning.
    ASSERT_EQ(g_variant_n_children(reply), 8u);
    g_autoptr(GVariant) pan_tilt = g_variant_get_child_value(reply, 0);
    g_autoptr(GVariant) zoom = g_variant_get_child_value(reply, 4);
    EXPECT_EQ(g_variant_n_children(pan_tilt), c.pan_tilt_entries);
    EXPECT_EQ(g_variant_n_children(zoom), c.zoom_entries);
    // The second entry exists only in a list of full length; asking for child 1 of a shorter one
    // would be an error. The NULLs skip the ranges, leaving the id.
    if (c.pan_tilt_entries == 2) {
        guint32 id = 0;
        g_variant_get_child(pan_tilt, 1, "(u(dd)(dd))", &id, NULL, NULL, NULL, NULL);
        EXPECT_EQ(id, c.second_id);
    }
    if (c.zoom_entries == 2) {
        guint32 id = 0;
        double fov = 0;
        g_variant_get_child(zoom, 1, "(u(ddd))", &id, &fov, NULL, NULL);
        EXPECT_EQ(id, c.second_id);
        EXPECT_DOUBLE_EQ(fov, c.fov ? c.fov : scene_fov);
    }
    // Covers the lists that the modes do not touch. Index 0 was counted above and index 4 is
    // skipped, as either may be empty on purpose; the message adds one to count lists from one,
    // like the fields of the case.
    for (int list = 1; list < 8; list++) {
        if (list == 4)
            continue;
        g_autoptr(GVariant) other = g_variant_get_child_value(reply, list);
        EXPECT_GT(g_variant_n_children(other), 0u) << "list " << list + 1 << " stays";
    }
}

// Where one list is cut, the other must keep its two entries and their id. ShortZoom, for example,
// expects 2 pan-tilt entries with second id 2 and a single zoom entry, whose id and field are then
// not read. WrongSpaceId expects id 3 in both lists.
const spaces_fault_case spaces_fault_cases[] = {
    { "EmptyPanTilt", "empty-pan-tilt", 0, 2, 2, 0 },
    { "ShortPanTilt", "short-pan-tilt", 1, 2, 2, 0 },
    { "EmptyZoom", "empty-zoom", 2, 0, 2, 0 },
    { "ShortZoom", "short-zoom", 2, 1, 2, 0 },
    { "WrongSpaceId", "wrong-space-id", 2, 2, 3, 0 },
    { "NarrowFieldOfView", "fov:22.5", 2, 2, 2, 22.5 },
};

INSTANTIATE_TEST_SUITE_P(Firmware, SpacesFaultTest, ::testing::ValuesIn(spaces_fault_cases),
                         case_name());

struct method_fault_case {
    const char *name;
    const char *target;
    const char *mode;
    const char *method;
    int faulty_channel;
    int other_channel; /* -1: the fault reaches every channel */
};

class ChannelFaultTest : public FirmwareTest,
                         public ::testing::WithParamInterface<method_fault_case> {
protected:
    // Builds a new variant at each call, because it is floating and is used up by the call it is
    // passed to; the test therefore asks again for its second call. NULL stands for a method
    // without arguments.
    GVariant *arguments(const char *method)
    {
        if (g_str_equal(method, "SetCalibrationData"))
            return g_variant_new("((dduu))", 1.0, -40.0, 2u, 0u);
        if (g_str_equal(method, "AbsoluteMove"))
            return absolute_move(30.0, -35.0);
        return NULL;
    }
};

TEST_P(ChannelFaultTest, FailsItsChannelsOnly)
{
    const method_fault_case &c = GetParam();
    set_fault(env, c.target, c.mode);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant)
        refused = call_agent(c.faulty_channel, c.method, arguments(c.method), &error);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(remote_error_name(error), CAMSIM_ERROR_INJECTED);
    // A GError has to be NULL before its address is passed to another call.
    g_clear_error(&error);
    // Without a named bystander, takes the next channel and wraps from 4 to 1: a faulty channel 2
    // gives 3, and 4 would give 1. That channel must then fail as well, since the fault covers the
    // service.
    int other = c.other_channel >= 0 ? c.other_channel : (c.faulty_channel % 4) + 1;
    g_autoptr(GVariant) reply = call_agent(other, c.method, arguments(c.method), &error);
    if (c.other_channel >= 0) {
        EXPECT_NE(reply, nullptr) << error->message;
    } else {
        EXPECT_EQ(remote_error_name(error), CAMSIM_ERROR_INJECTED) << "channel " << other;
    }
}

const method_fault_case channel_fault_cases[] = {
    { "ReadingChannelThree", "ptz-agent/3.GetCalibrationData", "error", "GetCalibrationData", 3,
      1 },
    { "WritingChannelOne", "ptz-agent/1.SetCalibrationData", "error", "SetCalibrationData", 1, 4 },
    { "ReadingEveryChannel", "ptz-agent.GetCalibrationData", "error", "GetCalibrationData", 2, -1 },
    { "Moving", "ptz-agent.AbsoluteMove", "error", "AbsoluteMove", 1, -1 },
    { "SpacesOfChannelOne", "ptz-agent/1.GetPtzSpaces", "error", "GetPtzSpaces", 1, 2 },
};

INSTANTIATE_TEST_SUITE_P(Firmware, ChannelFaultTest, ::testing::ValuesIn(channel_fault_cases),
                         case_name());

TEST_F(FirmwareTest, CallsThatComeWhileOneIsHeldWaitTheirTurn)
{
    /* A write held by a delay is carried out before the write sent after it, as a service that
     * answers its calls in order would do: the later value is the one that stays. */
    set_fault(env, "ptz-agent/1.SetCalibrationData", "delay:300,count:1");
    g_autoptr(GAsyncResult) held = NULL;
    // Sent asynchronously so that the test can issue the second write while this one is held. The
    // callback runs when the default main context is iterated, which the loop below does.
    g_dbus_connection_call(
        bus, CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(1).c_str(), CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE,
        "SetCalibrationData", g_variant_new("((dduu))", 10.0, -30.0, 1u, 0u), NULL,
        G_DBUS_CALL_FLAGS_NONE, 5000, NULL,
        [](GObject *, GAsyncResult *result, gpointer data) {
            *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(result));
        },
        &held);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) later = call_agent(1, "SetCalibrationData",
                                           g_variant_new("((dduu))", 20.0, -35.0, 0u, 0u), &error);
    ASSERT_NE(later, nullptr) << error->message;
    while (!held)
        g_main_context_iteration(NULL, TRUE); /* bounded by the call's own timeout */
    // The first write must also have succeeded; if it had been dropped, the final value alone
    // would look right.
    g_autoptr(GVariant) first = g_dbus_connection_call_finish(bus, held, &error);
    ASSERT_NE(first, nullptr) << error->message;
    g_autoptr(GVariant) reply = call_agent(1, "GetCalibrationData", NULL, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_autofree char *text = g_variant_print(reply, TRUE);
    // Had the held write been carried out last, this would read 10.0, -30.0, 1 and 0.
    EXPECT_STREQ(text, "((20.0, -35.0, uint32 0, uint32 0),)");
}

TEST_F(FirmwareTest, ObjectsOwnFaultComesBeforeTheServices)
{
    // This fault covers all lenses and the next one lens 1, so both apply to lens 1. Lens 0 must
    // read 10 and lens 1 its own 20.
    set_fault(env, "lens.OpticsWideHFoV", "value:10");
    set_fault(env, "lens/1.OpticsWideHFoV", "value:20");
    double read[2] = {};
    for (int lens = 0; lens < 2; lens++) {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) value = get_property(CAMSIM_LENS_BUS_NAME, lens_path(lens),
                                                 CAMSIM_LENS_INTERFACE, "OpticsWideHFoV", &error);
        ASSERT_NE(value, nullptr) << error->message;
        read[lens] = g_variant_get_double(value);
    }
    EXPECT_EQ(read[0], 10.0);
    EXPECT_EQ(read[1], 20.0);
}

TEST_F(FirmwareTest, FaultsListEveryTargetWithItsActions)
{
    g_autoptr(GVariant) reply = camera_control(env, "GetFaults", NULL, "(s)");
    const char *text = NULL;
    // The & borrows the string from reply, which therefore has to outlive the parsing.
    g_variant_get(reply, "(&s)", &text);
    g_autoptr(json_t) faults = json_loads(text, 0, NULL);
    const json_t *actions = json_object_get(faults, "actions");
    struct {
        const char *target;
        const char *actions;
    } expected[] = {
        { "ptz-agent/4.PtzReady", R"(["error","service-unknown","delay:MS","never-ready"])" },
        { "lens/3.OpticsWideVFoV", R"(["error","service-unknown","delay:MS","value:D"])" },
        { "remote-control.OpenChannel", R"(["error","service-unknown","delay:MS","no-listener"])" },
        { "frames.GetFrame", R"(["error","service-unknown","delay:MS","empty","garbage",)"
                             R"("claim-size:N"])" },
        { "relay.image", R"(["status:N","not-ready","no-newline","pieces:N","pad-to:N","stall",)"
                         R"("drop","delay:MS","claim-size:N"])" },
        { "relay.status", R"(["status:N","not-ready","no-newline","pieces:N","pad-to:N","stall",)"
                          R"("drop","delay:MS"])" },
    };
    // The actions are compared as JSON text, so their order counts and a new action has to be
    // added here at the right place.
    for (const auto &entry : expected)
        EXPECT_EQ(json_text(json_object_get(actions, entry.target)), entry.actions) << entry.target;
    // Covers the targets not spelled out above: the list of targets and the map of actions must be
    // of equal size.
    EXPECT_EQ(json_array_size(json_object_get(faults, "targets")), json_object_size(actions));
}

struct absent_case {
    // Serves twice, as the key for taking the service off the bus and as the source of the test's
    // name.
    const char *service;
    const char *bus_name;
    std::string path;
    const char *interface;
    const char *method;
    const char *arguments;
};

class AbsentServiceTest : public FirmwareTest, public ::testing::WithParamInterface<absent_case> {
protected:
    GVariant *call_case(const absent_case &c, GError **error)
    {
        return camera_bus_call(env, c.bus_name, c.path, c.interface, c.method,
                               g_variant_new_parsed(c.arguments), error);
    }
};

TEST_P(AbsentServiceTest, IsUnknownUntilPresentAgain)
{
    const absent_case &c = GetParam();
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(sim_env_set_service_absent(env, c.service, TRUE, &error)) << error->message;
    g_autoptr(GVariant) refused = call_case(c, &error);
    EXPECT_EQ(refused, nullptr);
    // With the name gone from the bus there is no service left to answer, so the bus itself
    // reports it as unknown.
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
        << (error ? error->message : "no error");
    g_clear_error(&error);
    // The call that follows is made at once, without polling, so this must not return before the
    // service can be reached again.
    ASSERT_TRUE(sim_env_set_service_absent(env, c.service, FALSE, &error)) << error->message;
    g_autoptr(GVariant) reply = call_case(c, &error);
    EXPECT_NE(reply, nullptr) << error->message;
}

// Each call has to be one that the present service accepts, because the test ends by requiring a
// reply to the same call.
const absent_case absent_cases[] = {
    { CAMSIM_SERVICE_PTZ_AGENT, CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(2),
      CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "GetCalibrationData", "()" },
    { CAMSIM_SERVICE_LENS, CAMSIM_LENS_BUS_NAME, lens_path(1), "org.freedesktop.DBus.Properties",
      "Get", "('com.orvo.M12LensSelectionFov', 'OpticsWideHFoV')" },
    { CAMSIM_SERVICE_REMOTE_CONTROL, CAMSIM_REMOTE_CONTROL_BUS_NAME,
      CAMSIM_REMOTE_CONTROL_OBJECT_PATH, CAMSIM_REMOTE_CONTROL_INTERFACE, "OpenChannel",
      "(uint32 0,)" },
    { CAMSIM_SERVICE_FRAMES, CAMSIM_FRAMES_BUS_NAME, CAMSIM_FRAMES_OBJECT_PATH,
      CAMSIM_FRAMES_INTERFACE, "GetFrame", "('image/jpeg', 'camera=1&resolution=64x48')" },
};

INSTANTIATE_TEST_SUITE_P(Firmware, AbsentServiceTest, ::testing::ValuesIn(absent_cases),
                         [](const ::testing::TestParamInfo<absent_case> &info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so hyphens are cut: ptz-agent would become ptzagent. std::remove()
                             // moves the kept characters forward and erase() drops the leftover
                             // tail. The results must stay distinct, as duplicate names are
                             // rejected.
                             std::string name = info.param.service;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
