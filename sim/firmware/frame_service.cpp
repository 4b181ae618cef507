// Answers GetFrame calls with a JPEG of one host sensor's view of the simulated world.
// handle_get_frame checks the media type, has parse_properties turn the property text into a
// frame_request, then renders, encodes and sends the bytes through return_frame. Injected faults
// are looked at only after parsing, so a malformed request is refused even while a fault is set.
// The service borrows the world, and the bus service holds a pointer back to the frame_service for
// its calls.
#define G_LOG_DOMAIN "camsim-frames"

#include "frame_service.h"

#include <string.h>

#include <vector>

#include "api/camsim_api.h"
#include "lying_picture.h"

#define MAX_FRAME_SIDE 4096
#define DEFAULT_COMPRESSION 25
// Stays a string literal: the NotSupported message joins it to its text at compile time.
#define MEDIA_TYPE_JPEG "image/jpeg"
#define INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.FrameTap1">
    <method name="GetFrame">
      <arg name="media_type" type="s" direction="in"/>
      <arg name="properties" type="s" direction="in"/>
      <arg name="frame" type="ay" direction="out"/>
    </method>
  </interface>
</node>
)";

struct frame_service {
    bus_service *service;
    // Borrowed, not freed here; each render reads it, so it has to stay alive as long as the
    // service.
    const world *scene_world;
};

struct frame_request {
    // Counted from 1, unlike the world's sensors; 0 means not given while parsing.
    int camera; /* 1 to CAMSIM_SENSOR_COUNT */
    int width;
    int height;
    int compression;
};

void frame_service_default_size(const world *world, int sensor, int *width, int *height)
{
    const world_sensor *mounting = &world_get_scene(world)->sensors[sensor];
    // A quarter turn swaps the sides: a 1920x1080 sensor mounted at 90 or 270 degrees delivers
    // 1080x1920, while 0 and 180 keep 1920x1080.
    gboolean portrait = mounting->mounting_rotation == 90 || mounting->mounting_rotation == 270;
    *width = portrait ? mounting->height : mounting->width;
    *height = portrait ? mounting->width : mounting->height;
}

static gboolean parse_int(const char *text, int min, int max, int *value)
{
    gint64 number = 0;
    // GLib refuses empty text, leading blanks, trailing characters and numbers outside min to max.
    // As both bounds are ints, the cast below cannot cut the number short, and on failure *value
    // keeps its old content.
    if (!g_ascii_string_to_signed(text, 10, min, max, &number, NULL))
        return FALSE;
    *value = (int)number;
    return TRUE;
}

/* FALSE with a message in ERROR_TEXT (newly allocated). */
static gboolean parse_properties(const world *world, const char *properties, frame_request *request,
                                 char **error_text)
{
    // Parsing fills this local copy, so *request is written only when the whole text is good.
    frame_request parsed = { 0, 0, 0, DEFAULT_COMPRESSION };
    gboolean sized = FALSE;
    // Empty text splits into no pairs and ends at the missing camera check; a trailing "&" leaves
    // an empty last pair, which is refused as no key=value pair.
    g_auto(GStrv) pairs = g_strsplit(properties, "&", -1);
    for (char **pair = pairs; *pair; pair++) {
        // Splits at the first "=", so any later one stays in the value. When a key comes twice,
        // the last value wins.
        char *equals = strchr(*pair, '=');
        if (!equals) {
            *error_text = g_strdup_printf("\"%s\" is no key=value pair", *pair);
            return FALSE;
        }
        *equals = '\0';
        const char *key = *pair;
        const char *value = equals + 1;
        gboolean good = TRUE;
        if (g_str_equal(key, "camera")) {
            good = parse_int(value, 1, CAMSIM_SENSOR_COUNT, &parsed.camera);
        } else if (g_str_equal(key, "compression")) {
            good = parse_int(value, 0, 100, &parsed.compression);
        } else if (g_str_equal(key, "resolution")) {
            g_auto(GStrv) sides = g_strsplit(value, "x", -1);
            // "800x600" gives two sides; "800" gives one, "800x600x2" three, and "800x" an empty
            // second side, which parse_int refuses.
            good = g_strv_length(sides) == 2 &&
                   parse_int(sides[0], 1, MAX_FRAME_SIDE, &parsed.width) &&
                   parse_int(sides[1], 1, MAX_FRAME_SIDE, &parsed.height);
            sized = good;
        } else {
            *error_text = g_strdup_printf("unknown stream property \"%s\"", key);
            return FALSE;
        }
        if (!good) {
            *error_text = g_strdup_printf("bad %s \"%s\"", key, value);
            return FALSE;
        }
    }
    // The accepted range starts at 1, so 0 can only mean that no camera key came.
    if (parsed.camera == 0) {
        *error_text = g_strdup("no camera=N (1 to 4) in the stream properties");
        return FALSE;
    }
    // Done after the loop because the default depends on the camera, which may come after the
    // other keys.
    if (!sized)
        frame_service_default_size(world, parsed.camera - 1, &parsed.width, &parsed.height);
    *request = parsed;
    return TRUE;
}

static void describe_call(const char *, GVariant *parameters, json_t *record, void *)
{
    const char *media_type = NULL;
    const char *properties = NULL;
    // "&s" lends pointers into parameters instead of copying; json_string makes the copies that
    // the record keeps.
    g_variant_get(parameters, "(&s&s)", &media_type, &properties);
    json_object_set_new(record, "media_type", json_string(media_type));
    json_object_set_new(record, "properties", json_string(properties));
}

static void return_frame(bus_call *call, const guchar *data, gsize size)
{
    json_t *record = bus_call_get_record(call);
    if (record)
        json_object_set_new(record, "size", json_integer((json_int_t)size));
    // The array variant copies the bytes, so callers may pass a local buffer such as the encoded
    // vector.
    bus_call_return(call, g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE,
                                                                           data, size, 1)));
}

static void handle_get_frame(bus_call *call, GVariant *parameters, void *user_data)
{
    const frame_service *frames = static_cast<const frame_service *>(user_data);
    const char *media_type = NULL;
    const char *properties = NULL;
    g_variant_get(parameters, "(&s&s)", &media_type, &properties);
    if (!g_str_equal(media_type, MEDIA_TYPE_JPEG)) {
        bus_call_return_error(call, "org.freedesktop.DBus.Error.NotSupported",
                              "media type \"%s\" is not offered (only " MEDIA_TYPE_JPEG ")",
                              media_type);
        return;
    }
    // Left zeroed until parse_properties succeeds; the early return on failure keeps it from being
    // rendered.
    frame_request request = {};
    g_autofree char *error_text = NULL;
    if (!parse_properties(frames->scene_world, properties, &request, &error_text)) {
        bus_call_return_error(call, INVALID_ARGS, "%s", error_text);
        return;
    }
    json_t *record = bus_call_get_record(call);
    // Without a record the decoded form is not built. It shows the defaults filled in, so a
    // request without a resolution still records its real width and height.
    if (record) {
        json_t *decoded = json_object();
        json_object_set_new(decoded, "camera", json_integer(request.camera));
        json_object_set_new(decoded, "width", json_integer(request.width));
        json_object_set_new(decoded, "height", json_integer(request.height));
        json_object_set_new(decoded, "compression", json_integer(request.compression));
        json_object_set_new(record, "request", decoded);
    }

    const fault *fault = bus_call_get_fault(call);
    if (fault && g_str_equal(fault->name, "empty")) {
        // C++ has no zero-length arrays, so one unused byte provides a valid pointer for the
        // length of 0.
        static const guchar nothing[1] = { 0 };
        return_frame(call, nothing, 0);
        return;
    }
    if (fault && g_str_equal(fault->name, "garbage")) {
        static const char garbage[] = "this is no JPEG file";
        // Leaves out the terminating NUL: 20 bytes are sent.
        return_frame(call, reinterpret_cast<const guchar *>(garbage), sizeof garbage - 1);
        return;
    }
    // Camera 1 is sensor 0 of the world.
    cv::Mat view = world_render_sensor(frames->scene_world, request.camera - 1, request.width,
                                       request.height);
    std::vector<guchar> jpeg;
    g_autoptr(GError) error = NULL;
    // "claim-size:8000" sends a small picture whose header claims 8000x8000. An encoder that
    // cannot use the claimed side fails, and the caller gets the same Failed error as for a normal
    // encoding failure.
    const gboolean encoded = fault && g_str_equal(fault->name, "claim-size")
                                 ? lying_picture_encode(view, request.compression,
                                                        (int)fault->number, &jpeg, &error)
                                 : world_encode_jpeg(view, request.compression, &jpeg, &error);
    if (!encoded) {
        bus_call_return_error(call, "org.freedesktop.DBus.Error.Failed", "camera %d: %s",
                              request.camera, error->message);
        return;
    }
    return_frame(call, jpeg.data(), jpeg.size());
}

// Each word before the colon must match the name that handle_get_frame compares; ":N" makes the
// registry take a whole number, read from fault->number.
static const char *const frame_faults[] = { "empty", "garbage", "claim-size:N", NULL };

static const bus_method frame_methods[] = {
    { "GetFrame", handle_get_frame, frame_faults },
    { NULL, NULL, NULL },
};

frame_service *frame_service_new(const world *world, call_log *log, fault_registry *faults,
                                 GError **error)
{
    g_return_val_if_fail(world, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // Allocated on the heap because its address goes to the bus service as user data. Until the
    // pointer is stolen at the end, each early return frees it.
    g_autoptr(frame_service) frames = g_new0(frame_service, 1);
    frames->scene_world = world;
    frames->service = bus_service_new(CAMSIM_SERVICE_FRAMES, CAMSIM_FRAMES_BUS_NAME, log, faults);
    if (!bus_service_add_object(frames->service, CAMSIM_FRAMES_OBJECT_PATH, introspection_xml,
                                CAMSIM_FRAMES_INTERFACE, frame_methods, describe_call, frames,
                                error)) {
        g_prefix_error(error, "frame service: ");
        return NULL;
    }
    return static_cast<frame_service *>(g_steal_pointer(&frames));
}

void frame_service_free(frame_service *frames)
{
    if (!frames)
        return;
    // The service goes first, as its registered handler points at frames.
    g_clear_pointer(&frames->service, bus_service_free);
    g_free(frames);
}

// The returned service is still owned by frames and must not be freed by the caller.
bus_service *frame_service_get_service(frame_service *frames)
{
    g_return_val_if_fail(frames, NULL);
    return frames->service;
}
