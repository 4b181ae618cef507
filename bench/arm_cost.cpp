/*
 * arm_cost: what one automatic-calibration attempt's image work costs on the processor it runs
 * on (bench/arm_cost runs it natively and under qemu-aarch64, and scales the native time to a
 * camera's core).
 *
 *   arm_cost render DIR [SCENE]
 *       Writes one attempt's fetched images as the simulated camera renders and encodes them (the
 *       scene's file, the default scene without one), at the sizes the service asks for: the four
 *       sensors' images (sensorN.jpg, sensorN-wide.jpg for a sensor wider than the PTZ camera)
 *       and the PTZ snapshot at the grid's first position (snapshot.jpg).
 *
 *   arm_cost time DIR THREADS PASSES
 *       Matches those images as the service's matcher does (decode, scale, AKAZE features,
 *       brute-force kNN with the ratio test, RANSAC homography; bench/auto_match.h) with OpenCV
 *       on THREADS threads (cv::setNumThreads), once to warm up and then PASSES times, and prints
 *       one line: the fastest and the median pass in seconds, and how many of the sensors' matches
 *       fitted a homography.
 *
 *   arm_cost decode DIR PASSES
 *       Decodes each of those images to grey PASSES times with the service's decoder
 *       (jpeg_decode_grey) and with OpenCV's (cv::imdecode, IMREAD_GRAYSCALE), and
 *       prints a line per image: its name, its size, the median milliseconds of each and their
 *       ratio (the service's over OpenCV's).
 */
#include "auto_match.h"
#include "workflow/auto/jpeg_decoder.h"

#include <glib/gstdio.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

struct fetched_image {
    bool wide;
    std::vector<guchar> jpeg;
};

static gboolean write_jpeg(const char *dir, const char *name, const cv::Mat &image)
{
    g_autoptr(GError) error = NULL;
    std::vector<guchar> jpeg;
    g_autofree char *path = g_build_filename(dir, name, NULL);
    if (!world_encode_jpeg(image, 25, &jpeg, &error) ||
        !g_file_set_contents(path, (const char *)jpeg.data(), (gssize)jpeg.size(), &error)) {
        fprintf(stderr, "arm_cost: %s: %s\n", path, error->message);
        return FALSE;
    }
    return TRUE;
}

static int render_command(const char *dir, const char *scene_file)
{
    world_scene scene;
    world_scene_default(&scene);
    g_autoptr(GError) error = NULL;
    if (scene_file && !world_scene_load(scene_file, &scene, &error)) {
        fprintf(stderr, "arm_cost: %s\n", error->message);
        return 1;
    }
    g_autoptr(world) scene_world = world_new(&scene, &error);
    if (!scene_world) {
        fprintf(stderr, "arm_cost: %s\n", error->message);
        return 1;
    }
    if (g_mkdir_with_parents(dir, 0755) != 0) {
        fprintf(stderr, "arm_cost: %s: %s\n", dir, g_strerror(errno));
        return 1;
    }
    world_resolution size = auto_snapshot_size(scene.ptz);
    if (!write_jpeg(dir, "snapshot.jpg",
                    world_render_ptz(scene_world, auto_grid_pans[0], auto_grid_tilts[0], size.width,
                                     size.height)))
        return 1;
    for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor) {
        bool wide = scene.sensors[sensor].hfov > scene.ptz.reference_hfov;
        g_autofree char *name = g_strdup_printf("sensor%d%s.jpg", sensor + 1, wide ? "-wide" : "");
        if (!write_jpeg(dir, name,
                        world_render_sensor(scene_world, sensor,
                                            wide ? WIDE_GRAB_WIDTH : NARROW_GRAB_WIDTH,
                                            wide ? WIDE_GRAB_HEIGHT : NARROW_GRAB_HEIGHT)))
            return 1;
    }
    return 0;
}

static gboolean read_images(const char *dir, std::vector<fetched_image> *sensors,
                            fetched_image *snapshot)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(GDir) listing = g_dir_open(dir, 0, &error);
    if (!listing) {
        fprintf(stderr, "arm_cost: %s\n", error->message);
        return FALSE;
    }
    const char *entry;
    gboolean have_snapshot = FALSE;
    while ((entry = g_dir_read_name(listing))) {
        if (!g_str_has_suffix(entry, ".jpg"))
            continue;
        g_autofree char *path = g_build_filename(dir, entry, NULL);
        g_autofree char *data = NULL;
        gsize size = 0;
        if (!g_file_get_contents(path, &data, &size, &error)) {
            fprintf(stderr, "arm_cost: %s\n", error->message);
            return FALSE;
        }
        fetched_image image;
        image.wide = strstr(entry, "-wide") != NULL;
        image.jpeg.assign((guchar *)data, (guchar *)data + size);
        if (g_str_has_prefix(entry, "snapshot")) {
            *snapshot = image;
            have_snapshot = TRUE;
        } else {
            sensors->push_back(image);
        }
    }
    if (!have_snapshot || sensors->empty()) {
        fprintf(stderr, "arm_cost: %s holds no snapshot.jpg and sensor images (arm_cost render)\n",
                dir);
        return FALSE;
    }
    return TRUE;
}

/* One attempt's image work, as the service's matcher does it; the homographies it fitted. */
static int match_attempt(const std::vector<fetched_image> &sensors, const fetched_image &snapshot)
{
    bool any_wide = false, any_narrow = false;
    std::vector<cv::Mat> images;
    for (const fetched_image &image : sensors) {
        images.push_back(auto_sensor_image(image.jpeg, image.wide));
        (image.wide ? any_wide : any_narrow) = true;
    }
    cv::Mat full = auto_decode(snapshot.jpeg), reduced;
    if (any_wide)
        reduced = auto_reduced_snapshot(snapshot.jpeg);
    auto_features full_features, reduced_features;
    if (any_narrow)
        full_features = auto_compute_features(full);
    if (any_wide)
        reduced_features = auto_compute_features(reduced);
    int fitted = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        auto_features features = auto_compute_features(images[i]);
        auto_match match = sensors[i].wide ? auto_match_features(reduced_features, reduced.cols,
                                                                 reduced.rows, features)
                                           : auto_match_features(features, images[i].cols,
                                                                 images[i].rows, full_features);
        fitted += match.homography;
    }
    return fitted;
}

static int time_command(const char *dir, int threads, int passes)
{
    std::vector<fetched_image> sensors;
    fetched_image snapshot;
    if (!read_images(dir, &sensors, &snapshot))
        return 1;
    cv::setNumThreads(threads);
    int fitted = match_attempt(sensors, snapshot);
    std::vector<double> seconds;
    for (int pass = 0; pass < passes; ++pass) {
        clock_type::time_point start = clock_type::now();
        match_attempt(sensors, snapshot);
        seconds.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    printf("%.4f %.4f %d\n", seconds.front(), seconds[seconds.size() / 2], fitted);
    return 0;
}

/* The median milliseconds of PASSES runs of DECODE, which must give a picture. */
template <typename decoder>
static double median_ms(int passes, decoder decode, bool *ok)
{
    std::vector<double> ms;
    for (int pass = 0; pass < passes; ++pass) {
        clock_type::time_point start = clock_type::now();
        cv::Mat grey = decode();
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        *ok = *ok && !grey.empty();
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

static int decode_command(const char *dir, int passes)
{
    std::vector<fetched_image> sensors;
    fetched_image snapshot;
    if (!read_images(dir, &sensors, &snapshot))
        return 1;
    sensors.push_back(snapshot);
    for (size_t i = 0; i < sensors.size(); ++i) {
        const std::vector<guchar> &jpeg = sensors[i].jpeg;
        bool ok = true;
        auto service = [&]() {
            cv::Mat grey;
            g_autofree char *reason = NULL;
            jpeg_decode_grey(jpeg.data(), jpeg.size(), NULL, &grey, &reason);
            return grey;
        };
        auto opencv = [&]() { return cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE); };
        /* Once each to warm up, then PASSES of each. */
        service();
        opencv();
        double ours = median_ms(passes, service, &ok), theirs = median_ms(passes, opencv, &ok);
        const cv::Mat grey = service();
        if (!ok) {
            fprintf(stderr, "arm_cost: image %zu does not decode\n", i);
            return 1;
        }
        const char *name = i + 1 == sensors.size() ? "snapshot"
                           : sensors[i].wide       ? "sensor-wide"
                                                   : "sensor";
        printf("%s %dx%d %.3f %.3f %.3f\n", name, grey.cols, grey.rows, ours, theirs,
               ours / theirs);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if ((argc == 3 || argc == 4) && !strcmp(argv[1], "render"))
        return render_command(argv[2], argc == 4 ? argv[3] : NULL);
    if (argc == 5 && !strcmp(argv[1], "time") && atoi(argv[3]) > 0 && atoi(argv[4]) > 0)
        return time_command(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 4 && !strcmp(argv[1], "decode") && atoi(argv[3]) > 0)
        return decode_command(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: arm_cost render DIR [SCENE]\n"
                    "       arm_cost time DIR THREADS PASSES\n"
                    "       arm_cost decode DIR PASSES\n");
    return 2;
}
