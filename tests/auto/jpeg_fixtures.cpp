/*
 * Renders views of one shared simulated world, encodes them as JPEG and packs the bytes into the
 * records that the matcher reads. The image functions return plain byte vectors, and an attempt
 * copies them, so a test may pass temporaries and chain the calls that add records.
 */
#include "jpeg_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>

#define CAMERA_COMPRESSION 25
#define TEST_PANORAMA_WIDTH 4096

namespace jpeg_fixtures {

const world *test_world()
{
    // The initialiser runs once, even with several threads. After a failure the null is kept and
    // world_new is not tried again.
    static world *shared = [] {
        world_scene scene;
        world_scene_default(&scene);
        scene.panorama_width = TEST_PANORAMA_WIDTH;
        scene.sensors[1].pan = SHARED_PAN;
        // Three degrees below the shared tilt, at -38.
        scene.sensors[1].tilt = SHARED_TILT - 3.0;
        g_autoptr(GError) error = nullptr;
        world *made = world_new(&scene, &error);
        if (!made)
            ADD_FAILURE() << "no test world: " << error->message;
        return made;
    }();
    return shared;
}

std::vector<guchar> jpeg(const cv::Mat &image)
{
    std::vector<guchar> bytes;
    g_autoptr(GError) error = nullptr;
    if (!world_encode_jpeg(image, CAMERA_COMPRESSION, &bytes, &error))
        ADD_FAILURE() << "cannot encode: " << error->message;
    return bytes;
}

std::vector<guchar> snapshot_jpeg(double pan, double tilt, int width, int height)
{
    return jpeg(world_render_ptz(test_world(), pan, tilt, width, height));
}

std::vector<guchar> sensor_jpeg(int sensor, int width, int height)
{
    return jpeg(world_render_sensor(test_world(), sensor, width, height));
}

std::vector<guchar> plain_jpeg(int width, int height)
{
    return jpeg(cv::Mat(height, width, CV_8UC3, cv::Scalar(90, 120, 150)));
}

std::vector<guchar> garbage_bytes()
{
    static const char text[] = "this is no JPEG file";
    // strlen leaves the terminating zero byte out.
    return std::vector<guchar>(text, text + strlen(text));
}

attempt::~attempt()
{
    // Skipped records hold null, which g_free ignores.
    for (auto &record : records_)
        g_free(record.data);
}

attempt &attempt::add(const std::vector<guchar> &bytes, gint is_remote, gint wide)
{
    encoded_image record = {};
    record.data = static_cast<guint8 *>(g_memdup2(bytes.data(), bytes.size()));
    record.size = bytes.size();
    record.is_remote = is_remote;
    record.wide = wide;
    // May move the array, so a pointer from records() holds only until the next record is added.
    records_.push_back(record);
    return *this;
}

attempt &attempt::sensor(const std::vector<guchar> &bytes, gint wide)
{
    return add(bytes, 0, wide);
}

attempt &attempt::skipped(gint wide)
{
    // Zeroed, so data is null, the size is 0 and the record counts as a sensor, not as the
    // snapshot.
    encoded_image record = {};
    record.wide = wide;
    records_.push_back(record);
    return *this;
}

attempt &attempt::snapshot(const std::vector<guchar> &bytes)
{
    return add(bytes, 1, 1);
}

} // namespace jpeg_fixtures
