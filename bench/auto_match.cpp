/*
 * The automatic calibration's matching steps and the world's verdict on a match (auto_match.h).
 * The OpenCV calls and their parameters are those of the service's matcher.
 */
#include "auto_match.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <math.h>
#include <stdlib.h>

// Finds the outline of one image inside another and judges it against the simulated world's
// geometry. JPEG bytes are decoded to grey and scaled, features are taken from both images, and
// their matches are fitted with a homography that maps the object's corners into the scene. Those
// eight floats carry the result onwards: the score compares their side lengths with what the
// fields of view predict, and the crossing of their diagonals is turned into a direction whose
// angle from the true one is the error. The grid functions need no images: they project sample
// points between the sensor and the PTZ camera.
static const double pi = 3.141592653589793;

cv::Mat auto_decode(const std::vector<guchar> &jpeg)
{
    if (jpeg.empty())
        return cv::Mat();
    // The matrix header borrows the vector's memory without copying it, so it must not outlive the
    // vector. The cast only satisfies the constructor; imdecode reads the bytes.
    cv::Mat bytes(1, (int)jpeg.size(), CV_8UC1, const_cast<guchar *>(jpeg.data()));
    return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
}

cv::Mat auto_sensor_image(const std::vector<guchar> &jpeg, bool wide)
{
    cv::Mat image = auto_decode(jpeg);
    // cv::resize throws on an empty image, so a failed decode is passed on as it is.
    if (wide && !image.empty()) {
        // A square image counts as tall. The proportions are not kept when the input has another
        // aspect ratio.
        cv::Size size = image.cols > image.rows
                            ? cv::Size(WIDE_MATCH_LONG_SIDE, WIDE_MATCH_SHORT_SIDE)
                            : cv::Size(WIDE_MATCH_SHORT_SIDE, WIDE_MATCH_LONG_SIDE);
        cv::resize(image, image, size, 0, 0, cv::INTER_LINEAR);
    }
    return image;
}

cv::Mat auto_reduced_snapshot(const std::vector<guchar> &jpeg)
{
    cv::Mat image = auto_decode(jpeg);
    if (!image.empty())
        cv::resize(image, image, cv::Size(REDUCED_SNAPSHOT_WIDTH, REDUCED_SNAPSHOT_HEIGHT), 0, 0,
                   cv::INTER_LINEAR);
    return image;
}

auto_features auto_compute_features(const cv::Mat &image)
{
    auto_features features;
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create(
        cv::AKAZE::DESCRIPTOR_MLDB, FEATURE_DESCRIPTOR_SIZE, FEATURE_DESCRIPTOR_CHANNELS,
        FEATURE_THRESHOLD, FEATURE_OCTAVES, FEATURE_OCTAVE_LAYERS, cv::KAZE::DIFF_PM_G2);
    // Row i of the descriptors belongs to keypoint i, which auto_match_features relies on when it
    // turns match indices into points.
    akaze->detectAndCompute(image, cv::noArray(), features.keypoints, features.descriptors, false);
    return features;
}

// Each early return leaves homography false and the corners zero, so a caller has to check
// homography before using the outline; good is already set once the ratio test has run.
auto_match auto_match_features(const auto_features &object, int object_width, int object_height,
                               const auto_features &scene)
{
    auto_match result;
    if (object.descriptors.empty() || scene.descriptors.empty())
        return result;
    // MLDB descriptors are binary, so they are compared by the number of differing bits.
    cv::Ptr<cv::BFMatcher> matcher = cv::BFMatcher::create(cv::NORM_HAMMING, false);
    std::vector<std::vector<cv::DMatch>> neighbours;
    matcher->knnMatch(object.descriptors, scene.descriptors, neighbours, 2, cv::noArray(), false);
    std::vector<cv::Point2f> from, to;
    for (const std::vector<cv::DMatch> &row : neighbours) {
        // A match counts only when its best neighbour is clearly closer than the second. With a
        // ratio of 0.8, distances 40 and 60 pass (40 < 48) but 50 and 60 do not. A scene with a
        // single feature gives rows of one, which are skipped.
        if (row.size() < 2 || !(row[0].distance < MATCH_RATIO * row[1].distance))
            continue;
        from.push_back(object.keypoints[row[0].queryIdx].pt);
        to.push_back(scene.keypoints[row[0].trainIdx].pt);
    }
    result.good = (int)from.size();
    if (result.good < MATCH_MIN_GOOD)
        return result;
    cv::Mat mask, homography;
    try {
        homography = cv::findHomography(from, to, cv::RANSAC, HOMOGRAPHY_REPROJECTION_THRESHOLD,
                                        mask, HOMOGRAPHY_MAX_ITERATIONS, HOMOGRAPHY_CONFIDENCE);
    } catch (const cv::Exception &) {
        // A fit that throws counts as no outline, not as an error.
        return result;
    }
    if (homography.empty())
        return result;
    // Top left, top right, bottom right, bottom left: the score and the centre both depend on this
    // order.
    std::vector<cv::Point2f> corners = { cv::Point2f(0, 0), cv::Point2f((float)object_width, 0),
                                         cv::Point2f((float)object_width, (float)object_height),
                                         cv::Point2f(0, (float)object_height) };
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, homography);
    result.homography = true;
    result.inliers = cv::countNonZero(mask);
    for (int i = 0; i < 4; ++i) {
        result.corners[2 * i] = mapped[i].x;
        result.corners[2 * i + 1] = mapped[i].y;
    }
    return result;
}

int auto_outline_score(const float corners[8], int width, int height, double sensor_hfov,
                       double ptz_hfov, bool wide)
{
    const float *c = corners;
    /* x and y of corner k. */
    auto x = [c](int k) { return c[2 * k]; };
    auto y = [c](int k) { return c[2 * k + 1]; };
    // A mirrored or upside-down outline scores 0; corners that coincide still pass.
    if (x(0) > x(1) || x(3) > x(2) || y(0) > y(3) || y(1) > y(2))
        return 0;
    float expected_width, expected_height;
    if (wide) {
        float r = (float)(sensor_hfov / ptz_hfov);
        // The 4/3 turns the scene's 4:3 shape into the snapshot's 16:9: a 960x720 scene with r = 2
        // expects 640x360. The narrow case goes the other way, from 1280x720 with r = 4 to
        // 320x240.
        expected_width = width / r * 4 / 3;
        expected_height = height / r;
    } else {
        float r = (float)(ptz_hfov / sensor_hfov);
        expected_width = width / r;
        expected_height = height / r * 4 / 3;
    }
    float sum = 0;
    for (int k = 0; k < 4; ++k) {
        int next = (k + 1) % 4;
        // Even k are the top and bottom sides, measured along x; odd k are the right and left
        // ones, measured along y.
        if (k % 2 == 0) {
            int length = abs((int)(x(k) - x(next)));
            sum += abs((int)(length - expected_width));
        } else {
            int length = abs((int)(y(k) - y(next)));
            sum += abs((int)(length - expected_height));
        }
    }
    // The summed deviation is set against the scene's perimeter. Sides of 300 and 230 where 320
    // and 240 are expected, in 1280x720, add up to 60 of 4000, giving 98.5, cut to 98.
    float score = (1 - sum / (2 * (width + height))) * 100;
    return score < 0 ? 0 : (int)score;
}

gboolean auto_outline_centre(const float corners[8], double *x, double *y)
{
    // Slopes of the diagonals 0-2 and 1-3. Corners (0,0), (4,0), (4,2), (0,2) give 0.5 and -0.5,
    // intercepts 0 and 2, and the centre (2, 1).
    double a = ((double)corners[1] - corners[5]) / ((double)corners[0] - corners[4]);
    double b = ((double)corners[3] - corners[7]) / ((double)corners[2] - corners[6]);
    double k0 = corners[1] - corners[0] * a, k1 = corners[3] - corners[2] * b;
    *x = (k0 - k1) / (b - a);
    *y = k0 + a * *x;
    // Divisions by zero above are not tested for; they surface here as infinity or NaN. The
    // outputs are written even when the answer is FALSE.
    return isfinite(*x) && isfinite(*y);
}

double auto_sphere_distance(double pan1, double tilt1, double pan2, double tilt2)
{
    double r = pi / 180.0;
    double a[3] = { cos(tilt1 * r) * sin(pan1 * r), sin(tilt1 * r),
                    cos(tilt1 * r) * cos(pan1 * r) };
    double b[3] = { cos(tilt2 * r) * sin(pan2 * r), sin(tilt2 * r),
                    cos(tilt2 * r) * cos(pan2 * r) };
    double cross[3] = { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                        a[0] * b[1] - a[1] * b[0] };
    double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // atan2 stays accurate for tiny angles, where the arc cosine of the dot product would lose
    // digits. Working on vectors also handles the pan wrap: 179 and -179 at tilt 0 are 2 degrees
    // apart.
    return atan2(sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), dot) / r;
}

double auto_match_error(const world *world, int sensor, bool wide, double ptz_pan, double ptz_tilt,
                        const float corners[8], int width, int height)
{
    double x, y;
    if (!auto_outline_centre(corners, &x, &y))
        return -1;
    double found_pan, found_tilt, true_pan, true_tilt;
    if (wide) {
        world_sensor_pixel_direction(world, sensor, x, y, width, height, &found_pan, &found_tilt);
        true_pan = ptz_pan;
        true_tilt = ptz_tilt;
    } else {
        world_ptz_pixel_direction(world, ptz_pan, ptz_tilt, x, y, width, height, &found_pan,
                                  &found_tilt);
        // The sensor's centre is taken in its own grab size, since width and height describe the
        // snapshot here.
        world_sensor_pixel_direction(world, sensor, NARROW_GRAB_WIDTH / 2.0,
                                     NARROW_GRAB_HEIGHT / 2.0, NARROW_GRAB_WIDTH,
                                     NARROW_GRAB_HEIGHT, &true_pan, &true_tilt);
    }
    return auto_sphere_distance(found_pan, found_tilt, true_pan, true_tilt);
}

double auto_grid_share(const world *world, int sensor, double ptz_pan, double ptz_tilt)
{
    const world_scene *scene = world_get_scene(world);
    const world_sensor &s = scene->sensors[sensor];
    bool portrait = s.mounting_rotation == 90 || s.mounting_rotation == 270;
    // A sensor mounted at 90 or 270 degrees delivers its image with the sides swapped.
    int width = portrait ? s.height : s.width, height = portrait ? s.width : s.height;
    bool wide = s.hfov > scene->ptz.reference_hfov;
    int inside = 0, total = 0;
    for (int i = 0; i <= 20; ++i)
        for (int j = 0; j <= 20; ++j, ++total) {
            double pan, tilt, u, v;
            if (wide) {
                world_ptz_pixel_direction(world, ptz_pan, ptz_tilt, 1280 * i / 20.0, 720 * j / 20.0,
                                          1280, 720, &pan, &tilt);
                // Adds 1 for a point that projects inside the other image, borders included. u and
                // v are read only after the projection succeeded.
                inside += world_sensor_direction_pixel(world, sensor, pan, tilt, width, height, &u,
                                                       &v) &&
                          u >= 0 && u <= width && v >= 0 && v <= height;
            } else {
                world_sensor_pixel_direction(world, sensor, width * i / 20.0, height * j / 20.0,
                                             width, height, &pan, &tilt);
                inside += world_ptz_direction_pixel(world, ptz_pan, ptz_tilt, pan, tilt, 1280, 720,
                                                    &u, &v) &&
                          u >= 0 && u <= 1280 && v >= 0 && v <= 720;
            }
        }
    // The samples are 21 x 21 = 441 points, edges included.
    return (double)inside / total;
}

gboolean auto_grid_sees(const world *world, int sensor, double ptz_pan, double ptz_tilt)
{
    const world_sensor &s = world_get_scene(world)->sensors[sensor];
    bool portrait = s.mounting_rotation == 90 || s.mounting_rotation == 270;
    int width = portrait ? s.height : s.width, height = portrait ? s.width : s.height;
    // Tests 17 x 13 points of the sensor's image, wide or narrow alike, and stops at the first one
    // in view.
    for (int i = 0; i <= 16; ++i)
        for (int j = 0; j <= 12; ++j) {
            double pan, tilt, u, v;
            world_sensor_pixel_direction(world, sensor, width * i / 16.0, height * j / 12.0, width,
                                         height, &pan, &tilt);
            if (world_ptz_direction_pixel(world, ptz_pan, ptz_tilt, pan, tilt, 1280, 720, &u, &v) &&
                u >= 0 && u <= 1280 && v >= 0 && v <= 720)
                return TRUE;
        }
    return FALSE;
}

world_resolution auto_snapshot_size(const world_ptz &ptz)
{
    world_resolution chosen = ptz.resolutions[0];
    // Later entries overwrite earlier ones: heights 1080, 900, 720, 480, 360 give 720. The list
    // must not be empty, and with one or two entries the first is kept.
    for (size_t i = 1; i + 1 < ptz.resolutions.size(); ++i)
        if (ptz.resolutions[i].height >= SNAPSHOT_MIN_HEIGHT)
            chosen = ptz.resolutions[i];
    return chosen;
}
