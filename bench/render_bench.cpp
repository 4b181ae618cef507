/*
 * render_bench: what a simulated snapshot costs.
 *
 * The floor is JPEG encoding of the very image alone (the work a real camera's encoder does);
 * measured against it: render + encode of a 1280x720 PTZ snapshot at a new pose every time (remap
 * table built afresh), at a pose seen before (table from the cache), and a host sensor frame
 * (1280x960, its table cached).  Each is timed on one core (cv::setNumThreads(1)) and with
 * OpenCV's worker threads, best of several rounds, and printed with its ratio to the floor.
 *
 *   render_bench [ROUNDS]        (default 5 rounds of 40 frames each)
 */
#include "world.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

using clock_type = std::chrono::steady_clock;

/* Best per-frame time in milliseconds over `rounds` rounds of `frames` calls. */
static double best_ms(int rounds, int frames, const std::function<void(int)> &frame)
{
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        auto start = clock_type::now();
        for (int i = 0; i < frames; ++i)
            frame(round * frames + i);
        double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count() /
                    frames;
        best = std::min(best, ms);
    }
    return best;
}

static void encode(const cv::Mat &image)
{
    std::vector<guchar> jpeg;
    if (!world_encode_jpeg(image, 25, &jpeg, nullptr) || jpeg.empty())
        abort();
}

static void measure(const world *world, int rounds, const char *label)
{
    const int frames = 40;
    const int width = 1280, height = 720;
    /* Poses along the automatic calibration's path, never the same twice. */
    auto pose = [](int i, double *pan, double *tilt) {
        *pan = -180.0 + std::fmod(i * 37.13, 360.0);
        *tilt = -80.0 + std::fmod(i * 11.7, 80.0);
    };

    cv::Mat sample = world_render_ptz(world, 30.0, -35.0, width, height);
    double floor_ms = best_ms(rounds, frames, [&](int) { encode(sample); });
    double fresh_ms = best_ms(rounds, frames, [&](int i) {
        double pan, tilt;
        pose(i + 1000 * rounds, &pan, &tilt);
        encode(world_render_ptz(world, pan, tilt, width, height));
    });
    double render_only_ms = best_ms(rounds, frames, [&](int i) {
        double pan, tilt;
        pose(i + 5000 * rounds, &pan, &tilt);
        cv::Mat image = world_render_ptz(world, pan, tilt, width, height);
        if (image.empty())
            abort();
    });
    double cached_ms = best_ms(
        rounds, frames, [&](int) { encode(world_render_ptz(world, 30.0, -35.0, width, height)); });
    cv::Mat sensor = world_render_sensor(world, 0, 1280, 960);
    double sensor_floor_ms = best_ms(rounds, frames, [&](int) { encode(sensor); });
    double sensor_ms = best_ms(rounds, frames,
                               [&](int) { encode(world_render_sensor(world, 0, 1280, 960)); });

    printf("%s\n", label);
    printf("  floor: JPEG encode of a 1280x720 snapshot          %7.2f ms\n", floor_ms);
    printf("  PTZ snapshot, new pose: render + encode             %7.2f ms   ratio %.2f  (render "
           "alone %.2f ms)\n",
           fresh_ms, fresh_ms / floor_ms, render_only_ms);
    printf("  PTZ snapshot, pose seen before: render + encode     %7.2f ms   ratio %.2f\n",
           cached_ms, cached_ms / floor_ms);
    printf("  sensor frame 1280x960 (floor %.2f ms): render + encode %5.2f ms   ratio %.2f\n",
           sensor_floor_ms, sensor_ms, sensor_ms / sensor_floor_ms);
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    world_scene scene;
    world_scene_default(&scene);
    GError *error = nullptr;

    /* Generation is what is measured here, not the panorama cache. */
    g_setenv("CAMWORLD_CACHE_DIR", "", TRUE);
    int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    auto start = clock_type::now();
    world *world = world_new(&scene, &error);
    if (world)
        world_get_panorama(world); /* a generated panorama is made on first use */
    double one_core_s = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!world) {
        fprintf(stderr, "render_bench: %s\n", error->message);
        return 1;
    }
    world_free(world);
    cv::setNumThreads(threads);
    start = clock_type::now();
    world = world_new(&scene, &error);
    world_get_panorama(world);
    double threaded_s = std::chrono::duration<double>(clock_type::now() - start).count();
    printf(
        "default scene: panorama %dx%d generated in %.2f s on one core, %.2f s with %d threads\n",
        scene.panorama_width, scene.panorama_width / 2, one_core_s, threaded_s, threads);

    cv::setNumThreads(1);
    measure(world, rounds, "one core:");
    cv::setNumThreads(threads);
    char label[64];
    snprintf(label, sizeof label, "%d threads:", threads);
    measure(world, rounds, label);
    world_free(world);
    return 0;
}
