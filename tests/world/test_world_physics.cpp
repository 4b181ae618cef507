/*
 * The geometry library and the ground truth checked against the rendered world itself: a spot
 * picked in one image must appear where the geometry says when a camera is pointed there.
 */
#include "world_geometry.h"

#include "gimbalgeo.h"
#include "qscale.h"
#include "workflow/auto/auto_parameters.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

using namespace world_test;

namespace {

const int kWidth = 1280, kHeight = 720;

/* The pan and tilt gimbalgeo gives for pixel (x, y) of a snapshot at (pan, tilt), configured as the
 * automatic calibration configures it for a PTZ snapshot (size, direction, horizontal, vertical
 * field of view; here the true vertical one), the fixed-point results turned into degrees with
 * qs_xtof_tab[16]. */
void geometry_pixel(double pan, double tilt, double hfov, double vfov, int width, int height, int x,
                    int y, float *out_pan, float *out_tilt)
{
    gimbalgeo_context *ctx = gimbalgeo_context_create();
    ASSERT_NE(ctx, nullptr);
    gimbalgeo_set_pic_dim(ctx, width, height);
    gimbalgeo_set_pantilt_f(ctx, (float)pan, (float)tilt);
    gimbalgeo_set_horiz_fov_f(ctx, (float)hfov);
    gimbalgeo_set_vert_fov_f(ctx, (float)vfov);
    int32_t fixed_pan = 0, fixed_tilt = 0;
    EXPECT_EQ(gimbalgeo_to_ptz_x(ctx, &fixed_pan, &fixed_tilt, x, y), 0);
    const float s = qs_xtof_tab[16];
    *out_pan = (float)fixed_pan * s;
    *out_tilt = (float)fixed_tilt * s;
    gimbalgeo_context_delete(ctx);
}

pinhole ptz_camera(const world *w, double pan, double tilt)
{
    return pinhole{ pan,
                    tilt,
                    0.0,
                    world_get_scene(w)->ptz.reference_hfov,
                    world_ptz_vfov(w, kWidth, kHeight),
                    kWidth,
                    kHeight };
}

} // namespace

/* Render a snapshot, take textured pixels (the corners among them), ask gimbalgeo where each lies,
 * point the PTZ camera there: the spot must sit at the new snapshot's centre. */
class GeometryAgainstRenderer : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(GeometryAgainstRenderer, PixelSpotLandsAtCentreOfNewSnapshot)
{
    const world *w = default_world();
    const double pan = GetParam().first, tilt = GetParam().second;
    const pinhole first = ptz_camera(w, pan, tilt);
    cv::Mat image = grey(world_render_ptz(w, pan, tilt, kWidth, kHeight));
    const std::vector<cv::Point> points = textured_points(image, 12, 20, 6);
    ASSERT_EQ(points.size(), 14u);
    double worst = 0.0;
    for (const cv::Point &p : points) {
        float target_pan, target_tilt;
        geometry_pixel(pan, tilt, first.hfov, first.vfov, kWidth, kHeight, p.x, p.y, &target_pan,
                       &target_tilt);
        const pinhole second = ptz_camera(w, target_pan, target_tilt);
        cv::Mat check = grey(world_render_ptz(w, target_pan, target_tilt, kWidth, kHeight));
        double score = 0.0;
        cv::Point2d found = locate_spot(image, first, p.x, p.y, check, second, kWidth / 2.0,
                                        kHeight / 2.0, 12, 24, &score);
        SCOPED_TRACE(testing::Message()
                     << "snapshot (" << pan << ", " << tilt << ") pixel (" << p.x << ", " << p.y
                     << ") -> (" << target_pan << ", " << target_tilt << ")");
        EXPECT_GT(score, 0.85);
        const double error = std::hypot(found.x - kWidth / 2.0, found.y - kHeight / 2.0);
        worst = std::max(worst, error);
        EXPECT_LT(error, 1.0) << "found at (" << found.x << ", " << found.y << ")";
    }
    RecordProperty("worst_error_px", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Poses, GeometryAgainstRenderer,
                         ::testing::Values(std::make_pair(30.0, -35.0), std::make_pair(150.0, 0.0),
                                           std::make_pair(-90.0, -70.0),
                                           std::make_pair(179.5, -20.0),
                                           std::make_pair(-0.5, 30.0)));

TEST(GeometryAgainstRenderer, CentrePixelGivesThePoseExactly)
{
    const world *w = default_world();
    for (double tilt : auto_grid_tilts)
        for (double pan : auto_grid_pans) {
            float p, t;
            geometry_pixel(pan, tilt, 60.0, world_ptz_vfov(w, kWidth, kHeight), kWidth, kHeight,
                           kWidth / 2, kHeight / 2, &p, &t);
            EXPECT_EQ(p, (float)pan);
            EXPECT_EQ(t, (float)tilt);
        }
}

/* The ground truth of a sensor pixel, checked by pointing a camera there.  The check view has the
 * sensor's angular resolution at that pixel (a wide lens's corners resolve finer angles than its
 * centre), so the spot is compared at matching scale. */
static double check_sensor_ground_truth(const world *w, int sensor, int width, int height,
                                        double k1)
{
    double worst = 0.0;
    double hfov, vfov;
    world_sensor_fov(w, sensor, width, height, &hfov, &vfov);
    const world_sensor &s = world_get_scene(w)->sensors[sensor];
    const pinhole camera{ s.pan, s.tilt, s.roll, hfov, vfov, width, height, k1 };
    cv::Mat image = grey(world_render_sensor(w, sensor, width, height));
    EXPECT_EQ(image.cols, width);
    EXPECT_EQ(image.rows, height);
    const int check_size = 201;

    for (const cv::Point &p : textured_points(image, 12, 20, 6)) {
        double pan, tilt;
        world_sensor_pixel_direction(w, sensor, p.x, p.y, width, height, &pan, &tilt);
        /* The angle one sensor pixel spans there, from the solid angle of a pixel step in u and v. */
        double d0[3], du[3], dv[3];
        camera.ray(p.x, p.y, d0);
        camera.ray(p.x + 1.0, p.y, du);
        camera.ray(p.x, p.y + 1.0, dv);
        double eu[3], ev[3];
        for (int i = 0; i < 3; ++i) {
            eu[i] = du[i] - d0[i];
            ev[i] = dv[i] - d0[i];
        }
        const double cross[3] = { eu[1] * ev[2] - eu[2] * ev[1], eu[2] * ev[0] - eu[0] * ev[2],
                                  eu[0] * ev[1] - eu[1] * ev[0] };
        const double pixel_angle = std::sqrt(
            std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]));
        const double check_fov = 2.0 * std::atan((check_size / 2.0) * pixel_angle) * 180.0 / M_PI;
        const pinhole check_camera{ pan, tilt, 0.0, check_fov, check_fov, check_size, check_size };
        cv::Mat check = grey(
            world_render(w, pan, tilt, 0.0, check_fov, check_fov, check_size, check_size));
        double score = 0.0;
        cv::Point2d found = locate_spot(image, camera, p.x, p.y, check, check_camera,
                                        check_size / 2.0, check_size / 2.0, 12, 24, &score);
        SCOPED_TRACE(testing::Message() << "sensor" << sensor << " pixel (" << p.x << ", " << p.y
                                        << ") -> (" << pan << ", " << tilt << ")");
        EXPECT_GT(score, 0.8);
        const double error = std::hypot(found.x - check_size / 2.0, found.y - check_size / 2.0);
        worst = std::max(worst, error);
        EXPECT_LT(error, 1.0) << "found at (" << found.x << ", " << found.y << ")";
    }
    return worst;
}

TEST(GroundTruthAgainstRenderer, SensorPixelDirectionShowsTheSameSpot)
{
    const world *w = default_world();
    double worst = 0.0;
    for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor) {
        const world_sensor &s = world_get_scene(w)->sensors[sensor];
        worst = std::max(worst, check_sensor_ground_truth(w, sensor, s.width, s.height, 0.0));
    }
    RecordProperty("worst_error_px", std::to_string(worst));
}

TEST(GroundTruthAgainstRenderer, WithLensDistortionRollAndMounting)
{
    world_scene scene;
    world_scene_default(&scene);
    scene.panorama_width = 4096;
    scene.realism.distortion_k1 = 0.08;
    scene.sensors[1].roll = 4.0;
    scene.sensors[2].mounting_rotation = 90;
    scene.sensors[3].roll = -3.0;
    g_autoptr(GError) error = nullptr;
    g_autoptr(world) w = world_new(&scene, &error);
    ASSERT_TRUE(w) << error->message;
    double worst = check_sensor_ground_truth(w, 1, 1280, 960, 0.08);
    worst = std::max(
        worst, check_sensor_ground_truth(w, 2, 960, 1280, 0.08)); /* portrait: mounted at 90 */
    worst = std::max(worst, check_sensor_ground_truth(w, 3, 800, 600, 0.08));
    RecordProperty("worst_error_px", std::to_string(worst));
}

/* The default scene promises that each narrow sensor lies wholly inside the PTZ view at one grid
 * position, and that each wide sensor sees the PTZ camera's image centre at some grid position. */
TEST(DefaultScene, NarrowSensorsLieWhollyInsideThePtzViewAtAGridPosition)
{
    const world *w = default_world();
    const world_scene *scene = world_get_scene(w);
    const struct {
        int sensor;
        double pan, tilt;
    } expected[] = { { 0, 30, -35 }, { 2, -150, -35 } };
    for (const auto &e : expected) {
        const world_sensor &s = scene->sensors[e.sensor];
        ASSERT_LT(s.hfov, scene->ptz.reference_hfov);
        double worst_margin = 1e9;
        for (int i = 0; i <= 40; ++i)
            for (int edge = 0; edge < 4; ++edge) {
                double u = edge < 2 ? i * s.width / 40.0 : (edge == 2 ? 0 : s.width);
                double v = edge < 2 ? (edge == 0 ? 0 : s.height) : i * s.height / 40.0;
                double pan, tilt, x, y;
                world_sensor_pixel_direction(w, e.sensor, u, v, s.width, s.height, &pan, &tilt);
                ASSERT_TRUE(world_ptz_direction_pixel(w, e.pan, e.tilt, pan, tilt, kWidth, kHeight,
                                                      &x, &y));
                worst_margin = std::min({ worst_margin, x, y, kWidth - x, kHeight - y });
            }
        EXPECT_GT(worst_margin, 0.0)
            << "sensor" << e.sensor << " at grid (" << e.pan << ", " << e.tilt << ")";
    }
    for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor) {
        const world_sensor &s = scene->sensors[sensor];
        if (s.hfov <= scene->ptz.reference_hfov)
            continue;
        int positions = 0;
        for (double tilt : auto_grid_tilts)
            for (double pan : auto_grid_pans) {
                double u, v;
                if (world_sensor_direction_pixel(w, sensor, pan, tilt, s.width, s.height, &u, &v) &&
                    u >= 0 && v >= 0 && u <= s.width && v <= s.height)
                    ++positions;
            }
        EXPECT_GE(positions, 2) << "wide sensor" << sensor;
    }
}

/* The calibration's matcher (AKAZE, ratio test, RANSAC homography, with its parameters) on this world: a sensor image is found in the
 * PTZ snapshot where it truly lies, and not found where it does not lie. */
namespace {

struct features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

features akaze(const cv::Mat &image)
{
    features f;
    auto detector = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, FEATURE_DESCRIPTOR_SIZE,
                                      FEATURE_DESCRIPTOR_CHANNELS, FEATURE_THRESHOLD,
                                      FEATURE_OCTAVES, FEATURE_OCTAVE_LAYERS, cv::KAZE::DIFF_PM_G2);
    detector->detectAndCompute(image, cv::noArray(), f.keypoints, f.descriptors);
    return f;
}

cv::Mat through_jpeg(const cv::Mat &image)
{
    std::vector<guchar> jpeg;
    EXPECT_TRUE(world_encode_jpeg(image, 25, &jpeg, nullptr));
    return cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
}

/* Homography object -> scene; empty when fewer than MATCH_MIN_GOOD ratio-tested matches; *inliers
 * counted. */
cv::Mat match(const features &object, const features &scene, int *inliers)
{
    *inliers = 0;
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher::create(cv::NORM_HAMMING, false)
        ->knnMatch(object.descriptors, scene.descriptors, knn, 2);
    std::vector<cv::Point2f> from, to;
    for (const auto &m : knn)
        if (m.size() == 2 && m[0].distance < MATCH_RATIO * m[1].distance) {
            from.push_back(object.keypoints[m[0].queryIdx].pt);
            to.push_back(scene.keypoints[m[0].trainIdx].pt);
        }
    if (from.size() < MATCH_MIN_GOOD)
        return cv::Mat();
    cv::Mat mask;
    cv::Mat h = cv::findHomography(from, to, cv::RANSAC, HOMOGRAPHY_REPROJECTION_THRESHOLD, mask,
                                   HOMOGRAPHY_MAX_ITERATIONS, HOMOGRAPHY_CONFIDENCE);
    if (!h.empty())
        *inliers = cv::countNonZero(mask);
    return h;
}

} // namespace

TEST(Matching, NarrowSensorIsFoundInThePtzSnapshotWhereItLies)
{
    const world *w = default_world();
    features sensor = akaze(through_jpeg(world_render_sensor(w, 0, 800, 600)));
    features snapshot = akaze(through_jpeg(world_render_ptz(w, 30, -35, kWidth, kHeight)));
    EXPECT_GT(sensor.keypoints.size(), 300u);
    EXPECT_GT(snapshot.keypoints.size(), 600u);
    int inliers = 0;
    cv::Mat h = match(sensor, snapshot, &inliers);
    ASSERT_FALSE(h.empty());
    EXPECT_GT(inliers, 100);
    /* The sensor's image centre maps to where the ground truth puts it. */
    double pan, tilt, u, v;
    world_sensor_pixel_direction(w, 0, 400, 300, 800, 600, &pan, &tilt);
    ASSERT_TRUE(world_ptz_direction_pixel(w, 30, -35, pan, tilt, kWidth, kHeight, &u, &v));
    std::vector<cv::Point2f> centre = { { 400.0f, 300.0f } }, mapped;
    cv::perspectiveTransform(centre, mapped, h);
    EXPECT_LT(std::hypot(mapped[0].x - u, mapped[0].y - v), 1.5);

    /* Where the PTZ camera looks elsewhere there is nothing to find. */
    features elsewhere = akaze(through_jpeg(world_render_ptz(w, 30, 0, kWidth, kHeight)));
    match(sensor, elsewhere, &inliers);
    EXPECT_LT(inliers, 15);
}

TEST(Matching, ReducedSnapshotIsFoundInAWideSensorImage)
{
    const world *w = default_world();
    cv::Mat sensor_image = through_jpeg(world_render_sensor(w, 3, 1280, 960));
    cv::resize(sensor_image, sensor_image, cv::Size(960, 720), 0, 0, cv::INTER_LINEAR);
    cv::Mat snapshot = through_jpeg(world_render_ptz(w, -90, -35, kWidth, kHeight));
    cv::resize(snapshot, snapshot, cv::Size(800, 450), 0, 0, cv::INTER_LINEAR);
    int inliers = 0;
    cv::Mat h = match(akaze(snapshot), akaze(sensor_image), &inliers);
    ASSERT_FALSE(h.empty());
    EXPECT_GT(inliers, 50);
    double u, v;
    ASSERT_TRUE(world_sensor_direction_pixel(w, 3, -90, -35, 960, 720, &u, &v));
    std::vector<cv::Point2f> centre = { { 400.0f, 225.0f } }, mapped;
    cv::perspectiveTransform(centre, mapped, h);
    EXPECT_LT(std::hypot(mapped[0].x - u, mapped[0].y - v), 1.5);
}
