#pragma once
/*
 * Real JPEG images for the matcher's tests, rendered from a small simulated world, and the records
 * of one calibration attempt made from them.
 *
 * The world is the default scene with a 4096-pixel panorama (quick to make), and sensor1 (80
 * degrees, wider than the PTZ camera's 60) turned to look where sensor0 (35 degrees) does: at the
 * PTZ position SHARED_PAN, SHARED_TILT the snapshot holds sensor0's whole image and lies wholly
 * inside sensor1's, so one attempt there matches a narrow and a wide sensor.
 */
#include <glib.h>

#include <opencv2/core.hpp>

#include <vector>

#include "workflow/auto/image_acquisition.h"
#include "world.h"

namespace jpeg_fixtures {

constexpr double SHARED_PAN = 30.0;
constexpr double SHARED_TILT = -35.0;
/* Sizes as the service grabs and fetches them. */
constexpr int NARROW_WIDTH = 800, NARROW_HEIGHT = 600;
constexpr int WIDE_WIDTH = 1280, WIDE_HEIGHT = 960;
constexpr int SNAPSHOT_WIDTH = 640, SNAPSHOT_HEIGHT = 360;

/* The tests' world, made on first use and kept for the process. */
const world *test_world();

/* IMAGE as the camera encodes it (compression 25). */
std::vector<guchar> jpeg(const cv::Mat &image);
/* The PTZ camera's view at (PAN, TILT). */
std::vector<guchar> snapshot_jpeg(double pan, double tilt, int width = SNAPSHOT_WIDTH,
                                  int height = SNAPSHOT_HEIGHT);
/* Host sensor SENSOR's image (0 to 3). */
std::vector<guchar> sensor_jpeg(int sensor, int width, int height);
/* One grey level all over: an image without features. */
std::vector<guchar> plain_jpeg(int width, int height);
/* Bytes that are no image at all. */
std::vector<guchar> garbage_bytes();

/* Hostile and unusual pictures made from real ones. */
/* BYTES with the size in its frame header changed to WIDTH x HEIGHT, padded with zeros to at least
 * PADDED_TO bytes: a small file whose header claims any size. */
std::vector<guchar> claiming_size(std::vector<guchar> bytes, int width, int height,
                                  size_t padded_to = 0);
/* IMAGE encoded progressively. */
std::vector<guchar> progressive_jpeg(const cv::Mat &image);
/* A plain picture of WIDTH x HEIGHT encoded with four inks (CMYK). */
std::vector<guchar> cmyk_jpeg(int width, int height);

/* The encoded_image records of one attempt, in the order added (sensors first, then the
 * snapshot), each owning a copy of its bytes. */
class attempt {
public:
    attempt() = default;
    ~attempt();
    attempt(const attempt &) = delete;
    attempt &operator=(const attempt &) = delete;

    attempt &sensor(const std::vector<guchar> &bytes, gint wide);
    /* A sensor whose image was not fetched (data NULL), with its wide flag. */
    attempt &skipped(gint wide = 0);
    attempt &snapshot(const std::vector<guchar> &bytes);
    /* The last record added asked for WIDTH x HEIGHT, as the service fetches it. */
    attempt &asked(gint width, gint height);

    const encoded_image *records() const { return records_.data(); }
    gint count() const { return static_cast<gint>(records_.size()); }

private:
    attempt &add(const std::vector<guchar> &bytes, gint is_remote, gint wide);
    std::vector<encoded_image> records_;
};

} // namespace jpeg_fixtures
