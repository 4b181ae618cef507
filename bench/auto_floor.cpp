/*
 * auto_floor: the floor of an automatic calibration run, and the matcher's inliers at every grid
 * position.
 *
 *   auto_floor floor RUN.json OUT.json
 *       RUN.json is what auto_accuracy wrote for one run: the scene, the grid positions the run
 *       visited in order, the sensor images and snapshot fetched at each, how often PtzReady was
 *       read and how many centres each attempt stored.  The floor is what no implementation of the
 *       run can do without: the waits the service's rules mandate (each move's travel at the
 *       scene's PTZ speed, seen by movement polls 500 ms apart, the 500 ms after the poll that
 *       finds the camera stopped, one such poll before each stored centre, 500 ms after each
 *       PtzReady read), and the bare OpenCV cost of the same images: decoding, scaling, AKAZE
 *       features, kNN matching and the homography, in a plain loop (best of three passes).  The
 *       images are rendered and JPEG-encoded as the simulated camera does (its realism included);
 *       that rendering is timed too, as the simulated camera's own share, which the floor leaves
 *       out (a real camera's sensors and encoder do it in hardware).  Run it on the cores the
 *       service had (taskset).  Also the peak resident memory of the largest attempt's OpenCV
 *       work alone, in a fresh process (auto_floor peak DIR: the JPEG files in DIR, a wide
 *       sensor's named *-wide*, the snapshot snapshot.jpg), beside which aimcal's own peak can be
 *       read.
 *
 *   auto_floor pairs SCENE LABEL OUT.json
 *       Every one of the 18 grid positions against every sensor, matched as the service would:
 *       the ratio-tested matches, the RANSAC inliers, the outline's score and how far its centre
 *       lies from the truth, and whether the PTZ camera there sees the sensor at all; so that true
 *       and false matches can be told apart by their inliers (auto_accuracy report).
 */
#include "auto_match.h"
#include "json_autoptr.h"

#include <glib/gstdio.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

/* The service's pause after each movement poll and each PtzReady read, seconds. */
static const double poll_pause_seconds = 0.5;

struct fetched_image {
    int camera; /* 1 to 4; 0 for the snapshot */
    int width, height, compression;
    bool wide;
    std::vector<guchar> jpeg;
};

struct attempt {
    double pan, tilt;
    std::vector<fetched_image> sensors;
    fetched_image snapshot;
    int stores;
};

static double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

static gboolean encode(const cv::Mat &image, int compression, std::vector<guchar> *jpeg)
{
    g_autoptr(GError) error = NULL;
    if (!world_encode_jpeg(image, compression, jpeg, &error)) {
        fprintf(stderr, "auto_floor: %s\n", error->message);
        return FALSE;
    }
    return TRUE;
}

static world *load_world(const char *scene_file)
{
    world_scene scene;
    world_scene_default(&scene);
    g_autoptr(GError) error = NULL;
    if (!world_scene_load(scene_file, &scene, &error)) {
        fprintf(stderr, "auto_floor: %s\n", error->message);
        return NULL;
    }
    world *loaded = world_new(&scene, &error);
    if (!loaded)
        fprintf(stderr, "auto_floor: %s\n", error->message);
    return loaded;
}

/* One attempt's OpenCV work, as the service's matcher does it. */
static void match_attempt(const attempt &a)
{
    bool any_wide = false, any_narrow = false;
    std::vector<cv::Mat> images;
    for (const fetched_image &image : a.sensors) {
        images.push_back(auto_sensor_image(image.jpeg, image.wide));
        (image.wide ? any_wide : any_narrow) = true;
    }
    cv::Mat full = auto_decode(a.snapshot.jpeg), reduced;
    if (any_wide)
        reduced = auto_reduced_snapshot(a.snapshot.jpeg);
    auto_features full_features, reduced_features;
    if (any_narrow)
        full_features = auto_compute_features(full);
    if (any_wide)
        reduced_features = auto_compute_features(reduced);
    for (size_t i = 0; i < images.size(); ++i) {
        auto_features features = auto_compute_features(images[i]);
        if (a.sensors[i].wide)
            auto_match_features(reduced_features, reduced.cols, reduced.rows, features);
        else
            auto_match_features(features, images[i].cols, images[i].rows, full_features);
    }
}

/* Peak resident memory of this process so far, KiB (-1 when unknown). */
static long vmhwm_kib(void)
{
    g_autofree char *status = NULL;
    if (!g_file_get_contents("/proc/self/status", &status, NULL, NULL))
        return -1;
    const char *line = strstr(status, "VmHWM:");
    return line ? atol(line + strlen("VmHWM:")) : -1;
}

/* The peak memory of one attempt's OpenCV work alone: the attempt's images written to a folder
 * and matched by a fresh process of this program (auto_floor peak), which holds nothing else. */
static long attempt_peak_kib(const char *program, const attempt &a)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *dir = g_dir_make_tmp("auto-floor-XXXXXX", &error);
    if (!dir)
        return -1;
    gboolean written = TRUE;
    for (size_t i = 0; i < a.sensors.size(); ++i) {
        g_autofree char *name = g_strdup_printf("%s/sensor-%zu-%s.jpg", dir, i,
                                                a.sensors[i].wide ? "wide" : "narrow");
        written = written && g_file_set_contents(name, (const char *)a.sensors[i].jpeg.data(),
                                                 (gssize)a.sensors[i].jpeg.size(), NULL);
    }
    g_autofree char *snapshot = g_strdup_printf("%s/snapshot.jpg", dir);
    written = written && g_file_set_contents(snapshot, (const char *)a.snapshot.jpeg.data(),
                                             (gssize)a.snapshot.jpeg.size(), NULL);
    g_autofree char *out = NULL;
    gint status = 1;
    const char *argv[] = { program, "peak", dir, NULL };
    if (written)
        g_spawn_sync(NULL, (char **)argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &status,
                     NULL);
    g_autoptr(GDir) listing = g_dir_open(dir, 0, NULL);
    const char *entry;
    while (listing && (entry = g_dir_read_name(listing))) {
        g_autofree char *path = g_build_filename(dir, entry, NULL);
        g_unlink(path);
    }
    g_rmdir(dir);
    return written && g_spawn_check_wait_status(status, NULL) && out ? atol(out) : -1;
}

static int peak_command(const char *dir)
{
    attempt a;
    g_autoptr(GDir) listing = g_dir_open(dir, 0, NULL);
    const char *entry;
    while (listing && (entry = g_dir_read_name(listing))) {
        g_autofree char *path = g_build_filename(dir, entry, NULL);
        g_autofree char *data = NULL;
        gsize size = 0;
        if (!g_file_get_contents(path, &data, &size, NULL))
            return 1;
        fetched_image image = {};
        image.jpeg.assign((guchar *)data, (guchar *)data + size);
        image.wide = strstr(entry, "-wide") != NULL;
        if (g_str_has_prefix(entry, "snapshot"))
            a.snapshot = image;
        else
            a.sensors.push_back(image);
    }
    match_attempt(a);
    printf("%ld\n", vmhwm_kib());
    return 0;
}

static int read_image(const json_t *json, fetched_image *image)
{
    image->camera = (int)json_integer_value(json_object_get(json, "camera"));
    image->width = (int)json_integer_value(json_object_get(json, "width"));
    image->height = (int)json_integer_value(json_object_get(json, "height"));
    image->compression = (int)json_integer_value(json_object_get(json, "compression"));
    image->wide = json_is_true(json_object_get(json, "wide"));
    return image->width > 0 && image->height > 0;
}

static int floor_command(const char *program, const char *run_file, const char *out_file)
{
    json_error_t json_error;
    g_autoptr(json_t) run = json_load_file(run_file, 0, &json_error);
    if (!run) {
        fprintf(stderr, "auto_floor: %s: %s\n", run_file, json_error.text);
        return 1;
    }
    g_autoptr(world)
        scene_world = load_world(json_string_value(json_object_get(run, "scene_file")));
    if (!scene_world)
        return 1;
    const world_ptz &ptz = world_get_scene(scene_world)->ptz;

    std::vector<attempt> attempts;
    double waits = poll_pause_seconds *
                   (double)json_integer_value(json_object_get(run, "ptz_ready_calls"));
    double moves = 0, polls = 0, render_seconds = 0;
    double from_pan = ptz.pan, from_tilt = ptz.tilt;
    size_t index;
    json_t *entry;
    json_array_foreach(json_object_get(run, "attempts"), index, entry)
    {
        attempt a;
        a.pan = json_real_value(json_object_get(entry, "pan"));
        a.tilt = json_real_value(json_object_get(entry, "tilt"));
        a.stores = (int)json_integer_value(json_object_get(entry, "stores"));
        if (!read_image(json_object_get(entry, "snapshot"), &a.snapshot)) {
            fprintf(stderr, "auto_floor: attempt %zu has no snapshot\n", index + 1);
            return 1;
        }
        size_t i;
        json_t *frame;
        json_array_foreach(json_object_get(entry, "frames"), i, frame)
        {
            fetched_image image;
            if (!read_image(frame, &image))
                continue;
            /* A run that did not say which sensors are wide: the scene's lenses do. */
            if (!json_object_get(frame, "wide") && image.camera >= 1 &&
                image.camera <= WORLD_SENSOR_COUNT)
                image.wide = world_get_scene(scene_world)->sensors[image.camera - 1].hfov >
                             ptz.reference_hfov;
            a.sensors.push_back(image);
        }
        /* The travel, seen by polls 500 ms apart: the first poll at or after the arrival finds
         * the camera stopped, and 500 ms follow it. */
        double travel = world_ptz_move_seconds(scene_world, from_pan, from_tilt, a.pan, a.tilt);
        double move_polls = std::ceil(travel / poll_pause_seconds - 1e-9) + 1;
        moves += travel;
        polls += move_polls + a.stores;
        waits += poll_pause_seconds * (move_polls + a.stores);
        from_pan = a.pan;
        from_tilt = a.tilt;

        /* The images as the simulated camera renders and encodes them, timed as its share. */
        auto start = clock_type::now();
        for (fetched_image &image : a.sensors)
            if (!encode(
                    world_render_sensor(scene_world, image.camera - 1, image.width, image.height),
                    image.compression, &image.jpeg))
                return 1;
        if (!encode(
                world_render_ptz(scene_world, a.pan, a.tilt, a.snapshot.width, a.snapshot.height),
                a.snapshot.compression, &a.snapshot.jpeg))
            return 1;
        render_seconds += seconds_since(start);
        attempts.push_back(a);
    }

    double opencv_seconds = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        auto start = clock_type::now();
        for (const attempt &a : attempts)
            match_attempt(a);
        opencv_seconds = std::min(opencv_seconds, seconds_since(start));
    }

    const attempt *largest = NULL;
    for (const attempt &a : attempts)
        if (!largest || a.sensors.size() > largest->sensors.size())
            largest = &a;

    g_autoptr(json_t) out = json_object();
    json_object_set_new(out, "attempts", json_integer((json_int_t)attempts.size()));
    json_object_set_new(out, "opencv_peak_kib",
                        json_integer(largest ? attempt_peak_kib(program, *largest) : -1));
    json_object_set_new(out, "waits_seconds", json_real(waits));
    json_object_set_new(out, "travel_seconds", json_real(moves));
    json_object_set_new(out, "polls", json_real(polls));
    json_object_set_new(out, "opencv_seconds", json_real(opencv_seconds));
    json_object_set_new(out, "floor_seconds", json_real(waits + opencv_seconds));
    json_object_set_new(out, "camera_render_seconds", json_real(render_seconds));
    json_object_set_new(out, "opencv_threads", json_integer(cv::getNumThreads()));
    if (json_dump_file(out, out_file, JSON_INDENT(2)) != 0) {
        fprintf(stderr, "auto_floor: cannot write %s\n", out_file);
        return 1;
    }
    return 0;
}

static int pairs_command(const char *scene_file, const char *label, const char *out_file)
{
    g_autoptr(world) scene_world = load_world(scene_file);
    if (!scene_world)
        return 1;
    const world_scene *scene = world_get_scene(scene_world);
    world_resolution size = auto_snapshot_size(scene->ptz);
    g_autoptr(json_t) pairs = json_array();
    for (int position = 0; position < auto_grid_size; ++position) {
        double pan = auto_grid_pans[position % auto_grid_pan_count],
               tilt = auto_grid_tilts[position / auto_grid_pan_count];
        std::vector<guchar> jpeg;
        if (!encode(world_render_ptz(scene_world, pan, tilt, size.width, size.height), 25, &jpeg))
            return 1;
        cv::Mat full = auto_decode(jpeg), reduced = auto_reduced_snapshot(jpeg);
        auto_features full_features = auto_compute_features(full);
        auto_features reduced_features = auto_compute_features(reduced);
        for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor) {
            bool wide = scene->sensors[sensor].hfov > scene->ptz.reference_hfov;
            std::vector<guchar> sensor_jpeg;
            if (!encode(world_render_sensor(scene_world, sensor,
                                            wide ? WIDE_GRAB_WIDTH : NARROW_GRAB_WIDTH,
                                            wide ? WIDE_GRAB_HEIGHT : NARROW_GRAB_HEIGHT),
                        25, &sensor_jpeg))
                return 1;
            cv::Mat image = auto_sensor_image(sensor_jpeg, wide);
            auto_features features = auto_compute_features(image);
            auto_match match =
                wide ? auto_match_features(reduced_features, reduced.cols, reduced.rows, features)
                     : auto_match_features(features, image.cols, image.rows, full_features);
            int width = wide ? image.cols : full.cols, height = wide ? image.rows : full.rows;
            bool sees = auto_grid_sees(scene_world, sensor, pan, tilt);
            json_t *pair = json_object();
            json_object_set_new(pair, "scene", json_string(label));
            json_object_set_new(pair, "pan", json_real(pan));
            json_object_set_new(pair, "tilt", json_real(tilt));
            json_object_set_new(pair, "camera", json_integer(sensor + 1));
            json_object_set_new(pair, "wide", json_boolean(wide));
            json_object_set_new(pair, "sees", json_boolean(sees));
            json_object_set_new(pair, "good", json_integer(match.good));
            json_object_set_new(pair, "homography", json_boolean(match.homography));
            if (match.homography) {
                double error = auto_match_error(scene_world, sensor, wide, pan, tilt, match.corners,
                                                width, height);
                int score = auto_outline_score(match.corners, width, height,
                                               scene->sensors[sensor].hfov,
                                               scene->ptz.reference_hfov, wide);
                json_object_set_new(pair, "inliers", json_integer(match.inliers));
                json_object_set_new(pair, "score", json_integer(score));
                json_object_set_new(pair, "error", json_real(error));
                json_object_set_new(
                    pair, "false",
                    json_boolean(!sees || error < 0 || error > AUTO_FALSE_MATCH_DEGREES));
            }
            json_array_append_new(pairs, pair);
        }
    }
    if (json_dump_file(pairs, out_file, JSON_INDENT(1)) != 0) {
        fprintf(stderr, "auto_floor: cannot write %s\n", out_file);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "floor"))
        return floor_command(argv[0], argv[2], argv[3]);
    if (argc == 3 && !strcmp(argv[1], "peak"))
        return peak_command(argv[2]);
    if (argc == 5 && !strcmp(argv[1], "pairs"))
        return pairs_command(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: auto_floor floor RUN.json OUT.json\n"
                    "       auto_floor peak DIR\n"
                    "       auto_floor pairs SCENE LABEL OUT.json\n");
    return 2;
}
