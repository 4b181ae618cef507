/*
 * Renders views of one shared simulated world, encodes them as JPEG and gathers them into the
 * records of a calibration attempt. Ordinary pictures pass through jpeg(), while the unusual ones
 * use other encoders or alter finished bytes. A failure is recorded with ADD_FAILURE and the
 * function still returns, so a test may go on with empty or unchanged bytes. An attempt copies
 * what it is given, and its adding methods return the object so that calls chain.
 */
#include "jpeg_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>
#include <turbojpeg.h>

#include <opencv2/imgcodecs.hpp>

// A compression, not a quality: OpenCV and TurboJPEG are given 100 - 25 = 75.
#define CAMERA_COMPRESSION 25
#define TEST_PANORAMA_WIDTH 4096

namespace jpeg_fixtures {

const world *test_world()
{
    // The initialiser runs once per process. A failure is not tried again: later calls return the
    // same NULL.
    static world *shared = [] {
        world_scene scene;
        world_scene_default(&scene);
        scene.panorama_width = TEST_PANORAMA_WIDTH;
        scene.sensors[1].pan = SHARED_PAN;
        // Gives -35 - 3 = -38, so sensor1's centre lies three degrees off the shared direction.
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
    // strlen leaves out the terminating NUL, which makes 20 bytes.
    return std::vector<guchar>(text, text + strlen(text));
}

// BYTES is taken by value, so the caller's picture stays as it was. Padding only lengthens: a
// PADDED_TO below the present size changes nothing.
std::vector<guchar> claiming_size(std::vector<guchar> bytes, int width, int height,
                                  size_t padded_to)
{
    if (!world_jpeg_claim_size(&bytes, width, height))
        ADD_FAILURE() << "no frame header to patch";
    if (bytes.size() < padded_to)
        bytes.resize(padded_to, 0);
    return bytes;
}

std::vector<guchar> progressive_jpeg(const cv::Mat &image)
{
    std::vector<guchar> bytes;
    const std::vector<int> params = { cv::IMWRITE_JPEG_QUALITY, 100 - CAMERA_COMPRESSION,
                                      cv::IMWRITE_JPEG_PROGRESSIVE, 1 };
    if (!cv::imencode(".jpg", image, bytes, params))
        ADD_FAILURE() << "cannot encode progressively";
    return bytes;
}

std::vector<guchar> cmyk_jpeg(int width, int height)
{
    // Four bytes a pixel, one for each ink; the cast makes the whole product size_t. 800 x 600
    // takes 1,920,000 bytes.
    std::vector<guchar> inks(static_cast<size_t>(width) * height * 4, 0x40);
    tjhandle encoder = tjInitCompress();
    // With a NULL buffer TurboJPEG allocates the output itself, so it is copied into BYTES and
    // then released with tjFree.
    unsigned char *out = nullptr;
    unsigned long size = 0;
    std::vector<guchar> bytes;
    if (tjCompress2(encoder, inks.data(), width, width * 4, height, TJPF_CMYK, &out, &size,
                    TJSAMP_444, 100 - CAMERA_COMPRESSION, 0) == 0)
        bytes.assign(out, out + size);
    else
        ADD_FAILURE() << "cannot encode CMYK: " << tjGetErrorStr2(encoder);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

attempt::~attempt()
{
    // g_free ignores NULL, so records made by skipped() need no special case.
    for (auto &record : records_)
        g_free(record.data);
}

attempt &attempt::add(const std::vector<guchar> &bytes, gint is_remote, gint wide)
{
    encoded_image record = {};
    // A copy, so BYTES may be a temporary. Empty BYTES give NULL data, as in skipped().
    record.data = static_cast<guint8 *>(g_memdup2(bytes.data(), bytes.size()));
    record.size = bytes.size();
    record.is_remote = is_remote;
    record.wide = wide;
    records_.push_back(record);
    return *this;
}

attempt &attempt::sensor(const std::vector<guchar> &bytes, gint wide)
{
    return add(bytes, 0, wide);
}

attempt &attempt::skipped(gint wide)
{
    encoded_image record = {};
    record.wide = wide;
    records_.push_back(record);
    return *this;
}

attempt &attempt::snapshot(const std::vector<guchar> &bytes)
{
    return add(bytes, 1, 1);
}

// Changes the record added last, so one must have been added before: back() on an empty vector is
// undefined.
attempt &attempt::asked(gint width, gint height)
{
    records_.back().asked_width = width;
    records_.back().asked_height = height;
    return *this;
}

} // namespace jpeg_fixtures
