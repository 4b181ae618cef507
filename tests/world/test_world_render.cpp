/* The panorama and the renderer: determinism, texture everywhere, seams, sizes, realism, JPEG,
 * ground-truth functions, knocks and PTZ movement. */
#include "world_geometry.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <thread>

using namespace world_test;

namespace {

// Hashes only the bytes of the pixels, taken row by row through ptr(), so padding between the rows
// of a matrix cannot change the sum. Size and type are not hashed; a caller who cares about them
// has to check them separately.
guint64 checksum(const cv::Mat &image)
{
    guint64 h = 1469598103934665603ull; /* FNV-1a over the rows */
    for (int y = 0; y < image.rows; ++y) {
        const uchar *row = image.ptr<uchar>(y);
        // The length of a row in bytes is columns times element size: an 8192 pixel wide CV_8UC3
        // row gives 24576 bytes.
        for (size_t i = 0; i < image.cols * image.elemSize(); ++i)
            h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}

// The caller owns the returned world and holds it in a g_autoptr. The function returns a value, so
// it cannot use ASSERT_*, which needs a void function; a failed world_new is recorded as a test
// failure and null is still returned.
world *make_world(guint32 seed, int width)
{
    world_scene scene;
    world_scene_default(&scene);
    scene.seed = seed;
    scene.panorama_width = width;
    GError *error = nullptr;
    world *w = world_new(&scene, &error);
    EXPECT_TRUE(w) << (error ? error->message : "");
    g_clear_error(&error);
    return w;
}

} // namespace

TEST(Panorama, DeterministicForASeedWhateverTheThreads)
{
    const world *w = default_world();
    cv::Mat panorama = world_get_panorama(w);
    ASSERT_EQ(panorama.cols, 8192);
    ASSERT_EQ(panorama.rows, 4096);
    ASSERT_EQ(panorama.type(), CV_8UC3);
    // The thread count is a process-wide OpenCV setting, so it is saved here and put back below;
    // otherwise every later test in this process would run on one thread.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    // Seed and width have to match those of default_world(), or the two checksums could not agree.
    g_autoptr(world) again = make_world(1, 8192);
    cv::setNumThreads(threads);
    EXPECT_EQ(checksum(world_get_panorama(again)), checksum(panorama));
}

TEST(Panorama, DiffersBetweenSeedsAndKeepsItsWorldAtOtherWidths)
{
    g_autoptr(world) one = make_world(1, 2048);
    g_autoptr(world) two = make_world(2, 2048);
    EXPECT_NE(checksum(world_get_panorama(one)), checksum(world_get_panorama(two)));
    // A differing checksum needs only one differing byte. This asks for more: the L1 norm divided
    // by all 2048 x 1024 x 3 samples is the mean difference per channel, and it must exceed 20
    // levels of 255.
    EXPECT_GT(cv::norm(world_get_panorama(one), world_get_panorama(two), cv::NORM_L1) /
                  (2048.0 * 1024 * 3),
              20.0);
    /* The same seed at another width is the same world, only less detailed. */
    cv::Mat coarse;
    // Going from 8192 x 4096 to 2048 x 1024, INTER_AREA averages each block of 4 x 4 pixels, so
    // fine detail is averaged away instead of aliasing into the small image.
    cv::resize(world_get_panorama(default_world()), coarse, cv::Size(2048, 1024), 0, 0,
               cv::INTER_AREA);
    cv::Mat a, b;
    // With a size of 0 x 0 OpenCV derives the kernel from the sigma of 3. The blur removes the
    // pixel-level detail in which the two widths may differ, leaving the larger shapes to compare.
    cv::GaussianBlur(coarse, a, cv::Size(0, 0), 3);
    cv::GaussianBlur(world_get_panorama(one), b, cv::Size(0, 0), 3);
    // The limit of 6 levels lies well below the 20 by which two different seeds must differ, so a
    // different world cannot pass as the same one.
    EXPECT_LT(cv::norm(a, b, cv::NORM_L1) / (2048.0 * 1024 * 3), 6.0);
}

/* No large flat areas anywhere, the poles included: the six faces of a cube around the camera,
 * each cut into tiles of about 2.8 degrees, every tile textured. */
TEST(Panorama, TexturedEverywhere)
{
    const world *w = default_world();
    // Pan and tilt of the face centres. Six square views of 90 degrees meet at their edges and
    // together cover the whole sphere.
    const double faces[6][2] = {
        { 0, 0 }, { 90, 0 }, { 180, 0 }, { -90, 0 }, { 0, 90 }, { 0, -90 }
    };
    double lowest = 1e9;
    for (const auto &face : faces) {
        // 1024 pixels split into 32 tiles of 32 pixels each way, which makes 1024 tiles a face and
        // 6144 in all.
        cv::Mat g = grey(world_render(w, face[0], face[1], 0.0, 90.0, 90.0, 1024, 1024));
        for (int y = 0; y + 32 <= g.rows; y += 32)
            for (int x = 0; x + 32 <= g.cols; x += 32) {
                cv::Scalar mean, std;
                cv::meanStdDev(g(cv::Rect(x, y, 32, 32)), mean, std);
                // The smallest deviation goes into the test report, where it shows how much room
                // is left above the limit of 5.
                lowest = std::min(lowest, std[0]);
                EXPECT_GT(std[0], 5.0)
                    << "face (" << face[0] << ", " << face[1] << ") tile " << x << "," << y;
            }
    }
    RecordProperty("lowest_tile_std", std::to_string(lowest));
}

/* Neither the pan wrap nor the poles leave a seam: across them, neighbouring pixels differ no more
 * than anywhere else. */
TEST(Panorama, NoSeamAtTheWrapOrThePoles)
{
    const world *w = default_world();
    // Each view is aimed straight at a place where a seam could show, so the seam would fall in
    // the middle of the image, at columns or rows 199 to 201 of 400.
    struct {
        double pan, tilt;
        bool vertical_seam;
    } views[] = {
        { 180.0, 0.0, true }, { 180.0, -60.0, true }, { 0.0, -90.0, false }, { 0.0, 90.0, false }
    };
    for (const auto &view : views) {
        cv::Mat g = grey(world_render(w, view.pan, view.tilt, 0.0, 20.0, 20.0, 400, 400));
        // Float input keeps the averages below from being rounded to whole levels, and the
        // at<float> reads rely on this type.
        cv::Mat f;
        g.convertTo(f, CV_32F);
        /* Mean absolute difference between neighbouring columns, for every column pair. */
        cv::Mat diff;
        // Subtracting the image from itself shifted by one column gives 399 columns of
        // differences; column i compares pixels i and i + 1.
        cv::absdiff(f.colRange(1, f.cols), f.colRange(0, f.cols - 1), diff);
        cv::Mat per_column;
        // Dimension 0 collapses the rows, leaving one row with 399 averages.
        cv::reduce(diff, per_column, 0, cv::REDUCE_AVG);
        double overall = cv::mean(per_column)[0];
        // Entries 199 and 200 compare columns 199 with 200 and 200 with 201. Taking the larger one
        // catches a seam on either side of the middle.
        double at_centre = std::max(per_column.at<float>(0, 199), per_column.at<float>(0, 200));
        // The limit is relative to the view's own average, so it holds for strongly and weakly
        // textured views alike.
        EXPECT_LT(at_centre, 2.0 * overall) << "view (" << view.pan << ", " << view.tilt << ")";
        /* Across the pole (rows) as well. */
        cv::absdiff(f.rowRange(1, f.rows), f.rowRange(0, f.rows - 1), diff);
        // Dimension 1 collapses the columns instead, so the result is now a single column and is
        // indexed (row, 0) below.
        cv::reduce(diff, per_column, 1, cv::REDUCE_AVG);
        overall = cv::mean(per_column)[0];
        at_centre = std::max(per_column.at<float>(199, 0), per_column.at<float>(200, 0));
        EXPECT_LT(at_centre, 2.0 * overall)
            << "view (" << view.pan << ", " << view.tilt << ") rows";
    }
    /* The same direction by another name renders the same. */
    EXPECT_EQ(cv::norm(world_render(w, 180.0, -10.0, 0.0, 30, 20, 300, 200),
                       world_render(w, -180.0, -10.0, 0.0, 30, 20, 300, 200), cv::NORM_INF),
              0.0);
}

TEST(Render, EveryCameraAtTheAskedSize)
{
    const world *w = default_world();
    for (const world_resolution &r : world_get_scene(w)->ptz.resolutions) {
        cv::Mat snapshot = world_render_ptz(w, 30.0, -35.0, r.width, r.height);
        EXPECT_EQ(snapshot.cols, r.width);
        EXPECT_EQ(snapshot.rows, r.height);
        EXPECT_EQ(snapshot.type(), CV_8UC3);
    }
    for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor)
        for (cv::Size size : { cv::Size(1280, 960), cv::Size(800, 600), cv::Size(333, 251) }) {
            cv::Mat image = world_render_sensor(w, sensor, size.width, size.height);
            EXPECT_EQ(image.size(), size);
        }
    cv::Mat odd = world_render(w, 10.0, 10.0, 5.0, 40.0, 30.0, 101, 77);
    EXPECT_EQ(odd.size(), cv::Size(101, 77));
    /* Rendering is repeatable (cached tables or not). */
    cv::Mat first = world_render_ptz(w, 12.3, -4.5, 1280, 720);
    // Twenty other poses at another size come between the two renders, so the second one cannot
    // count on tables left by the first. The pans run up to 323, past the 180 where pan wraps.
    for (int i = 0; i < 20; ++i)
        world_render_ptz(w, i * 17.0, -30.0, 640, 360);
    EXPECT_EQ(cv::norm(first, world_render_ptz(w, 12.3, -4.5, 1280, 720), cv::NORM_INF), 0.0);
}

TEST(Render, FieldsOfView)
{
    const world *w = default_world();
    // The PTZ camera sees 60 degrees across and its pixels are square, so the half-angle's tangent
    // shrinks with the aspect: tan(30) x 720 / 1280 = 0.3248, whose arctangent is 17.99 degrees,
    // or 35.98 for the full height.
    EXPECT_DOUBLE_EQ(world_ptz_vfov(w, 1280, 720),
                     2.0 * std::atan(std::tan(M_PI / 6.0) * 720.0 / 1280.0) * 180.0 / M_PI);
    // A literal value guards against an error that the formula above might share with the code
    // under test.
    EXPECT_NEAR(world_ptz_vfov(w, 1280, 720), 35.98, 0.01);
    double hfov, vfov;
    const world_sensor &s = world_get_scene(w)->sensors[3];
    world_sensor_fov(w, 3, 1280, 960, &hfov, &vfov);
    // Compared exactly: for a 4:3 image the configured angles must come back as they are, not
    // recomputed through tangents with a rounding error.
    EXPECT_EQ(hfov, s.hfov);
    EXPECT_EQ(vfov, s.vfov);
    world_sensor_fov(w, 3, 800, 600, &hfov, &vfov);
    EXPECT_EQ(hfov, s.hfov);
    EXPECT_EQ(vfov, s.vfov);
    /* Another aspect keeps the width's field of view and the pixel shape. */
    world_sensor_fov(w, 3, 1280, 720, &hfov, &vfov);
    EXPECT_EQ(hfov, s.hfov);
    EXPECT_NEAR(vfov, world_square_vfov(s.hfov, 1280, 720), 1e-9);

    // A copy of the scene, so the shared default world keeps its settings. The narrower panorama
    // makes the second world smaller; the fields of view asked for below do not depend on it.
    world_scene scene = *world_get_scene(w);
    scene.panorama_width = 1024;
    // A quarter turn of the mounting makes the image portrait, so it is asked for at 960 x 1280
    // and the two configured angles change places.
    scene.sensors[1].mounting_rotation = 270;
    g_autoptr(GError) error = nullptr;
    g_autoptr(world) rotated = world_new(&scene, &error);
    // The message is only evaluated when the assertion fails, so the null error of a successful
    // world_new is not dereferenced.
    ASSERT_TRUE(rotated) << error->message;
    world_sensor_fov(rotated, 1, 960, 1280, &hfov, &vfov);
    EXPECT_EQ(hfov, scene.sensors[1].vfov);
    EXPECT_EQ(vfov, scene.sensors[1].hfov);
}

TEST(GroundTruth, CentresEdgesRollAndInverse)
{
    const world *w = default_world();
    for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor) {
        const world_sensor &s = world_get_scene(w)->sensors[sensor];
        double pan, tilt;
        // Pixel coordinates are continuous, running from 0 at one edge to the full width or height
        // at the other, so the centre of 1280 x 960 is (640, 480). Roll turns the image about this
        // point and cannot move it.
        world_sensor_pixel_direction(w, sensor, 640, 480, 1280, 960, &pan, &tilt);
        EXPECT_NEAR(pan, s.pan, 1e-9);
        EXPECT_NEAR(tilt, s.tilt, 1e-9);
        world_sensor_pixel_direction(w, sensor, 400, 300, 800, 600, &pan, &tilt);
        EXPECT_NEAR(pan, s.pan, 1e-9);
        // The outermost values are the image's edges, where errors in field of view, roll or
        // distortion are larger than near the centre.
        for (double u : { 0.0, 100.5, 1280.0 })
            for (double v : { 0.0, 333.0, 960.0 }) {
                double x, y;
                world_sensor_pixel_direction(w, sensor, u, v, 1280, 960, &pan, &tilt);
                // A failed ASSERT leaves the test here, so x and y are not compared unless the
                // function reported a pixel.
                ASSERT_TRUE(world_sensor_direction_pixel(w, sensor, pan, tilt, 1280, 960, &x, &y));
                EXPECT_NEAR(x, u, 1e-6);
                EXPECT_NEAR(y, v, 1e-6);
            }
    }
    /* The PTZ camera: the edges of the centre row and column lie half the field of view away. */
    double pan, tilt;
    // The middle of the right edge: 10 + 60 / 2 = 40 degrees of pan. At tilt 0 the centre row lies
    // on the horizon, so the tilt stays 0 all the way out.
    world_ptz_pixel_direction(w, 10.0, 0.0, 1280, 360, 1280, 720, &pan, &tilt);
    EXPECT_NEAR(pan, 40.0, 1e-9);
    EXPECT_NEAR(tilt, 0.0, 1e-9);
    world_ptz_pixel_direction(w, 10.0, -35.0, 640, 0, 1280, 720, &pan, &tilt);
    EXPECT_NEAR(pan, 10.0, 1e-9);
    // Row 0 is the top and tilt grows upwards, so half the vertical angle is added: -35 + 17.99 is
    // about -17.01 degrees.
    EXPECT_NEAR(tilt, -35.0 + world_ptz_vfov(w, 1280, 720) / 2.0, 1e-9);
    double u, v;
    // The direction lies straight behind the camera and has no pixel. The function must say so
    // instead of returning the mirrored point a plain projection would give.
    EXPECT_FALSE(world_ptz_direction_pixel(w, 0.0, 0.0, 180.0, 0.0, 1280, 720, &u, &v));

    /* A positive roll turns the image clockwise: a spot straight above the centre moves right. */
    world_scene scene = *world_get_scene(w);
    scene.panorama_width = 1024;
    scene.sensors[0].roll = 10.0;
    g_autoptr(GError) error = nullptr;
    g_autoptr(world) rolled = world_new(&scene, &error);
    ASSERT_TRUE(rolled) << error->message;
    ASSERT_TRUE(world_sensor_direction_pixel(rolled, 0, scene.sensors[0].pan,
                                             scene.sensors[0].tilt + 5.0, 1280, 960, &u, &v));
    // Without roll the spot would stay in column 640. The margin of 10 pixels rules out a missing
    // roll as well as one of the wrong sign.
    EXPECT_GT(u, 640.0 + 10.0);
    // Rows count downwards, so a spot above the centre has a smaller v.
    EXPECT_LT(v, 480.0 - 10.0);
}

TEST(Realism, OffByDefaultAndEachSettingWorks)
{
    const world *w = default_world();
    /* Off: two frames are identical, and a sensor shows exactly the plain view. */
    const world_sensor &s = world_get_scene(w)->sensors[0];
    cv::Mat a = world_render_sensor(w, 0, 800, 600), b = world_render_sensor(w, 0, 800, 600);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_EQ(
        cv::norm(a, world_render(w, s.pan, s.tilt, s.roll, s.hfov, s.vfov, 800, 600), cv::NORM_INF),
        0.0);

    world_scene scene = *world_get_scene(w);
    scene.panorama_width = 2048;
    scene.realism.noise_sigma = 4.0;
    // Exposure is indexed by camera: entry 1 belongs to sensor1, and entry 4, the one after
    // sensors 0 to 3, to the PTZ camera.
    scene.realism.exposure[1] = 0.5;
    scene.realism.exposure[4] = 1.2;
    scene.realism.distortion_k1 = 0.1;
    g_autoptr(GError) error = nullptr;
    g_autoptr(world) real = world_new(&scene, &error);
    ASSERT_TRUE(real) << error->message;
    /* Noise: every frame its own, of about the asked strength. */
    cv::Mat n1 = world_render_sensor(real, 0, 800, 600),
            n2 = world_render_sensor(real, 0, 800, 600);
    cv::Mat d;
    // The signed float result matters: an 8-bit subtraction would clip the negative differences to
    // 0 and falsify the deviation measured below.
    cv::subtract(n1, n2, d, cv::noArray(), CV_32F);
    cv::Scalar mean, std;
    // reshape(1) turns the three colour channels into one, so a single deviation covers all
    // samples.
    cv::meanStdDev(d.reshape(1), mean, std);
    // The difference of two independent noises has sqrt(2) times the deviation of one: 4 x 1.414 =
    // 5.66. The same noise in both frames would cancel out to 0.
    EXPECT_NEAR(std[0], 4.0 * std::sqrt(2.0), 0.5);
    /* Exposure: sensor1 at half the brightness of its plain view, the PTZ camera brighter. */
    scene.realism.noise_sigma = 0.0;
    // With noise and distortion off, exposure is the only thing left that can separate a sensor's
    // image from its plain view. This world is also the undistorted reference for the corner check
    // further down, while `real` keeps its own k1 of 0.1.
    scene.realism.distortion_k1 = 0.0;
    g_autoptr(world) exposed = world_new(&scene, &error);
    ASSERT_TRUE(exposed) << error->message;
    const world_sensor &s1 = scene.sensors[1];
    // world_render takes a bare view and no camera, so no camera's exposure applies to it and it
    // can serve as the baseline.
    double plain = cv::mean(
        grey(world_render(exposed, s1.pan, s1.tilt, s1.roll, s1.hfov, s1.vfov, 640, 480)))[0];
    EXPECT_NEAR(cv::mean(grey(world_render_sensor(exposed, 1, 640, 480)))[0], plain / 2.0, 1.0);
    double ptz_plain = cv::mean(
        grey(world_render(exposed, 0, -30, 0, 60, world_ptz_vfov(exposed, 640, 360), 640, 360)))[0];
    // The factor is 1.2, but pixels that reach 255 cannot get any brighter, which can hold the
    // mean gain below that; 1.1 leaves room for it.
    EXPECT_GT(cv::mean(grey(world_render_ptz(exposed, 0, -30, 640, 360)))[0], ptz_plain * 1.1);
    /* Distortion: barrel, so the image corner sees further out than the pinhole would. */
    double pan, tilt, plain_pan, plain_tilt;
    world_sensor_pixel_direction(real, 3, 0, 0, 1280, 960, &pan, &tilt);
    world_sensor_pixel_direction(exposed, 3, 0, 0, 1280, 960, &plain_pan, &plain_tilt);
    double d1[3], d2[3], c[3];
    direction(pan, tilt, d1);
    direction(plain_pan, plain_tilt, d2);
    direction(scene.sensors[3].pan, scene.sensors[3].tilt, c);
    // The dot product with the optical axis is the cosine of the angle from it, so a smaller value
    // means further out. The 0.01 demands a clear difference, not one of rounding.
    EXPECT_LT(d1[0] * c[0] + d1[1] * c[1] + d1[2] * c[2],
              d2[0] * c[0] + d2[1] * c[1] + d2[2] * c[2] - 0.01);
}

/* Each sensor its own distortion, the others the realism default: the truth functions stay each
 * other's inverse out to the image corners, and a sensor's corner sees further out the larger its
 * k1 (barrel). */
TEST(GroundTruth, DistortionPerSensorAndInverse)
{
    world_scene scene = *world_get_scene(default_world());
    scene.panorama_width = 1024;
    scene.realism.distortion_k1 = 0.02;
    scene.sensors[1].distortion_k1 = 0.12;
    scene.sensors[3].distortion_k1 = -0.05;
    g_autoptr(GError) error = nullptr;
    g_autoptr(world) w = world_new(&scene, &error);
    ASSERT_TRUE(w) << error->message;
    // The expected values by sensor: 0 and 2 set none of their own and take the realism default of
    // 0.02, while 1 and 3 override it. The negative value bends the image the other way, so both
    // signs go through the inverse.
    const double k1[WORLD_SENSOR_COUNT] = { 0.02, 0.12, 0.02, -0.05 };
    for (int sensor = 0; sensor < WORLD_SENSOR_COUNT; ++sensor) {
        SCOPED_TRACE(testing::Message() << "sensor" << sensor);
        EXPECT_EQ(world_sensor_k1(&scene, sensor), k1[sensor]);
        const world_sensor &s = scene.sensors[sensor];
        for (double u : { 0.0, 321.5, 1280.0 })
            for (double v : { 0.0, 480.0, 960.0 }) {
                double pan, tilt, x, y;
                world_sensor_pixel_direction(w, sensor, u, v, 1280, 960, &pan, &tilt);
                ASSERT_TRUE(world_sensor_direction_pixel(w, sensor, pan, tilt, 1280, 960, &x, &y));
                EXPECT_NEAR(x, u, 1e-6);
                EXPECT_NEAR(y, v, 1e-6);
            }
        /* The right edge's middle lies at atan(tan(hfov / 2) (1 + k1 tan^2(hfov / 2))) off the
         * axis (no roll for this check). */
        world_scene flat = scene;
        // With no roll the middle of the right edge lies level with the axis in the camera's own
        // frame, at a horizontal distance of tan(hfov / 2) before distortion.
        flat.sensors[sensor].roll = 0.0;
        g_autoptr(world) unrolled = world_new(&flat, &error);
        ASSERT_TRUE(unrolled) << error->message;
        double pan, tilt, c[3], e[3];
        world_sensor_pixel_direction(unrolled, sensor, 1280, 480, 1280, 960, &pan, &tilt);
        direction(pan, tilt, e);
        direction(s.pan, s.tilt, c);
        // Half of hfov in radians: dividing by 360 instead of 180 does the halving.
        double t = std::tan(s.hfov * M_PI / 360.0);
        // For a lens of 90 degrees t would be 1, so a k1 of 0.12 would put the edge at atan(1.12)
        // = 48.2 degrees from the axis instead of 45, and a k1 of -0.05 at atan(0.95) = 43.5.
        EXPECT_NEAR(std::acos(e[0] * c[0] + e[1] * c[1] + e[2] * c[2]),
                    std::atan(t * (1.0 + k1[sensor] * t * t)), 1e-9);
    }
    /* The image follows its own lens: sensor1 rendered with its k1, not the default. */
    world_scene plain = scene;
    // The per-sensor value is optional. Clearing it makes sensor1 fall back to the default of 0.02
    // and changes nothing else in the scene.
    plain.sensors[1].distortion_k1.reset();
    g_autoptr(world) other = world_new(&plain, &error);
    ASSERT_TRUE(other) << error->message;
    EXPECT_GT(cv::norm(world_render_sensor(w, 1, 320, 240), world_render_sensor(other, 1, 320, 240),
                       cv::NORM_L1),
              0.0);
    // Sensor 0 has the same k1 in both worlds, so its image must be identical: one sensor's lens
    // must not affect another's.
    EXPECT_EQ(cv::norm(world_render_sensor(w, 0, 320, 240), world_render_sensor(other, 0, 320, 240),
                       cv::NORM_INF),
              0.0);
}

/* The hard scenes' features, each against the plain world: fog flattens toward grey, blur takes
 * out the finest detail, and the tiles repeat every 4 degrees in pan and 3 in tilt. */
TEST(Realism, FogBlurAndTilesDoWhatTheySay)
{
    // One feature under test: `set` switches it on in a scene before the world is made, and
    // `check` compares a camera's image in the plain and the changed world. Both are plain
    // function pointers, so the lambdas in the table cannot capture anything and get all they need
    // as arguments.
    struct feature_case {
        const char *name;
        void (*set)(world_scene *);
        void (*check)(const cv::Mat &plain, const cv::Mat &changed, const world *w);
    };
    const feature_case cases[] = {
        { "fog 0.4", [](world_scene *s) { s->realism.fog = 0.4; },
          [](const cv::Mat &plain, const cv::Mat &changed, const world *) {
              cv::Scalar pm, ps, cm, cs;
              cv::meanStdDev(grey(plain), pm, ps);
              cv::meanStdDev(grey(changed), cm, cs);
              // Fog mixes each pixel as 0.6 x value + 0.4 x 128. The constant part adds no
              // contrast, so the deviation shrinks to 0.6 of what it was, while a mean of 100
              // would become 60 + 51.2 = 111.2.
              EXPECT_NEAR(cs[0], 0.6 * ps[0], 0.6);
              EXPECT_NEAR(cm[0], 0.6 * pm[0] + 0.4 * 128.0, 0.6);
          } },
        { "blur 1.5", [](world_scene *s) { s->realism.blur_sigma = 1.5; },
          [](const cv::Mat &plain, const cv::Mat &changed, const world *) {
              cv::Mat lp, lc;
              // The Laplacian responds most to changes from one pixel to the next, so its
              // deviation measures the finest detail. The float output keeps its negative values.
              cv::Laplacian(grey(plain), lp, CV_32F);
              cv::Laplacian(grey(changed), lc, CV_32F);
              cv::Scalar m, sp, sc;
              cv::meanStdDev(lp, m, sp);
              cv::meanStdDev(lc, m, sc);
              EXPECT_LT(sc[0], 0.55 * sp[0]);
              // Blur only spreads brightness among neighbours, so the mean has to stay.
              EXPECT_NEAR(cv::mean(grey(changed))[0], cv::mean(grey(plain))[0], 0.5);
          } },
        { "tiles", [](world_scene *s) { s->pattern = WORLD_PATTERN_TILES; },
          [](const cv::Mat &plain, const cv::Mat &changed, const world *w) {
              /* The view 4 degrees over (3 up) looks much more like this one than in the plain
               * world, and no view is the same as the plain one. */
              EXPECT_GT(cv::norm(plain, changed, cv::NORM_L1), 0.0);
              auto view = [w](double pan, double tilt) {
                  return grey(world_render(w, pan, tilt, 0, 20, 15, 320, 240));
              };
              // Pan 10 to 14 and tilt 1.5 to 4.5 are each one whole period, so the tiles line up
              // again. Pan 10 to 12 is half a period, where they are furthest out of step, and
              // that gives the difference to measure the other two against.
              double over = cv::norm(view(10, 1.5), view(14, 1.5), cv::NORM_L1),
                     up = cv::norm(view(10, 1.5), view(10, 4.5), cv::NORM_L1),
                     half = cv::norm(view(10, 1.5), view(12, 1.5), cv::NORM_L1);
              EXPECT_LT(over, 0.5 * half);
              EXPECT_LT(up, 0.5 * half);
          } },
    };
    world_scene base = *world_get_scene(default_world());
    base.panorama_width = 2048;
    g_autoptr(GError) error = nullptr;
    g_autoptr(world) plain = world_new(&base, &error);
    ASSERT_TRUE(plain) << error->message;
    for (const feature_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the base scene, so the features are tested one at
        // a time and do not add up.
        world_scene scene = base;
        c.set(&scene);
        g_autoptr(world) changed = world_new(&scene, &error);
        ASSERT_TRUE(changed) << error->message;
        /* Every camera: a sensor and the PTZ camera. */
        c.check(world_render_sensor(plain, 2, 640, 480), world_render_sensor(changed, 2, 640, 480),
                changed);
        // The same check on the other kind of camera, since a feature has to reach sensor and PTZ
        // images alike.
        c.check(world_render_ptz(plain, 100, -20, 640, 360),
                world_render_ptz(changed, 100, -20, 640, 360), changed);
    }
}

TEST(Jpeg, RealJpegsOfTheAskedSizeAndCompression)
{
    const world *w = default_world();
    // 641 x 359 is no multiple of the 8 pixel blocks JPEG works in, so padding added by the
    // encoder would show as a wrong decoded size.
    for (cv::Size size : { cv::Size(1280, 720), cv::Size(800, 600), cv::Size(641, 359) }) {
        cv::Mat image = world_render_ptz(w, 30.0, -35.0, size.width, size.height);
        std::vector<guchar> jpeg;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(world_encode_jpeg(image, 25, &jpeg, &error)) << error->message;
        ASSERT_GT(jpeg.size(), 4u);
        // FF D8 is the marker that starts every JPEG stream.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(decoded.size(), size);
        // JPEG is lossy, so the pixels are compared by mean difference per channel. Swapped colour
        // channels or a shifted image would raise it.
        EXPECT_LT(cv::norm(decoded, image, cv::NORM_L1) / (size.area() * 3.0), 12.0);
        cv::Mat grey_decoded = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
        EXPECT_EQ(grey_decoded.size(), size);
    }
    /* Higher compression, smaller file. */
    cv::Mat image = world_render_ptz(w, 30.0, -35.0, 1280, 720);
    // Starting at the largest size_t lets the first file pass; from then on each one must be
    // strictly smaller than the one before.
    size_t previous = SIZE_MAX;
    for (int compression : { 0, 25, 50, 90 }) {
        std::vector<guchar> jpeg;
        ASSERT_TRUE(world_encode_jpeg(image, compression, &jpeg, nullptr));
        EXPECT_LT(jpeg.size(), previous) << compression;
        previous = jpeg.size();
    }
    std::vector<guchar> jpeg;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(world_encode_jpeg(image, 101, &jpeg, &error));
    EXPECT_TRUE(g_error_matches(error, WORLD_ERROR, WORLD_ERROR_ENCODE));
    // GLib expects an error pointer to be null when it is passed in, so it has to be cleared
    // between two calls that both fail.
    g_clear_error(&error);
    EXPECT_FALSE(world_encode_jpeg(image, -1, &jpeg, &error));
    g_clear_error(&error);
    EXPECT_FALSE(world_encode_jpeg(cv::Mat(), 25, &jpeg, &error));
    EXPECT_TRUE(g_error_matches(error, WORLD_ERROR, WORLD_ERROR_ENCODE));
}

TEST(PtzMovement, BothAxesTogetherThePanTheShortWay)
{
    const world *w = default_world();
    const double speed = world_get_scene(w)->ptz.speed;
    // From 170 to -170 is 20 degrees across the back and 340 the other way round; the short way
    // counts.
    EXPECT_DOUBLE_EQ(world_ptz_move_seconds(w, 170.0, 0.0, -170.0, 0.0), 20.0 / speed);
    // The axes move at the same time and at the same speed, so the longer one sets the duration:
    // 60 degrees of tilt outlast 30 of pan.
    EXPECT_DOUBLE_EQ(world_ptz_move_seconds(w, 0.0, 0.0, 30.0, -60.0), 60.0 / speed);
    double pan, tilt;
    // After the time for 10 degrees both axes are halfway through their 20: pan 170 + 10 = 180,
    // tilt 0 - 10 = -10.
    world_ptz_pose_at(w, 170.0, 0.0, -170.0, -20.0, 10.0 / speed, &pan, &tilt);
    EXPECT_NEAR(pan, 180.0, 1e-9);
    EXPECT_NEAR(tilt, -10.0, 1e-9);
    // Long after arrival the pose is exactly the target, neither overshot nor given as the
    // unwrapped 190.
    world_ptz_pose_at(w, 170.0, 0.0, -170.0, -20.0, 100.0, &pan, &tilt);
    EXPECT_EQ(pan, -170.0);
    EXPECT_EQ(tilt, -20.0);
    world_ptz_pose_at(w, 10.0, 5.0, 20.0, 5.0, 0.0, &pan, &tilt);
    EXPECT_EQ(pan, 10.0);
    // Pan is kept above -180 and up to 180 inclusive, so the direction straight behind has one
    // name only.
    EXPECT_EQ(world_wrap_pan(-180.0), 180.0);
    EXPECT_EQ(world_wrap_pan(190.0), -170.0);
}

/* camsim renders from several threads at once (sensor frames, PTZ snapshots): every result is the
 * same as rendered alone. */
TEST(Render, ConcurrentCallersGetTheSameImages)
{
    const world *w = default_world();
    std::vector<cv::Mat> expected;
    expected.reserve(8);
    // Entries 0 to 3 are the sensors, 4 to 7 PTZ views at pans 160, 200, 240 and 280. They are
    // rendered before any thread starts, and the threads only read them.
    for (int i = 0; i < 8; ++i)
        expected.push_back(i < 4 ? world_render_sensor(w, i, 640, 480)
                                 : world_render_ptz(w, i * 40.0, -30.0, 640, 360));
    std::vector<std::thread> threads;
    threads.reserve(6);
    std::atomic<int> mismatches{ 0 };
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
                for (int k = 0; k < 8; ++k) {
                    // Each thread starts at another image and moves on by one every round, so
                    // different views are rendered at the same moment: thread 2 in round 3 starts
                    // at 5.
                    int i = (k + t + round) % 8;
                    cv::Mat image = i < 4 ? world_render_sensor(w, i, 640, 480)
                                          : world_render_ptz(w, i * 40.0, -30.0, 640, 360);
                    // The threads only count mismatches in an atomic; the one assertion is made
                    // after they have ended.
                    if (cv::norm(image, expected[i], cv::NORM_INF) != 0.0)
                        ++mismatches;
                    /* New poses too, so that the cache fills and evicts while others read it. */
                    world_render_ptz(w, t * 7.0 + round + k * 0.1, -20.0, 320, 180);
                }
        });
    // The threads hold references to `expected` and `mismatches`, so they must end before the
    // count is read and before these locals go away.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

/* ---- knocks: a sensor turned on its mount while the world runs ---- */

namespace {

/* The pinhole of sensor `sensor`'s image at its pose now, from world.h's model. */
pinhole sensor_pinhole(const world *w, int sensor, int width, int height)
{
    // The pose is read once, so the pinhole is a snapshot: after a knock it still describes the
    // old view, and the caller has to build a new one.
    const world_pose pose = world_sensor_pose(w, sensor);
    double hfov, vfov;
    world_sensor_fov(w, sensor, width, height, &hfov, &vfov);
    return pinhole{ pose.pan, pose.tilt, pose.roll, hfov,
                    vfov,     width,     height,    world_sensor_k1(world_get_scene(w), sensor) };
}

/* The ground truth of sensor `sensor` agrees with the pinhole of its pose, both ways, at the
 * image's centre, corners and an inner pixel. */
void expect_truth_of_pose(const world *w, int sensor)
{
    const int width = 1280, height = 960;
    const pinhole model = sensor_pinhole(w, sensor, width, height);
    for (double u : { 0.0, 640.0, 1000.5, 1280.0 })
        for (double v : { 0.0, 480.0, 960.0 }) {
            double ray[3], pan, tilt, expected_pan, expected_tilt, x, y;
            // The expected direction comes from the test's own pinhole, so the library's result is
            // checked against a second calculation and not only against its own inverse.
            model.ray(u, v, ray);
            pantilt(ray, &expected_pan, &expected_tilt);
            world_sensor_pixel_direction(w, sensor, u, v, width, height, &pan, &tilt);
            // The difference is wrapped before comparing, because 179.9999 and -179.9999 are
            // almost the same direction but differ by nearly 360 as numbers.
            EXPECT_NEAR(world_wrap_pan(pan - expected_pan), 0.0, 1e-9) << u << ", " << v;
            EXPECT_NEAR(tilt, expected_tilt, 1e-9) << u << ", " << v;
            ASSERT_TRUE(world_sensor_direction_pixel(w, sensor, pan, tilt, width, height, &x, &y));
            EXPECT_NEAR(x, u, 1e-6);
            EXPECT_NEAR(y, v, 1e-6);
        }
}

} // namespace

TEST(Knock, TruthFollowsThePoseBothWaysKnocksAddUpAndResetRestores)
{
    /* Ground truth needs no panorama: this world never makes one. */
    g_autoptr(world) w = make_world(1, 1024);
    // The scene keeps the starting poses however often a sensor is knocked; the expected values
    // below are all worked out from it.
    const world_scene *scene = world_get_scene(w);
    // Each knock is applied twice. The pan of -40 goes from -148 to 172 and then to 132; the roll
    // of -179.75 comes to -359.5 in total, which is the same as +0.5.
    const struct {
        const char *name;
        int sensor;
        double pan, tilt, roll;
    } knocks[] = {
        { "nothing", 0, 0.0, 0.0, 0.0 },
        { "every axis", 1, 2.5, -1.25, 3.0 },
        { "pan across the back", 2, -40.0, 0.5, -0.5 }, /* -148 - 40 wraps to 172 */
        { "roll across 180", 3, 0.0, 0.0, -179.75 },
    };
    for (const auto &k : knocks) {
        SCOPED_TRACE(k.name);
        const world_sensor &s = scene->sensors[k.sensor];
        // Despite the name this is taken at (300.5, 200) of 800 x 600, away from the centre (400,
        // 300), so a roll that was not undone would show in it too.
        double centre_pan, centre_tilt;
        world_sensor_pixel_direction(w, k.sensor, 300.5, 200.0, 800, 600, &centre_pan,
                                     &centre_tilt);
        for (int times = 1; times <= 2; ++times) {
            ASSERT_TRUE(world_sensor_knock(w, k.sensor, k.pan, k.tilt, k.roll, nullptr));
            const world_pose pose = world_sensor_pose(w, k.sensor);
            EXPECT_NEAR(pose.pan, world_wrap_pan(s.pan + times * k.pan), 1e-12) << times;
            EXPECT_NEAR(pose.tilt, s.tilt + times * k.tilt, 1e-12) << times;
            EXPECT_NEAR(pose.roll, world_wrap_pan(s.roll + times * k.roll), 1e-12) << times;
            EXPECT_GT(pose.pan, -180.0);
            EXPECT_LE(pose.roll, 180.0);
            double pan, tilt;
            world_sensor_pixel_direction(w, k.sensor, 640, 480, 1280, 960, &pan, &tilt);
            // The image centre must point along the knocked axis, whatever the roll is.
            EXPECT_NEAR(world_wrap_pan(pan - (s.pan + times * k.pan)), 0.0, 1e-9);
            EXPECT_NEAR(tilt, s.tilt + times * k.tilt, 1e-9);
            expect_truth_of_pose(w, k.sensor);
        }
        /* The other sensors stay where they were. */
        const int other = (k.sensor + 1) % WORLD_SENSOR_COUNT;
        EXPECT_EQ(world_sensor_pose(w, other).pan, scene->sensors[other].pan);
        world_sensor_unknock(w, k.sensor);
        const world_pose back = world_sensor_pose(w, k.sensor);
        // Compared exactly: taking the knocks off again one by one could leave a rounding error,
        // which would show here.
        EXPECT_EQ(back.pan, s.pan);
        EXPECT_EQ(back.tilt, s.tilt);
        EXPECT_EQ(back.roll, s.roll);
        double pan, tilt;
        world_sensor_pixel_direction(w, k.sensor, 300.5, 200.0, 800, 600, &pan, &tilt);
        EXPECT_EQ(pan, centre_pan);
        EXPECT_EQ(tilt, centre_tilt);
    }

    /* A pan knock turns the view about the vertical: every pixel's pan moves by it, its tilt
     * stays. */
    double before_pan, before_tilt, pan, tilt;
    world_sensor_pixel_direction(w, 0, 100.0, 900.0, 1280, 960, &before_pan, &before_tilt);
    // Sensor 0 stays knocked from here on, so the pose kept for the refused knocks below includes
    // these 7 degrees.
    ASSERT_TRUE(world_sensor_knock(w, 0, 7.0, 0.0, 0.0, nullptr));
    world_sensor_pixel_direction(w, 0, 100.0, 900.0, 1280, 960, &pan, &tilt);
    EXPECT_NEAR(world_wrap_pan(pan - before_pan), 7.0, 1e-9);
    EXPECT_NEAR(tilt, before_tilt, 1e-9);

    /* Refused knocks leave the pose as it was. */
    const struct {
        const char *name;
        // The two tilt cases leave the range of -90 to 90 only if sensor 0 starts between -39 and
        // -30: from there -60 goes below -90 and 129 goes above 90. Changing its default tilt may
        // mean changing these numbers.
        double pan, tilt, roll;
    } refused[] = {
        { "past straight down", 0.0, -60.0, 0.0 },
        { "past straight up", 0.0, 129.0, 0.0 },
        { "pan not a number", NAN, 0.0, 0.0 },
        { "infinite roll", 0.0, 0.0, INFINITY },
    };
    const world_pose kept = world_sensor_pose(w, 0);
    for (const auto &r : refused) {
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(world_sensor_knock(w, 0, r.pan, r.tilt, r.roll, &error)) << r.name;
        EXPECT_TRUE(g_error_matches(error, WORLD_ERROR, WORLD_ERROR_KNOCK)) << r.name;
        const world_pose pose = world_sensor_pose(w, 0);
        // All three axes are compared, because a knock with one bad value must not apply its valid
        // parts either.
        EXPECT_EQ(pose.pan, kept.pan) << r.name;
        EXPECT_EQ(pose.tilt, kept.tilt) << r.name;
        EXPECT_EQ(pose.roll, kept.roll) << r.name;
    }
    /* Straight down itself is a pose. */
    EXPECT_TRUE(world_sensor_knock(w, 0, 0.0, -90.0 - kept.tilt, 0.0, nullptr));
}

/* A render after a knock shows the scene turned: the spot a sensor pixel showed before appears
 * where the truth of the knocked pose puts its direction; put back, the sensor shows exactly what
 * it showed before. */
TEST(Knock, RendersShowTheSceneTurnedWhereTheTruthSays)
{
    g_autoptr(world) w = make_world(1, 4096);
    const int sensor = 1, width = 640, height = 480;
    // This has to be built before the knock and `after_model` after it, since each takes the pose
    // of its moment.
    const pinhole before_model = sensor_pinhole(w, sensor, width, height);
    const cv::Mat before_bgr = world_render_sensor(w, sensor, width, height);
    const cv::Mat before = grey(before_bgr);
    const std::vector<cv::Point> points = textured_points(before, 12, 60, 6);
    std::vector<cv::Point2d> directions;
    for (const cv::Point &p : points) {
        double pan, tilt;
        world_sensor_pixel_direction(w, sensor, p.x, p.y, width, height, &pan, &tilt);
        // Stored as x = pan and y = tilt. These are directions in the world, which stay valid
        // while the sensor turns.
        directions.emplace_back(pan, tilt);
    }

    ASSERT_TRUE(world_sensor_knock(w, sensor, 3.0, -2.0, 4.0, nullptr));
    const pinhole after_model = sensor_pinhole(w, sensor, width, height);
    const cv::Mat after = grey(world_render_sensor(w, sensor, width, height));
    int checked = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        double u, v;
        // Asks the knocked sensor where the direction remembered from before the knock falls now.
        ASSERT_TRUE(world_sensor_direction_pixel(w, sensor, directions[i].x, directions[i].y, width,
                                                 height, &u, &v));
        // The turn carries some spots towards the border or out of the image, where they cannot be
        // searched for with a margin around them.
        if (u < 30 || v < 30 || u > width - 30 || v > height - 30)
            continue;
        SCOPED_TRACE(testing::Message() << "pixel (" << points[i].x << ", " << points[i].y
                                        << ") now at (" << u << ", " << v << ")");
        // The spot must really have moved, or an image that ignored the knock could pass as well.
        EXPECT_GT(std::hypot(u - points[i].x, v - points[i].y), 5.0);
        double score = 0.0;
        cv::Point2d found = locate_spot(before, before_model, points[i].x, points[i].y, after,
                                        after_model, u, v, 12, 16, &score);
        EXPECT_GT(score, 0.8);
        EXPECT_LT(std::hypot(found.x - u, found.y - v), 1.0)
            << "found at (" << found.x << ", " << found.y << ")";
        ++checked;
    }
    // Spots near the border were skipped, so this makes sure enough were left for the test to mean
    // something.
    EXPECT_GE(checked, 6);

    world_sensor_unknock(w, sensor);
    EXPECT_EQ(cv::norm(world_render_sensor(w, sensor, width, height), before_bgr, cv::NORM_INF),
              0.0);
}

/* Knocks while other threads render: every frame shows one pose or the other, whole. */
TEST(Knock, ConcurrentRendersShowOnePoseOrTheOther)
{
    g_autoptr(world) w = make_world(1, 2048);
    const int sensor = 3;
    const cv::Mat still = world_render_sensor(w, sensor, 320, 240);
    ASSERT_TRUE(world_sensor_knock(w, sensor, 1.5, 1.0, -2.0, nullptr));
    const cv::Mat knocked = world_render_sensor(w, sensor, 320, 240);
    // If the two reference frames were equal, the comparison in the threads could not tell the
    // poses apart.
    ASSERT_GT(cv::norm(still, knocked, cv::NORM_INF), 0.0);
    world_sensor_unknock(w, sensor);

    std::atomic<bool> done{ false };
    std::atomic<int> frames{ 0 }, torn{ 0 };
    std::vector<std::thread> renderers;
    renderers.reserve(3);
    for (int t = 0; t < 3; ++t)
        renderers.emplace_back([&] {
            while (!done.load()) {
                cv::Mat image = world_render_sensor(w, sensor, 320, 240);
                // A frame that mixes the two poses, for example upper rows from one and lower rows
                // from the other, matches neither reference.
                if (cv::norm(image, still, cv::NORM_INF) != 0.0 &&
                    cv::norm(image, knocked, cv::NORM_INF) != 0.0)
                    ++torn;
                ++frames;
            }
        });
    // Every knock is undone before the next, so knocks do not add up and the sensor only ever has
    // the two poses of the reference frames.
    for (int round = 0; round < 40; ++round) {
        EXPECT_TRUE(world_sensor_knock(w, sensor, 1.5, 1.0, -2.0, nullptr));
        // Half a millisecond in each pose gives the renderers time to start frames in both, and
        // lets changes fall in the middle of a frame.
        g_usleep(500);
        world_sensor_unknock(w, sensor);
        g_usleep(500);
    }
    // The renderers loop until this is set, so it has to come before the joins or they would wait
    // forever.
    done = true;
    for (std::thread &thread : renderers)
        thread.join();
    // With no frame rendered, a count of zero torn frames would prove nothing.
    EXPECT_GT(frames.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}
