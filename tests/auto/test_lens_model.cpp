/*
 * A sensor's lens model and its fit: pairs made with the simulated world's own camera model
 * (a sensor with roll and radial distortion, seen through the PTZ camera's pinhole at grid-like
 * positions, with pixel noise and a share of wrong pairs), each fit held to the truth; the gate
 * that keeps undetermined parameters nominal; fits that must fail; and the file the models are
 * kept in.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "calibration_common/lens_model.h"
#include "calibration_common/lens_store.h"
#include "table_cases.h"
#include "world_internal.h"

namespace {

constexpr double ptz_hfov = 60.0;
constexpr int ptz_width = 1280, ptz_height = 720;

double angle_between(double pan_a, double tilt_a, double pan_b, double tilt_b)
{
    double a[3], b[3];
    world_direction_of(pan_a, tilt_a, a);
    world_direction_of(pan_b, tilt_b, b);
    const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double c[3] = { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                          a[0] * b[1] - a[1] * b[0] };
    return atan2(sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), d) * 180.0 / G_PI;
}

world_view sensor_view(double hfov, double roll, double k1, int width, int height)
{
    return { 40.0, -38.0, roll, hfov, lens_square_vfov(hfov, width, height), width, height, k1 };
}

/* The pairs that the PTZ camera at each of PTZ_POSES sees of SENSOR: a grid of PTZ pixels, each
 * the direction it looks along and where that lies in the sensor's image, with Gaussian noise of
 * NOISE pixels; a share WRONG of them with the sensor's point anywhere. */
std::vector<lens_pair> make_pairs(const world_view &sensor,
                                  const std::vector<std::pair<double, double>> &ptz_poses,
                                  double noise, double wrong, guint32 seed)
{
    g_autoptr(GRand) rand = g_rand_new_with_seed(seed);
    std::vector<lens_pair> pairs;
    const world_view base = {
        0,         0,          0,  ptz_hfov, lens_square_vfov(ptz_hfov, ptz_width, ptz_height),
        ptz_width, ptz_height, 0.0
    };
    for (size_t k = 0; k < ptz_poses.size(); k++) {
        world_view ptz = base;
        ptz.pan = ptz_poses[k].first;
        ptz.tilt = ptz_poses[k].second;
        for (int row = 0; row < 14; row++) {
            for (int column = 0; column < 24; column++) {
                double ray[3], u = 0, v = 0;
                world_view_ray(ptz, (column + 0.5) * ptz_width / 24.0,
                               (row + 0.5) * ptz_height / 14.0, ray);
                if (!world_view_pixel(sensor, ray, &u, &v) || u < 0 || v < 0 || u > sensor.width ||
                    v > sensor.height)
                    continue;
                /* Box-Muller, two normal deviates. */
                const double r = sqrt(-2.0 * log(g_rand_double_range(rand, 1e-12, 1.0)));
                const double phi = g_rand_double_range(rand, 0.0, 2.0 * G_PI);
                u += noise * r * cos(phi);
                v += noise * r * sin(phi);
                if (g_rand_double(rand) < wrong) {
                    u = g_rand_double_range(rand, 0, sensor.width);
                    v = g_rand_double_range(rand, 0, sensor.height);
                }
                lens_pair pair = {};
                pair.x = (u - sensor.width / 2.0) / (sensor.width / 2.0);
                pair.y = -(v - sensor.height / 2.0) / (sensor.height / 2.0);
                world_pantilt_of(ray, &pair.pan, &pair.tilt);
                pair.position = static_cast<guint>(k);
                pairs.push_back(pair);
            }
        }
    }
    return pairs;
}

/* The start a calibration has: its centre worked out roughly, the lens service's field of view
 * (NOMINAL_SHARE off the truth), no roll, no distortion. */
lens_model start_of(const world_view &sensor, double nominal_share)
{
    const double hfov = sensor.hfov * (1.0 + nominal_share);
    return { sensor.pan + 0.4,
             sensor.tilt - 0.3,
             0.0,
             hfov,
             lens_square_vfov(hfov, sensor.width, sensor.height),
             0.0 };
}

struct fit_case {
    const char *name;
    double hfov;
    double roll;
    double k1;
    /* PTZ poses, relative to the sensor's centre */
    std::vector<std::pair<double, double>> poses;
    double wrong;
    guint expect_fitted; /* at least these */
};

const fit_case fit_cases[] = {
    { "narrow_plain", 32, 0.0, 0.0, { { 0, 0 } }, 0.0, 0 },
    { "narrow_rolled_distorted", 35, 0.8, 0.03, { { 0, 0 } }, 0.0, LENS_FIT_ROLL | LENS_FIT_HFOV },
    { "narrow_offset_wrong_pairs", 30, -0.6, 0.02, { { 4, -3 } }, 0.05, LENS_FIT_ROLL },
    { "wide_one_position", 80, 0.5, 0.08, { { 5, 3 } }, 0.0, LENS_FIT_ROLL | LENS_FIT_K1 },
    { "wide_several_positions",
      105,
      -1.0,
      0.15,
      { { -30, 0 }, { 25, 5 }, { 0, -25 } },
      0.0,
      LENS_FIT_ROLL | LENS_FIT_HFOV | LENS_FIT_K1 },
    { "wide_several_wrong_pairs",
      95,
      0.3,
      0.12,
      { { -20, 5 }, { 20, -5 } },
      0.05,
      LENS_FIT_ROLL | LENS_FIT_HFOV | LENS_FIT_K1 },
    { "wide_no_distortion", 110, 0.0, 0.0, { { -30, 0 }, { 30, 0 } }, 0.0, LENS_FIT_HFOV },
};

class LensFit : public ::testing::TestWithParam<fit_case> {};

TEST_P(LensFit, RecoversTheTruth)
{
    const fit_case &c = GetParam();
    const world_view sensor = sensor_view(c.hfov, c.roll, c.k1, 960, 720);
    std::vector<std::pair<double, double>> poses;
    for (const auto &pose : c.poses)
        poses.emplace_back(sensor.pan + pose.first, sensor.tilt + pose.second);
    const std::vector<lens_pair> pairs = make_pairs(sensor, poses, 0.4, c.wrong, 7);
    ASSERT_GT(pairs.size(), 50u);
    const lens_model start = start_of(sensor, 0.012);

    lens_fit fit = {};
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(lens_model_fit(pairs.data(), static_cast<guint>(pairs.size()), &start,
                               sensor.width / 2.0, &fit, nullptr, &error))
        << error->message;
    EXPECT_LT(angle_between(fit.model.pan, fit.model.tilt, sensor.pan, sensor.tilt), 0.02);
    EXPECT_EQ(fit.fitted & c.expect_fitted, c.expect_fitted) << fit.fitted;
    if (fit.fitted & LENS_FIT_ROLL) {
        EXPECT_NEAR(fit.model.roll, c.roll, 0.05);
    }
    if (fit.fitted & LENS_FIT_HFOV) {
        EXPECT_NEAR(fit.model.hfov, c.hfov, 0.3);
    } else {
        EXPECT_EQ(fit.model.hfov, start.hfov);
    }
    if (fit.fitted & LENS_FIT_K1) {
        EXPECT_NEAR(fit.model.k1, c.k1, 0.01);
    } else {
        EXPECT_EQ(fit.model.k1, 0.0);
    }
    EXPECT_LT(fit.rms_pixels, 1.0);
    EXPECT_EQ(fit.positions, c.poses.size());
    EXPECT_EQ(fit.rejected, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LensFit, ::testing::ValuesIn(fit_cases), case_name());

/* The model is the world's own: every point and its direction agree both ways. */
TEST(LensModel, IsTheWorldsCameraBothWays)
{
    const world_view sensor = sensor_view(100, 0.7, 0.12, 1280, 960);
    const lens_model model = { sensor.pan,  sensor.tilt, sensor.roll,
                               sensor.hfov, sensor.vfov, sensor.k1 };
    for (double u : { 0.0, 200.0, 640.0, 1100.0, 1280.0 }) {
        for (double v : { 0.0, 333.0, 480.0, 960.0 }) {
            double ray[3], pan = 0, tilt = 0, want_pan = 0, want_tilt = 0, x = 0, y = 0;
            world_view_ray(sensor, u, v, ray);
            world_pantilt_of(ray, &want_pan, &want_tilt);
            const double nx = (u - 640.0) / 640.0, ny = -(v - 480.0) / 480.0;
            ASSERT_TRUE(lens_model_pixel_direction(&model, nx, ny, &pan, &tilt));
            EXPECT_LT(angle_between(pan, tilt, want_pan, want_tilt), 1e-9) << u << "," << v;
            ASSERT_TRUE(lens_model_direction_pixel(&model, want_pan, want_tilt, &x, &y));
            EXPECT_NEAR(x, nx, 1e-9);
            EXPECT_NEAR(y, ny, 1e-9);
        }
    }
}

/* Pairs that cannot tell a parameter keep it nominal: a patch about the image centre a tenth of
 * the image across determines the direction but not the lens. */
TEST(LensFit, HoldsWhatThePairsDoNotDetermine)
{
    const world_view sensor = sensor_view(90, 0.0, 0.0, 960, 720);
    std::vector<lens_pair> pairs;
    for (const lens_pair &pair : make_pairs(sensor, { { sensor.pan, sensor.tilt } }, 0.4, 0.0, 3))
        if (fabs(pair.x) < 0.1 && fabs(pair.y) < 0.1)
            pairs.push_back(pair);
    ASSERT_GE(pairs.size(), 8u);
    const lens_model start = start_of(sensor, 0.0);
    lens_fit fit = {};
    ASSERT_TRUE(lens_model_fit(pairs.data(), static_cast<guint>(pairs.size()), &start,
                               sensor.width / 2.0, &fit, nullptr, nullptr));
    EXPECT_EQ(fit.fitted & (LENS_FIT_HFOV | LENS_FIT_K1), 0u);
    EXPECT_EQ(fit.model.k1, 0.0);
    EXPECT_EQ(fit.model.hfov, start.hfov);
    EXPECT_LT(angle_between(fit.model.pan, fit.model.tilt, sensor.pan, sensor.tilt), 0.05);
}

/* Points all at one distance from the image centre cannot part the field of view from the
 * distortion: the pairs are fitted, but not both of them are said to be determined. */
TEST(LensFit, DoesNotClaimWhatThePairsCannotPart)
{
    const world_view sensor = sensor_view(90, 0.3, 0.1, 800, 800);
    std::vector<lens_pair> ring;
    for (int k = 0; k < 72; k++) {
        const double angle = k * 5.0 * G_PI / 180.0;
        lens_pair pair = { 0.6 * cos(angle), 0.6 * sin(angle), 0.0, 0.0, 0 };
        double ray[3];
        world_view_ray(sensor, (1.0 + pair.x) * 400.0, (1.0 - pair.y) * 400.0, ray);
        world_pantilt_of(ray, &pair.pan, &pair.tilt);
        ring.push_back(pair);
    }
    const lens_model start = start_of(sensor, 0.01);
    lens_fit fit = {};
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(lens_model_fit(ring.data(), static_cast<guint>(ring.size()), &start,
                               sensor.width / 2.0, &fit, nullptr, &error))
        << error->message;
    EXPECT_NE(fit.fitted & (LENS_FIT_HFOV | LENS_FIT_K1), LENS_FIT_HFOV | LENS_FIT_K1)
        << "hfov " << fit.model.hfov << " k1 " << fit.model.k1;
    EXPECT_LT(angle_between(fit.model.pan, fit.model.tilt, sensor.pan, sensor.tilt), 0.01);
}

/* A position whose pairs agree among themselves but put the sensor elsewhere (a false match of a
 * repeating pattern) is rejected whole, and the others give the truth. */
TEST(LensFit, RejectsAPositionThatDisagrees)
{
    const world_view sensor = sensor_view(100, 0.4, 0.1, 960, 720);
    std::vector<lens_pair> pairs = make_pairs(
        sensor, { { sensor.pan - 25, sensor.tilt }, { sensor.pan + 25, sensor.tilt } }, 0.4, 0.0,
        5);
    world_view elsewhere = sensor;
    elsewhere.pan += 3.0;
    for (lens_pair pair : make_pairs(elsewhere, { { sensor.pan, sensor.tilt } }, 0.4, 0.0, 6)) {
        pair.position = 9;
        pairs.push_back(pair);
    }
    const lens_model start = start_of(sensor, 0.0);
    lens_fit fit = {};
    std::vector<gboolean> kept(pairs.size());
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(lens_model_fit(pairs.data(), static_cast<guint>(pairs.size()), &start,
                               sensor.width / 2.0, &fit, kept.data(), &error))
        << error->message;
    EXPECT_EQ(fit.rejected, 1u);
    EXPECT_EQ(fit.positions, 2u);
    for (size_t i = 0; i < pairs.size(); i++)
        EXPECT_EQ(kept[i], pairs[i].position != 9) << i;
    EXPECT_LT(angle_between(fit.model.pan, fit.model.tilt, sensor.pan, sensor.tilt), 0.02);
}

struct failing_case {
    const char *name;
    guint pairs;    /* of the made ones, 0 for all */
    double wrong;   /* share of pairs anywhere */
    double shifted; /* degrees by which the start's field of view is off the pairs' */
    lens_fit_error_code code;
};

const failing_case failing_cases[] = {
    { "too_few_pairs", 5, 0.0, 0.0, LENS_FIT_ERROR_TOO_FEW },
    { "pairs_of_nothing", 0, 1.0, 0.0, LENS_FIT_ERROR_IMPLAUSIBLE },
    { "a_lens_far_from_the_nominal", 0, 0.0, 30.0, LENS_FIT_ERROR_IMPLAUSIBLE },
};

class LensFitFails : public ::testing::TestWithParam<failing_case> {};

TEST_P(LensFitFails, WithAReason)
{
    const failing_case &c = GetParam();
    const world_view sensor = sensor_view(60 + c.shifted, 0.2, 0.02, 960, 720);
    std::vector<lens_pair> pairs = make_pairs(sensor, { { sensor.pan, sensor.tilt } }, 0.4, c.wrong,
                                              11);
    if (c.pairs)
        pairs.resize(c.pairs);
    world_view nominal = sensor;
    nominal.hfov = 60;
    nominal.vfov = lens_square_vfov(60, 960, 720);
    const lens_model start = start_of(nominal, 0.0);
    lens_fit fit = {};
    fit.rms_pixels = -1;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(lens_model_fit(pairs.data(), static_cast<guint>(pairs.size()), &start,
                                sensor.width / 2.0, &fit, nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LENS_FIT_ERROR, c.code)) << error->message;
    EXPECT_EQ(fit.rms_pixels, -1) << "the fit is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Cases, LensFitFails, ::testing::ValuesIn(failing_cases), case_name());

/* ---- the file of models ---- */

class LensStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = g_dir_make_tmp("lens-store-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        path = std::string(dir) + "/lens-models.conf";
        g_setenv(LENS_STORE_PATH_VARIABLE, path.c_str(), TRUE);
    }
    void TearDown() override
    {
        g_unsetenv(LENS_STORE_PATH_VARIABLE);
        g_autoptr(GDir) listing = g_dir_open(dir, 0, nullptr);
        for (const char *name; listing && (name = g_dir_read_name(listing));)
            g_remove((std::string(dir) + "/" + name).c_str());
        g_rmdir(dir);
        g_free(dir);
    }
    gchar *dir = nullptr;
    std::string path;
};

const lens_record sample_record = { { 118.25, -41.5, -0.4, 80.1, 64.4, 0.083 },
                                    LENS_FIT_ROLL | LENS_FIT_K1,
                                    0.006,
                                    0.0,
                                    0.0004,
                                    0.42,
                                    812,
                                    3,
                                    LENS_SOURCE_AUTOMATIC,
                                    1799093523 };

TEST_F(LensStore, KeepsEachSensorsModel)
{
    lens_record other = sample_record;
    other.model.pan = -62.0;
    other.fitted = 0;
    other.source = LENS_SOURCE_MANUAL;
    other.made = 0;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(lens_store_save(2, &sample_record, &error)) << error->message;
    ASSERT_TRUE(lens_store_save(4, &other, &error)) << error->message;

    lens_record read = {};
    ASSERT_TRUE(lens_store_load(2, &read));
    EXPECT_EQ(read.model.pan, sample_record.model.pan);
    EXPECT_EQ(read.model.k1, sample_record.model.k1);
    EXPECT_EQ(read.model.vfov, sample_record.model.vfov);
    EXPECT_EQ(read.fitted, sample_record.fitted);
    EXPECT_EQ(read.k1_error, sample_record.k1_error);
    EXPECT_EQ(read.pairs, 812u);
    EXPECT_EQ(read.positions, 3u);
    EXPECT_EQ(read.source, LENS_SOURCE_AUTOMATIC);
    EXPECT_EQ(read.made, sample_record.made);
    ASSERT_TRUE(lens_store_load(4, &read));
    EXPECT_EQ(read.model.pan, -62.0);
    EXPECT_EQ(read.source, LENS_SOURCE_MANUAL);
    EXPECT_EQ(read.made, 0);
    EXPECT_FALSE(lens_store_load(1, &read));

    ASSERT_TRUE(lens_store_forget(2, &error)) << error->message;
    EXPECT_FALSE(lens_store_load(2, &read));
    EXPECT_TRUE(lens_store_load(4, &read));
}

TEST_F(LensStore, ReadsADamagedFileAsNone)
{
    const char *damaged[] = {
        "\x01\x02 not a key file [", "[sensor1]\npan=1\ntilt=2\n", /* keys missing */
        "[sensor1]\npan=x\ntilt=2\nroll=0\nhfov=30\nvfov=20\nk1=0\nrms_pixels=0\npairs=1\n"
        "positions=1\nsource=automatic\n", /* not a number */
        "[sensor1]\npan=1\ntilt=2\nroll=0\nhfov=300\nvfov=20\nk1=0\nrms_pixels=0\npairs=1\n"
        "positions=1\nsource=automatic\n", /* no lens */
    };
    for (const char *text : damaged) {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text, -1, nullptr));
        lens_record read = {};
        EXPECT_FALSE(lens_store_load(1, &read)) << text;
        /* A save over it writes a whole file again. */
        ASSERT_TRUE(lens_store_save(3, &sample_record, nullptr));
        EXPECT_TRUE(lens_store_load(3, &read));
    }
}

/* A model stored before its time was kept, or with a time that is none, reads as made at an
 * unknown time; an unknown time is not written. */
TEST_F(LensStore, ReadsAModelWithoutItsTimeAsMadeAtAnUnknownTime)
{
    const std::string group = "[sensor1]\npan=1\ntilt=2\nroll=0\nhfov=30\nvfov=20\nk1=0\n"
                              "rms_pixels=0\npairs=1\npositions=1\nsource=manual\n";
    for (const char *made : { "", "made=yesterday\n", "made=-5\n" }) {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), (group + made).c_str(), -1, nullptr));
        lens_record read = sample_record;
        ASSERT_TRUE(lens_store_load(1, &read)) << made;
        EXPECT_EQ(read.made, 0) << made;
        EXPECT_EQ(read.source, LENS_SOURCE_MANUAL) << made;
    }
    g_remove(path.c_str());
    lens_record unknown = sample_record;
    unknown.made = 0;
    ASSERT_TRUE(lens_store_save(2, &unknown, nullptr));
    g_autofree gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    EXPECT_EQ(strstr(text, "made="), nullptr) << text;
}

TEST_F(LensStore, ReportsAFileThatCannotBeWritten)
{
    g_setenv(LENS_STORE_PATH_VARIABLE, (std::string(dir) + "/missing/lens-models.conf").c_str(),
             TRUE);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(lens_store_save(1, &sample_record, &error));
    ASSERT_NE(error, nullptr);
    lens_record read = {};
    EXPECT_FALSE(lens_store_load(1, &read));
}

TEST_F(LensStore, RemovesWhatUnfinishedSavesLeft)
{
    ASSERT_TRUE(lens_store_save(1, &sample_record, nullptr));
    const std::string left = path + ".Ab12Cd", other = path + ".keep";
    ASSERT_TRUE(g_file_set_contents(left.c_str(), "x", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents(other.c_str(), "x", -1, nullptr));
    lens_store_remove_temporaries();
    EXPECT_FALSE(g_file_test(left.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(g_file_test(other.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

} // namespace
