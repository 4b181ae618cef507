// Offers one D-Bus object per sensor channel, through which a client reads the pan, tilt and zoom
// spaces, starts absolute moves, stores and reads calibration data and asks whether the camera is
// ready. All channels share one camera and one calibration store; the channel's number selects its
// calibration record. A handler gets its agent_channel as user data and reaches camera and store
// through the pointer back to the agent. A fault attached to the call can bend the spaces, the
// move or the ready state, while describe_call puts decoded arguments into the call's record.
#define G_LOG_DOMAIN "camsim-ptz-agent"

#include "ptz_agent.h"

#include <math.h>

#include "api/camsim_api.h"

static const char introspection_xml[] = R"xml(
<node>
  <interface name="com.orvo.RemotePtzAgent1.Channel">
    <method name="GetPtzSpaces">
      <arg name="abs_pt_spaces" type="a(u(dd)(dd))" direction="out"/>
      <arg name="rel_pt_spaces" type="a(u(dd)(dd))" direction="out"/>
      <arg name="cont_pt_spaces" type="a(u(dd)(dd))" direction="out"/>
      <arg name="pt_speed_spaces" type="a(u(dd)(dd))" direction="out"/>
      <arg name="abs_z_spaces" type="a(u(ddd))" direction="out"/>
      <arg name="rel_z_spaces" type="a(u(dd))" direction="out"/>
      <arg name="cont_z_spaces" type="a(u(dd))" direction="out"/>
      <arg name="z_speed_spaces" type="a(u(dd))" direction="out"/>
    </method>
    <method name="AbsoluteMove">
      <arg name="pan_tilt" type="(u(bd)(bd))" direction="in"/>
      <arg name="pan_tilt_speed" type="(udd)" direction="in"/>
      <arg name="zoom" type="(u(bd))" direction="in"/>
      <arg name="zoom_speed" type="(ud)" direction="in"/>
    </method>
    <method name="SetCalibrationData">
      <arg name="calibration" type="(dduu)" direction="in"/>
    </method>
    <method name="GetCalibrationData">
      <arg name="calibration" type="(dduu)" direction="out"/>
    </method>
    <property name="PtzReady" type="u" access="read"/>
  </interface>
</node>
)xml";

#define SPACE_NORMALISED 1u
#define SPACE_DEGREES 2u
#define INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"

struct ptz_agent;

// A bus handler gets a single user data pointer, so each channel carries both its number and the
// way back to the agent.
struct agent_channel {
    ptz_agent *agent;
    guint number; /* 1 to CAMSIM_SENSOR_COUNT */
};

// camera and store are borrowed: ptz_agent_free leaves them alone, so they have to outlive the
// agent. The channels lie inside the agent and the bus objects point at them, so the struct must
// stay where it was allocated.
struct ptz_agent {
    bus_service *service;
    ptz_camera *camera;
    calibration_store *store;
    double reference_hfov;
    agent_channel channels[CAMSIM_SENSOR_COUNT];
};

// Keeps the flag beside the number, so a record can tell an unset axis from one set to 0.
// json_real yields NULL for NaN or infinity and json_object_set_new then adds nothing, so "value"
// is missing for those.
static json_t *flagged_value(gboolean set, double value)
{
    json_t *json = json_object();
    json_object_set_new(json, "set", json_boolean(set));
    json_object_set_new(json, "value", json_real(value));
    return json;
}

static json_t *calibration_to_json(const calibration_record *record)
{
    json_t *json = json_object();
    json_object_set_new(json, "pan", json_real(record->pan));
    json_object_set_new(json, "tilt", json_real(record->tilt));
    json_object_set_new(json, "status", json_integer(record->status));
    json_object_set_new(json, "type", json_integer(record->type));
    return json;
}

// Turns all four arguments of AbsoluteMove into one nested object, including the zoom and speed
// parts that handle_absolute_move skips. json_object_set_new takes over each child, so the caller
// gets one reference that owns the whole tree.
static json_t *decode_move(GVariant *parameters)
{
    guint32 pt_space = 0, speed_space = 0, zoom_space = 0, zoom_speed_space = 0;
    gboolean pan_set = FALSE, tilt_set = FALSE, zoom_set = FALSE;
    double pan = 0, tilt = 0, pan_speed = 0, tilt_speed = 0, zoom = 0, zoom_speed = 0;
    g_variant_get(parameters, "((u(bd)(bd))(udd)(u(bd))(ud))", &pt_space, &pan_set, &pan, &tilt_set,
                  &tilt, &speed_space, &pan_speed, &tilt_speed, &zoom_space, &zoom_set, &zoom,
                  &zoom_speed_space, &zoom_speed);
    json_t *pan_tilt = json_object();
    json_object_set_new(pan_tilt, "space", json_integer(pt_space));
    json_object_set_new(pan_tilt, "pan", flagged_value(pan_set, pan));
    json_object_set_new(pan_tilt, "tilt", flagged_value(tilt_set, tilt));
    json_t *speed = json_object();
    json_object_set_new(speed, "space", json_integer(speed_space));
    json_object_set_new(speed, "pan", json_real(pan_speed));
    json_object_set_new(speed, "tilt", json_real(tilt_speed));
    json_t *zoom_json = json_object();
    json_object_set_new(zoom_json, "space", json_integer(zoom_space));
    json_object_set_new(zoom_json, "zoom", flagged_value(zoom_set, zoom));
    json_t *zoom_speed_json = json_object();
    json_object_set_new(zoom_speed_json, "space", json_integer(zoom_speed_space));
    json_object_set_new(zoom_speed_json, "speed", json_real(zoom_speed));
    json_t *move = json_object();
    json_object_set_new(move, "pan_tilt", pan_tilt);
    json_object_set_new(move, "pan_tilt_speed", speed);
    json_object_set_new(move, "zoom", zoom_json);
    json_object_set_new(move, "zoom_speed", zoom_speed_json);
    return move;
}

static void describe_call(const char *method, GVariant *parameters, json_t *record, void *)
{
    if (g_str_equal(method, "AbsoluteMove")) {
        json_object_set_new(record, "move", decode_move(parameters));
    } else if (g_str_equal(method, "SetCalibrationData")) {
        calibration_record calibration = {};
        // The outer brackets are the argument list, the inner ones its single struct.
        // g_variant_get writes through these pointers unchecked, so the record's fields must keep
        // the types that "dduu" names.
        g_variant_get(parameters, "((dduu))", &calibration.pan, &calibration.tilt,
                      &calibration.status, &calibration.type);
        json_object_set_new(record, "calibration", calibration_to_json(&calibration));
    }
}

// A NULL fault matches no name, so handlers need no test of their own.
static gboolean fault_is(const fault *fault, const char *name)
{
    return fault && g_str_equal(fault->name, name);
}

/* --- PtzReady --- */

static GVariant *get_ptz_ready(bus_call *call, const char *, void *user_data)
{
    const agent_channel *channel = static_cast<const agent_channel *>(user_data);
    // The fault can only turn ready into 0; it cannot make an unready camera look ready.
    gboolean ready = ptz_camera_is_ready(channel->agent->camera) &&
                     !fault_is(bus_call_get_fault(call), "never-ready");
    return g_variant_new_uint32(ready ? 1 : 0);
}

/* --- GetPtzSpaces --- */

static void add_pt_space(GVariantBuilder *list, guint32 id, double min1, double max1, double min2,
                         double max2)
{
    // The double parameters matter: they convert the whole numbers callers write, such as -180,
    // which the variadic g_variant_builder_add would not do for "d".
    g_variant_builder_add(list, "(u(dd)(dd))", id, min1, max1, min2, max2);
}

static void add_range_space(GVariantBuilder *list, guint32 id, double min, double max)
{
    g_variant_builder_add(list, "(u(dd))", id, min, max);
}

static void handle_get_ptz_spaces(bus_call *call, GVariant *, void *user_data)
{
    const agent_channel *channel = static_cast<const agent_channel *>(user_data);
    const fault *fault = bus_call_get_fault(call);
    // The wrong id replaces the degrees id in the absolute pan/tilt and zoom lists; the relative
    // list keeps the right one.
    guint32 second_id = fault_is(fault, "wrong-space-id") ? 3 : SPACE_DEGREES;
    double fov = fault_is(fault, "fov") ? fault->number : channel->agent->reference_hfov;
    gboolean pt_empty = fault_is(fault, "empty-pan-tilt");
    gboolean pt_short = fault_is(fault, "short-pan-tilt");
    gboolean zoom_empty = fault_is(fault, "empty-zoom");
    gboolean zoom_short = fault_is(fault, "short-zoom");

    // The lists stand in reply order: absolute, relative, continuous and speed. Faults touch only
    // the first, which has two entries normally, one when short and none when empty.
    GVariantBuilder pt[4];
    for (GVariantBuilder &list : pt)
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(u(dd)(dd))"));
    if (!pt_empty) {
        add_pt_space(&pt[0], SPACE_NORMALISED, -1, 1, -1, 1);
        if (!pt_short)
            add_pt_space(&pt[0], second_id, -180, 180, -90, 90);
    }
    add_pt_space(&pt[1], SPACE_NORMALISED, -1, 1, -1, 1);
    add_pt_space(&pt[1], SPACE_DEGREES, -360, 360, -180, 180);
    add_pt_space(&pt[2], SPACE_NORMALISED, -1, 1, -1, 1);
    add_pt_space(&pt[3], SPACE_NORMALISED, 0, 1, 0, 1);

    GVariantBuilder zoom;
    g_variant_builder_init(&zoom, G_VARIANT_TYPE("a(u(ddd))"));
    if (!zoom_empty) {
        g_variant_builder_add(&zoom, "(u(ddd))", SPACE_NORMALISED, 0.0, 0.0, 1.0);
        // The same number goes out three times: a reference of 60 is sent as (2, (60, 60, 60))
        // when no fault applies.
        if (!zoom_short)
            g_variant_builder_add(&zoom, "(u(ddd))", second_id, fov, fov, fov);
    }
    GVariantBuilder ranges[3];
    for (GVariantBuilder &list : ranges)
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(u(dd))"));
    add_range_space(&ranges[0], SPACE_NORMALISED, -1, 1);
    add_range_space(&ranges[1], SPACE_NORMALISED, -1, 1);
    add_range_space(&ranges[2], SPACE_NORMALISED, 0, 1);

    // g_variant_new ends and clears the builders it is given, so none needs freeing. An empty list
    // still works because its type was fixed at init.
    bus_call_return(call, g_variant_new("(a(u(dd)(dd))a(u(dd)(dd))a(u(dd)(dd))a(u(dd)(dd))"
                                        "a(u(ddd))a(u(dd))a(u(dd))a(u(dd)))",
                                        &pt[0], &pt[1], &pt[2], &pt[3], &zoom, &ranges[0],
                                        &ranges[1], &ranges[2]));
}

/* --- AbsoluteMove --- */

/* Degrees of one axis from SPACE; FALSE when the space is not offered or the
 * value lies outside it. */
static gboolean axis_in_degrees(guint32 space, double value, double limit, double *degrees)
{
    if (!isfinite(value))
        return FALSE;
    // The limits themselves count as inside, so with a limit of 180 both -180 and 180 pass. A
    // refusal leaves *degrees as it was.
    if (space == SPACE_DEGREES && fabs(value) <= limit) {
        *degrees = value;
        return TRUE;
    }
    // Here 1.0 stands for the axis limit: a tilt of 0.5 with limit 90 gives 45 degrees, a pan of
    // -0.25 with limit 180 gives -45.
    if (space == SPACE_NORMALISED && fabs(value) <= 1.0) {
        *degrees = value * limit;
        return TRUE;
    }
    return FALSE;
}

static void handle_absolute_move(bus_call *call, GVariant *parameters, void *user_data)
{
    const agent_channel *channel = static_cast<const agent_channel *>(user_data);
    guint32 space = 0;
    gboolean pan_set = FALSE, tilt_set = FALSE;
    double pan = 0, tilt = 0;
    // Each "@" with NULL skips a whole argument, so speeds and zoom are accepted but play no part
    // in the move.
    g_variant_get(parameters, "((u(bd)(bd))@(udd)@(u(bd))@(ud))", &space, &pan_set, &pan, &tilt_set,
                  &tilt, NULL, NULL, NULL);
    // Checked on its own because axis_in_degrees runs only for axes that are set; a move with
    // neither set would otherwise pass with an unknown space.
    if (space != SPACE_DEGREES && space != SPACE_NORMALISED) {
        bus_call_return_error(call, INVALID_ARGS,
                              "pan/tilt space %u is not offered for absolute moves", space);
        return;
    }
    ptz_camera *camera = channel->agent->camera;
    ptz_pose now = ptz_camera_get_pose(camera);
    // An axis that is not set keeps its present position. From pan 10, tilt 20, a move with only
    // tilt set, to 0.5 in the normalised space, goes to pan 10, tilt 45.
    double pan_degrees = now.pan;
    double tilt_degrees = now.tilt;
    // Both axes are judged before the camera is told anything, so one bad value refuses the whole
    // move. The value of an unset axis is not checked.
    if ((pan_set && !axis_in_degrees(space, pan, 180.0, &pan_degrees)) ||
        (tilt_set && !axis_in_degrees(space, tilt, 90.0, &tilt_degrees))) {
        bus_call_return_error(call, INVALID_ARGS, "pan %g, tilt %g lie outside space %u", pan, tilt,
                              space);
        return;
    }
    ptz_camera_move_to(camera, pan_degrees, tilt_degrees,
                       fault_is(bus_call_get_fault(call), "never-stops"));
    bus_call_return(call, NULL);
}

/* --- calibration records --- */

static void handle_set_calibration_data(bus_call *call, GVariant *parameters, void *user_data)
{
    const agent_channel *channel = static_cast<const agent_channel *>(user_data);
    calibration_record record = {};
    g_variant_get(parameters, "((dduu))", &record.pan, &record.tilt, &record.status, &record.type);
    g_autoptr(GError) error = NULL;
    // Filed under the channel's number, so each channel has its own record; a failure is logged
    // and passed to the caller with the store's message.
    if (!calibration_store_set(channel->agent->store, channel->number, &record, &error)) {
        g_warning("channel %u: %s", channel->number, error->message);
        bus_call_return_error(call, "org.freedesktop.DBus.Error.IOError", "%s", error->message);
        return;
    }
    g_info("channel %u: calibration (%g, %g) status %u type %u", channel->number, record.pan,
           record.tilt, record.status, record.type);
    bus_call_return(call, NULL);
}

static void handle_get_calibration_data(bus_call *call, GVariant *, void *user_data)
{
    const agent_channel *channel = static_cast<const agent_channel *>(user_data);
    calibration_record record = calibration_store_get(channel->agent->store, channel->number);
    // The answer is added here because describe_call handles only arguments, and this method has
    // none.
    json_t *json = bus_call_get_record(call);
    if (json)
        json_object_set_new(json, "calibration", calibration_to_json(&record));
    bus_call_return(call,
                    g_variant_new("((dduu))", record.pan, record.tilt, record.status, record.type));
}

// The spellings must agree with the fault_is tests. "fov:D" is the one entry that differs: the
// handler compares with plain "fov" and reads fault->number.
static const char *const spaces_faults[] = {
    "empty-pan-tilt", "short-pan-tilt", "empty-zoom", "short-zoom", "wrong-space-id", "fov:D", NULL,
};
static const char *const move_faults[] = { "never-stops", NULL };
static const char *const ready_faults[] = { "never-ready", NULL };

static const bus_method channel_methods[] = {
    { "GetPtzSpaces", handle_get_ptz_spaces, spaces_faults },
    { "AbsoluteMove", handle_absolute_move, move_faults },
    { "SetCalibrationData", handle_set_calibration_data, NULL },
    { "GetCalibrationData", handle_get_calibration_data, NULL },
    { NULL, NULL, NULL },
};

static const bus_property channel_properties[] = {
    { "PtzReady", get_ptz_ready, ready_faults },
    { NULL, NULL, NULL },
};

ptz_agent *ptz_agent_new(ptz_camera *camera, calibration_store *store, double reference_hfov,
                         call_log *log, fault_registry *faults, GError **error)
{
    g_return_val_if_fail(camera && store, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(ptz_agent) agent = g_new0(ptz_agent, 1);
    agent->camera = camera;
    agent->store = store;
    agent->reference_hfov = reference_hfov;
    agent->service = bus_service_new(CAMSIM_SERVICE_PTZ_AGENT, CAMSIM_PTZ_AGENT_BUS_NAME, log,
                                     faults);
    for (guint i = 0; i < CAMSIM_SENSOR_COUNT; i++) {
        agent_channel *channel = &agent->channels[i];
        channel->agent = agent;
        // Numbers start at 1 while the array starts at 0: channels[0] becomes channel 1, with "1"
        // as its key and at the end of its path.
        channel->number = i + 1;
        g_autofree char *path = g_strdup_printf("%s%u", CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX,
                                                channel->number);
        g_autofree char *key = g_strdup_printf("%u", channel->number);
        bus_object_info info = {};
        info.path = path;
        info.key = key;
        info.introspection_xml = introspection_xml;
        info.interface_name = CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE;
        info.methods = channel_methods;
        info.properties = channel_properties;
        info.describer = describe_call;
        info.user_data = channel;
        // One channel that cannot be added fails the whole agent: g_autoptr runs ptz_agent_free,
        // which also frees the service holding the channels added before.
        if (!bus_service_add(agent->service, &info, error)) {
            g_prefix_error(error, "PTZ agent: ");
            return NULL;
        }
    }
    return static_cast<ptz_agent *>(g_steal_pointer(&agent));
}

void ptz_agent_free(ptz_agent *agent)
{
    if (!agent)
        return;
    // The service is freed first, as its objects hold pointers into the agent's channels.
    g_clear_pointer(&agent->service, bus_service_free);
    g_free(agent);
}

bus_service *ptz_agent_get_service(ptz_agent *agent)
{
    g_return_val_if_fail(agent, NULL);
    return agent->service;
}
