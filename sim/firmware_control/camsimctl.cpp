/*
 * camsimctl: command-line client of the camera simulator's control interface
 * on the system bus (DBUS_SYSTEM_BUS_ADDRESS).
 *
 *   camsimctl records                      every call record (JSON array)
 *   camsimctl declarations                 every event declaration
 *   camsimctl clear                        forget the records
 *   camsimctl fault TARGET MODE            e.g. event-producer.DeclareEvent error
 *   camsimctl faults                       active faults and known targets
 *   camsimctl faults-clear
 *   camsimctl absent SERVICE | present SERVICE
 *   camsimctl wait-record --call CALL [--topic T] [--after SEQ] [--timeout SEC]
 *   camsimctl wait-ready [--timeout SEC]   until the simulator's names are owned
 *
 * and the firmware's state and the sensors' mounting, past the faults (SENSOR
 * 0 to 3 here, as the auto rotation objects are numbered):
 *
 *   camsimctl rotation [SENSOR DEGREES]    each sensor's auto rotation, or set one
 *   camsimctl knock SENSOR PAN TILT ROLL   turn a sensor on its mount by these
 *                                          degrees, added to its pose
 *   camsimctl knock SENSOR reset           put it back at its scene pose
 *   camsimctl param NAME [VALUE]           a camera parameter's value, or set it
 *   camsimctl video                        the video pipeline's info map
 *   camsimctl video mode MODE              set the live mode (any text)
 *   camsimctl video available LIST         set the modes Apply takes ("single,quad")
 *   camsimctl video set KEY VALUE | video remove KEY
 *                                          any key of the info map
 *
 * and the simulated world (SENSOR is the camera number, 1 to 4):
 *
 *   camsimctl truth [--table]              where each sensor's image centre lies
 *   camsimctl truth-pixel SENSOR U V [--size WxH]
 *                                          PTZ pan and tilt of a sensor pixel
 *   camsimctl move PAN TILT [--wait] [--timeout SEC]
 *   camsimctl position                     {"pan", "tilt", "moving"}
 *   camsimctl ptz-pixel PAN TILT [--size WxH]
 *                                          "U V IN-FRONT" (true or false): where the
 *                                          direction lies in the PTZ camera's view now
 *   camsimctl snapshot FILE [--size WxH]   the PTZ camera's view as a JPEG
 *   camsimctl sensor-image SENSOR FILE [--size WxH]
 *
 * Queries print JSON on stdout; commands that change something print nothing.
 * Exit status 0 on success, 1 with a one-line message on stderr otherwise.
 */
#define G_LOG_DOMAIN "camsimctl"

#include <gio/gio.h>
#include <jansson.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bounded_bus.h"
#include "api/camsim_api.h"
#include "json_autoptr.h"

/* Bound of every single D-Bus call and of connecting. */
#define CALL_TIMEOUT_MS 5000
/* Default bound of the waiting commands, and how often they look. */
#define WAIT_TIMEOUT_S 10.0
#define POLL_INTERVAL_US (100 * G_TIME_SPAN_MILLISECOND)

static GDBusConnection *connect_system_bus(GError **error)
{
    GDBusConnection *bus = bounded_bus_connect(NULL, CALL_TIMEOUT_MS, error);
    if (!bus)
        g_prefix_error(error, "system bus: ");
    return bus;
}

/* Turns "GDBus.Error:NAME: text" into "NAME: text". */
static void reword_remote_error(GError *error)
{
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    if (!name)
        return;
    g_dbus_error_strip_remote_error(error);
    g_autofree char *message = g_strdup_printf("%s: %s", name, error->message);
    g_free(error->message);
    error->message = static_cast<char *>(g_steal_pointer(&message));
}

static GVariant *call_control(GDBusConnection *bus, const char *method, GVariant *parameters,
                              const char *reply_type, GError **error)
{
    GVariant *reply = g_dbus_connection_call_sync(
        bus, CAMSIM_CONTROL_BUS_NAME, CAMSIM_CONTROL_OBJECT_PATH, CAMSIM_CONTROL_INTERFACE, method,
        parameters, reply_type ? G_VARIANT_TYPE(reply_type) : NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        CALL_TIMEOUT_MS, NULL, error);
    if (!reply) {
        reword_remote_error(*error);
        g_prefix_error(error, "%s: ", method);
    }
    return reply;
}

/* Calls a method that answers one JSON string, and parses it.  PARAMETERS
 * may be floating or NULL. */
static json_t *call_control_json(GDBusConnection *bus, const char *method, GVariant *parameters,
                                 GError **error)
{
    g_autoptr(GVariant) reply = call_control(bus, method, parameters, "(s)", error);
    if (!reply)
        return NULL;
    const char *text = NULL;
    g_variant_get(reply, "(&s)", &text);
    json_error_t json_error;
    json_t *json = json_loads(text, 0, &json_error);
    if (!json)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s answered no JSON: %s", method,
                    json_error.text);
    return json;
}

static void print_json(const json_t *json)
{
    g_autofree char *text = json_dumps(json, JSON_INDENT(2) | JSON_ENCODE_ANY);
    printf("%s\n", text);
}

static gboolean print_query(GDBusConnection *bus, const char *method, GError **error)
{
    g_autoptr(json_t) json = call_control_json(bus, method, NULL, error);
    if (!json)
        return FALSE;
    print_json(json);
    return TRUE;
}

static gboolean run_action(GDBusConnection *bus, const char *method, GVariant *parameters,
                           GError **error)
{
    g_autoptr(GVariant) reply = call_control(bus, method, parameters, "()", error);
    return reply != NULL;
}

static gboolean record_matches(const json_t *record, const char *call, const char *topic,
                               json_int_t after)
{
    const char *record_call = json_string_value(json_object_get(record, "call"));
    const char *record_topic = json_string_value(json_object_get(record, "topic"));
    return record_call && g_str_equal(record_call, call) && !json_object_get(record, "error") &&
           (!topic || (record_topic && g_str_equal(record_topic, topic))) &&
           json_integer_value(json_object_get(record, "seq")) > after;
}

/* Parses the options of a waiting command; CALL, TOPIC and AFTER may be NULL
 * for a command that takes only --timeout. */
static gboolean parse_wait_options(int argc, char **argv, char **call, char **topic, gint64 *after,
                                   double *timeout_s, GError **error)
{
    GOptionEntry entries[] = {
        { "timeout", 0, 0, G_OPTION_ARG_DOUBLE, timeout_s, "Give up after SEC seconds", "SEC" },
        { "call", 0, 0, G_OPTION_ARG_STRING, call, "Method of the record", "CALL" },
        { "topic", 0, 0, G_OPTION_ARG_STRING, topic, "Topic of the record", "T" },
        { "after", 0, 0, G_OPTION_ARG_INT64, after, "Only records numbered past SEQ", "SEQ" },
        { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
    };
    if (!call)
        entries[1] = entries[4]; /* --timeout only */
    g_autoptr(GOptionContext) context = g_option_context_new(NULL);
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_add_main_entries(context, entries, NULL);
    if (!g_option_context_parse(context, &argc, &argv, error))
        return FALSE;
    if (argc > 1) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument %s",
                    argv[1]);
        return FALSE;
    }
    if (!(*timeout_s > 0 && *timeout_s <= 3600)) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                            "--timeout must be more than 0 and at most 3600 seconds");
        return FALSE;
    }
    return TRUE;
}

static gboolean wait_record(int argc, char **argv, GError **error)
{
    g_autofree char *call = NULL;
    g_autofree char *topic = NULL;
    gint64 after = 0;
    double timeout_s = WAIT_TIMEOUT_S;
    if (!parse_wait_options(argc, argv, &call, &topic, &after, &timeout_s, error))
        return FALSE;
    if (!call) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "--call is required");
        return FALSE;
    }
    g_autoptr(GDBusConnection) bus = connect_system_bus(error);
    if (!bus)
        return FALSE;
    gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    for (;;) {
        /* Only the records past AFTER: camsim keeps a window of the latest
         * in memory, and refuses an answer it no longer holds whole. */
        g_autoptr(json_t)
            records = call_control_json(bus, "GetRecordsAfter", g_variant_new("(x)", after), error);
        if (!records)
            return FALSE;
        size_t index;
        json_t *record;
        json_array_foreach(records, index, record)
        {
            if (record_matches(record, call, topic, after)) {
                print_json(record);
                return TRUE;
            }
        }
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no %s record%s%s within %g s", call,
                topic ? " with topic " : "", topic ? topic : "", timeout_s);
    return FALSE;
}

static gboolean name_has_owner(GDBusConnection *bus, const char *name, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, NULL, error);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

/* Waits until the bus accepts connections and every name of the simulator
 * has an owner. */
static gboolean wait_ready(int argc, char **argv, GError **error)
{
    static const char *const names[] = {
        CAMSIM_CONTROL_BUS_NAME,       CAMSIM_EVENT_PRODUCER_BUS_NAME, CAMSIM_PTZ_AGENT_BUS_NAME,
        CAMSIM_LENS_BUS_NAME,          CAMSIM_REMOTE_CONTROL_BUS_NAME, CAMSIM_FRAMES_BUS_NAME,
        CAMSIM_AUTO_ROTATION_BUS_NAME, CAMSIM_PARAMETERS_BUS_NAME,     CAMSIM_VIDEO_BUS_NAME,
    };
    double timeout_s = WAIT_TIMEOUT_S;
    if (!parse_wait_options(argc, argv, NULL, NULL, NULL, &timeout_s, error))
        return FALSE;
    gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    g_autoptr(GError) last_error = NULL;
    const char *missing = names[0];
    g_autoptr(GDBusConnection) bus = NULL;
    for (;;) {
        g_clear_error(&last_error);
        if (!bus)
            bus = connect_system_bus(&last_error);
        if (bus) {
            missing = NULL;
            for (const char *name : names) {
                if (!name_has_owner(bus, name, &last_error)) {
                    missing = name;
                    break;
                }
            }
            if (!missing)
                return TRUE;
        }
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    if (last_error) {
        g_propagate_prefixed_error(error, static_cast<GError *>(g_steal_pointer(&last_error)),
                                   "not ready within %g s: ", timeout_s);
        return FALSE;
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s has no owner after %g s", missing,
                timeout_s);
    return FALSE;
}

/* --- the simulated world --- */

/* The words of a world command: positional ones (negative numbers
 * included) and the flags it knows. */
struct world_arguments {
    std::vector<const char *> positional;
    const char *size;
    gboolean wait;
    gboolean table;
    double timeout_s;
    const char *noise; /* aim: degrees of aiming noise (standard deviation) */
    const char *seed;  /* aim: seed of that noise */
};

static gboolean parse_world_arguments(int argc, char **argv, const char *const *flags,
                                      world_arguments *out, GError **error)
{
    out->size = NULL;
    out->wait = FALSE;
    out->table = FALSE;
    out->timeout_s = WAIT_TIMEOUT_S;
    out->noise = NULL;
    out->seed = NULL;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        gboolean is_flag = g_str_has_prefix(word, "--");
        if (is_flag && !g_strv_contains(flags, word)) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "unknown option %s",
                        word);
            return FALSE;
        }
        if (!is_flag) {
            out->positional.push_back(word);
        } else if (g_str_equal(word, "--wait")) {
            out->wait = TRUE;
        } else if (g_str_equal(word, "--table")) {
            out->table = TRUE;
        } else if (i + 1 >= argc) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s needs a value", word);
            return FALSE;
        } else if (g_str_equal(word, "--size")) {
            out->size = argv[++i];
        } else if (g_str_equal(word, "--noise")) {
            out->noise = argv[++i];
        } else if (g_str_equal(word, "--seed")) {
            out->seed = argv[++i];
        } else {
            char *end = NULL;
            out->timeout_s = g_ascii_strtod(argv[++i], &end);
            if (*end || !(out->timeout_s > 0 && out->timeout_s <= 3600)) {
                g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                                    "--timeout must be more than 0 and at most 3600 seconds");
                return FALSE;
            }
        }
    }
    return TRUE;
}

static gboolean parse_number(const char *text, const char *what, double *value, GError **error)
{
    char *end = NULL;
    *value = g_ascii_strtod(text, &end);
    if (!*text || *end) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s \"%s\" is no number", what,
                    text);
        return FALSE;
    }
    return TRUE;
}

static gboolean parse_camera(const char *text, gint32 *camera, GError **error)
{
    gint64 number = 0;
    if (!g_ascii_string_to_signed(text, 10, 1, 4, &number, NULL)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "SENSOR \"%s\" is no camera number from 1 to 4", text);
        return FALSE;
    }
    *camera = (gint32)number;
    return TRUE;
}

/* "WxH" into width and height; NULL gives 0 x 0 (the camera's own size). */
static gboolean parse_size(const char *text, gint32 *width, gint32 *height, GError **error)
{
    *width = 0;
    *height = 0;
    if (!text)
        return TRUE;
    g_auto(GStrv) sides = g_strsplit(text, "x", -1);
    gint64 w = 0, h = 0;
    if (g_strv_length(sides) != 2 || !g_ascii_string_to_signed(sides[0], 10, 1, 4096, &w, NULL) ||
        !g_ascii_string_to_signed(sides[1], 10, 1, 4096, &h, NULL)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "--size \"%s\" is not WxH with sides from 1 to 4096", text);
        return FALSE;
    }
    *width = (gint32)w;
    *height = (gint32)h;
    return TRUE;
}

static gboolean require_positional(const char *command, const world_arguments *args, size_t count,
                                   GError **error)
{
    if (args->positional.size() == count)
        return TRUE;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "%s takes %zu argument%s, not %zu",
                command, count, count == 1 ? "" : "s", args->positional.size());
    return FALSE;
}

static void print_truth_table(const json_t *truth)
{
    printf("%-6s %-6s %10s %10s %8s %8s %8s %8s %8s %8s %11s %8s\n", "camera", "sensor", "pan",
           "tilt", "roll", "hfov", "vfov", "k1", "rep.hfov", "rep.vfov", "size", "mounted");
    size_t index;
    json_t *sensor;
    json_array_foreach(json_object_get(truth, "sensors"), index, sensor)
    {
        g_autofree char *size = g_strdup_printf(
            "%" JSON_INTEGER_FORMAT "x%" JSON_INTEGER_FORMAT,
            json_integer_value(json_object_get(sensor, "width")),
            json_integer_value(json_object_get(sensor, "height")));
        printf("%-6" JSON_INTEGER_FORMAT " %-6" JSON_INTEGER_FORMAT
               " %10.4f %10.4f %8.3f %8.3f %8.3f %8.4f %8.3f %8.3f %11s %8" JSON_INTEGER_FORMAT
               "\n",
               json_integer_value(json_object_get(sensor, "camera")),
               json_integer_value(json_object_get(sensor, "sensor")),
               json_number_value(json_object_get(sensor, "pan")),
               json_number_value(json_object_get(sensor, "tilt")),
               json_number_value(json_object_get(sensor, "roll")),
               json_number_value(json_object_get(sensor, "hfov")),
               json_number_value(json_object_get(sensor, "vfov")),
               json_number_value(json_object_get(sensor, "k1")),
               json_number_value(json_object_get(sensor, "reported_hfov")),
               json_number_value(json_object_get(sensor, "reported_vfov")), size,
               json_integer_value(json_object_get(sensor, "mounting_rotation")));
    }
    const json_t *ptz = json_object_get(truth, "ptz");
    printf("PTZ camera at pan %.4f, tilt %.4f%s; field of view %.3f; speed %.1f deg/s\n",
           json_number_value(json_object_get(ptz, "pan")),
           json_number_value(json_object_get(ptz, "tilt")),
           json_is_true(json_object_get(ptz, "moving")) ? " (moving)" : "",
           json_number_value(json_object_get(ptz, "reference_hfov")),
           json_number_value(json_object_get(ptz, "speed")));
}

static gboolean show_truth(GDBusConnection *bus, const world_arguments *args, GError **error)
{
    g_autoptr(json_t) truth = call_control_json(bus, "GetTruth", NULL, error);
    if (!truth)
        return FALSE;
    if (args->table)
        print_truth_table(truth);
    else
        print_json(truth);
    return TRUE;
}

static gboolean show_pixel_direction(GDBusConnection *bus, const world_arguments *args,
                                     GError **error)
{
    gint32 camera = 0, width = 0, height = 0;
    double u = 0, v = 0;
    if (!require_positional("truth-pixel", args, 3, error) ||
        !parse_camera(args->positional[0], &camera, error) ||
        !parse_number(args->positional[1], "U", &u, error) ||
        !parse_number(args->positional[2], "V", &v, error) ||
        !parse_size(args->size, &width, &height, error))
        return FALSE;
    g_autoptr(GVariant)
        reply = call_control(bus, "GetPixelDirection",
                             g_variant_new("(iddii)", camera, u, v, width, height), "(dd)", error);
    if (!reply)
        return FALSE;
    double pan = 0, tilt = 0;
    g_variant_get(reply, "(dd)", &pan, &tilt);
    g_autoptr(json_t) json = json_object();
    json_object_set_new(json, "camera", json_integer(camera));
    json_object_set_new(json, "u", json_real(u));
    json_object_set_new(json, "v", json_real(v));
    json_object_set_new(json, "pan", json_real(pan));
    json_object_set_new(json, "tilt", json_real(tilt));
    print_json(json);
    return TRUE;
}

static gboolean show_ptz_pixel(GDBusConnection *bus, const world_arguments *args, GError **error)
{
    gint32 width = 0, height = 0;
    double pan = 0, tilt = 0;
    if (!require_positional("ptz-pixel", args, 2, error) ||
        !parse_number(args->positional[0], "PAN", &pan, error) ||
        !parse_number(args->positional[1], "TILT", &tilt, error) ||
        !parse_size(args->size, &width, &height, error))
        return FALSE;
    g_autoptr(GVariant) reply = call_control(
        bus, "GetPtzPixel", g_variant_new("(ddii)", pan, tilt, width, height), "(ddb)", error);
    if (!reply)
        return FALSE;
    double u = 0, v = 0;
    gboolean in_front = FALSE;
    g_variant_get(reply, "(ddb)", &u, &v, &in_front);
    char u_text[G_ASCII_DTOSTR_BUF_SIZE], v_text[G_ASCII_DTOSTR_BUF_SIZE];
    printf("%s %s %s\n", g_ascii_dtostr(u_text, sizeof u_text, u),
           g_ascii_dtostr(v_text, sizeof v_text, v), in_front ? "true" : "false");
    return TRUE;
}

static GVariant *get_position(GDBusConnection *bus, GError **error)
{
    return call_control(bus, "GetPtzPosition", NULL, "(ddb)", error);
}

/* Moves the PTZ camera and, when asked, waits (bounded) until it has stopped. */
static gboolean move_and_wait(GDBusConnection *bus, double pan, double tilt, gboolean wait,
                              double timeout_s, GError **error)
{
    if (!run_action(bus, "MovePtz", g_variant_new("(dd)", pan, tilt), error))
        return FALSE;
    if (!wait)
        return TRUE;
    gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    for (;;) {
        g_autoptr(GVariant) position = get_position(bus, error);
        if (!position)
            return FALSE;
        gboolean moving = TRUE;
        g_variant_get(position, "(ddb)", NULL, NULL, &moving);
        if (!moving)
            return TRUE;
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "still moving after %g s", timeout_s);
    return FALSE;
}

static gboolean move_ptz(GDBusConnection *bus, const world_arguments *args, GError **error)
{
    double pan = 0, tilt = 0;
    if (!require_positional("move", args, 2, error) ||
        !parse_number(args->positional[0], "PAN", &pan, error) ||
        !parse_number(args->positional[1], "TILT", &tilt, error))
        return FALSE;
    return move_and_wait(bus, pan, tilt, args->wait, args->timeout_s, error);
}

/*
 * The operator's part in a manual calibration: steers the PTZ camera onto the spot of a sensor
 * image at normalised (X, Y) (x -1 left to +1 right, y +1 top to -1 bottom, as the API's targets),
 * from the ground truth, with optional Gaussian aiming noise in pan and tilt.
 */
static gboolean aim_ptz(GDBusConnection *bus, const world_arguments *args, GError **error)
{
    gint32 camera = 0;
    double x = 0, y = 0, noise = 0, seed = 1;
    if (!require_positional("aim", args, 3, error) ||
        !parse_camera(args->positional[0], &camera, error) ||
        !parse_number(args->positional[1], "X", &x, error) ||
        !parse_number(args->positional[2], "Y", &y, error) ||
        (args->noise && !parse_number(args->noise, "--noise", &noise, error)) ||
        (args->seed && !parse_number(args->seed, "--seed", &seed, error)))
        return FALSE;
    g_autoptr(json_t) truth = call_control_json(bus, "GetTruth", NULL, error);
    if (!truth)
        return FALSE;
    json_t *sensor = json_array_get(json_object_get(truth, "sensors"), (size_t)(camera - 1));
    const gint32 width = (gint32)json_integer_value(json_object_get(sensor, "width"));
    const gint32 height = (gint32)json_integer_value(json_object_get(sensor, "height"));
    const double u = (x + 1.0) * width / 2.0, v = (1.0 - y) * height / 2.0;
    g_autoptr(GVariant)
        reply = call_control(bus, "GetPixelDirection",
                             g_variant_new("(iddii)", camera, u, v, width, height), "(dd)", error);
    if (!reply)
        return FALSE;
    double pan = 0, tilt = 0;
    g_variant_get(reply, "(dd)", &pan, &tilt);
    double aimed_pan = pan, aimed_tilt = tilt;
    if (noise > 0) {
        g_autoptr(GRand) rand = g_rand_new_with_seed((guint32)seed);
        /* Box-Muller: two independent normal deviates. */
        double a = g_rand_double(rand), b = g_rand_double(rand);
        double r = sqrt(-2.0 * log(1.0 - a));
        aimed_pan += noise * r * cos(2 * G_PI * b);
        aimed_tilt += noise * r * sin(2 * G_PI * b);
    }
    if (!move_and_wait(bus, aimed_pan, aimed_tilt, TRUE, args->timeout_s, error))
        return FALSE;
    g_autoptr(json_t) json = json_object();
    json_object_set_new(json, "camera", json_integer(camera));
    json_object_set_new(json, "x", json_real(x));
    json_object_set_new(json, "y", json_real(y));
    json_object_set_new(json, "true_pan", json_real(pan));
    json_object_set_new(json, "true_tilt", json_real(tilt));
    json_object_set_new(json, "pan", json_real(aimed_pan));
    json_object_set_new(json, "tilt", json_real(aimed_tilt));
    print_json(json);
    return TRUE;
}

static gboolean show_position(GDBusConnection *bus, GError **error)
{
    g_autoptr(GVariant) position = get_position(bus, error);
    if (!position)
        return FALSE;
    double pan = 0, tilt = 0;
    gboolean moving = FALSE;
    g_variant_get(position, "(ddb)", &pan, &tilt, &moving);
    g_autoptr(json_t) json = json_object();
    json_object_set_new(json, "pan", json_real(pan));
    json_object_set_new(json, "tilt", json_real(tilt));
    json_object_set_new(json, "moving", json_boolean(moving));
    print_json(json);
    return TRUE;
}

/* Calls METHOD, which answers (ay), and writes the bytes to FILE. */
static gboolean save_image(GDBusConnection *bus, const char *method, GVariant *parameters,
                           const char *file, GError **error)
{
    g_autoptr(GVariant) reply = call_control(bus, method, parameters, "(ay)", error);
    if (!reply)
        return FALSE;
    g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
    gsize size = 0;
    const char *data = static_cast<const char *>(g_variant_get_fixed_array(bytes, &size, 1));
    if (!g_file_set_contents(file, data, (gssize)size, error)) {
        g_prefix_error(error, "writing the image: ");
        return FALSE;
    }
    return TRUE;
}

static gboolean save_snapshot(GDBusConnection *bus, const world_arguments *args, GError **error)
{
    gint32 width = 0, height = 0;
    if (!require_positional("snapshot", args, 1, error) ||
        !parse_size(args->size, &width, &height, error))
        return FALSE;
    return save_image(bus, "GetSnapshot", g_variant_new("(ii)", width, height), args->positional[0],
                      error);
}

static gboolean save_sensor_image(GDBusConnection *bus, const world_arguments *args, GError **error)
{
    gint32 camera = 0, width = 0, height = 0;
    if (!require_positional("sensor-image", args, 2, error) ||
        !parse_camera(args->positional[0], &camera, error) ||
        !parse_size(args->size, &width, &height, error))
        return FALSE;
    return save_image(bus, "GetSensorImage", g_variant_new("(iii)", camera, width, height),
                      args->positional[1], error);
}

/* --- the firmware's state --- */

static gboolean parse_sensor(const char *text, gint64 *sensor, GError **error)
{
    if (g_ascii_string_to_signed(text, 10, 0, 3, sensor, NULL))
        return TRUE;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "SENSOR \"%s\" is no sensor number from 0 to 3", text);
    return FALSE;
}

static gboolean rotation_command(GDBusConnection *bus, int argc, char **argv, GError **error)
{
    if (argc == 3) {
        gint64 sensor = 0, degrees = 0;
        if (!parse_sensor(argv[1], &sensor, error))
            return FALSE;
        if (!g_ascii_string_to_signed(argv[2], 10, G_MININT32, G_MAXINT32, &degrees, NULL)) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "DEGREES \"%s\" is no whole number", argv[2]);
            return FALSE;
        }
        return run_action(bus, "SetAutoRotation",
                          g_variant_new("(ii)", (gint32)sensor, (gint32)degrees), error);
    }
    g_autoptr(GVariant) reply = call_control(bus, "GetAutoRotations", NULL, "(ai)", error);
    if (!reply)
        return FALSE;
    g_autoptr(json_t) values = json_array();
    g_autoptr(GVariantIter) iter = NULL;
    gint32 degrees = 0;
    g_variant_get(reply, "(ai)", &iter);
    while (g_variant_iter_next(iter, "i", &degrees))
        json_array_append_new(values, json_integer(degrees));
    print_json(values);
    return TRUE;
}

static gboolean knock_command(GDBusConnection *bus, int argc, char **argv, GError **error)
{
    gint64 sensor = 0;
    if (!parse_sensor(argv[1], &sensor, error))
        return FALSE;
    if (argc == 3) {
        if (!g_str_equal(argv[2], "reset")) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "\"%s\" is not reset (or give PAN TILT ROLL)", argv[2]);
            return FALSE;
        }
        return run_action(bus, "UnknockSensor", g_variant_new("(i)", (gint32)sensor), error);
    }
    double pan = 0, tilt = 0, roll = 0;
    if (!parse_number(argv[2], "PAN", &pan, error) ||
        !parse_number(argv[3], "TILT", &tilt, error) ||
        !parse_number(argv[4], "ROLL", &roll, error))
        return FALSE;
    return run_action(bus, "KnockSensor", g_variant_new("(iddd)", (gint32)sensor, pan, tilt, roll),
                      error);
}

static gboolean param_command(GDBusConnection *bus, int argc, char **argv, GError **error)
{
    if (argc == 3)
        return run_action(bus, "SetParameter", g_variant_new("(ss)", argv[1], argv[2]), error);
    g_autoptr(GVariant)
        reply = call_control(bus, "GetParameter", g_variant_new("(s)", argv[1]), "(s)", error);
    if (!reply)
        return FALSE;
    const char *value = NULL;
    g_variant_get(reply, "(&s)", &value);
    g_autoptr(json_t) json = json_string(value);
    print_json(json);
    return TRUE;
}

static gboolean video_command(GDBusConnection *bus, int argc, char **argv, GError **error)
{
    if (argc == 1) {
        g_autoptr(GVariant) reply = call_control(bus, "GetVideoInfo", NULL, "(a{ss})", error);
        if (!reply)
            return FALSE;
        g_autoptr(json_t) info = json_object();
        g_autoptr(GVariantIter) iter = NULL;
        const char *key = NULL, *value = NULL;
        g_variant_get(reply, "(a{ss})", &iter);
        while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
            json_object_set_new(info, key, json_string(value));
        print_json(info);
        return TRUE;
    }
    struct video_shape {
        const char *name;
        int arguments;
    };
    static const video_shape shapes[] = {
        { "mode", 1 },
        { "available", 1 },
        { "set", 2 },
        { "remove", 1 },
    };
    const char *sub = argv[1];
    const video_shape *shape = NULL;
    for (const video_shape &candidate : shapes)
        if (g_str_equal(candidate.name, sub))
            shape = &candidate;
    if (!shape || argc - 2 != shape->arguments) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                    "video takes nothing, mode MODE, available LIST, set KEY VALUE or "
                    "remove KEY");
        return FALSE;
    }
    if (g_str_equal(sub, "remove"))
        return run_action(bus, "RemoveVideoInfo", g_variant_new("(s)", argv[2]), error);
    const char *key = g_str_equal(sub, "mode")        ? CAMSIM_VIDEO_KEY_MODE
                      : g_str_equal(sub, "available") ? CAMSIM_VIDEO_KEY_AVAILABLE
                                                      : argv[2];
    const char *value = g_str_equal(sub, "set") ? argv[3] : argv[2];
    return run_action(bus, "SetVideoInfo", g_variant_new("(ss)", key, value), error);
}

/* A command on the firmware's state, or FALSE in HANDLED for another. */
static gboolean run_firmware_command(int argc, char **argv, gboolean *handled, GError **error)
{
    struct firmware_command {
        const char *name;
        int min_arguments;
        int max_arguments;
        int refused_arguments; /* a count between the two it does not take, or -1 */
        const char *arguments_text;
        gboolean (*run)(GDBusConnection *bus, int argc, char **argv, GError **error);
    };
    static const firmware_command commands[] = {
        { "rotation", 0, 2, 1, "0 or 2", rotation_command },
        { "knock", 2, 4, 3, "2 or 4", knock_command },
        { "param", 1, 2, -1, "1 or 2", param_command },
        { "video", 0, 3, -1, "0 to 3", video_command },
    };
    const firmware_command *command = NULL;
    for (const firmware_command &candidate : commands)
        if (g_str_equal(candidate.name, argv[0]))
            command = &candidate;
    *handled = command != NULL;
    if (!command)
        return FALSE;
    int arguments = argc - 1;
    if (arguments < command->min_arguments || arguments > command->max_arguments ||
        arguments == command->refused_arguments) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "%s takes %s arguments, not %d",
                    command->name, command->arguments_text, arguments);
        return FALSE;
    }
    g_autoptr(GDBusConnection) bus = connect_system_bus(error);
    if (!bus)
        return FALSE;
    return command->run(bus, argc, argv, error);
}

/* A command on the simulated world, or FALSE in HANDLED for another. */
static gboolean run_world_command(int argc, char **argv, gboolean *handled, GError **error)
{
    struct world_command {
        const char *name;
        const char *const flags[4];
    };
    static const world_command commands[] = {
        { "truth", { "--table", NULL } },
        { "truth-pixel", { "--size", NULL } },
        { "move", { "--wait", "--timeout", NULL } },
        { "aim", { "--noise", "--seed", "--timeout", NULL } },
        { "position", { NULL } },
        { "ptz-pixel", { "--size", NULL } },
        { "snapshot", { "--size", NULL } },
        { "sensor-image", { "--size", NULL } },
    };
    const world_command *command = NULL;
    for (const world_command &candidate : commands)
        if (g_str_equal(candidate.name, argv[0]))
            command = &candidate;
    *handled = command != NULL;
    if (!command)
        return FALSE;
    world_arguments args;
    if (!parse_world_arguments(argc, argv, command->flags, &args, error))
        return FALSE;
    const char *name = command->name;
    if ((g_str_equal(name, "truth") || g_str_equal(name, "position")) &&
        !require_positional(name, &args, 0, error))
        return FALSE;
    g_autoptr(GDBusConnection) bus = connect_system_bus(error);
    if (!bus)
        return FALSE;
    if (g_str_equal(name, "truth"))
        return show_truth(bus, &args, error);
    if (g_str_equal(name, "truth-pixel"))
        return show_pixel_direction(bus, &args, error);
    if (g_str_equal(name, "move"))
        return move_ptz(bus, &args, error);
    if (g_str_equal(name, "aim"))
        return aim_ptz(bus, &args, error);
    if (g_str_equal(name, "position"))
        return show_position(bus, error);
    if (g_str_equal(name, "ptz-pixel"))
        return show_ptz_pixel(bus, &args, error);
    if (g_str_equal(name, "snapshot"))
        return save_snapshot(bus, &args, error);
    return save_sensor_image(bus, &args, error);
}

static gboolean run_command(int argc, char **argv, GError **error)
{
    const char *command = argv[0];
    if (g_str_equal(command, "wait-record"))
        return wait_record(argc, argv, error);
    if (g_str_equal(command, "wait-ready"))
        return wait_ready(argc, argv, error);
    gboolean handled = FALSE;
    gboolean done = run_world_command(argc, argv, &handled, error);
    if (handled)
        return done;
    done = run_firmware_command(argc, argv, &handled, error);
    if (handled)
        return done;

    struct command_shape {
        const char *name;
        int arguments;
    };
    static const command_shape shapes[] = {
        { "records", 0 }, { "declarations", 0 }, { "clear", 0 },  { "fault", 2 },
        { "faults", 0 },  { "faults-clear", 0 }, { "absent", 1 }, { "present", 1 },
    };
    const command_shape *shape = NULL;
    for (const command_shape &candidate : shapes)
        if (g_str_equal(candidate.name, command))
            shape = &candidate;
    if (!shape) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION,
                    "unknown command \"%s\" (try --help)", command);
        return FALSE;
    }
    if (argc - 1 != shape->arguments) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "%s takes %d argument%s, not %d",
                    command, shape->arguments, shape->arguments == 1 ? "" : "s", argc - 1);
        return FALSE;
    }

    g_autoptr(GDBusConnection) bus = connect_system_bus(error);
    if (!bus)
        return FALSE;
    if (g_str_equal(command, "records"))
        return print_query(bus, "GetRecords", error);
    if (g_str_equal(command, "declarations"))
        return print_query(bus, "GetDeclarations", error);
    if (g_str_equal(command, "faults"))
        return print_query(bus, "GetFaults", error);
    if (g_str_equal(command, "clear"))
        return run_action(bus, "ClearRecords", NULL, error);
    if (g_str_equal(command, "faults-clear"))
        return run_action(bus, "ClearFaults", NULL, error);
    if (g_str_equal(command, "fault"))
        return run_action(bus, "SetFault", g_variant_new("(ss)", argv[1], argv[2]), error);
    return run_action(bus, "SetServiceAbsent",
                      g_variant_new("(sb)", argv[1], g_str_equal(command, "absent")), error);
}

static void print_usage(FILE *stream)
{
    fputs("usage: camsimctl COMMAND [ARGUMENTS]\n"
          "  records | declarations | faults         print JSON\n"
          "  clear | faults-clear\n"
          "  fault TARGET MODE                       MODE: error, service-unknown, delay:MS,\n"
          "                                          the target's own, or none;\n"
          "                                          ',count:N' for the next N calls\n"
          "  absent SERVICE | present SERVICE        SERVICE: event-producer, ptz-agent,\n"
          "                                          lens, remote-control, frames,\n"
          "                                          auto-rotation, parameters, video\n"
          "  wait-record --call CALL [--topic T] [--after SEQ] [--timeout SEC]\n"
          "  wait-ready [--timeout SEC]\n"
          "the simulated world (SENSOR: camera number 1 to 4; sizes WxH):\n"
          "  truth [--table]                         where each sensor's image centre lies\n"
          "  truth-pixel SENSOR U V [--size WxH]     PTZ pan and tilt of a sensor pixel\n"
          "  aim SENSOR X Y [--noise DEG] [--seed N] steer the PTZ camera onto the spot at\n"
          "                                          normalised (X, Y) of the sensor image,\n"
          "                                          as an operator would, and wait\n"
          "  move PAN TILT [--wait] [--timeout SEC]  steer the PTZ camera\n"
          "  position                                {\"pan\", \"tilt\", \"moving\"}\n"
          "  ptz-pixel PAN TILT [--size WxH]         U V IN-FRONT: where the direction lies\n"
          "                                          in the PTZ camera's view now\n"
          "  snapshot FILE [--size WxH]              the PTZ camera's view as a JPEG\n"
          "  sensor-image SENSOR FILE [--size WxH]   a sensor's view as a JPEG\n"
          "the firmware's state and the mounting, past the faults (SENSOR here: 0 to 3):\n"
          "  rotation [SENSOR DEGREES]               each sensor's auto rotation, or set one\n"
          "  knock SENSOR PAN TILT ROLL              turn a sensor on its mount by these\n"
          "                                          degrees, added to its pose\n"
          "  knock SENSOR reset                      put it back at its scene pose\n"
          "  param NAME [VALUE]                      a camera parameter, or set it\n"
          "  video                                   the video pipeline's info map\n"
          "  video mode MODE                         set the live mode (any text)\n"
          "  video available LIST                    set the modes Apply takes (single,quad)\n"
          "  video set KEY VALUE | video remove KEY  any key of the info map\n"
          "fault targets and modes: camsimctl faults, docs/camsim-faults.md\n",
          stream);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_usage(stderr);
        return 1;
    }
    if (g_str_equal(argv[1], "--help") || g_str_equal(argv[1], "-h")) {
        print_usage(stdout);
        return 0;
    }
    g_autoptr(GError) error = NULL;
    if (!run_command(argc - 1, argv + 1, &error)) {
        g_strdelimit(error->message, "\n", ' ');
        fprintf(stderr, "camsimctl: %s: %s\n", argv[1], error->message);
        return 1;
    }
    return 0;
}
