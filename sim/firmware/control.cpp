// Serves the simulator's control interface on D-Bus. control_new gives a bus service the
// introspection XML, the method table and the control struct, which comes back to the handlers as
// user data. A handler unpacks its parameters, checks them, reads or changes one of the borrowed
// parts (log, faults, world, PTZ camera, firmware state) and answers with a value or a D-Bus
// error. The helpers that check input send the error themselves and return FALSE, so the handler
// must then return without answering again. Making a service absent or present is answered later,
// from a completion callback that carries the call.
#define G_LOG_DOMAIN "camsim-control"

#include "control.h"

#include <math.h>

#include <vector>

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "frame_service.h"

/* How long a service may take to go away or come back. */
#define CONTROL_SERVICE_TIMEOUT_MS 5000

// Used when the request was well formed but could not be carried out, such as a service that did
// not stop or an image that could not be encoded. Wrong arguments get INVALID_ARGS, so a client
// can tell the two apart by the error name.
#define CONTROL_ERROR_FAILED "org.camsim.Error.Failed"
#define INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"
#define IMAGE_COMPRESSION 25
// Bounds each side of a requested image, so one call renders at most 4096 x 4096 = 16777216
// pixels.
#define MAX_IMAGE_SIDE 4096

// The argument types here must agree with the format strings in the handlers, and the method names
// with control_methods. GetPixelDirection, for example, takes i, d, d, i, i, which its handler
// reads as "(iddii)", and gives d, d, which it answers as "(dd)". A change to a signature has to
// be made in both places.
static const char introspection_xml[] = R"(
<node>
  <interface name="org.camsim.Control1">
    <method name="GetRecords">
      <arg name="records" type="s" direction="out"/>
    </method>
    <method name="GetRecordsAfter">
      <arg name="after" type="x" direction="in"/>
      <arg name="records" type="s" direction="out"/>
    </method>
    <method name="GetRecordWindow">
      <arg name="window" type="s" direction="out"/>
    </method>
    <method name="GetDeclarations">
      <arg name="declarations" type="s" direction="out"/>
    </method>
    <method name="ClearRecords"/>
    <method name="SetFault">
      <arg name="target" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
    </method>
    <method name="ClearFaults"/>
    <method name="GetFaults">
      <arg name="faults" type="s" direction="out"/>
    </method>
    <method name="SetServiceAbsent">
      <arg name="service" type="s" direction="in"/>
      <arg name="absent" type="b" direction="in"/>
    </method>
    <method name="GetTruth">
      <arg name="truth" type="s" direction="out"/>
    </method>
    <method name="GetPixelDirection">
      <arg name="camera" type="i" direction="in"/>
      <arg name="u" type="d" direction="in"/>
      <arg name="v" type="d" direction="in"/>
      <arg name="width" type="i" direction="in"/>
      <arg name="height" type="i" direction="in"/>
      <arg name="pan" type="d" direction="out"/>
      <arg name="tilt" type="d" direction="out"/>
    </method>
    <method name="MovePtz">
      <arg name="pan" type="d" direction="in"/>
      <arg name="tilt" type="d" direction="in"/>
    </method>
    <method name="GetPtzPosition">
      <arg name="pan" type="d" direction="out"/>
      <arg name="tilt" type="d" direction="out"/>
      <arg name="moving" type="b" direction="out"/>
    </method>
    <method name="GetPtzPixel">
      <arg name="pan" type="d" direction="in"/>
      <arg name="tilt" type="d" direction="in"/>
      <arg name="width" type="i" direction="in"/>
      <arg name="height" type="i" direction="in"/>
      <arg name="u" type="d" direction="out"/>
      <arg name="v" type="d" direction="out"/>
      <arg name="in_front" type="b" direction="out"/>
    </method>
    <method name="GetSnapshot">
      <arg name="width" type="i" direction="in"/>
      <arg name="height" type="i" direction="in"/>
      <arg name="jpeg" type="ay" direction="out"/>
    </method>
    <method name="GetSensorImage">
      <arg name="camera" type="i" direction="in"/>
      <arg name="width" type="i" direction="in"/>
      <arg name="height" type="i" direction="in"/>
      <arg name="jpeg" type="ay" direction="out"/>
    </method>
    <method name="KnockSensor">
      <arg name="sensor" type="i" direction="in"/>
      <arg name="pan" type="d" direction="in"/>
      <arg name="tilt" type="d" direction="in"/>
      <arg name="roll" type="d" direction="in"/>
    </method>
    <method name="UnknockSensor">
      <arg name="sensor" type="i" direction="in"/>
    </method>
    <method name="GetAutoRotations">
      <arg name="degrees" type="ai" direction="out"/>
    </method>
    <method name="SetAutoRotation">
      <arg name="sensor" type="i" direction="in"/>
      <arg name="degrees" type="i" direction="in"/>
    </method>
    <method name="GetParameter">
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="s" direction="out"/>
    </method>
    <method name="SetParameter">
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="s" direction="in"/>
    </method>
    <method name="GetVideoInfo">
      <arg name="info" type="a{ss}" direction="out"/>
    </method>
    <method name="SetVideoInfo">
      <arg name="key" type="s" direction="in"/>
      <arg name="value" type="s" direction="in"/>
    </method>
    <method name="RemoveVideoInfo">
      <arg name="key" type="s" direction="in"/>
    </method>
  </interface>
</node>
)";

// Owns only the bus service and the array that holds the service pointers. The log, the faults,
// the producer, the world, the camera and the listed services belong to the caller and must
// outlive this struct, since handlers use them whenever a call arrives.
struct control {
    bus_service *service;
    call_log *log;
    fault_registry *faults;
    event_producer *producer;
    GPtrArray *services; /* of bus_service, borrowed */
    world *scene_world;
    ptz_camera *camera;
    // Copied by value, so the caller's struct may go away after control_new, but the rotation,
    // parameters and video objects it points to must stay.
    control_firmware firmware;
};

/* Answers a call with JSON (the reference is taken) as one string. */
static void return_json(bus_call *call, json_t *json)
{
    // Taking the reference into an autoptr releases the whole JSON tree on return. Callers can
    // therefore pass a freshly built object straight in and must not use it afterwards.
    g_autoptr(json_t) owned = json;
    g_autofree char *text = json_dumps(owned, JSON_COMPACT);
    bus_call_return(call, g_variant_new("(s)", text));
}

// Takes the D-Bus error name from the GError's domain and code: the registered name if the domain
// is registered with GDBus, otherwise a generated one. Use it where the error's own identity
// matters to the client; the other handlers choose a fixed name instead.
static void return_gerror(bus_call *call, const GError *error)
{
    g_autofree char *name = g_dbus_error_encode_gerror(error);
    bus_call_return_error(call, name, "%s", error->message);
}

// Common end of GetRecords and GetRecordsAfter. The log delivers finished JSON text, so it does
// not pass through return_json. A NULL text is answered as CAMSIM_ERROR_RECORDS_DROPPED whatever
// code the GError carries, with the log's message as the explanation.
static void return_records(bus_call *call, const control *ctl, json_int_t after)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *text = call_log_records_text(ctl->log, after, &error);
    if (!text) {
        bus_call_return_error(call, CAMSIM_ERROR_RECORDS_DROPPED, "%s", error->message);
        return;
    }
    bus_call_return(call, g_variant_new("(s)", text));
}

// The same request as GetRecordsAfter with 0.
static void handle_get_records(bus_call *call, GVariant *, void *user_data)
{
    return_records(call, static_cast<const control *>(user_data), 0);
}

static void handle_get_records_after(bus_call *call, GVariant *parameters, void *user_data)
{
    // The "x" format writes 64 bits through the pointer, so this must be a gint64; a narrower
    // variable would be overrun.
    gint64 after = 0;
    g_variant_get(parameters, "(x)", &after);
    return_records(call, static_cast<const control *>(user_data), after);
}

static void handle_get_record_window(bus_call *call, GVariant *, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    return_json(call, call_log_window_to_json(ctl->log));
}

static void handle_get_declarations(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    return_json(call, event_producer_declarations_to_json(ctl->producer));
}

static void handle_clear_records(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    call_log_clear(ctl->log);
    // Methods without out arguments answer with NULL, but they still have to answer, or the client
    // waits until its own timeout.
    bus_call_return(call, NULL);
}

static void handle_set_fault(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *target = NULL;
    const char *mode = NULL;
    // With "&s" the strings point into the parameters and are not copied. They must not be freed,
    // and must not be kept beyond the life of the parameters. The same goes for the other handlers
    // that read strings.
    g_variant_get(parameters, "(&s&s)", &target, &mode);
    g_autoptr(GError) error = NULL;
    if (!fault_registry_set(ctl->faults, target, mode, &error)) {
        return_gerror(call, error);
        return;
    }
    g_info("fault %s set to %s", target, mode);
    bus_call_return(call, NULL);
}

static void handle_clear_faults(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    fault_registry_clear(ctl->faults);
    g_info("faults cleared");
    bus_call_return(call, NULL);
}

static void handle_get_faults(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    // json_object_set_new takes over the reference of each value, so only the outer object is left
    // to release, and return_json does that.
    json_t *faults = json_object();
    json_object_set_new(faults, "active", fault_registry_to_json(ctl->faults));
    json_object_set_new(faults, "targets", fault_registry_targets_to_json(ctl->faults));
    json_object_set_new(faults, "actions", fault_registry_actions_to_json(ctl->faults));
    return_json(call, faults);
}

// Linear search by exact id. The result is borrowed, and NULL means that no listed service has the
// id. The control service itself is not found here, because control_new fills the list before
// creating it, so a client cannot switch off the interface it is calling through.
static bus_service *find_service(const control *ctl, const char *id)
{
    for (guint i = 0; i < ctl->services->len; i++) {
        bus_service *service = static_cast<bus_service *>(g_ptr_array_index(ctl->services, i));
        if (g_str_equal(bus_service_get_id(service), id))
            return service;
    }
    return NULL;
}

// Builds the list for the "unknown service" message. The separator goes in front of every id but
// the first, so ids a, b and c give "a, b, c", and an empty list gives an empty string. The caller
// frees the result.
static char *service_ids(const control *ctl)
{
    g_autoptr(GString) ids = g_string_new(NULL);
    for (guint i = 0; i < ctl->services->len; i++)
        g_string_append_printf(
            ids, "%s%s", i ? ", " : "",
            bus_service_get_id(static_cast<bus_service *>(g_ptr_array_index(ctl->services, i))));
    // Stealing the pointer keeps the autoptr from freeing the GString a second time; FALSE frees
    // only the wrapper and hands its character buffer to the caller.
    return g_string_free(static_cast<GString *>(g_steal_pointer(&ids)), FALSE);
}

// Finishes a SetServiceAbsent call with absent FALSE. The data pointer is the call that the
// handler left unanswered, and each path here answers it exactly once.
static void on_service_started(GObject *, GAsyncResult *result, gpointer data)
{
    bus_call *call = static_cast<bus_call *>(data);
    g_autoptr(GError) error = NULL;
    if (!bus_service_start_finish(result, &error)) {
        bus_call_return_error(call, CONTROL_ERROR_FAILED, "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

// Counterpart of on_service_started for absent TRUE. The client gets its answer only when the stop
// has completed or failed, so after a success it can rely on the stop being over.
static void on_service_stopped(GObject *, GAsyncResult *result, gpointer data)
{
    bus_call *call = static_cast<bus_call *>(data);
    g_autoptr(GError) error = NULL;
    if (!bus_service_stop_finish(result, &error)) {
        bus_call_return_error(call, CONTROL_ERROR_FAILED, "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

// Answers at once only when the id is unknown. Otherwise the call is handed to the asynchronous
// start or stop, whose callback answers it, so nothing may be returned on it here after that.
static void handle_set_service_absent(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *id = NULL;
    gboolean absent = FALSE;
    // The "b" format writes a gboolean, which is the size of an int, so a C++ bool would be too
    // small here.
    g_variant_get(parameters, "(&sb)", &id, &absent);
    bus_service *service = find_service(ctl, id);
    if (!service) {
        g_autofree char *known = service_ids(ctl);
        bus_call_return_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                              "unknown service \"%s\" (known: %s)", id, known);
        return;
    }
    g_info("making %s %s", id, absent ? "absent" : "present");
    if (absent)
        bus_service_stop(service, CONTROL_SERVICE_TIMEOUT_MS, on_service_stopped, call);
    else
        bus_service_start(service, CONTROL_SERVICE_TIMEOUT_MS, on_service_started, call);
}

/* --- the world --- */

static json_t *truth_to_json(const control *ctl)
{
    // Describes the world as it is now, not only as the scene defines it: poses are asked for at
    // the time of the call, so a knocked sensor shows its changed pose, while fields of view,
    // resolutions and speed are read from the scene.
    const world_scene *scene = world_get_scene(ctl->scene_world);
    json_t *sensors = json_array();
    for (int i = 0; i < CAMSIM_SENSOR_COUNT; i++) {
        const world_sensor *mounting = &scene->sensors[i];
        int width = 0, height = 0;
        frame_service_default_size(ctl->scene_world, i, &width, &height);
        double pan = 0, tilt = 0;
        // A sensor's pan and tilt are given as the direction seen at the centre of its default
        // image. Dividing by 2.0 keeps the half pixel of an odd side: a height of 1081 gives
        // 540.5, where integer division would give 540.
        world_sensor_pixel_direction(ctl->scene_world, i, width / 2.0, height / 2.0, width, height,
                                     &pan, &tilt);
        json_t *sensor = json_object();
        // Both numberings are given because the methods use both: images and pixel directions take
        // the camera number from 1, knocks and rotations take the sensor index from 0. Camera 1 is
        // sensor 0.
        json_object_set_new(sensor, "camera", json_integer(i + 1));
        json_object_set_new(sensor, "sensor", json_integer(i));
        json_object_set_new(sensor, "pan", json_real(pan));
        json_object_set_new(sensor, "tilt", json_real(tilt));
        json_object_set_new(sensor, "roll", json_real(world_sensor_pose(ctl->scene_world, i).roll));
        json_object_set_new(sensor, "hfov", json_real(mounting->hfov));
        json_object_set_new(sensor, "vfov", json_real(mounting->vfov));
        json_object_set_new(sensor, "k1", json_real(world_sensor_k1(scene, i)));
        // Kept apart from hfov and vfov above, which come straight from the sensor's mounting in
        // the scene. With both pairs in the answer a client can compare what is reported with what
        // the scene holds.
        double reported_hfov = 0, reported_vfov = 0;
        world_sensor_reported_fov(scene, i, &reported_hfov, &reported_vfov);
        json_object_set_new(sensor, "reported_hfov", json_real(reported_hfov));
        json_object_set_new(sensor, "reported_vfov", json_real(reported_vfov));
        json_object_set_new(sensor, "width", json_integer(width));
        json_object_set_new(sensor, "height", json_integer(height));
        json_object_set_new(sensor, "mounting_rotation", json_integer(mounting->mounting_rotation));
        json_array_append_new(sensors, sensor);
    }
    // Read once, so that pan, tilt and moving in the answer belong to the same moment.
    ptz_pose pose = ptz_camera_get_pose(ctl->camera);
    json_t *resolutions = json_array();
    for (const world_resolution &size : scene->ptz.resolutions) {
        // Each size becomes text such as "1280x720", in the order of the scene. The first one is
        // also what ptz_size uses when a call asks for 0 x 0.
        g_autofree char *text = g_strdup_printf("%dx%d", size.width, size.height);
        json_array_append_new(resolutions, json_string(text));
    }
    json_t *ptz = json_object();
    json_object_set_new(ptz, "pan", json_real(pose.pan));
    json_object_set_new(ptz, "tilt", json_real(pose.tilt));
    json_object_set_new(ptz, "moving", json_boolean(pose.moving));
    json_object_set_new(ptz, "reference_hfov", json_real(scene->ptz.reference_hfov));
    json_object_set_new(ptz, "resolutions", resolutions);
    json_object_set_new(ptz, "speed", json_real(scene->ptz.speed));
    json_object_set_new(ptz, "ready_after", json_real(scene->ptz.ready_after));
    // The two parts pass into this object, so the caller receives a single reference to release.
    json_t *truth = json_object();
    json_object_set_new(truth, "sensors", sensors);
    json_object_set_new(truth, "ptz", ptz);
    return truth;
}

static void handle_get_truth(bus_call *call, GVariant *, void *user_data)
{
    return_json(call, truth_to_json(static_cast<control *>(user_data)));
}

/* Reads the camera number and image size of a call, the size defaulting to
 * the camera's delivered one; FALSE after answering InvalidArgs. */
static gboolean sensor_size(bus_call *call, const control *ctl, gint32 camera, gint32 *width,
                            gint32 *height)
{
    // Must come before the size is looked at, because the default size is found with camera - 1 as
    // the index. With four sensors, cameras 1 to 4 stand for sensors 0 to 3.
    if (camera < 1 || camera > CAMSIM_SENSOR_COUNT) {
        bus_call_return_error(call, INVALID_ARGS, "no camera %d (1 to %d)", camera,
                              CAMSIM_SENSOR_COUNT);
        return FALSE;
    }
    // Only 0 for both sides asks for the default. A call with 0 x 480 goes on to the range check
    // below and is refused.
    if (*width == 0 && *height == 0) {
        frame_service_default_size(ctl->scene_world, camera - 1, width, height);
        return TRUE;
    }
    // Both limits are inclusive: 1 x 1 and 4096 x 4096 pass, 4097 x 100 does not.
    if (*width < 1 || *height < 1 || *width > MAX_IMAGE_SIDE || *height > MAX_IMAGE_SIDE) {
        bus_call_return_error(call, INVALID_ARGS, "no image size %dx%d", *width, *height);
        return FALSE;
    }
    return TRUE;
}

static void handle_get_pixel_direction(bus_call *call, GVariant *parameters, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    gint32 camera = 0, width = 0, height = 0;
    double u = 0, v = 0;
    g_variant_get(parameters, "(iddii)", &camera, &u, &v, &width, &height);
    if (!sensor_size(call, ctl, camera, &width, &height))
        return;
    // D-Bus doubles can carry NaN and infinities. Only those are refused; a finite pixel outside
    // the image is passed on to the world. The scale of u and v is that of the width and height in
    // use, so 960, 540 is the centre of a 1920 x 1080 image.
    if (!isfinite(u) || !isfinite(v)) {
        bus_call_return_error(call, INVALID_ARGS, "no pixel (%g, %g)", u, v);
        return;
    }
    double pan = 0, tilt = 0;
    world_sensor_pixel_direction(ctl->scene_world, camera - 1, u, v, width, height, &pan, &tilt);
    bus_call_return(call, g_variant_new("(dd)", pan, tilt));
}

static void handle_move_ptz(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    double pan = 0, tilt = 0;
    g_variant_get(parameters, "(dd)", &pan, &tilt);
    // The isfinite tests are needed beside the limits, because a comparison with NaN is false and
    // NaN would otherwise pass as in range. The limits themselves are allowed: pan 180 and tilt
    // -90 are accepted, pan 180.5 is refused.
    if (!isfinite(pan) || !isfinite(tilt) || fabs(pan) > 180.0 || fabs(tilt) > 90.0) {
        bus_call_return_error(call, INVALID_ARGS,
                              "pan %g, tilt %g: pan must lie in -180..180, tilt in -90..90", pan,
                              tilt);
        return;
    }
    g_info("moving the PTZ camera to (%g, %g)", pan, tilt);
    ptz_camera_move_to(ctl->camera, pan, tilt, FALSE);
    // The answer says only that the move was requested. Whether the camera is still on its way is
    // told by the moving flag of GetPtzPosition.
    bus_call_return(call, NULL);
}

static void handle_get_ptz_position(bus_call *call, GVariant *, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    ptz_pose pose = ptz_camera_get_pose(ctl->camera);
    bus_call_return(call, g_variant_new("(ddb)", pose.pan, pose.tilt, pose.moving));
}

// Common end of GetSnapshot and GetSensorImage, so both deliver the same compression. An encoding
// failure is answered as CONTROL_ERROR_FAILED, since the arguments were already checked by then.
static void return_jpeg(bus_call *call, const cv::Mat &image)
{
    std::vector<guchar> jpeg;
    g_autoptr(GError) error = NULL;
    if (!world_encode_jpeg(image, IMAGE_COMPRESSION, &jpeg, &error)) {
        bus_call_return_error(call, CONTROL_ERROR_FAILED, "%s", error->message);
        return;
    }
    // g_variant_new_fixed_array copies the bytes, so the vector may go out of scope on return. The
    // "@ay" puts that ready-made array into the tuple without building it byte by byte.
    bus_call_return(call,
                    g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE,
                                                                     jpeg.data(), jpeg.size(), 1)));
}

/* The size of a PTZ image of a call, 0 x 0 giving the first offered resolution; FALSE after
 * answering InvalidArgs. */
static gboolean ptz_size(bus_call *call, const control *ctl, gint32 *width, gint32 *height)
{
    // A reference into the scene, not a copy. If the scene offers no resolutions, a 0 x 0 request
    // keeps its zeros and is refused by the range check below.
    const std::vector<world_resolution> &sizes = world_get_scene(ctl->scene_world)->ptz.resolutions;
    if (*width == 0 && *height == 0 && !sizes.empty()) {
        *width = sizes[0].width;
        *height = sizes[0].height;
    }
    // Applied after the default is filled in, so an offered resolution larger than MAX_IMAGE_SIDE
    // is refused as well, unlike the default in sensor_size.
    if (*width < 1 || *height < 1 || *width > MAX_IMAGE_SIDE || *height > MAX_IMAGE_SIDE) {
        bus_call_return_error(call, INVALID_ARGS, "no image size %dx%d", *width, *height);
        return FALSE;
    }
    return TRUE;
}

// Tells where a direction of the world would appear in a PTZ image of the given size, taken at the
// camera's present pose.
static void handle_get_ptz_pixel(bus_call *call, GVariant *parameters, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    double pan = 0, tilt = 0;
    gint32 width = 0, height = 0;
    g_variant_get(parameters, "(ddii)", &pan, &tilt, &width, &height);
    if (!ptz_size(call, ctl, &width, &height))
        return;
    // The tilt must lie in -90..90, but the pan need only be finite, so a pan of 270 is accepted
    // here although MovePtz refuses it.
    if (!isfinite(pan) || !isfinite(tilt) || fabs(tilt) > 90.0) {
        bus_call_return_error(call, INVALID_ARGS, "no direction (%g, %g)", pan, tilt);
        return;
    }
    // The pixel holds for this moment's pose only. To match it with a GetSnapshot image, the
    // camera must not move between the two calls and both must use the same size.
    ptz_pose pose = ptz_camera_get_pose(ctl->camera);
    double u = 0, v = 0;
    gboolean in_front = world_ptz_direction_pixel(ctl->scene_world, pose.pan, pose.tilt, pan, tilt,
                                                  width, height, &u, &v);
    // u and v are sent whatever in_front says, so a client has to look at in_front before using
    // them.
    bus_call_return(call, g_variant_new("(ddb)", u, v, in_front));
}

static void handle_get_snapshot(bus_call *call, GVariant *parameters, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    gint32 width = 0, height = 0;
    g_variant_get(parameters, "(ii)", &width, &height);
    if (!ptz_size(call, ctl, &width, &height))
        return;
    // The image is rendered for the pose at this moment, also in the middle of a move; nothing
    // waits for the camera to arrive.
    ptz_pose pose = ptz_camera_get_pose(ctl->camera);
    return_jpeg(call, world_render_ptz(ctl->scene_world, pose.pan, pose.tilt, width, height));
}

static void handle_get_sensor_image(bus_call *call, GVariant *parameters, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    gint32 camera = 0, width = 0, height = 0;
    g_variant_get(parameters, "(iii)", &camera, &width, &height);
    if (!sensor_size(call, ctl, camera, &width, &height))
        return;
    // sensor_size has already checked the camera number, so camera - 1 is a valid sensor index
    // here.
    return_jpeg(call, world_render_sensor(ctl->scene_world, camera - 1, width, height));
}

/* FALSE after answering InvalidArgs when SENSOR is not 0 to 3. */
static gboolean check_sensor(bus_call *call, gint32 sensor)
{
    // For the methods that take a sensor index from 0, not a camera number from 1. With four
    // sensors, 3 is accepted and 4 refused, although 4 is a valid camera number in sensor_size.
    if (sensor >= 0 && sensor < CAMSIM_SENSOR_COUNT)
        return TRUE;
    bus_call_return_error(call, INVALID_ARGS, "no sensor %d (0 to %d)", sensor,
                          CAMSIM_SENSOR_COUNT - 1);
    return FALSE;
}

static void handle_knock_sensor(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    gint32 sensor = 0;
    double pan = 0, tilt = 0, roll = 0;
    g_variant_get(parameters, "(iddd)", &sensor, &pan, &tilt, &roll);
    if (!check_sensor(call, sensor))
        return;
    g_autoptr(GError) error = NULL;
    // The angles are not checked here but left to world_sensor_knock; when it refuses them, its
    // message goes back to the client as InvalidArgs.
    if (!world_sensor_knock(ctl->scene_world, sensor, pan, tilt, roll, &error)) {
        bus_call_return_error(call, INVALID_ARGS, "%s", error->message);
        return;
    }
    // Read back after the knock, so that the log line shows both the change asked for and the pose
    // that came of it.
    world_pose pose = world_sensor_pose(ctl->scene_world, sensor);
    g_info("sensor %d knocked by (%g, %g, %g) to pan %g, tilt %g, roll %g", sensor, pan, tilt, roll,
           pose.pan, pose.tilt, pose.roll);
    bus_call_return(call, NULL);
}

static void handle_unknock_sensor(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    gint32 sensor = 0;
    g_variant_get(parameters, "(i)", &sensor);
    if (!check_sensor(call, sensor))
        return;
    // Nothing is reported back, so the call succeeds whether or not the sensor had been knocked.
    world_sensor_unknock(ctl->scene_world, sensor);
    g_info("sensor %d back at its scene pose", sensor);
    bus_call_return(call, NULL);
}

/* --- the firmware's state --- */

static void handle_get_auto_rotations(bus_call *call, GVariant *, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    GVariantBuilder degrees;
    g_variant_builder_init(&degrees, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < CAMSIM_SENSOR_COUNT; i++)
        g_variant_builder_add(&degrees, "i", auto_rotation_get(ctl->firmware.rotation, i));
    // The position in the array is the sensor index. Passing the builder to g_variant_new ends and
    // clears it, so it needs no clean-up of its own.
    bus_call_return(call, g_variant_new("(ai)", &degrees));
}

static void handle_set_auto_rotation(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    gint32 sensor = 0, degrees = 0;
    g_variant_get(parameters, "(ii)", &sensor, &degrees);
    if (!check_sensor(call, sensor))
        return;
    auto_rotation_set(ctl->firmware.rotation, sensor, degrees);
    bus_call_return(call, NULL);
}

static void handle_get_parameter(bus_call *call, GVariant *parameters, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    const char *name = NULL;
    g_variant_get(parameters, "(&s)", &name);
    const char *value = parameter_store_get(ctl->firmware.parameters, name);
    // Only NULL counts as missing, so a parameter whose value is the empty string is returned like
    // any other. The value stays the store's; g_variant_new copies it into the answer.
    if (!value) {
        bus_call_return_error(call, CAMSIM_PARAMETERS_ERROR_NOT_FOUND, "no parameter %s", name);
        return;
    }
    bus_call_return(call, g_variant_new("(s)", value));
}

static void handle_set_parameter(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *name = NULL, *value = NULL;
    g_variant_get(parameters, "(&s&s)", &name, &value);
    g_autoptr(GError) error = NULL;
    // The store is given the fixed name "camsimctl" with every change made through this interface,
    // whichever client sent the call.
    if (!parameter_store_set(ctl->firmware.parameters, "camsimctl", name, value, &error)) {
        // An invalid-argument error from the store is the caller's mistake and gets INVALID_ARGS;
        // any other error gets CONTROL_ERROR_FAILED.
        bus_call_return_error(call,
                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)
                                  ? INVALID_ARGS
                                  : CONTROL_ERROR_FAILED,
                              "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

static void handle_get_video_info(bus_call *call, GVariant *, void *user_data)
{
    const control *ctl = static_cast<const control *>(user_data);
    bus_call_return(call, g_variant_new("(@a{ss})", video_pipeline_get_info(ctl->firmware.video)));
}

static void handle_set_video_info(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *key = NULL, *value = NULL;
    g_variant_get(parameters, "(&s&s)", &key, &value);
    // A D-Bus string is never NULL, so looking at the first character is enough. An empty value is
    // not refused here, only an empty key.
    if (!*key) {
        bus_call_return_error(call, INVALID_ARGS, "the key is empty");
        return;
    }
    g_autoptr(GError) error = NULL;
    if (!video_pipeline_set_key(ctl->firmware.video, key, value, &error)) {
        bus_call_return_error(call, CONTROL_ERROR_FAILED, "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

static void handle_remove_video_info(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *key = NULL;
    g_variant_get(parameters, "(&s)", &key);
    // A FALSE result is taken to mean that the key is not there, so removing the same key twice
    // gives an error the second time.
    if (!video_pipeline_remove_key(ctl->firmware.video, key)) {
        bus_call_return_error(call, INVALID_ARGS, "the video info has no key \"%s\"", key);
        return;
    }
    bus_call_return(call, NULL);
}

// Connects the method names of the introspection XML with their handlers; a new method needs an
// entry in both. The row of NULLs marks the end, so new rows go above it.
static const bus_method control_methods[] = {
    { "GetRecords", handle_get_records, NULL },
    { "GetRecordsAfter", handle_get_records_after, NULL },
    { "GetRecordWindow", handle_get_record_window, NULL },
    { "GetDeclarations", handle_get_declarations, NULL },
    { "ClearRecords", handle_clear_records, NULL },
    { "SetFault", handle_set_fault, NULL },
    { "ClearFaults", handle_clear_faults, NULL },
    { "GetFaults", handle_get_faults, NULL },
    { "SetServiceAbsent", handle_set_service_absent, NULL },
    { "GetTruth", handle_get_truth, NULL },
    { "GetPixelDirection", handle_get_pixel_direction, NULL },
    { "MovePtz", handle_move_ptz, NULL },
    { "GetPtzPosition", handle_get_ptz_position, NULL },
    { "GetPtzPixel", handle_get_ptz_pixel, NULL },
    { "GetSnapshot", handle_get_snapshot, NULL },
    { "GetSensorImage", handle_get_sensor_image, NULL },
    { "KnockSensor", handle_knock_sensor, NULL },
    { "UnknockSensor", handle_unknock_sensor, NULL },
    { "GetAutoRotations", handle_get_auto_rotations, NULL },
    { "SetAutoRotation", handle_set_auto_rotation, NULL },
    { "GetParameter", handle_get_parameter, NULL },
    { "SetParameter", handle_set_parameter, NULL },
    { "GetVideoInfo", handle_get_video_info, NULL },
    { "SetVideoInfo", handle_set_video_info, NULL },
    { "RemoveVideoInfo", handle_remove_video_info, NULL },
    { NULL, NULL, NULL },
};

// The services array ends with a NULL pointer. The pointers are copied into a list of this
// object's own, so the array itself need not outlive the call, but the services must.
control *control_new(call_log *log, fault_registry *faults, event_producer *producer,
                     bus_service *const *services, world *world, ptz_camera *camera,
                     const control_firmware *firmware, GError **error)
{
    // Breaking these preconditions is a programming error: GLib logs a critical message and NULL
    // is returned without setting the error, so a caller must not read the error's message merely
    // because the result is NULL.
    g_return_val_if_fail(log && faults && producer && services && world && camera && firmware &&
                             firmware->rotation && firmware->parameters && firmware->video,
                         NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // The zeroed memory matters for the early return below: members not yet set are NULL, which
    // g_clear_pointer skips during clean-up.
    g_autoptr(control) ctl = g_new0(control, 1);
    ctl->log = log;
    ctl->faults = faults;
    ctl->producer = producer;
    ctl->scene_world = world;
    ctl->camera = camera;
    ctl->firmware = *firmware;
    ctl->services = g_ptr_array_new();
    for (bus_service *const *service = services; *service; service++)
        g_ptr_array_add(ctl->services, *service);
    ctl->service = bus_service_new(CAMSIM_SERVICE_CONTROL, CAMSIM_CONTROL_BUS_NAME, NULL, NULL);
    // The handlers receive ctl itself as user data, so it must stay at this address for as long as
    // the service exists. The control's fields are filled in before this point, so no handler can
    // meet a half-built struct.
    if (!bus_service_add_object(ctl->service, CAMSIM_CONTROL_OBJECT_PATH, introspection_xml,
                                CAMSIM_CONTROL_INTERFACE, control_methods, NULL, ctl, error)) {
        g_prefix_error(error, "control interface: ");
        return NULL;
    }
    // Stealing the pointer keeps the autoptr from destroying the control on success; from here on
    // the caller owns it and releases it with control_free.
    return static_cast<control *>(g_steal_pointer(&ctl));
}

void control_free(control *ctl)
{
    if (!ctl)
        return;
    // The service goes first, because its methods were registered with ctl as their data. The
    // array has no free function for its elements, so dropping it leaves the borrowed services
    // untouched.
    g_clear_pointer(&ctl->service, bus_service_free);
    g_clear_pointer(&ctl->services, g_ptr_array_unref);
    g_free(ctl);
}

// The service returned still belongs to the control: it must not be freed by the caller and is
// gone after control_free. control_new does not call bus_service_start, so this is how the owner
// reaches the service.
bus_service *control_get_service(control *ctl)
{
    g_return_val_if_fail(ctl, NULL);
    return ctl->service;
}
