// Answers HTTP requests about the simulated camera on a Unix socket, one request to a connection.
// on_incoming starts a connection, on_read gathers bytes until process_input has a whole head,
// answer_request fills an answer, and handle_head logs it and queues it. on_written then closes
// the connection, unless it is an event stream, which gets the producer's events and the
// keep-alives. Each pending read or write holds a reference, and a NULL owner tells its callback
// that the connection is closed. The lists and counts have no lock, so these callbacks must run on
// one main context.
#define G_LOG_DOMAIN "camsim-http"

#include "camera_http.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "api/camsim_api.h"
#include "frame_service.h"
#include "json_autoptr.h"
#include "request_origin.h"

#define CAMERA_HTTP_SERVICE "camera-http"
/* The request head: its size and how long it may take to arrive. */
#define MAX_HEAD_BYTES 8192
#define HEAD_TIMEOUT_S 5
/* How long one write may wait for a client that does not read. */
#define WRITE_TIMEOUT_S 10
/* What an event stream may hold unwritten before its client is dropped. */
#define MAX_STREAM_BACKLOG (256 * 1024)
#define KEEP_ALIVE_S 15
/* How many main context iterations the endpoints' end waits for cancelled operations at most. */
#define MAX_CLOSING_ITERATIONS 100
#define STREAM_RETRY_MS 2000
#define IMAGE_COMPRESSION 25
// The refusals for a wrong size spell out 16 to 4096 in their text, so a change here has to be
// made there too.
#define MIN_IMAGE_SIDE 16
#define MAX_IMAGE_SIDE 4096
/* The PTZ camera's tilt range, and how far a requested position or step may lie. */
#define TILT_LIMIT 90.0
#define MAX_PAN_REQUEST 360.0
// With tilts from -90 to 90, a relative step across the whole range is up to 180, twice
// TILT_LIMIT.
#define MAX_TILT_REQUEST 180.0

struct camera_http {
    char *path;
    // A copy of the caller's struct, but the objects it points to stay the caller's: they are not
    // freed here and have to outlive this one.
    camera_http_sources sources;
    GSocketService *service;
    GList *connections; /* of http_connection, one reference each */
    GList *streams;     /* of http_connection, borrowed: the event streams among them */
    guint next_id;
    guint keep_alive;
};

// Counted by hand: the owner's connections list holds one reference and each pending read or write
// another. The timers hold none, so they have to be removed before the memory goes.
struct http_connection {
    gint refs;
    camera_http *owner; /* NULL once closed */
    guint id;
    GSocketConnection *stream;
    GCancellable *cancellable;
    GByteArray *input;
    guint8 buffer[2048];
    gboolean answered;  /* the head has been answered */
    gboolean streaming; /* an event stream */
    GQueue pending;     /* of GBytes not yet written */
    gsize backlog;      /* their bytes */
    // Non-NULL also means that a write is under way, and it keeps the bytes valid until that has
    // ended.
    GBytes *writing;    /* the one being written */
    guint head_timer;
    guint write_watchdog;
};

/* --- connections --- */

static http_connection *connection_ref(http_connection *conn)
{
    conn->refs++;
    return conn;
}

static void connection_unref(http_connection *conn)
{
    if (--conn->refs > 0)
        return;
    g_clear_handle_id(&conn->head_timer, g_source_remove);
    g_clear_handle_id(&conn->write_watchdog, g_source_remove);
    g_queue_clear_full(&conn->pending, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
    g_clear_pointer(&conn->writing, g_bytes_unref);
    g_byte_array_unref(conn->input);
    g_object_unref(conn->cancellable);
    g_object_unref(conn->stream);
    g_free(conn);
}

// Takes the connection out of the lists and cancels its operations; a second call does nothing.
// The last step gives up the list's reference, so a caller without a reference of its own must not
// touch CONN afterwards.
static void connection_close(http_connection *conn, const char *why)
{
    if (!conn->owner)
        return;
    g_debug("connection %u closed: %s", conn->id, why);
    camera_http *owner = conn->owner;
    conn->owner = NULL;
    owner->connections = g_list_remove(owner->connections, conn);
    owner->streams = g_list_remove(owner->streams, conn);
    // The cancelled operations still call back later; they find no owner and just release their
    // reference.
    g_cancellable_cancel(conn->cancellable);
    g_clear_handle_id(&conn->head_timer, g_source_remove);
    g_clear_handle_id(&conn->write_watchdog, g_source_remove);
    g_io_stream_close(G_IO_STREAM(conn->stream), NULL, NULL);
    connection_unref(conn);
}

static void write_next(http_connection *conn);

static gboolean on_write_stuck(gpointer data)
{
    http_connection *conn = static_cast<http_connection *>(data);
    // This source ends by the return value, so its number is forgotten first; connection_close
    // would otherwise remove it as well.
    conn->write_watchdog = 0;
    connection_close(conn, "the client stopped reading");
    return G_SOURCE_REMOVE;
}

static void on_written(GObject *source, GAsyncResult *result, gpointer data)
{
    http_connection *conn = static_cast<http_connection *>(data);
    g_autoptr(GError) error = NULL;
    gboolean written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, NULL,
                                                        &error);
    // After a close the timers and lists are already dealt with, so just the reference is left to
    // release.
    if (conn->owner) {
        g_clear_handle_id(&conn->write_watchdog, g_source_remove);
        g_clear_pointer(&conn->writing, g_bytes_unref);
        // The order of the cases matters: a plain answer is closed after its last text, while an
        // event stream with nothing queued stays open and idle until the next send.
        if (!written)
            connection_close(conn, error->message);
        else if (!g_queue_is_empty(&conn->pending))
            write_next(conn);
        else if (!conn->streaming)
            connection_close(conn, "answered");
    }
    connection_unref(conn);
}

// Needs a queued text and no write under way. The bytes leave the backlog when their write starts,
// so the backlog counts those still waiting in the queue.
static void write_next(http_connection *conn)
{
    conn->writing = static_cast<GBytes *>(g_queue_pop_head(&conn->pending));
    conn->backlog -= g_bytes_get_size(conn->writing);
    gsize size = 0;
    const void *data = g_bytes_get_data(conn->writing, &size);
    // GIO does not copy the data: conn->writing holds it until on_written, and the reference
    // passed along holds CONN.
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(conn->stream)), data,
                                    size, G_PRIORITY_DEFAULT, conn->cancellable, on_written,
                                    connection_ref(conn));
    // One timer covers the writing of the whole text; on_written clears it and the next write
    // starts a new one.
    conn->write_watchdog = g_timeout_add_seconds(WRITE_TIMEOUT_S, on_write_stuck, conn);
}

/* Queues TEXT (taken) for the client; an event stream whose client lags too far is dropped. */
static void connection_send(http_connection *conn, GBytes *text)
{
    g_autoptr(GBytes) owned = text;
    if (!conn->owner)
        return;
    gsize size = g_bytes_get_size(owned);
    // A plain answer has no such limit. With 262000 bytes waiting on a stream, another 200 make
    // 262200, above the 262144 allowed, and the client is dropped.
    if (conn->streaming && conn->backlog + size > MAX_STREAM_BACKLOG) {
        g_info("event stream %u: the client takes too little, dropping it", conn->id);
        connection_close(conn, "backlog too large");
        return;
    }
    g_queue_push_tail(&conn->pending, g_steal_pointer(&owned));
    conn->backlog += size;
    // An output stream takes one operation at a time; with a write under way the text waits and
    // on_written picks it up.
    if (!conn->writing)
        write_next(conn);
}

static void connection_send_text(http_connection *conn, const std::string &text)
{
    connection_send(conn, g_bytes_new(text.data(), text.size()));
}

/* --- answers --- */

struct answer {
    // Stays at its default when the request line is malformed or no path matches; it goes into the
    // log, not to the client.
    const char *call = "unknown";
    int status = 200;
    const char *content_type = "application/json";
    std::string body;
    const char *allow = NULL; /* 405 only */
    std::string error;        /* the text of a refusal */
    bool stream = false;      /* an event stream follows the head */
};

static const char *reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Takes over the reference to JSON. When the text cannot be made, the body is an empty object, so
// that it still parses.
static void set_json(answer *out, json_t *json)
{
    g_autoptr(json_t) owned = json;
    g_autofree char *text = json_dumps(owned, JSON_COMPACT);
    out->body = text ? text : "{}";
}

// TEXT goes both to the client and, through the error field, into the log record. It has to be
// valid UTF-8, as Jansson makes no string from anything else.
static void refuse(answer *out, int status, const std::string &text)
{
    out->status = status;
    out->content_type = "application/json";
    out->error = text;
    json_t *json = json_object();
    json_object_set_new(json, "error", json_string(text.c_str()));
    set_json(out, json);
}

// A NULL service counts as absent, so the sources may leave out the optional ones.
static gboolean require_present(answer *out, bus_service *service, const char *what)
{
    if (service && bus_service_is_present(service))
        return TRUE;
    refuse(out, 503, std::string("the ") + what + " is absent");
    return FALSE;
}

/* --- parameters --- */

using parameter_list = std::vector<std::pair<std::string, std::string>>;

static const char *const no_params[] = { NULL };

/* The query string's parameters, each once; FALSE after refusing. */
static gboolean parse_query(const char *query, parameter_list *params, answer *out)
{
    if (!*query)
        return TRUE;
    g_auto(GStrv) pairs = g_strsplit(query, "&", -1);
    for (char **pair = pairs; *pair; pair++) {
        const char *equals = strchr(*pair, '=');
        g_autofree char *raw_key = equals ? g_strndup(*pair, (gsize)(equals - *pair))
                                          : g_strdup(*pair);
        // Unescaped after the split, so that an escaped & or = inside a value stays part of it. A
        // plus sign stays a plus sign.
        g_autofree char *key = g_uri_unescape_string(raw_key, NULL);
        g_autofree char *value = equals ? g_uri_unescape_string(equals + 1, NULL) : NULL;
        // Unescaping gives NULL for a bad escape or an escaped NUL. An empty key is refused too,
        // so "a=1&&b=2" fails on the empty piece between the two signs.
        if (!key || !*key || !g_utf8_validate(key, -1, NULL) ||
            (equals && (!value || !g_utf8_validate(value, -1, NULL)))) {
            refuse(out, 400, "the query string is malformed");
            return FALSE;
        }
        // "size" alone is refused here, whereas "size=" passes with an empty value, left for the
        // endpoint to judge.
        if (!value) {
            refuse(out, 400, std::string("parameter ") + key + " has no value");
            return FALSE;
        }
        for (const auto &known : *params)
            if (known.first == key) {
                refuse(out, 400, std::string("parameter ") + key + " is given twice");
                return FALSE;
            }
        params->emplace_back(key, value);
    }
    return TRUE;
}

static const char *param(const parameter_list &params, const char *key)
{
    for (const auto &pair : params)
        if (pair.first == key)
            return pair.second.c_str();
    return NULL;
}

/* Refuses any parameter not in ALLOWED (NULL-terminated). */
static gboolean only_known(const parameter_list &params, const char *const *allowed, answer *out)
{
    for (const auto &pair : params) {
        gboolean known = FALSE;
        for (const char *const *name = allowed; *name && !known; name++)
            known = pair.first == *name;
        if (!known) {
            refuse(out, 400, "unknown parameter " + pair.first);
            return FALSE;
        }
    }
    return TRUE;
}

/* A decimal number, whole text, finite, within MIN..MAX. */
static gboolean parse_number(const char *text, double min, double max, double *value)
{
    // The character check keeps out what g_ascii_strtod would also take: leading spaces,
    // hexadecimal, "inf" and "nan".
    if (!text || !*text || strspn(text, "0123456789+-.eE") != strlen(text))
        return FALSE;
    char *end = NULL;
    errno = 0;
    double number = g_ascii_strtod(text, &end);
    // A rest after the number refuses "1-2", where the reading stops at the minus sign; "1e999"
    // sets errno. VALUE is not touched on failure.
    if (errno != 0 || *end || !isfinite(number) || number < min || number > max)
        return FALSE;
    *value = number;
    return TRUE;
}

static gboolean parse_side(const char *text, int *value)
{
    guint64 number = 0;
    if (!*text || strspn(text, "0123456789") != strlen(text) ||
        !g_ascii_string_to_unsigned(text, 10, MIN_IMAGE_SIDE, MAX_IMAGE_SIDE, &number, NULL))
        return FALSE;
    *value = (int)number;
    return TRUE;
}

/* "WxH", each side 16 to 4096. */
static gboolean parse_size(const char *text, int *width, int *height)
{
    const char *cross = strchr(text, 'x');
    if (!cross)
        return FALSE;
    // "640x480" splits into "640" and "480". A second x lands in the second part and fails its
    // digits check. WIDTH may already be set when the height is refused.
    g_autofree char *first = g_strndup(text, (gsize)(cross - text));
    return parse_side(first, width) && parse_side(cross + 1, height);
}

/* A required number parameter; FALSE after refusing. */
static gboolean number_param(const parameter_list &params, const char *key, double min, double max,
                             double *value, answer *out)
{
    const char *text = param(params, key);
    if (!text) {
        refuse(out, 400, std::string("parameter ") + key + " is required");
        return FALSE;
    }
    if (!parse_number(text, min, max, value)) {
        g_autofree char *why = g_strdup_printf("parameter %s must be a number from %g to %g", key,
                                               min, max);
        refuse(out, 400, why);
        return FALSE;
    }
    return TRUE;
}

/* --- the endpoints --- */

static void ptz_snapshot_size(const camera_http *http, int *width, int *height)
{
    const std::vector<world_resolution> &sizes =
        world_get_scene(http->sources.scene_world)->ptz.resolutions;
    *width = sizes.empty() ? 1920 : sizes[0].width;
    *height = sizes.empty() ? 1080 : sizes[0].height;
}

// Adds the fields to JSON and returns the same reference, so that a caller can pass it straight
// on. The vertical angle is worked out for the default snapshot size.
static json_t *ptz_fov_json(const camera_http *http, json_t *json)
{
    int width = 0, height = 0;
    ptz_snapshot_size(http, &width, &height);
    json_object_set_new(json, "hfov",
                        json_real(world_get_scene(http->sources.scene_world)->ptz.reference_hfov));
    json_object_set_new(json, "vfov",
                        json_real(world_ptz_vfov(http->sources.scene_world, width, height)));
    return json;
}

static void answer_info(const camera_http *http, answer *out)
{
    out->call = "info";
    if (!require_present(out, http->sources.lens, "lens service") ||
        !require_present(out, http->sources.rotation_service, "auto rotation service"))
        return;
    const world_scene *scene = world_get_scene(http->sources.scene_world);
    json_t *sensors = json_array();
    for (int i = 0; i < CAMSIM_SENSOR_COUNT; i++) {
        const world_sensor *mounting = &scene->sensors[i];
        json_t *sensor = json_object();
        // Clients count sensors from 1, the scene and the rotation from 0.
        json_object_set_new(sensor, "sensor", json_integer(i + 1));
        json_object_set_new(sensor, "width", json_integer(mounting->width));
        json_object_set_new(sensor, "height", json_integer(mounting->height));
        json_object_set_new(sensor, "hfov", json_real(mounting->hfov));
        json_object_set_new(sensor, "vfov", json_real(mounting->vfov));
        json_object_set_new(sensor, "rotation",
                            json_integer(auto_rotation_get(http->sources.rotation, i)));
        json_array_append_new(sensors, sensor);
    }
    int width = 0, height = 0;
    ptz_snapshot_size(http, &width, &height);
    json_t *resolutions = json_array();
    for (const world_resolution &size : scene->ptz.resolutions) {
        g_autofree char *text = g_strdup_printf("%dx%d", size.width, size.height);
        json_array_append_new(resolutions, json_string(text));
    }
    json_t *ptz = json_object();
    json_object_set_new(ptz, "width", json_integer(width));
    json_object_set_new(ptz, "height", json_integer(height));
    ptz_fov_json(http, ptz);
    json_object_set_new(ptz, "resolutions", resolutions);
    json_t *info = json_object();
    json_object_set_new(info, "sensors", sensors);
    json_object_set_new(info, "ptz", ptz);
    set_json(out, info);
}

static void answer_image(const camera_http *http, const parameter_list &params, answer *out)
{
    out->call = "image";
    static const char *const allowed[] = { "source", "size", NULL };
    if (!only_known(params, allowed, out))
        return;
    const char *source = param(params, "source");
    if (!source) {
        refuse(out, 400, "parameter source is required");
        return;
    }
    int sensor = -1;
    if (!g_str_equal(source, "ptz")) {
        // One digit from 1 to CAMSIM_SENSOR_COUNT: "3" becomes index 2. The refusal text names 4
        // as the highest and has to follow the constant.
        if (strlen(source) != 1 || source[0] < '1' || source[0] > '0' + CAMSIM_SENSOR_COUNT) {
            refuse(out, 400, "parameter source must be 1 to 4 or ptz");
            return;
        }
        sensor = source[0] - '1';
    }
    int width = 0, height = 0;
    const char *size = param(params, "size");
    if (size && !parse_size(size, &width, &height)) {
        refuse(out, 400, "parameter size must be WxH, each side 16 to 4096");
        return;
    }
    cv::Mat view;
    if (sensor < 0) {
        // Presence is checked after the parameters, so a malformed request gets 400 even while the
        // service is absent.
        if (!require_present(out, http->sources.ptz_agent, "PTZ agent"))
            return;
        if (!size)
            ptz_snapshot_size(http, &width, &height);
        ptz_pose pose = ptz_camera_get_pose(http->sources.camera);
        view = world_render_ptz(http->sources.scene_world, pose.pan, pose.tilt, width, height);
    } else {
        if (!require_present(out, http->sources.frames, "frame service"))
            return;
        if (!size)
            frame_service_default_size(http->sources.scene_world, sensor, &width, &height);
        view = world_render_sensor(http->sources.scene_world, sensor, width, height);
    }
    std::vector<guchar> jpeg;
    g_autoptr(GError) error = NULL;
    if (!world_encode_jpeg(view, IMAGE_COMPRESSION, &jpeg, &error)) {
        g_warning("image of %s at %dx%d: %s", source, width, height, error->message);
        refuse(out, 503, "the image could not be made");
        return;
    }
    out->content_type = "image/jpeg";
    // Assigned with its length, since JPEG data holds zero bytes.
    out->body.assign(reinterpret_cast<const char *>(jpeg.data()), jpeg.size());
}

static void answer_position(const camera_http *http, const parameter_list &params, answer *out)
{
    out->call = "position";
    if (!only_known(params, no_params, out) ||
        !require_present(out, http->sources.ptz_agent, "PTZ agent"))
        return;
    ptz_pose pose = ptz_camera_get_pose(http->sources.camera);
    json_t *json = json_object();
    json_object_set_new(json, "pan", json_real(pose.pan));
    json_object_set_new(json, "tilt", json_real(pose.tilt));
    json_object_set_new(json, "moving", json_boolean(pose.moving));
    set_json(out, ptz_fov_json(http, json));
}

static void move_to(const camera_http *http, double pan, double tilt, answer *out)
{
    // Brings pan and tilt into range before the camera gets them: from tilt 80 a relative step of
    // 30 gives 110, which becomes 90.
    pan = world_wrap_pan(pan);
    tilt = CLAMP(tilt, -TILT_LIMIT, TILT_LIMIT);
    g_info("moving the PTZ camera to (%g, %g)", pan, tilt);
    ptz_camera_move_to(http->sources.camera, pan, tilt, FALSE);
    // The answer names the target after wrapping and clamping, not where the camera is now.
    json_t *json = json_object();
    json_object_set_new(json, "pan", json_real(pan));
    json_object_set_new(json, "tilt", json_real(tilt));
    json_object_set_new(json, "moving", json_true());
    set_json(out, json);
}

static void answer_move(const camera_http *http, const parameter_list &params, answer *out)
{
    out->call = "move";
    const char *move = param(params, "move");
    const char *center = param(params, "center");
    const char *sensor = param(params, "sensor");
    if (!move && !center && !sensor) {
        refuse(out, 400, "one of the parameters move, center or sensor is required");
        return;
    }
    static const char *const move_params[] = { "move", "pan", "tilt", NULL };
    static const char *const center_params[] = { "center", "size", NULL };
    static const char *const sensor_params[] = { "sensor", NULL };
    // move goes before center and center before sensor, and each form allows its own parameters
    // alone: "move=absolute" together with "sensor=1" is refused for the unknown parameter sensor.
    if (!only_known(params,
                    move     ? move_params
                    : center ? center_params
                             : sensor_params,
                    out) ||
        !require_present(out, http->sources.ptz_agent, "PTZ agent"))
        return;
    ptz_pose pose = ptz_camera_get_pose(http->sources.camera);
    if (move) {
        gboolean relative = g_str_equal(move, "relative");
        if (!relative && !g_str_equal(move, "absolute")) {
            refuse(out, 400, "parameter move must be absolute or relative");
            return;
        }
        double pan = 0, tilt = 0;
        if (!number_param(params, "pan", -MAX_PAN_REQUEST, MAX_PAN_REQUEST, &pan, out) ||
            !number_param(params, "tilt", -MAX_TILT_REQUEST, MAX_TILT_REQUEST, &tilt, out))
            return;
        if (relative) {
            pan += pose.pan;
            tilt += pose.tilt;
        }
        move_to(http, pan, tilt, out);
    } else if (center) {
        // The size comes first because it sets the limits for X and Y.
        const char *size = param(params, "size");
        int width = 0, height = 0;
        if (!size) {
            refuse(out, 400, "parameter size is required with center");
            return;
        }
        if (!parse_size(size, &width, &height)) {
            refuse(out, 400, "parameter size must be WxH, each side 16 to 4096");
            return;
        }
        // For "320,240" X is read from "320" and Y from the rest. The limits are included, so X
        // may equal the width; a second comma fails in parse_number.
        const char *comma = strchr(center, ',');
        g_autofree char *x_text = comma ? g_strndup(center, (gsize)(comma - center)) : NULL;
        double x = 0, y = 0;
        if (!comma || !parse_number(x_text, 0, width, &x) ||
            !parse_number(comma + 1, 0, height, &y)) {
            refuse(out, 400, "parameter center must be X,Y within the image of the given size");
            return;
        }
        double pan = 0, tilt = 0;
        world_ptz_pixel_direction(http->sources.scene_world, pose.pan, pose.tilt, x, y, width,
                                  height, &pan, &tilt);
        move_to(http, pan, tilt, out);
    } else {
        if (strlen(sensor) != 1 || sensor[0] < '1' || sensor[0] > '0' + CAMSIM_SENSOR_COUNT) {
            refuse(out, 400, "parameter sensor must be 1 to 4");
            return;
        }
        // The store counts channels from 1, so the digit's value is used as it is, unlike the
        // index in answer_image.
        guint channel = (guint)(sensor[0] - '0');
        calibration_record record = calibration_store_get(http->sources.store, channel);
        // A status other than 2 is answered as a conflict rather than a bad request, since the
        // parameter itself is valid.
        if (record.status != 2) {
            refuse(out, 409, std::string("sensor ") + sensor + " is not calibrated");
            return;
        }
        move_to(http, record.pan, record.tilt, out);
    }
}

static void answer_events(const camera_http *, const parameter_list &params, answer *out)
{
    out->call = "events";
    if (!only_known(params, no_params, out))
        return;
    out->content_type = "text/event-stream";
    out->stream = true;
    g_autofree char *retry = g_strdup_printf("retry: %d\n\n", STREAM_RETRY_MS);
    // The body starts the stream; send_answer gives it no length, and later events follow on the
    // same connection. The empty line ends this first block.
    out->body = retry;
}

// ALLOW is kept as a pointer until send_answer writes the header, so it has to be a literal or
// live as long.
static void refuse_method(answer *out, const char *allow)
{
    out->allow = allow;
    refuse(out, 405, std::string("the method must be ") + allow);
}

/* The value of the first header line NAME (any case) of HEAD, as a new text; NULL when none. */
static char *head_field(const char *head, const char *name)
{
    g_auto(GStrv) lines = g_strsplit(head, "\n", -1);
    gsize name_length = strlen(name);
    // Starts at 1 to pass over the request line. That needs a HEAD with at least one line feed,
    // which head_length makes sure of.
    for (guint i = 1; lines[i]; i++) {
        const char *line = lines[i];
        // The colon has to follow at once, so "Host" does not match "Hostname:". Stripping removes
        // the space after the colon and the carriage return that the split leaves.
        if (g_ascii_strncasecmp(line, name, name_length) == 0 && line[name_length] == ':')
            return g_strstrip(g_strdup(line + name_length + 1));
    }
    return NULL;
}

/* FALSE, with the refusal in OUT, when the request of HEAD comes from another site's page: what
 * changes the camera is not for such a page, whatever login of the camera's it borrows. */
static gboolean from_own_page(const char *head, answer *out)
{
    // Either header may be missing and is then passed as NULL; request_origin_is_own decides what
    // that means.
    g_autofree char *origin = head_field(head, "Origin");
    g_autofree char *host = head_field(head, "Host");
    if (request_origin_is_own(origin, host))
        return TRUE;
    refuse(out, 403, "the request comes from another site's page");
    return FALSE;
}

/* The answer to a request for PATH with QUERY; HEAD is the whole request head. */
static void answer_request(const camera_http *http, const char *method, const char *path,
                           const char *query, const char *head, answer *out)
{
    gboolean get = g_str_equal(method, "GET");
    gboolean post = g_str_equal(method, "POST");
    parameter_list params;
    // The path is compared as sent, without unescaping. Each branch sets the call first, so that a
    // refusal is logged under it as well.
    if (g_str_equal(path, "/camera/info")) {
        out->call = "info";
        if (!get)
            refuse_method(out, "GET");
        else if (parse_query(query, &params, out) && only_known(params, no_params, out))
            answer_info(http, out);
    } else if (g_str_equal(path, "/camera/image.jpg")) {
        out->call = "image";
        if (!get)
            refuse_method(out, "GET");
        else if (parse_query(query, &params, out))
            answer_image(http, params, out);
    } else if (g_str_equal(path, "/camera/ptz")) {
        // GET reads the position and POST moves the camera. The origin is checked for POST alone,
        // before its query is parsed; reading changes nothing.
        out->call = post ? "move" : "position";
        if (!get && !post)
            refuse_method(out, "GET, POST");
        else if ((!post || from_own_page(head, out)) && parse_query(query, &params, out))
            (post ? answer_move : answer_position)(http, params, out);
    } else if (g_str_equal(path, "/camera/events")) {
        out->call = "events";
        if (!get)
            refuse_method(out, "GET");
        else if (parse_query(query, &params, out))
            answer_events(http, params, out);
    } else {
        // The path may hold bytes of another encoding, while the refusal text becomes a JSON
        // string, which takes valid UTF-8.
        g_autofree char *shown = g_utf8_make_valid(path, -1);
        refuse(out, 404, std::string("no such path ") + shown);
    }
}

static void record_request(camera_http *http, const http_connection *conn, const char *method,
                           const char *target, const answer *out)
{
    json_t *record = json_object();
    // A placeholder that call_log_append overwrites; set first, it keeps the number at the start
    // of the record's text.
    json_object_set_new(record, "seq", json_integer(0));
    json_object_set_new(record, "service", json_string(CAMERA_HTTP_SERVICE));
    json_object_set_new(record, "call", json_string(out->call));
    g_autofree char *valid_method = g_utf8_make_valid(method, -1);
    g_autofree char *valid_target = g_utf8_make_valid(target, -1);
    json_object_set_new(record, "method", json_string(valid_method));
    json_object_set_new(record, "target", json_string(valid_target));
    json_object_set_new(record, "status", json_integer(out->status));
    json_object_set_new(record, "connection", json_integer(conn->id));
    if (!out->error.empty())
        json_object_set_new(record, "error", json_string(out->error.c_str()));
    call_log_append(http->sources.log, record);
}

static void send_answer(http_connection *conn, const answer *out)
{
    std::string head = "HTTP/1.1 " + std::to_string(out->status) + " " +
                       reason_phrase(out->status) + "\r\nContent-Type: " + out->content_type +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (out->allow)
        head += std::string("Allow: ") + out->allow + "\r\n";
    // A stream has no known length and ends when the connection closes. The other header asks a
    // proxy that understands it to pass events on at once.
    if (!out->stream)
        head += "Content-Length: " + std::to_string(out->body.size()) + "\r\n";
    else
        head += "X-Accel-Buffering: no\r\n";
    head += "\r\n";
    connection_send_text(conn, head + out->body);
}

/* Answers the request head HEAD (its lines, without the empty line ending it). */
static void handle_head(http_connection *conn, const char *head)
{
    camera_http *http = conn->owner;
    const char *line_end = strpbrk(head, "\r\n");
    g_autofree char *line = line_end ? g_strndup(head, (gsize)(line_end - head)) : g_strdup(head);
    g_auto(GStrv) fields = g_strsplit(line, " ", -1);
    answer out;
    const char *method = "";
    const char *target = "";
    // Two spaces in a row give an empty fourth field and a refusal. The count is checked before
    // fields[1] and fields[2] are read.
    if (g_strv_length(fields) != 3 || !g_str_has_prefix(fields[2], "HTTP/1.") ||
        fields[1][0] != '/') {
        refuse(&out, 400, "the request line is malformed");
    } else {
        method = fields[0];
        target = fields[1];
        const char *question = strchr(target, '?');
        g_autofree char *path = question ? g_strndup(target, (gsize)(question - target))
                                         : g_strdup(target);
        answer_request(http, method, path, question ? question + 1 : "", head, &out);
    }
    // Logged before sending, so the record is there even when the client has gone.
    record_request(http, conn, method, target, &out);
    g_debug("connection %u: %s %s -> %d", conn->id, method, target, out.status);
    conn->answered = TRUE;
    // Marked before sending: on_written would otherwise close the connection after the head.
    // Events that come later queue up behind the head.
    if (out.stream) {
        conn->streaming = TRUE;
        http->streams = g_list_append(http->streams, conn);
    }
    send_answer(conn, &out);
}

static gboolean on_head_timeout(gpointer data)
{
    http_connection *conn = static_cast<http_connection *>(data);
    conn->head_timer = 0;
    connection_close(conn, "the request head did not arrive in time");
    return G_SOURCE_REMOVE;
}

/* The length of the head in INPUT up to its empty line (included), or 0 while incomplete. */
static gsize head_length(const GByteArray *input)
{
    // For "GET / HTTP/1.1" the line feed is at 15, and a carriage return and line feed follow at
    // 16 and 17, so the length is 18. Bare line feeds count as well. Written as i + 1, the bound
    // also holds for an empty input.
    for (guint i = 0; i + 1 < input->len; i++) {
        if (input->data[i] != '\n')
            continue;
        if (input->data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < input->len && input->data[i + 1] == '\r' && input->data[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

static void process_input(http_connection *conn)
{
    if (conn->answered) {
        /* A stream's client has nothing more to say; what comes is dropped. */
        g_byte_array_set_size(conn->input, 0);
        return;
    }
    gsize length = head_length(conn->input);
    if (length == 0 && conn->input->len < MAX_HEAD_BYTES)
        return;
    g_clear_handle_id(&conn->head_timer, g_source_remove);
    // A complete head can still be too long: 8191 bytes waiting and a read of 2048 give 10239. A
    // NUL byte would cut the head short once it is handled as a C string.
    if (length == 0 || length > MAX_HEAD_BYTES || memchr(conn->input->data, '\0', length) != NULL) {
        answer out;
        refuse(&out, 400,
               length == 0 || length > MAX_HEAD_BYTES ? "the request head is larger than 8 KiB"
                                                      : "the request head holds a NUL byte");
        record_request(conn->owner, conn, "", "", &out);
        conn->answered = TRUE;
        send_answer(conn, &out);
        return;
    }
    // Copies the head and drops what came after it; request bodies are not used.
    g_autofree char *head = g_strndup(reinterpret_cast<const char *>(conn->input->data), length);
    g_byte_array_set_size(conn->input, 0);
    handle_head(conn, head);
}

static void read_more(http_connection *conn);

static void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    http_connection *conn = static_cast<http_connection *>(data);
    g_autoptr(GError) error = NULL;
    gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (conn->owner) {
        if (count < 0) {
            connection_close(conn, error->message);
        } else if (count == 0) {
            /* A client that has sent its whole request may still read the answer. */
            if (!conn->answered || conn->streaming)
                connection_close(conn, "closed by the client");
        } else {
            g_byte_array_append(conn->input, conn->buffer, (guint)count);
            process_input(conn);
            // process_input may have closed the connection. Reading goes on after the answer too,
            // so that a stream's client that leaves is noticed.
            if (conn->owner)
                read_more(conn);
        }
    }
    // Releases the reference from read_more; up to here it kept CONN valid through a close above.
    connection_unref(conn);
}

static void read_more(http_connection *conn)
{
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(conn->stream)), conn->buffer,
                              sizeof conn->buffer, G_PRIORITY_DEFAULT, conn->cancellable, on_read,
                              connection_ref(conn));
}

static gboolean on_incoming(GSocketService *, GSocketConnection *stream, GObject *, gpointer data)
{
    camera_http *http = static_cast<camera_http *>(data);
    http_connection *conn = g_new0(http_connection, 1);
    conn->refs = 1;
    conn->owner = http;
    conn->id = ++http->next_id;
    // The service drops its own reference after the signal, so the connection needs one.
    conn->stream = G_SOCKET_CONNECTION(g_object_ref(stream));
    conn->cancellable = g_cancellable_new();
    conn->input = g_byte_array_new();
    g_queue_init(&conn->pending);
    http->connections = g_list_prepend(http->connections, conn);
    // Started before the first read, so that a client that sends nothing is closed as well.
    conn->head_timer = g_timeout_add_seconds(HEAD_TIMEOUT_S, on_head_timeout, conn);
    read_more(conn);
    return TRUE;
}

/* --- the event stream --- */

static void send_to_streams(camera_http *http, const std::string &text)
{
    g_autoptr(GBytes) bytes = g_bytes_new(text.data(), text.size());
    /* A client dropped on the way leaves the list: walk a copy. */
    GList *streams = g_list_copy(http->streams);
    // connection_send closes at most the connection it is given, so the later ones in the copy
    // stay valid.
    for (GList *item = streams; item; item = item->next)
        connection_send(static_cast<http_connection *>(item->data), g_bytes_ref(bytes));
    g_list_free(streams);
}

static void on_event_sent(const event_producer_sent *sent, void *user_data)
{
    camera_http *http = static_cast<camera_http *>(user_data);
    if (!http->streams)
        return;
    // Empty parts are left out: "a//b" gives a and b, and the last part, b, becomes the event's
    // name.
    g_auto(GStrv) parts = g_strsplit(sent->topic ? sent->topic : "", "/", -1);
    json_t *topic = json_array();
    for (char **part = parts; *part; part++)
        if (**part)
            json_array_append_new(topic, json_string(*part));
    // Points into the topic array, which DATA takes over below; OWNED keeps it alive until the
    // message is built.
    const char *name = json_array_size(topic) > 0
                           ? json_string_value(json_array_get(topic, json_array_size(topic) - 1))
                           : NULL;
    json_t *data = json_object();
    json_object_set_new(data, "topic", topic);
    json_object_set_new(data, "values", json_deep_copy(sent->values));
    json_object_set_new(data, "time_us", json_integer(sent->time_us));
    g_autoptr(json_t) owned = data;
    // Compact JSON has no line breaks, as Jansson escapes those in strings, so one data line is
    // enough.
    g_autofree char *text = json_dumps(owned, JSON_COMPACT);
    std::string message = "id: " + std::to_string((long long)sent->seq) + "\n";
    if (name)
        message += std::string("event: ") + name + "\n";
    message += std::string("data: ") + (text ? text : "{}") + "\n\n";
    send_to_streams(http, message);
}

static gboolean on_keep_alive(gpointer data)
{
    camera_http *http = static_cast<camera_http *>(data);
    // A line beginning with a colon is a comment that event stream clients ignore; writing it also
    // makes a write to a client that has gone fail.
    if (http->streams)
        send_to_streams(http, ": keep-alive\n\n");
    return G_SOURCE_CONTINUE;
}

/* --- the endpoints' socket --- */

camera_http *camera_http_new(const char *socket_path, const camera_http_sources *sources,
                             GError **error)
{
    // The services that require_present checks may be NULL; what is listed here may not, since it
    // is used without a test.
    g_return_val_if_fail(socket_path && sources && sources->scene_world && sources->camera &&
                             sources->store && sources->rotation && sources->producer &&
                             sources->log,
                         NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // A socket file left by an earlier run would make the bind fail; a missing one is fine.
    if (g_unlink(socket_path) != 0 && errno != ENOENT) {
        int saved_errno = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                    "camera endpoints' socket %s: %s", socket_path, g_strerror(saved_errno));
        return NULL;
    }
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(socket_path);
    g_autoptr(GSocketService) service = g_socket_service_new();
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, NULL, NULL, error)) {
        g_prefix_error(error, "camera endpoints' socket %s: ", socket_path);
        return NULL;
    }
    // The bind creates the file, so its mode can be set just after it; 0660 lets the owner and the
    // group connect.
    if (g_chmod(socket_path, 0660) != 0) {
        int saved_errno = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                    "changing the mode of %s: %s", socket_path, g_strerror(saved_errno));
        g_socket_listener_close(G_SOCKET_LISTENER(service));
        g_unlink(socket_path);
        return NULL;
    }
    camera_http *created = g_new0(camera_http, 1);
    created->path = g_strdup(socket_path);
    created->sources = *sources;
    created->service = static_cast<GSocketService *>(g_steal_pointer(&service));
    created->keep_alive = g_timeout_add_seconds(KEEP_ALIVE_S, on_keep_alive, created);
    event_producer_set_listener(sources->producer, on_event_sent, created);
    g_signal_connect(created->service, "incoming", G_CALLBACK(on_incoming), created);
    g_socket_service_start(created->service);
    g_info("camera endpoints listening on %s", socket_path);
    return created;
}

void camera_http_free(camera_http *http)
{
    if (!http)
        return;
    // The producer is detached first, so that no event reaches the object while it is taken apart.
    // It still has to exist at this point.
    event_producer_set_listener(http->sources.producer, NULL, NULL);
    g_clear_handle_id(&http->keep_alive, g_source_remove);
    g_socket_service_stop(http->service);
    g_socket_listener_close(G_SOCKET_LISTENER(http->service));
    g_signal_handlers_disconnect_by_data(http->service, http);
    // connection_close takes the connection off the list, so each round finds a new first one and
    // the loop ends. The iterations below also run whatever else is ready on the default main
    // context.
    while (http->connections)
        connection_close(static_cast<http_connection *>(http->connections->data),
                         "endpoints stopped");
    /* The cancelled reads and writes end on the main context, each releasing its connection:
     * let them, so nothing is left behind. */
    for (int i = 0; i < MAX_CLOSING_ITERATIONS && g_main_context_iteration(NULL, FALSE); i++)
        ;
    g_object_unref(http->service);
    if (g_unlink(http->path) != 0 && errno != ENOENT)
        g_warning("removing %s: %s", http->path, g_strerror(errno));
    g_free(http->path);
    g_free(http);
}
