/*
 * auto_accuracy: one automatic calibration of all four sensors through the web server, followed
 * as it happens, judged against the simulated world's ground truth; and the tables of several.
 *
 *   auto_accuracy run --truth TRUTH.json --out RUN.json [--scene-name NAME] [--realism on|off]
 *                     [--variant NAME] [--limit SECONDS]
 *       On the simulated camera that the environment names (SIMCAM_DIR, SIMCAM_HTTP_URL,
 *       SIMCAM_HTTP_USER, SIMCAM_HTTP_PASSWORD and SIMCAM_SCENE, as sim/simcam's env file and
 *       bench/auto_accuracy.sh give them): switches the debug categories Match and AutoCalibration
 *       on (setDynamicSyslogDebug), sends startAutoCalibration with the cameras 1 to 4 and follows
 *       camsim's records (DIR/camsim-events.jsonl) and aimcal's system log (DIR/syslog.log) until
 *       the run's STOPPED or ERROR event, at most SECONDS (default 300).  TRUTH.json is what
 *       `camsimctl truth` printed.  Writes the run: the grid positions visited with the images
 *       fetched at each, every match the service logged (with the world's verdict on it: how far
 *       its centre lies from the truth, false or not), every centre stored, and per sensor the final
 *       score, the grid position that gave it, its inliers, the error of the stored centre against
 *       the truth in degrees and the pixel limit (degrees per pixel of the image in which the
 *       centre was found), the wall time from the start request to the final event and aimcal's
 *       peak resident memory (VmHWM).  Exit status 1 when the run could not be made or followed.
 *
 *   auto_accuracy report [--mends] [--pairs PAIRS.json]... RUN.json...
 *       One table per scene and realism; with --mends one column group per variant, in the order
 *       the runs are given.  A run's floor (auto_floor floor) is read from RUN.floor.json beside
 *       it.  Then the goals, each with whether it is met, and where true and false matches part
 *       by their RANSAC inliers (the service's logged matches and auto_floor pairs).
 */
#include "auto_match.h"
#include "json_autoptr.h"
#include "followed_file.h"

#include <gio/gio.h>
#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Microseconds slept between two looks at the records and the log. The end of the run is stamped
// when its event is read, so the sleep can add about 2 ms to the measured wall time.
const int follow_poll_us = 2000;
// Besides being the goal for stored centres, this is the bound under which print_separation counts
// a true match as accurate.
const double goal_error_degrees = 0.05;
const double goal_median_degrees = 0.02;
// The three lens goals are applied to values that the service's fit determined; a parameter it
// left at its nominal value isn't judged.
const double goal_hfov_degrees = 0.3;
const double goal_roll_degrees = 0.05;
const double goal_k1 = 0.01;
/* The share of the smaller image (a narrow sensor's, or the PTZ view for a wide one) that must lie
 * inside the other at some grid position for the grid to see the sensor. */
const double grid_sees_share = 0.5;
// Wall time divided by the floor_seconds of the run's floor file; 1.1 lets a run take a tenth
// longer than its floor.
const double goal_wall_ratio = 1.1;
const double goal_memory_mib = 150;
/* aimcal's peak resident memory against its run's OpenCV work done alone (auto_floor). */
const double goal_memory_ratio = 1.02;

/* --- talking to the service ------------------------------------------------------------------ */

/* One API request through the web server with curl (the password on its standard input, never on
 * a command line); the reply, or FALSE with the reason. */
gboolean api_request(const char *body, std::string *reply, std::string *reason)
{
    // All three variables have to be set before anything is sent; the address is joined with the
    // service's path below.
    const char *url = g_getenv("SIMCAM_HTTP_URL");
    const char *user = g_getenv("SIMCAM_HTTP_USER");
    const char *password = g_getenv("SIMCAM_HTTP_PASSWORD");
    if (!url || !user || !password) {
        *reason = "SIMCAM_HTTP_URL, SIMCAM_HTTP_USER and SIMCAM_HTTP_PASSWORD must be set";
        return FALSE;
    }
    g_autofree char *endpoint = g_strdup_printf("%s/local/aimcal/aimcal.fcgi", url);
    // One line in curl's config format, which "-K -" makes it read from standard input.
    g_autofree char *config = g_strdup_printf("user = \"%s:%s\"\n", user, password);
    g_autoptr(GError) error = NULL;
    // Standard error isn't piped, so curl's own message (-S keeps it in spite of -s) appears on
    // this program's standard error and err stays null. The request gives up after 10 seconds.
    g_autoptr(GSubprocess) curl = g_subprocess_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error,
        "curl", "-sS", "--max-time", "10", "-K", "-", "-H", "Content-Type: application/json",
        "--data-binary", body, endpoint, NULL);
    g_autofree char *out = NULL;
    g_autofree char *err = NULL;
    if (!curl || !g_subprocess_communicate_utf8(curl, config, NULL, &out, &err, &error)) {
        *reason = error->message;
        return FALSE;
    }
    // This catches transport failures such as a refused connection or the time limit. An HTTP
    // error status still exits with 0, because curl is run without its fail option, and is left to
    // the check of the reply below.
    if (!g_subprocess_get_if_exited(curl) || g_subprocess_get_exit_status(curl) != 0) {
        *reason = std::string("curl failed for ") + body;
        return FALSE;
    }
    *reply = out ? out : "";
    // A plain text search, not a parse: a reply counts as accepted when it has a "data" member
    // somewhere, and otherwise the whole reply goes into the reason.
    if (reply->find("\"data\"") == std::string::npos) {
        *reason = std::string("the service refused ") + body + ": " + *reply;
        return FALSE;
    }
    return TRUE;
}

/* --- what the run did, from the records and the log ------------------------------------------- */

struct image_request {
    int camera = 0; /* 0 for the snapshot */
    // The 25 stays for a snapshot request that names no compression; sensor frames take theirs
    // from the record.
    int width = 0, height = 0, compression = 25;
};

// One grid position of the run. An AbsoluteMove record opens it, and the frames, snapshot, status
// polls and stores recorded up to the next move are added to it.
struct run_attempt {
    double pan = 0, tilt = 0;
    std::vector<image_request> frames;
    image_request snapshot;
    int status_polls = 0, stores = 0;
};

// One match put together from several log lines. The -1 and false defaults mean that the line of
// that kind hasn't been seen yet, which is how take_log_line notices that a new match has begun.
struct logged_match {
    int attempt = -1;
    bool wide = false; /* "host in remote": a wide sensor's image was searched */
    int good = -1, inliers = -1;
    bool has_corners = false;
    // Four x,y pairs in the order of the log line, in pixels of the image that was searched.
    float corners[8] = {};
    int camera = 0; /* set from the AutoCalibration line that accepted it */
};

// The attempt is an index from 0 here; the written run counts attempts from 1.
struct stored_centre {
    int camera, attempt;
    double pan, tilt;
    int match; /* index in the run's matches, -1 when none was logged */
};

// Everything gathered while the run is followed. take_record fills the attempts, stores and final
// event; take_log_line builds a match in pending, and close_match moves it to matches.
// judge_matches and run_command read it afterwards.
struct run_state {
    int ptz_ready_calls = 0;
    std::vector<run_attempt> attempts;
    std::vector<logged_match> matches;
    logged_match pending;
    bool pending_open = false;
    std::vector<stored_centre> stores;
    int snapshot_attempt = -1;  /* the attempt whose snapshot was recorded last */
    json_t *final_event = NULL; /* the STOPPED or ERROR event's values (owned) */
    int events = 0;
};

// NULL before the first move. The pointer goes into the vector, so it holds just until the next
// attempt is added.
run_attempt *current_attempt(run_state *state)
{
    return state->attempts.empty() ? NULL : &state->attempts.back();
}

// Reads the two values wherever they stand in the request text. What is missing keeps its default,
// so a snapshot width of 0 later means that no size is known.
void parse_image_request(const char *request, image_request *out)
{
    const char *resolution = strstr(request, "resolution=");
    const char *compression = strstr(request, "compression=");
    if (resolution)
        sscanf(resolution, "resolution=%dx%d", &out->width, &out->height);
    if (compression)
        out->compression = atoi(compression + strlen("compression="));
}

// Takes one line of the camera's records and sorts it by service and call. Lines that don't parse
// are ignored, and so are frames, relay calls and stores that come before the first move, since
// they have no attempt to belong to.
void take_record(run_state *state, const char *line)
{
    json_error_t json_error;
    g_autoptr(json_t) record = json_loads(line, 0, &json_error);
    if (!record)
        return;
    const char *service = json_string_value(json_object_get(record, "service"));
    const char *call = json_string_value(json_object_get(record, "call"));
    // A call recorded with an error had no effect on the camera, so it must not open an attempt or
    // count as a store.
    if (!service || !call || json_object_get(record, "error"))
        return;
    run_attempt *attempt = current_attempt(state);
    // Counts the reads of PtzReady over the whole run, not per attempt.
    if (!strcmp(service, "ptz-agent") && !strcmp(call, "Get")) {
        const char *arguments = json_string_value(json_object_get(record, "gvariant"));
        if (arguments && strstr(arguments, "PtzReady"))
            state->ptz_ready_calls++;
    } else if (!strcmp(service, "ptz-agent") && !strcmp(call, "AbsoluteMove")) {
        // jansson's getters accept NULL, so a move without one of these members gives 0 for that
        // angle instead of stopping the run.
        json_t *pan_tilt = json_object_get(json_object_get(record, "move"), "pan_tilt");
        run_attempt next;
        next.pan = json_real_value(json_object_get(json_object_get(pan_tilt, "pan"), "value"));
        next.tilt = json_real_value(json_object_get(json_object_get(pan_tilt, "tilt"), "value"));
        // Adding an attempt may move the vector's storage, so the attempt pointer taken above must
        // not be used after this in the same call.
        state->attempts.push_back(next);
    } else if (!strcmp(service, "frames") && !strcmp(call, "GetFrame") && attempt) {
        json_t *request = json_object_get(record, "request");
        image_request frame;
        frame.camera = (int)json_integer_value(json_object_get(request, "camera"));
        frame.width = (int)json_integer_value(json_object_get(request, "width"));
        frame.height = (int)json_integer_value(json_object_get(request, "height"));
        frame.compression = (int)json_integer_value(json_object_get(request, "compression"));
        attempt->frames.push_back(frame);
    } else if (!strcmp(service, "relay") && attempt) {
        const char *request = json_string_value(json_object_get(record, "request"));
        if (!strcmp(call, "image") && request) {
            parse_image_request(request, &attempt->snapshot);
            // From now on the log's match lines are put down to this attempt; the move alone
            // doesn't switch them over.
            state->snapshot_attempt = (int)state->attempts.size() - 1;
        } else if (!strcmp(call, "status"))
            attempt->status_polls++;
    } else if (!strcmp(service, "ptz-agent") && !strcmp(call, "SetCalibrationData")) {
        json_t *calibration = json_object_get(record, "calibration");
        const char *path = json_string_value(json_object_get(record, "path"));
        // The camera number is the last part of the object path: a path ending in /3 is camera 3.
        const char *slash = path ? strrchr(path, '/') : NULL;
        if (!calibration || !slash || !attempt ||
            json_integer_value(json_object_get(calibration, "status")) != 2)
            return;
        // The match stays at -1 until run_command has judged the matches and can look for the
        // accepted one.
        stored_centre store = { atoi(slash + 1), (int)state->attempts.size() - 1,
                                json_real_value(json_object_get(calibration, "pan")),
                                json_real_value(json_object_get(calibration, "tilt")), -1 };
        state->stores.push_back(store);
        attempt->stores++;
    } else if (!strcmp(service, "event-producer") && !strcmp(call, "SendEvent")) {
        const char *topic = json_string_value(json_object_get(record, "topic"));
        json_t *values = json_object_get(record, "values");
        const char *event_state = json_string_value(json_object_get(values, "state"));
        if (!topic || strcmp(topic, "PositioningCalibration/AutoCalibration") != 0 || !event_state)
            return;
        // Counts every state of this topic, not just the final ones; the total is shown if the run
        // times out.
        state->events++;
        // values belongs to the record, which is released on return, so the state takes a
        // reference of its own.
        if (!strcmp(event_state, "STOPPED") || !strcmp(event_state, "ERROR"))
            state->final_event = json_incref(values);
    }
}

// Resets pending even when nothing was open, so the next match starts from the defaults and no
// field is carried over.
void close_match(run_state *state)
{
    if (state->pending_open)
        state->matches.push_back(state->pending);
    state->pending = logged_match();
    state->pending_open = false;
}

/* The Match lines of one match come together (found, corners and, where the service logs them,
 * inliers); a line whose kind the open match has already seen starts the next one.  A line
 * belongs to the attempt whose snapshot was recorded last: the matches follow the snapshot by the
 * time its features take, while the next attempt's move may come right after the last line. */
void take_log_line(run_state *state, const char *line)
{
    // The text up to the first space is skipped as the line's prefix; a line without a space has
    // no message.
    const char *message = strchr(line, ' ');
    if (!message)
        return;
    message++;
    int attempt = state->snapshot_attempt;
    // A newer snapshot has been recorded since the open match began, so the lines that follow
    // can't belong to it.
    if (state->pending_open && state->pending.attempt != attempt)
        close_match(state);
    const char *host_in_remote = "Match: host in remote image, found ";
    const char *remote_in_host = "Match: remote in host image, found ";
    int good, inliers, camera;
    float c[8];
    // The total is read just so that the whole pattern has to fit; good comes from the "found"
    // line. Requiring both conversions keeps other Match lines out of this branch.
    if (sscanf(message, "Match: %d inliers of %d matches", &inliers, &good) == 2) {
        if (state->pending_open && state->pending.inliers >= 0)
            close_match(state);
        state->pending_open = true;
        state->pending.attempt = attempt;
        state->pending.inliers = inliers;
    } else if (g_str_has_prefix(message, host_in_remote) ||
               g_str_has_prefix(message, remote_in_host)) {
        if (state->pending_open && state->pending.good >= 0)
            close_match(state);
        state->pending_open = true;
        state->pending.attempt = attempt;
        // One length serves both prefixes, because they hold the same words in another order.
        // Rewording one of them alone would make atoi start in the wrong place.
        state->pending.good = atoi(message + strlen(host_in_remote));
        state->pending.wide = g_str_has_prefix(message, host_in_remote);
    } else if (sscanf(message, "Match: resulting corners %f,%f;%f,%f;%f,%f;%f,%f", &c[0], &c[1],
                      &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) == 8) {
        // Corners already held mean that this line starts another match: after found, corners, a
        // second corners line closes the first match and opens one without a "found" count.
        if (state->pending_open && state->pending.has_corners)
            close_match(state);
        state->pending_open = true;
        state->pending.attempt = attempt;
        state->pending.has_corners = true;
        memcpy(state->pending.corners, c, sizeof c);
    } else if (sscanf(message, "AutoCalibration: sensor %d set center", &camera) == 1) {
        // The acceptance comes after the lines of its match, so the open match is closed first and
        // is then the last one in the list.
        close_match(state);
        // The camera is given just to a match of the same attempt that has none yet; otherwise a
        // second acceptance without match lines of its own would overwrite the first.
        if (!state->matches.empty() && state->matches.back().attempt == attempt &&
            state->matches.back().camera == 0)
            state->matches.back().camera = camera;
    }
}

/* --- judging the run -------------------------------------------------------------------------- */

struct sensor_truth {
    double pan, tilt, hfov, roll, k1;
};

/* --- the scene variants ----------------------------------------------------------------------- */

/* A number in [0, 1) fixed by the text (FNV-1a), so that a scene's variant is the same every run. */
double fixed_uniform(const std::string &text)
{
    // FNV-1a's 32-bit start value and prime. The arithmetic wraps in guint32, which the hash
    // relies on.
    guint32 h = 2166136261u;
    for (unsigned char c : text)
        h = (h ^ c) * 16777619u;
    // Mixes the bits further before the low 8 are dropped. The 24 that remain are divided by 2 to
    // the power 24, so the largest result is 16777215 / 16777216, just under 1.
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return (h >> 8) / 16777216.0;
}

/* The scene with the benchmark's realism: off leaves every realism setting and lens error out; on
 * adds noise, differing exposures (times the scene's own), a distortion per sensor (0.01 to 0.03
 * on a narrow lens, 0.05 to 0.15 on a wide one), rolls up to 1 degree and reported fields of view
 * off the truth by up to 1.5%, each drawn once from the scene's name. */
int scene_command(int argc, char **argv)
{
    // The six are the program, "scene", the input, the output, the name and the switch.
    if (argc != 6 || (strcmp(argv[5], "on") != 0 && strcmp(argv[5], "off") != 0)) {
        fprintf(stderr, "usage: auto_accuracy scene IN.scene OUT.scene NAME on|off\n");
        return 2;
    }
    world_scene scene;
    world_scene_default(&scene);
    g_autoptr(GError) error = NULL;
    if (!world_scene_load(argv[2], &scene, &error)) {
        fprintf(stderr, "auto_accuracy: %s\n", error->message);
        return 1;
    }
    const std::string name = argv[4];
    world_realism &r = scene.realism;
    if (!strcmp(argv[5], "off")) {
        world_scene plain;
        world_scene_default(&plain);
        // The defaults come from an untouched scene, so whatever realism the input file asked for
        // is replaced as a whole.
        r = plain.realism;
        for (world_sensor &sensor : scene.sensors) {
            // Distortion and reported field of view are optional settings; resetting them removes
            // them from the scene instead of setting them to 0.
            sensor.distortion_k1.reset();
            sensor.reported_hfov.reset();
        }
    } else {
        // Index 0 keeps its exposure, and the sensors follow from index 1: an exposure of 2 on the
        // first sensor becomes 1.6.
        const double gains[WORLD_SENSOR_COUNT + 1] = { 1, 0.8, 1.15, 0.9, 1.05 };
        // A lower bound: a scene that already asks for more noise keeps its own.
        r.noise_sigma = std::max(r.noise_sigma, 2.5);
        for (int i = 0; i <= WORLD_SENSOR_COUNT; ++i)
            r.exposure[i] = std::min(r.exposure[i] * gains[i], 20.0);
        for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
            world_sensor &sensor = scene.sensors[i];
            // The parameter's name is added to this key, so a sensor's distortion, roll and field
            // of view are separate draws. They depend on the NAME argument, not on the file:
            // another name gives other lens errors.
            std::string key = name + "/sensor" + std::to_string(i) + "/";
            bool wide = sensor.hfov > scene.ptz.reference_hfov;
            // A draw of 0.5 gives a k1 of 0.10 on a wide lens and 0.02 on a narrow one.
            double k1 = fixed_uniform(key + "k1");
            /* Rounded, so that the scene files read plainly. */
            sensor.distortion_k1 = std::round((wide ? 0.05 + 0.10 * k1 : 0.01 + 0.02 * k1) * 1e4) /
                                   1e4;
            // Maps [0, 1) to [-1, 1): a draw of 0.75 gives a roll of 0.5 degrees.
            sensor.roll = std::round((2.0 * fixed_uniform(key + "roll") - 1.0) * 1e3) / 1e3;
            // The sensor's true field of view stays, and just the reported one is moved. With a
            // true 100 degrees, a draw of 0 reports 98.5 and a draw of 0.5 reports 100.
            sensor.reported_hfov =
                std::round(sensor.hfov * (1.0 + 0.015 * (2.0 * fixed_uniform(key + "fov") - 1.0)) *
                           1e3) /
                1e3;
        }
    }
    g_autofree gchar *text = world_scene_to_data(&scene);
    // The check comes first, so a scene that doesn't validate is not written. Both calls set
    // error, which the message below relies on.
    if (!world_scene_validate(&scene, &error) || !g_file_set_contents(argv[3], text, -1, &error)) {
        fprintf(stderr, "auto_accuracy: %s: %s\n", argv[3], error->message);
        return 1;
    }
    return 0;
}

/* --- the lens file that the service writes ---------------------------------------------------- */

/* The fitted lens of camera `camera` from the service's lens file (AIMCAL_LENS_FILE) as JSON:
 * every value it holds, "fitted" a list of the parameters the fit determined; NULL without one. */
json_t *fitted_lens(GKeyFile *lens, int camera)
{
    // The groups count cameras from 1, unlike the "sensor0" keys of the final event.
    g_autofree char *group = g_strdup_printf("sensor%d", camera);
    if (!lens || !g_key_file_has_group(lens, group))
        return NULL;
    json_t *out = json_object();
    for (const char *key : { "pan", "tilt", "roll", "hfov", "vfov", "k1", "rms_pixels" }) {
        g_autoptr(GError) error = NULL;
        double value = g_key_file_get_double(lens, group, key, &error);
        // A key that is missing or isn't a number is left out of the result, so the report shows
        // "-" for it and not a made-up 0.
        if (!error)
            json_object_set_new(out, key, json_real(value));
    }
    for (const char *key : { "pairs", "positions" }) {
        g_autoptr(GError) error = NULL;
        gint64 value = g_key_file_get_int64(lens, group, key, &error);
        if (!error)
            json_object_set_new(out, key, json_integer(value));
    }
    g_autofree char *source = g_key_file_get_string(lens, group, "source", NULL);
    if (source)
        json_object_set_new(out, "source", json_string(source));
    // The list is present even when the group has no "fitted" key. It is empty then, and
    // fitted_value finds no parameter in it.
    json_t *fitted = json_array();
    gsize count = 0;
    g_auto(GStrv) names = g_key_file_get_string_list(lens, group, "fitted", &count, NULL);
    for (gsize i = 0; i < count; ++i)
        json_array_append_new(fitted, json_string(g_strstrip(names[i])));
    json_object_set_new(out, "fitted", fitted);
    return out;
}

// The largest resident size the kernel has recorded for the process in aimcal.pid, in KiB, or -1
// when it can't be read. The process must still be running, since its /proc entry goes with it.
long vmhwm_kib(const char *dir)
{
    g_autofree char *pid_file = g_build_filename(dir, "aimcal.pid", NULL);
    g_autofree char *pid_text = NULL;
    if (!g_file_get_contents(pid_file, &pid_text, NULL, NULL))
        return -1;
    g_autofree char *status_file = g_strdup_printf("/proc/%d/status", atoi(pid_text));
    g_autofree char *status = NULL;
    if (!g_file_get_contents(status_file, &status, NULL, NULL))
        return -1;
    // atol skips the blanks after the colon and stops at the unit that follows the number.
    const char *line = strstr(status, "VmHWM:");
    return line ? atol(line + strlen("VmHWM:")) : -1;
}

json_t *corners_json(const float corners[8])
{
    json_t *array = json_array();
    for (int i = 0; i < 8; ++i)
        json_array_append_new(array, json_real(corners[i]));
    return array;
}

// Used for directions: pan first, then tilt.
json_t *pair_json(double a, double b)
{
    json_t *array = json_array();
    json_array_append_new(array, json_real(a));
    json_array_append_new(array, json_real(b));
    return array;
}

/* The world's verdict on every logged match: its camera (the one that accepted it, else the
 * fetched sensor of its kind whose truth it fits best), the error of its centre, false or not. */
json_t *judge_matches(const world *scene_world, run_state *state, std::vector<double> *errors)
{
    // The array keeps the order of state->matches, and errors grows with it, so one index serves
    // all three. run_command relies on this when it ties stored centres to matches.
    json_t *out = json_array();
    const world_scene *scene = world_get_scene(scene_world);
    for (logged_match &match : state->matches) {
        json_t *entry = json_object();
        json_array_append_new(out, entry);
        // Holds the place of this match; it stays -1 when no error can be worked out.
        errors->push_back(-1);
        const run_attempt &attempt = state->attempts[match.attempt];
        json_object_set_new(entry, "attempt", json_integer(match.attempt + 1));
        json_object_set_new(entry, "grid", pair_json(attempt.pan, attempt.tilt));
        json_object_set_new(entry, "wide", json_boolean(match.wide));
        json_object_set_new(entry, "good", json_integer(match.good));
        json_object_set_new(entry, "inliers",
                            match.inliers >= 0 ? json_integer(match.inliers) : json_null());
        json_object_set_new(entry, "accepted", json_boolean(match.camera != 0));
        // Without corners there is no centre to compare, so the entry gets neither an error nor a
        // "false" member, and the report leaves it out of the inlier statistics.
        if (!match.has_corners) {
            json_object_set_new(entry, "camera", json_integer(match.camera));
            continue;
        }
        json_object_set_new(entry, "corners", corners_json(match.corners));
        // The corners are pixels of the image that was searched: the reduced PTZ view for a wide
        // sensor, the snapshot as fetched for a narrow one. The size has to fit that image for the
        // error to mean anything.
        int width = match.wide ? WIDE_MATCH_LONG_SIDE : attempt.snapshot.width;
        int height = match.wide ? WIDE_MATCH_SHORT_SIDE : attempt.snapshot.height;
        int camera = match.camera;
        double error = -1;
        bool sees = false;
        // An accepted match is compared with its own camera's frame alone. Any other is tried
        // against each fetched sensor of its kind: if cameras 2 and 3 give errors of 40 and 0.3
        // degrees, it is taken as camera 3's.
        for (const image_request &frame : attempt.frames) {
            bool wide = scene->sensors[frame.camera - 1].hfov > scene->ptz.reference_hfov;
            if (wide != match.wide || (match.camera && frame.camera != match.camera))
                continue;
            double e = auto_match_error(scene_world, frame.camera - 1, wide, attempt.pan,
                                        attempt.tilt, match.corners, width, height);
            if (e >= 0 && (error < 0 || e < error)) {
                error = e;
                camera = frame.camera;
            }
        }
        // Without a camera, sees stays false, and the match is judged false below.
        if (camera)
            sees = auto_grid_sees(scene_world, camera - 1, attempt.pan, attempt.tilt);
        // A small error isn't enough: if the sensor isn't in view from this grid position, the
        // match is false however well its centre fits.
        bool is_false = !sees || error < 0 || error > AUTO_FALSE_MATCH_DEGREES;
        (*errors)[errors->size() - 1] = error;
        if (camera)
            json_object_set_new(entry, "score",
                                json_integer(auto_outline_score(
                                    match.corners, width, height, scene->sensors[camera - 1].hfov,
                                    scene->ptz.reference_hfov, match.wide)));
        // A false match that no sensor accepted is written as camera 0, because the best fit among
        // wrong ones says nothing about its origin.
        json_object_set_new(entry, "camera", json_integer(is_false && !match.camera ? 0 : camera));
        json_object_set_new(entry, "error", error >= 0 ? json_real(error) : json_null());
        json_object_set_new(entry, "false", json_boolean(is_false));
        // From here on, matches that were not accepted can carry a camera too, so later code has
        // to ask the entry's "accepted" member and not this field.
        match.camera = camera;
    }
    return out;
}

// Follows one calibration from request to final event, then rebuilds the world from the scene
// file, judges what was gathered against the truth and writes it all as one JSON file. The judging
// starts after the run has ended, so it adds nothing to the measured time.
int run_command(int argc, char **argv)
{
    const char *truth_file = NULL, *out_file = NULL, *scene_name = "scene", *realism = "off";
    const char *variant = "current";
    double limit = 300;
    // Options are read as pairs of a name and a value; a name that isn't known is skipped together
    // with its value.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--truth"))
            truth_file = argv[i + 1];
        else if (!strcmp(argv[i], "--out"))
            out_file = argv[i + 1];
        else if (!strcmp(argv[i], "--scene-name"))
            scene_name = argv[i + 1];
        else if (!strcmp(argv[i], "--realism"))
            realism = argv[i + 1];
        else if (!strcmp(argv[i], "--variant"))
            variant = argv[i + 1];
        else if (!strcmp(argv[i], "--limit"))
            limit = atof(argv[i + 1]);
    }
    const char *dir = g_getenv("SIMCAM_DIR");
    const char *scene_file = g_getenv("SIMCAM_SCENE");
    if (!truth_file || !out_file || !dir || !scene_file) {
        fprintf(stderr, "auto_accuracy run: --truth and --out, and SIMCAM_DIR and SIMCAM_SCENE "
                        "in the environment, are needed\n");
        return 2;
    }
    json_error_t json_error;
    g_autoptr(json_t) truth = json_load_file(truth_file, 0, &json_error);
    if (!truth) {
        fprintf(stderr, "auto_accuracy: %s: %s\n", truth_file, json_error.text);
        return 1;
    }

    followed_file records, log;
    records.path = std::string(dir) + "/camsim-events.jsonl";
    log.path = std::string(dir) + "/syslog.log";
    // Both files are positioned before the first request goes out, so lines of earlier runs are
    // left aside and none of this run's can slip past.
    follow_from_end(&records);
    follow_from_end(&log);

    std::string reply, reason;
    // Sent one at a time, in this order. The last two are the categories whose lines take_log_line
    // reads; without them the run would have no matches to judge.
    const char *const switches[] = { "None", "Match", "AutoCalibration" };
    for (const char *category : switches) {
        g_autofree char *body = g_strdup_printf(
            "{\"apiVersion\":\"1.0\",\"method\":\"setDynamicSyslogDebug\",\"params\":{\"value\":"
            "\"%s\"}}",
            category);
        if (!api_request(body, &reply, &reason)) {
            fprintf(stderr, "auto_accuracy: %s\n", reason.c_str());
            return 1;
        }
    }
    run_state state;
    // Taken before the request is sent, so the wall time includes the service's time to answer it.
    gint64 start = g_get_monotonic_time();
    if (!api_request("{\"apiVersion\":\"1.0\",\"method\":\"startAutoCalibration\","
                     "\"params\":{\"camera\":[1,2,3,4]}}",
                     &reply, &reason)) {
        fprintf(stderr, "auto_accuracy: %s\n", reason.c_str());
        return 1;
    }
    /* Records first, then the log (see take_log_line). */
    gint64 end = 0;
    while (!state.final_event) {
        // The limit is tested once per round, before the files are read. Giving up writes no run
        // file, just the counts so far.
        if (g_get_monotonic_time() - start > (gint64)(limit * G_TIME_SPAN_SECOND)) {
            fprintf(stderr,
                    "auto_accuracy: no STOPPED or ERROR event within %.0f s (%zu positions, %d "
                    "events so far)\n",
                    limit, state.attempts.size(), state.events);
            return 1;
        }
        for (const std::string &line : follow_lines(&records))
            take_record(&state, line.c_str());
        // Stamped before the log is read, so the time spent on parsing log lines isn't counted.
        if (state.final_event)
            end = g_get_monotonic_time();
        for (const std::string &line : follow_lines(&log))
            take_log_line(&state, line.c_str());
        if (!state.final_event)
            g_usleep(follow_poll_us);
    }
    // Takes over the reference that take_record added, so that it is released on every return
    // below.
    g_autoptr(json_t) final_event = state.final_event;
    // Log lines may arrive a little after the final event. They get 100 ms, then the log is read
    // once more; the records aren't needed again.
    g_usleep(100000);
    for (const std::string &line : follow_lines(&log))
        take_log_line(&state, line.c_str());
    // A last match that no acceptance line followed is still pending and would be lost without
    // this.
    close_match(&state);
    // The kernel's peak covers the process's whole life, so earlier work of the same aimcal
    // process counts as well.
    long peak_kib = vmhwm_kib(dir);

    // The verdicts need the same world that the camera simulated, so it is built from the scene
    // file named in the environment.
    world_scene scene;
    world_scene_default(&scene);
    g_autoptr(GError) error = NULL;
    if (!world_scene_load(scene_file, &scene, &error)) {
        fprintf(stderr, "auto_accuracy: %s\n", error->message);
        return 1;
    }
    g_autoptr(world) scene_world = world_new(&scene, &error);
    if (!scene_world) {
        fprintf(stderr, "auto_accuracy: %s\n", error->message);
        return 1;
    }

    g_autoptr(json_t) out = json_object();
    json_object_set_new(out, "scene", json_string(scene_name));
    json_object_set_new(out, "realism", json_string(realism));
    json_object_set_new(out, "variant", json_string(variant));
    json_object_set_new(out, "scene_file", json_string(scene_file));
    json_object_set_new(out, "wall_seconds", json_real((end - start) / 1e6));
    json_object_set_new(out, "vmhwm_kib", json_integer(peak_kib));
    json_object_set_new(out, "ptz_ready_calls", json_integer(state.ptz_ready_calls));
    json_object_set_new(out, "final", json_incref(final_event));
    json_t *attempts = json_array();
    // out takes over the reference, while the pointer stays usable for filling the array. The
    // other nested arrays below are handled the same way.
    json_object_set_new(out, "attempts", attempts);
    for (const run_attempt &a : state.attempts) {
        json_t *entry = json_object();
        json_object_set_new(entry, "pan", json_real(a.pan));
        json_object_set_new(entry, "tilt", json_real(a.tilt));
        json_object_set_new(entry, "status_polls", json_integer(a.status_polls));
        json_object_set_new(entry, "stores", json_integer(a.stores));
        json_t *frames = json_array();
        for (const image_request &f : a.frames)
            json_array_append_new(
                frames, json_pack("{si si si si sb}", "camera", f.camera, "width", f.width,
                                  "height", f.height, "compression", f.compression, "wide",
                                  scene.sensors[f.camera - 1].hfov > scene.ptz.reference_hfov));
        json_object_set_new(entry, "frames", frames);
        json_object_set_new(entry, "snapshot",
                            json_pack("{si si si}", "width", a.snapshot.width, "height",
                                      a.snapshot.height, "compression", a.snapshot.compression));
        json_array_append_new(attempts, entry);
    }
    std::vector<double> match_errors;
    // Has to come before the loop over the stores, which looks up "accepted" in these entries.
    json_t *matches = judge_matches(scene_world, &state, &match_errors);
    json_object_set_new(out, "matches", matches);

    std::map<int, sensor_truth> truths;
    size_t index;
    json_t *entry;
    json_array_foreach(json_object_get(truth, "sensors"), index, entry)
    {
        int camera = (int)json_integer_value(json_object_get(entry, "camera"));
        truths[camera] = { json_real_value(json_object_get(entry, "pan")),
                           json_real_value(json_object_get(entry, "tilt")),
                           json_real_value(json_object_get(entry, "hfov")),
                           json_real_value(json_object_get(entry, "roll")),
                           json_real_value(json_object_get(entry, "k1")) };
    }
    double ptz_hfov = json_real_value(
        json_object_get(json_object_get(truth, "ptz"), "reference_hfov"));

    /* Every stored centre, with the match it came from: the accepted match of its camera in its
     * attempt. */
    json_t *stores = json_array();
    json_object_set_new(out, "stores", stores);
    // A store is tied to a match by attempt and camera; should several accepted ones fit, the last
    // is kept. A centre without a logged match is still listed, with a null match, and is judged
    // by its distance alone.
    for (stored_centre &store : state.stores) {
        for (size_t m = 0; m < state.matches.size(); ++m)
            if (state.matches[m].attempt == store.attempt &&
                state.matches[m].camera == store.camera &&
                json_is_true(json_object_get(json_array_get(matches, m), "accepted")))
                store.match = (int)m;
        const sensor_truth &t = truths[store.camera];
        json_t *s = json_object();
        json_object_set_new(s, "camera", json_integer(store.camera));
        json_object_set_new(s, "attempt", json_integer(store.attempt + 1));
        json_object_set_new(s, "centre", pair_json(store.pan, store.tilt));
        json_object_set_new(s, "error",
                            json_real(auto_sphere_distance(store.pan, store.tilt, t.pan, t.tilt)));
        json_t *match = store.match >= 0 ? json_array_get(matches, store.match) : NULL;
        // The entry is already owned by the matches array, so the store needs a reference of its
        // own.
        json_object_set_new(s, "match", match ? json_incref(match) : json_null());
        json_array_append_new(stores, s);
    }

    /* The service's fitted lenses, when it wrote them. */
    g_autoptr(GKeyFile) lens = NULL;
    const char *lens_file = g_getenv("AIMCAL_LENS_FILE");
    if (lens_file && *lens_file) {
        lens = g_key_file_new();
        // A file that can't be loaded is treated like none: the sensors get no "lens" member,
        // while the file's name is still noted in the run.
        if (!g_key_file_load_from_file(lens, lens_file, G_KEY_FILE_NONE, NULL))
            g_clear_pointer(&lens, g_key_file_unref);
    }
    json_object_set_new(out, "lens_file",
                        lens_file && *lens_file ? json_string(lens_file) : json_null());
    json_t *sensors = json_array();
    json_object_set_new(out, "sensors", sensors);
    for (int camera = 1; camera <= WORLD_SENSOR_COUNT; ++camera) {
        const sensor_truth &t = truths[camera];
        // Here the kind comes from the truth file, with the same rule as elsewhere: wide when the
        // sensor's field of view is larger than the PTZ camera's reference.
        bool wide = t.hfov > ptz_hfov;
        json_t *s = json_object();
        json_array_append_new(sensors, s);
        json_object_set_new(s, "camera", json_integer(camera));
        json_object_set_new(s, "hfov", json_real(t.hfov));
        json_object_set_new(s, "roll", json_real(t.roll));
        json_object_set_new(s, "k1", json_real(t.k1));
        json_object_set_new(s, "wide", json_boolean(wide));
        json_t *fit = fitted_lens(lens, camera);
        if (fit)
            json_object_set_new(s, "lens", fit);
        json_object_set_new(s, "truth", pair_json(t.pan, t.tilt));
        // The final event counts sensors from 0, so camera 1 has its score under "sensor0". A
        // score that the event doesn't carry is left out.
        g_autofree char *key = g_strdup_printf("sensor%d", camera - 1);
        json_object_set_new(s, "score", json_incref(json_object_get(final_event, key)));
        // Takes the last snapshot whose size is known; 1280 stands in when there is none.
        int snapshot_width = 0;
        for (const run_attempt &a : state.attempts)
            if (a.snapshot.width)
                snapshot_width = a.snapshot.width;
        // Degrees that one pixel spans in the searched image. A reference field of view of 64
        // degrees over a 1280 pixel snapshot gives 0.05; a wide sensor is measured by its own
        // field of view over the long side of the match image.
        json_object_set_new(s, "pixel_limit",
                            json_real(wide ? t.hfov / WIDE_MATCH_LONG_SIDE
                                           : ptz_hfov / (snapshot_width ? snapshot_width : 1280)));
        bool touched = false;
        double share = 0;
        // Walks the grid row by row, with pan changing fastest: with 4 pans, position 5 is the
        // second pan of the second tilt.
        for (int p = 0; p < auto_grid_size; ++p) {
            double pan = auto_grid_pans[p % auto_grid_pan_count],
                   tilt = auto_grid_tilts[p / auto_grid_pan_count];
            // Two separate measures: whether any position sees the sensor at all, and the largest
            // share seen from one position. A sensor seen with a best share of 0.3 is neither
            // "grid_sees" nor "grid_unseen", so the report asks neither for an accurate centre nor
            // for none.
            touched = touched || auto_grid_sees(scene_world, camera - 1, pan, tilt);
            share = std::max(share, auto_grid_share(scene_world, camera - 1, pan, tilt));
        }
        json_object_set_new(s, "grid_share", json_real(share));
        json_object_set_new(s, "grid_sees", json_boolean(share >= grid_sees_share));
        json_object_set_new(s, "grid_unseen", json_boolean(!touched));
        const stored_centre *last = NULL;
        // A sensor may be stored several times as better matches turn up; the last store is what
        // the calibration left behind, so that is the one judged.
        for (const stored_centre &store : state.stores)
            if (store.camera == camera)
                last = &store;
        // Without a store the entry has no "centre" and no "error". The report depends on that to
        // tell a sensor left uncalibrated from one with an error of 0.
        if (!last)
            continue;
        const run_attempt &a = state.attempts[last->attempt];
        json_object_set_new(s, "grid", pair_json(a.pan, a.tilt));
        json_object_set_new(s, "centre", pair_json(last->pan, last->tilt));
        json_object_set_new(s, "error",
                            json_real(auto_sphere_distance(last->pan, last->tilt, t.pan, t.tilt)));
        if (last->match >= 0) {
            json_t *match = json_array_get(matches, last->match);
            // json_object_set adds its own reference, as the values stay in the match entry too.
            json_object_set(s, "inliers", json_object_get(match, "inliers"));
            json_object_set(s, "match_error", json_object_get(match, "error"));
        }
    }
    if (json_dump_file(out, out_file, JSON_INDENT(1)) != 0) {
        fprintf(stderr, "auto_accuracy: cannot write %s\n", out_file);
        return 1;
    }
    // A run that ended with ERROR also gets here: it was followed to its end, and the event is in
    // the file for the report to show.
    return 0;
}

/* --- the tables ------------------------------------------------------------------------------- */

double number(const json_t *value, double otherwise)
{
    // Accepts integers and reals alike. The fallback covers both a missing member and null, so
    // callers choose what absence means, such as -1 for unknown or 1 for a divisor.
    return json_is_number(value) ? json_number_value(value) : otherwise;
}

// Whole degrees are enough to name a grid position; "-" stands for a sensor without a stored
// centre.
std::string grid_text(const json_t *grid)
{
    if (!json_is_array(grid))
        return "-";
    char text[32];
    snprintf(text, sizeof text, "(%.0f,%.0f)", number(json_array_get(grid, 0), 0),
             number(json_array_get(grid, 1), 0));
    return text;
}

std::string int_text(const json_t *value)
{
    return json_is_integer(value) ? std::to_string(json_integer_value(value)) : "-";
}

std::string error_text(const json_t *value)
{
    if (!json_is_number(value))
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.3f", json_number_value(value));
    return text;
}

/* "camera N", or "a sensor" for a false match that no sensor accepted. */
std::string camera_text(const json_t *camera)
{
    gint64 number = json_integer_value(camera);
    return number > 0 ? "camera " + std::to_string(number) : "a sensor";
}

/* The floor beside a run (RUN.floor.json), or NULL. */
json_t *load_floor(const char *run_file)
{
    // Changes the ending: night.json becomes night.floor.json. A name without .json just gets the
    // new ending added.
    std::string path = run_file;
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0)
        path.erase(path.size() - 5);
    path += ".floor.json";
    return json_load_file(path.c_str(), 0, NULL);
}

// Lets a unique_ptr hold a jansson reference, so that a report_run gives up its documents when it
// is destroyed.
struct json_release {
    void operator()(json_t *json) const { json_decref(json); }
};
using json_ptr = std::unique_ptr<json_t, json_release>;

// A run with the floor measured for it, which may be null. The unique pointers make it movable but
// not copyable, so the report refers to runs by pointer.
struct report_run {
    std::string file;
    json_ptr json;
    json_ptr floor;
    std::string key() const
    {
        // Runs with the same text share a table. Both members must be strings, as run_command
        // writes them.
        return std::string(json_string_value(json_object_get(json.get(), "scene"))) +
               ".scene, realism " + json_string_value(json_object_get(json.get(), "realism"));
    }
};

/* Centres stored from false matches: the match was false, or the centre lies further than a
 * false match's distance from the truth. */
int false_stores(const json_t *run)
{
    int count = 0;
    size_t i;
    json_t *store;
    json_array_foreach(json_object_get(run, "stores"), i, store)
    {
        // A store with no match gives null here, which isn't "false", so the distance decides. One
        // without an error counts as 0 degrees off.
        json_t *match = json_object_get(store, "match");
        if (json_is_true(json_object_get(match, "false")) ||
            number(json_object_get(store, "error"), 0) > AUTO_FALSE_MATCH_DEGREES)
            count++;
    }
    return count;
}

/* The fitted value of a lens parameter ("hfov", "roll" or "k1") of a sensor's row, when the lens
 * file holds it and its fit determined it. */
bool fitted_value(const json_t *sensor, const char *parameter, double *value)
{
    // The name has to be in the "fitted" list as well as having a number: the lens file also holds
    // values that the fit kept at nominal, and those say nothing about the fit. *value is
    // untouched when the result is false.
    const json_t *lens = json_object_get(sensor, "lens");
    const json_t *fitted = json_object_get(lens, "fitted");
    size_t i;
    const json_t *name;
    json_array_foreach(fitted, i, name)
    {
        if (json_is_string(name) && !strcmp(json_string_value(name), parameter) &&
            json_is_number(json_object_get(lens, parameter))) {
            *value = json_number_value(json_object_get(lens, parameter));
            return true;
        }
    }
    return false;
}

/* "value (error)" of a fitted parameter against the truth, "-" when it was not fitted. */
std::string fitted_text(const json_t *sensor, const char *parameter, const char *format)
{
    double value;
    if (!fitted_value(sensor, parameter, &value))
        return "-";
    char text[64], error[32];
    snprintf(text, sizeof text, format, value);
    // The sensor's own member of that name is the truth, and the error keeps its sign: a fitted
    // 100.2 against 100 prints "100.200 (0.200)".
    snprintf(error, sizeof error, format, value - number(json_object_get(sensor, parameter), 0));
    return std::string(text) + " (" + error + ")";
}

// Prints a heading with the outcome, the time and the memory, then one row per sensor, and notes
// on false stores or a missing lens file where they apply. Parts that need the floor file are left
// out when there is none.
void print_run_table(const report_run &run)
{
    const json_t *j = run.json.get();
    const json_t *final_event = json_object_get(j, "final");
    printf("%s: %s, error code %d, %zu positions, %.1f s", run.key().c_str(),
           json_string_value(json_object_get(final_event, "state")),
           (int)json_integer_value(json_object_get(final_event, "errorCode")),
           json_array_size(json_object_get(j, "attempts")),
           number(json_object_get(j, "wall_seconds"), 0));
    printf(", aimcal peak %.1f MiB", number(json_object_get(j, "vmhwm_kib"), 0) / 1024.0);
    if (run.floor && number(json_object_get(run.floor.get(), "opencv_peak_kib"), -1) > 0)
        printf(" (the largest attempt's OpenCV work alone: %.1f MiB)",
               number(json_object_get(run.floor.get(), "opencv_peak_kib"), 0) / 1024.0);
    printf("\n");
    if (run.floor) {
        const json_t *f = run.floor.get();
        double wall = number(json_object_get(j, "wall_seconds"), 0);
        double floor_seconds = number(json_object_get(f, "floor_seconds"), 1);
        // Rendering is the simulated camera's own cost and not the service's, so the line gives
        // the ratio with and without it. A wall time of 22 s, a floor of 20 s and 1 s of rendering
        // give 1.100 and 1.050.
        double render = number(json_object_get(f, "camera_render_seconds"), 0);
        printf("  wall %.2f s, floor %.2f s (waits %.2f s: %.0f movement polls, %.2f s of travel; "
               "OpenCV %.2f s), ratio %.3f; the simulated camera's rendering %.2f s of it, ratio "
               "%.3f without it\n",
               wall, floor_seconds, number(json_object_get(f, "waits_seconds"), 0),
               number(json_object_get(f, "polls"), 0),
               number(json_object_get(f, "travel_seconds"), 0),
               number(json_object_get(f, "opencv_seconds"), 0), wall / floor_seconds, render,
               (wall - render) / floor_seconds);
    }
    printf("  camera  hfov  kind    score  grid        inliers  error deg  pixel deg  error/pixel"
           "   roll      k1  grid%%  | fitted (error): hfov         roll              k1\n");
    size_t i;
    json_t *s;
    json_array_foreach(json_object_get(j, "sensors"), i, s)
    {
        double error = number(json_object_get(s, "error"), -1);
        double limit = number(json_object_get(s, "pixel_limit"), 0);
        // The error in pixels of the searched image; "-" stays when the sensor has no stored
        // centre or no pixel size.
        char ratio[32] = "-";
        if (error >= 0 && limit > 0)
            snprintf(ratio, sizeof ratio, "%.2f", error / limit);
        printf("  %-6d %5.1f  %-6s  %5s  %-10s  %7s  %9s  %9.4f  %11s  %5.2f  %6.3f  %4.0f  | "
               "%-17s %-17s %-17s\n",
               (int)json_integer_value(json_object_get(s, "camera")),
               number(json_object_get(s, "hfov"), 0),
               json_is_true(json_object_get(s, "wide")) ? "wide" : "narrow",
               int_text(json_object_get(s, "score")).c_str(),
               grid_text(json_object_get(s, "grid")).c_str(),
               int_text(json_object_get(s, "inliers")).c_str(),
               error_text(json_object_get(s, "error")).c_str(), limit, ratio,
               number(json_object_get(s, "roll"), 0), number(json_object_get(s, "k1"), 0),
               100 * number(json_object_get(s, "grid_share"), 0),
               fitted_text(s, "hfov", "%.3f").c_str(), fitted_text(s, "roll", "%.3f").c_str(),
               fitted_text(s, "k1", "%.4f").c_str());
    }
    // Counts all stores of the run, including those replaced later, so it can be above 0 although
    // the rows show good centres.
    int wrong = false_stores(j);
    if (wrong)
        printf("  %d centre(s) stored from false matches during the run\n", wrong);
    if (!json_is_string(json_object_get(j, "lens_file")))
        printf("  no lens file (AIMCAL_LENS_FILE not in the camera's environment): no fitted "
               "values\n");
}

/* One table of a scene and realism, one column group per variant. */
void print_variant_table(const std::string &key, const std::vector<const report_run *> &runs)
{
    // Sensors run down the side and variants across, each with the sensor's final result, followed
    // by the runs' false stores and their totals.
    printf("%s: error of the stored centre in degrees, final score, grid position, inliers\n",
           key.c_str());
    printf("  camera  pixel deg");
    for (const report_run *run : runs)
        printf(" | %-26s", json_string_value(json_object_get(run->json.get(), "variant")));
    printf("\n");
    for (int camera = 0; camera < WORLD_SENSOR_COUNT; ++camera) {
        // The pixel size is shown once, from the first run. Rows are found by index, which works
        // because run_command writes the sensors in camera order.
        const json_t *first = json_array_get(json_object_get(runs[0]->json.get(), "sensors"),
                                             camera);
        printf("  %-6d  %9.4f", camera + 1, number(json_object_get(first, "pixel_limit"), 0));
        for (const report_run *run : runs) {
            const json_t *s = json_array_get(json_object_get(run->json.get(), "sensors"), camera);
            printf(" | %6s %3s %-10s %4s", error_text(json_object_get(s, "error")).c_str(),
                   int_text(json_object_get(s, "score")).c_str(),
                   grid_text(json_object_get(s, "grid")).c_str(),
                   int_text(json_object_get(s, "inliers")).c_str());
        }
        printf("\n");
    }
    printf("  false stores     ");
    for (const report_run *run : runs)
        printf(" | %-26d", false_stores(run->json.get()));
    printf("\n  positions, wall  ");
    for (const report_run *run : runs) {
        char text[64];
        snprintf(text, sizeof text, "%zu, %.1f s",
                 json_array_size(json_object_get(run->json.get(), "attempts")),
                 number(json_object_get(run->json.get(), "wall_seconds"), 0));
        printf(" | %-26s", text);
    }
    printf("\n");
}

// One match as the inlier statistics see it, from a run's log or from a pairs file, so that
// print_separation can treat both alike.
struct inlier_sample {
    int inliers;
    bool is_false;
    double error;
    int score; /* -1 when not known */
    std::string where;
};

/* Where true and false matches part by their inliers: the false ones that score above 0 are
 * those a run could store, the accurate true ones those it should. */
void print_separation(const std::vector<inlier_sample> &samples, const char *source)
{
    // -1 means none seen yet for all four. The minima need the extra test below 0, since any count
    // would otherwise be larger than the start value.
    int max_false = -1, max_scoring_false = -1, min_true = -1, min_accurate = -1;
    int true_count = 0, false_count = 0;
    std::string max_false_where, max_scoring_where, min_true_where;
    std::vector<const inlier_sample *> strong_false;
    for (const inlier_sample &s : samples) {
        if (s.is_false) {
            false_count++;
            if (s.inliers > max_false) {
                max_false = s.inliers;
                max_false_where = s.where;
            }
            // A score of 0 could not have led to a store. An unknown score, -1, is counted as
            // scoring, so a missing score can't make the separation look better than it is.
            if (s.score != 0 && s.inliers > max_scoring_false) {
                max_scoring_false = s.inliers;
                max_scoring_where = s.where;
            }
            // False matches with 8 inliers or more are listed one by one with their origin, since
            // they are the ones that push a threshold up.
            if (s.inliers > 7)
                strong_false.push_back(&s);
        } else {
            true_count++;
            if (min_true < 0 || s.inliers < min_true) {
                min_true = s.inliers;
                min_true_where = s.where;
            }
            // True matches that lie further off still count in min_true but not here.
            if (s.error <= goal_error_degrees && (min_accurate < 0 || s.inliers < min_accurate))
                min_accurate = s.inliers;
        }
    }
    printf("  %s: %d true, %d false matches\n", source, true_count, false_count);
    if (false_count) {
        printf("    false: at most %d inliers (%s)", max_false, max_false_where.c_str());
        if (max_scoring_false >= 0)
            printf("; scoring above 0: at most %d (%s)", max_scoring_false,
                   max_scoring_where.c_str());
        printf("\n");
        for (const inlier_sample *s : strong_false)
            printf("      %d inliers, centre %.2f deg off, score %s: %s\n", s->inliers, s->error,
                   s->score >= 0 ? std::to_string(s->score).c_str() : "-", s->where.c_str());
    }
    if (true_count)
        printf("    true: at least %d inliers (%s); within %.2f deg of the truth: at least %d\n",
               min_true, min_true_where.c_str(), goal_error_degrees, min_accurate);
    if (false_count && true_count) {
        // With false matches up to 9 inliers and true ones from 14, they part between 9 and 14;
        // with false ones up to 20, they overlap between 14 and 20.
        if (max_false < min_true)
            printf("    they part between %d and %d inliers\n", max_false, min_true);
        else
            printf("    they overlap between %d and %d inliers\n", min_true, max_false);
        // With scoring false matches up to 9 inliers and accurate ones from 15, any minimum from
        // 10 to 15 works. If there is no accurate match, min_accurate is -1 and the test can't
        // hold, so no range is printed.
        if (max_scoring_false >= 0 && max_scoring_false < min_accurate)
            printf("    a minimum from %d to %d inliers refuses every false match that scores and "
                   "keeps every accurate one\n",
                   max_scoring_false + 1, min_accurate);
    }
}

// Loads all runs, prints their tables, then judges the goals over the last variant's runs and ends
// with the inlier statistics. The exit status tells whether the runs could be read; goals that are
// not met don't change it.
int report_command(int argc, char **argv)
{
    bool mends = false;
    std::vector<std::string> pair_files;
    std::vector<report_run> runs;
    runs.reserve(argc);
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--mends")) {
            mends = true;
        } else if (!strcmp(argv[i], "--pairs") && i + 1 < argc) {
            pair_files.push_back(argv[++i]);
        } else {
            runs.emplace_back();
            report_run &run = runs.back();
            run.file = argv[i];
            run.json.reset(json_load_file(argv[i], 0, NULL));
            // One unreadable run ends the report, as goals worked out from the rest would look
            // complete. A missing floor file is accepted and leaves out the figures that need it.
            if (!run.json) {
                fprintf(stderr, "auto_accuracy: cannot read %s\n", argv[i]);
                return 1;
            }
            run.floor.reset(load_floor(argv[i]));
        }
    }
    // Keeps the scenes in the order of the command line; the map alone would list them by name.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<const report_run *>> by_key;
    for (const report_run &run : runs) {
        if (!by_key.count(run.key()))
            keys.push_back(run.key());
        // These pointers go into runs, so that vector must not grow once this loop has started.
        by_key[run.key()].push_back(&run);
    }
    for (const std::string &key : keys) {
        if (mends)
            print_variant_table(key, by_key[key]);
        else
            for (const report_run *run : by_key[key])
                print_run_table(*run);
        printf("\n");
    }

    /* The goals, over the runs of the last variant given (the current code). */
    std::string variant =
        runs.empty() ? "" : json_string_value(json_object_get(runs.back().json.get(), "variant"));
    // Collects the errors of the sensors that the grid sees well enough; missed holds the ones
    // beyond the goal, with their place, for the printed line.
    std::vector<double> errors;
    std::vector<std::string> missed;
    int wrong = 0;
    double worst_ratio = 0, worst_mib = 0, opencv_mib = 0, worst_ratio_camera_aside = 0;
    double worst_memory_ratio = 0;
    std::vector<inlier_sample> logged;
    std::vector<std::string> calibrated_unseen;
    // One goal per lens parameter, with the number of fits judged, the worst deviation and the
    // sensors that went beyond the limit.
    struct lens_goal {
        const char *parameter;
        double limit;
        int fitted;
        double worst;
        std::vector<std::string> missed;
    } lens_goals[] = { { "hfov", goal_hfov_degrees, 0, 0, {} },
                       { "roll", goal_roll_degrees, 0, 0, {} },
                       { "k1", goal_k1, 0, 0, {} } };
    for (const report_run &run : runs) {
        if (variant != json_string_value(json_object_get(run.json.get(), "variant")))
            continue;
        // False stores, memory, times and matches are taken from runs with realism on and off
        // alike; the sensor goals further down count realism on alone.
        wrong += false_stores(run.json.get());
        worst_mib = std::max(worst_mib,
                             number(json_object_get(run.json.get(), "vmhwm_kib"), 0) / 1024.0);
        // The same ratio as in the run table with the rendering taken off, kept as the worst over
        // all runs that have a floor.
        if (run.floor)
            worst_ratio_camera_aside = std::max(
                worst_ratio_camera_aside,
                (number(json_object_get(run.json.get(), "wall_seconds"), 0) -
                 number(json_object_get(run.floor.get(), "camera_render_seconds"), 0)) /
                    number(json_object_get(run.floor.get(), "floor_seconds"), 1));
        if (run.floor && number(json_object_get(run.floor.get(), "opencv_peak_kib"), -1) > 0)
            worst_memory_ratio = std::max(
                worst_memory_ratio,
                number(json_object_get(run.json.get(), "vmhwm_kib"), 0) /
                    number(json_object_get(run.floor.get(), "opencv_peak_kib"), 1));
        if (run.floor)
            opencv_mib = std::max(opencv_mib,
                                  number(json_object_get(run.floor.get(), "opencv_peak_kib"), 0) /
                                      1024.0);
        if (run.floor)
            worst_ratio = std::max(
                worst_ratio, number(json_object_get(run.json.get(), "wall_seconds"), 0) /
                                 number(json_object_get(run.floor.get(), "floor_seconds"), 1));
        size_t i;
        json_t *m;
        json_array_foreach(json_object_get(run.json.get(), "matches"), i, m)
        {
            // Skips matches whose inliers were not logged and those without a verdict because
            // their corners were missing.
            if (!json_is_integer(json_object_get(m, "inliers")) || !json_object_get(m, "false"))
                continue;
            inlier_sample sample = { (int)json_integer_value(json_object_get(m, "inliers")),
                                     json_is_true(json_object_get(m, "false")),
                                     number(json_object_get(m, "error"), -1),
                                     (int)number(json_object_get(m, "score"), -1),
                                     run.key() + " " + camera_text(json_object_get(m, "camera")) +
                                         " at " + grid_text(json_object_get(m, "grid")) };
            logged.push_back(sample);
        }
        if (strcmp(json_string_value(json_object_get(run.json.get(), "realism")), "on") != 0)
            continue;
        json_t *s;
        json_array_foreach(json_object_get(run.json.get(), "sensors"), i, s)
        {
            std::string where = run.key() + " camera " + int_text(json_object_get(s, "camera"));
            // A stored centre for a sensor that no grid position sees can't come from a true
            // match, so it is reported whatever its error.
            if (json_is_true(json_object_get(s, "grid_unseen")) && json_object_get(s, "centre"))
                calibrated_unseen.push_back(where);
            for (lens_goal &goal : lens_goals) {
                double value;
                if (!fitted_value(s, goal.parameter, &value))
                    continue;
                // The absolute difference: for the limits, a fit that is too low counts the same
                // as one that is too high.
                double off = std::fabs(value - number(json_object_get(s, goal.parameter), 0));
                goal.fitted++;
                goal.worst = std::max(goal.worst, off);
                if (off > goal.limit) {
                    char text[160];
                    snprintf(text, sizeof text, "%s: %.4f", where.c_str(), off);
                    goal.missed.push_back(text);
                }
            }
            // Sensors of which the grid sees too little are left out of the accuracy goals, as no
            // centre can be expected for them.
            if (!json_is_true(json_object_get(s, "grid_sees")))
                continue;
            // A sensor that should have been calibrated but has no centre gets a huge error, so it
            // misses the goal and pulls the median up instead of dropping out of it.
            double error = number(json_object_get(s, "error"), 1e9);
            errors.push_back(error);
            if (error > goal_error_degrees)
                missed.push_back(run.key() + " camera " + int_text(json_object_get(s, "camera")) +
                                 ": " + error_text(json_object_get(s, "error")));
        }
    }
    printf("Goals (%s code, realism on unless said):\n", variant.c_str());
    std::sort(errors.begin(), errors.end());
    // The mean of the two middle errors: with 4 they are those at index 1 and 2, with 5 both
    // indices are 2. -1 stands for no errors at all and is printed as not met.
    double median = errors.empty()
                        ? -1
                        : (errors[(errors.size() - 1) / 2] + errors[errors.size() / 2]) / 2;
    // Having no sensor to judge isn't a pass, hence the second condition.
    printf("  every sensor the grid sees within %.2f deg of the truth: %s", goal_error_degrees,
           missed.empty() && !errors.empty() ? "met" : "NOT met");
    if (!missed.empty()) {
        printf(" (%zu of %zu missed:", missed.size(), errors.size());
        for (const std::string &m : missed)
            printf(" %s;", m.c_str());
        printf(")");
    }
    printf("\n  median error over the sensors of the scenes %.3f deg (goal %.2f): %s\n", median,
           goal_median_degrees, median >= 0 && median <= goal_median_degrees ? "met" : "NOT met");
    for (const lens_goal &goal : lens_goals) {
        printf("  fitted %s within %g of the truth: ", goal.parameter, goal.limit);
        // A parameter that no fit determined is neither met nor missed; it prints "-" and the
        // reason.
        if (!goal.fitted) {
            printf("- (no sensor's fit determined it)\n");
            continue;
        }
        printf("%s (%d fitted, worst %.4f", goal.missed.empty() ? "met" : "NOT met", goal.fitted,
               goal.worst);
        for (const std::string &m : goal.missed)
            printf("; %s", m.c_str());
        printf(")\n");
    }
    printf("  centres stored from false matches (or more than %.0f deg off), every scene, realism "
           "off and on: %d: %s\n",
           AUTO_FALSE_MATCH_DEGREES, wrong, wrong ? "NOT met" : "met");
    printf("  sensors no grid position sees left uncalibrated: %s",
           calibrated_unseen.empty() ? "met" : "NOT met");
    for (const std::string &c : calibrated_unseen)
        printf(" %s calibrated;", c.c_str());
    printf("\n");
    // Stays out when no run had a floor file, since worst_ratio is 0 then, and in a comparison of
    // variants, where the times aren't taken under the same conditions.
    if (worst_ratio > 0 && !mends)
        printf("  wall time against its floor, worst run %.3f (goal %.1f): %s; with the "
               "simulated camera's own rendering set aside %.3f\n",
               worst_ratio, goal_wall_ratio, worst_ratio <= goal_wall_ratio ? "met" : "NOT met",
               worst_ratio_camera_aside);
    if (mends) {
        printf("  wall time and memory: measured by the runs of the current build alone on 2 "
               "cores (bench/auto_accuracy.sh without --mends)\n");
    } else {
        printf("  aimcal's peak resident memory, largest run %.1f MiB (goal %.0f MiB): %s",
               worst_mib, goal_memory_mib, worst_mib <= goal_memory_mib ? "met" : "NOT met");
        if (opencv_mib > 0)
            printf("; the largest attempt's OpenCV work alone peaks at %.1f MiB", opencv_mib);
        printf("\n");
        if (worst_memory_ratio > 0)
            printf("  aimcal's peak against its run's OpenCV work alone, worst run %.3f (goal <= "
                   "%.2f): %s\n",
                   worst_memory_ratio, goal_memory_ratio,
                   worst_memory_ratio <= goal_memory_ratio ? "met" : "NOT met");
    }

    printf("\nInliers of true and false matches (false: centre more than %.0f deg from the "
           "truth, or a grid position that does not see the sensor):\n",
           AUTO_FALSE_MATCH_DEGREES);
    if (!logged.empty())
        print_separation(logged, "the service's logged matches");
    else
        printf("  the service's logged matches: none logged their inliers\n");
    std::vector<inlier_sample> paired;
    for (const std::string &file : pair_files) {
        // A pairs file that can't be read gives NULL, over which the loop runs zero times, so it
        // adds no samples.
        g_autoptr(json_t) pairs = json_load_file(file.c_str(), 0, NULL);
        size_t i;
        json_t *p;
        json_array_foreach(pairs, i, p)
        {
            // Pairs without a homography have no centre and no inliers to compare.
            if (!json_is_true(json_object_get(p, "homography")))
                continue;
            char where[160];
            snprintf(where, sizeof where, "%s camera %d at (%.0f,%.0f)",
                     json_string_value(json_object_get(p, "scene")),
                     (int)json_integer_value(json_object_get(p, "camera")),
                     number(json_object_get(p, "pan"), 0), number(json_object_get(p, "tilt"), 0));
            // The same defaults as for the logged matches: -1 for an unknown error or score.
            paired.push_back({ (int)json_integer_value(json_object_get(p, "inliers")),
                               json_is_true(json_object_get(p, "false")),
                               number(json_object_get(p, "error"), -1),
                               (int)number(json_object_get(p, "score"), -1), where });
        }
    }
    if (!paired.empty())
        print_separation(paired, "every grid position against every sensor (auto_floor pairs)");
    return 0;
}

} // namespace

// Picks the command by the first argument. An unknown or incomplete command line prints the usage
// and exits with 2, apart from the 1 that the commands give when their work fails.
int main(int argc, char **argv)
{
    if (argc >= 2 && !strcmp(argv[1], "run"))
        return run_command(argc, argv);
    if (argc >= 3 && !strcmp(argv[1], "report"))
        return report_command(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "scene"))
        return scene_command(argc, argv);
    fprintf(stderr, "usage: auto_accuracy run --truth TRUTH.json --out RUN.json [--scene-name NAME]"
                    " [--realism on|off] [--variant NAME] [--limit SECONDS]\n"
                    "       auto_accuracy report [--mends] [--pairs PAIRS.json]... RUN.json...\n"
                    "       auto_accuracy scene IN.scene OUT.scene NAME on|off\n");
    return 2;
}
