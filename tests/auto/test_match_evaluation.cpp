/*
 * One calibration attempt's evaluation: the score of a matched outline, its centre, which matched
 * positions store a centre, which sensors an attempt fetches, and the conversion of a centre into
 * the PTZ position of the sensor's image centre, by hand and against the simulated world's truth
 * (tests/auto/geometry.scene: sensors without roll, sensor 2 at the nominal direction, sensor 4
 * mounted away from it).  The conversion alone needs no camera; the storing runs against the
 * simulated camera.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "auto_in_process.h"
#include "backends/remote/dbus_proxies.h"
#include "calibration_common/lens_store.h"
#include "backends/remote/ptz_channel.h"
#include "log/debug_categories.h"
#include "log_capture.h"
#include "table_cases.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/match_evaluation.h"
#include "world.h"

namespace {

using namespace auto_test;

const bool configured = use_scene("geometry.scene");

/* The scene's geometry, for the truth of any pixel (its panorama is never made). */
const world *scene_world()
{
    static world *loaded = [] {
        world_scene scene;
        world_scene_default(&scene);
        g_autoptr(GError) error = nullptr;
        world *made = world_scene_load(scene_path("geometry.scene").c_str(), &scene, &error)
                          ? world_new(&scene, &error)
                          : nullptr;
        EXPECT_NE(made, nullptr) << error->message;
        return made;
    }();
    return loaded;
}

/* The reference field of view of the scene's PTZ camera. */
constexpr double ptz_hfov = 60.0;

/* The run values of an attempt for CAMERAS with the fields of view HFOV (the PTZ reference
 * last), as the run sets them; released with the object. */
class run_values {
public:
    run_values(std::vector<gint> cameras, std::vector<double> hfov)
        : cameras_(std::move(cameras)), hfov_(std::move(hfov))
    {
        for (size_t i = 0; i < cameras_.size(); i++)
            wide_.push_back(hfov_[i] > hfov_.back() ? 1 : 0);
        wide_.push_back(0);
        auto_calibration_cameras = cameras_.data();
        auto_calibration_camera_count = static_cast<guint>(cameras_.size());
        table = { hfov_.data(), wide_.data() };
    }
    ~run_values()
    {
        auto_calibration_cameras = nullptr;
        auto_calibration_camera_count = 0;
    }
    run_values(const run_values &) = delete;
    run_values &operator=(const run_values &) = delete;

    fov_table table;

private:
    std::vector<gint> cameras_;
    std::vector<double> hfov_;
    std::vector<gint> wide_;
};

/* The corners, top-left first, of an upright rectangle of W x H centred at (X, Y). */
std::vector<gfloat> rectangle(double x, double y, double w, double h)
{
    const gfloat left = static_cast<gfloat>(x - w / 2), right = static_cast<gfloat>(x + w / 2);
    const gfloat top = static_cast<gfloat>(y - h / 2), bottom = static_cast<gfloat>(y + h / 2);
    return { left, top, right, top, right, bottom, left, bottom };
}

/* ---- the score ---- */

struct score_case {
    const char *name;
    double sensor_hfov; /* against the PTZ reference of 60; above it the sensor is wide */
    gint width;         /* the scene's */
    gint height;
    std::vector<gfloat> corners;
    gint score;
};

const score_case score_cases[] = {
    /* r = 2: a 640 x 480 outline in a 1280 x 720 snapshot. */
    { "ExpectedSize", 30, 1280, 720, rectangle(640, 360, 640, 480), 100 },
    { "FortyPixelsNarrower", 30, 1280, 720, rectangle(640, 360, 600, 480), 98 },
    { "AnywhereInTheScene", 30, 1280, 720, rectangle(100, 700, 640, 480), 100 },
    /* Each edge's length is truncated before it is compared. */
    { "FractionalEdges",
      30,
      1280,
      720,
      { 320.2f, 120, 961.1f, 120, 961.1f, 600.7f, 320.2f, 600.7f },
      100 },
    { "TopEdgeReversed", 30, 1280, 720, { 960, 120, 320, 120, 960, 600, 320, 600 }, 0 },
    { "BottomEdgeReversed", 30, 1280, 720, { 320, 120, 960, 120, 320, 600, 960, 600 }, 0 },
    { "LeftSideUpwards", 30, 1280, 720, { 320, 600, 960, 120, 960, 600, 320, 120 }, 0 },
    { "RightSideUpwards", 30, 1280, 720, { 320, 120, 960, 600, 960, 120, 320, 600 }, 0 },
    /* Equal coordinates pass the shape test: an outline shrunk to a point scores by its size. */
    { "Point", 30, 1280, 720, rectangle(640, 360, 0, 0), 44 },
    { "FarTooLarge", 30, 1280, 720, rectangle(640, 360, 100000, 480), 0 },
    /* A wide sensor's own 960 x 720 image holds the snapshot: r = 80 / 60, 960 x 540. */
    { "WideExpectedSize", 80, 960, 720, rectangle(480, 360, 960, 540), 100 },
    { "WideShorterBy42", 80, 960, 720, rectangle(480, 360, 960, 498), 97 },
};

void PrintTo(const score_case &c, std::ostream *os)
{
    *os << c.name;
}

class Score : public ::testing::TestWithParam<score_case> {};

TEST_P(Score, ComparesEachEdgeWithTheExpectedOutline)
{
    const auto &c = GetParam();
    run_values values({ 1 }, { c.sensor_hfov, ptz_hfov });
    EXPECT_EQ(objectMatchIsGood(0, c.corners.data(), c.width, c.height, &values.table), c.score);
}

INSTANTIATE_TEST_SUITE_P(Outlines, Score, ::testing::ValuesIn(score_cases), case_name());

TEST(ScoreWithout, CornersIsZero)
{
    run_values values({ 1 }, { 30, ptz_hfov });
    log_capture log;
    EXPECT_EQ(objectMatchIsGood(0, nullptr, 1280, 720, &values.table), 0);
    EXPECT_EQ(log.count("err objectMatchIsGood: Error, no corners!"), 1u) << log.text();
}

/* ---- the centre ---- */

struct centre_case {
    const char *name;
    std::vector<gfloat> corners;
    gint x;
    gint y;
};

const centre_case centre_cases[] = {
    { "Square", { 0, 0, 100, 0, 100, 100, 0, 100 }, 50, 50 },
    /* Diagonals y = x and y = 5 - x / 2 cross at (10/3, 10/3). */
    { "Skewed", { 0, 0, 10, 0, 10, 10, 0, 5 }, 3, 3 },
    /* Halves round away from zero. */
    { "HalvesUp", rectangle(2.5, 7.5, 5, 15), 3, 8 },
    { "HalvesDownBelowZero", rectangle(-2.5, -7.5, 5, 15), -3, -8 },
    { "ParallelDiagonals", { 0, 0, 10, 0, 10, 10, 20, 10 }, -1, -1 },
    { "VerticalDiagonal", { 0, 0, 5, 0, 0, 10, -5, 10 }, -1, -1 },
    /* Nearly parallel: they cross about 10^12 pixels away. */
    { "BeyondAnyInt", { 0, 0, 1e6f, 0, 1e6f, 1e6f, 2e6f, 1e6f + 1 }, -1, -1 },
};

void PrintTo(const centre_case &c, std::ostream *os)
{
    *os << c.name;
}

class Centre : public ::testing::TestWithParam<centre_case> {};

TEST_P(Centre, IsWhereTheDiagonalsCross)
{
    const auto &c = GetParam();
    gint x = 12345, y = 12345;
    calcObjectCenter(c.corners.data(), &x, &y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
}

INSTANTIATE_TEST_SUITE_P(Outlines, Centre, ::testing::ValuesIn(centre_cases), case_name());

TEST(CentreWithout, CornersLeavesTheOutputs)
{
    log_capture log;
    gint x = 7, y = 8;
    calcObjectCenter(nullptr, &x, &y);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 8);
    EXPECT_EQ(log.count("err calcObjectCenter: Error, no corners!"), 1u) << log.text();
}

/* Which outlines have a centre in the scene to store, kept between pixels. */
struct scene_centre_case {
    const char *name;
    std::vector<gfloat> corners;
    gboolean inside;
    gfloat x, y; /* when inside */
};

const scene_centre_case scene_centre_cases[] = {
    /* The scene is 1280 x 720 and its edges belong to it. */
    { "OnTheTopLeftCorner", rectangle(0, 0, 640, 480), TRUE, 0, 0 },
    { "OnTheBottomRightCorner", rectangle(1280, 720, 640, 480), TRUE, 1280, 720 },
    { "BetweenPixels", rectangle(500.25, 300.75, 640, 480), TRUE, 500.25f, 300.75f },
    /* Within half a pixel of the edge it rounds onto it. */
    { "HalfAPixelLeftRoundsIn", rectangle(-0.25, 360, 640, 480), TRUE, -0.25f, 360 },
    { "OnePixelRight", rectangle(1281, 360, 640, 480), FALSE, 0, 0 },
    { "OnePixelAbove", rectangle(640, -1, 640, 480), FALSE, 0, 0 },
    { "ParallelDiagonals", { 0, 0, 10, 0, 10, 10, 20, 10 }, FALSE, 0, 0 },
};

void PrintTo(const scene_centre_case &c, std::ostream *os)
{
    *os << c.name;
}

class SceneCentre : public ::testing::TestWithParam<scene_centre_case> {};

TEST_P(SceneCentre, IsWhereTheDiagonalsCrossInsideTheScene)
{
    const auto &c = GetParam();
    gfloat x = 12345, y = 12345;
    EXPECT_EQ(match_centre_in_scene(c.corners.data(), 1280, 720, &x, &y), c.inside);
    EXPECT_FLOAT_EQ(x, c.inside ? c.x : 12345);
    EXPECT_FLOAT_EQ(y, c.inside ? c.y : 12345);
}

INSTANTIATE_TEST_SUITE_P(Outlines, SceneCentre, ::testing::ValuesIn(scene_centre_cases),
                         case_name());

/* ---- against the simulated camera ---- */

/* The test's thread holds proxies and a channel as a run does. */
class OnCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_auto_state();
        ASSERT_TRUE(dbus_proxies_init());
        ASSERT_GE(ptz_channel_open(), 0);
        remote_snapshot_width = 640;
        remote_snapshot_height = 360;
    }
    void TearDown() override
    {
        ptz_channel_close();
        dbus_proxies_free();
    }
};

/* A matched position's score against the best so far, and its centre against the scene. */
struct position_case {
    const char *name;
    gint best;      /* the sensor's best score before */
    double x, y;    /* the centre of the outline */
    double w;       /* the outline's width (480 high): 640 scores 100, 600 scores 98 */
    gint result;    /* of calibrate_position */
    gint best_then; /* after */
};

const position_case position_cases[] = {
    /* The scene's edges belong to it: 1280 x 720. */
    { "CentreOnTheBottomRightCorner", 0, 1280, 720, 640, 1, 100 },
    { "CentreOnTheTopLeftCorner", 0, 0, 0, 640, 1, 100 },
    { "CentreOnePixelRight", 0, 1281, 0, 640, 0, 0 },
    { "CentreOnePixelBelow", 0, 0, 721, 640, 0, 0 },
    { "CentreOnePixelLeft", 0, -1, 360, 640, 0, 0 },
    { "CentreOnePixelAbove", 0, 640, -1, 640, 0, 0 },
    /* Only a score above the best counts. */
    { "ScoreEqualToTheBest", 98, 640, 360, 600, 0, 98 },
    { "ScoreOneAboveTheBest", 97, 640, 360, 600, 1, 98 },
    { "ScoreBelowTheBest", 99, 640, 360, 600, 0, 99 },
};

void PrintTo(const position_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatchedPosition : public OnCamera, public ::testing::WithParamInterface<position_case> {};

TEST_P(MatchedPosition, StoresACentreOnlyForAHigherScoreInsideTheScene)
{
    const auto &c = GetParam();
    run_values values({ 1 }, { 30, ptz_hfov });
    gint quality[4] = { c.best, 100, 100, 100 };
    const auto corners = rectangle(c.x, c.y, c.w, 480);
    EXPECT_EQ(calibrate_position(0, corners.data(), 1280, 720, quality, &values.table), c.result);
    EXPECT_EQ(quality[0], c.best_then);
    EXPECT_EQ(calibration_writes(),
              c.result ? std::vector<std::string>{ "1 2 1" } : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Outlines, MatchedPosition, ::testing::ValuesIn(position_cases),
                         case_name());

TEST_F(OnCamera, AMatchedPositionWhoseCentreCannotBeStoredFailsTheAttempt)
{
    set_fault(program_camera(), "ptz-agent/1.SetCalibrationData", "error");
    run_values values({ 1 }, { 30, ptz_hfov });
    gint quality[4] = { 0, 100, 100, 100 };
    const auto corners = rectangle(640, 360, 640, 480);
    log_capture log;
    EXPECT_EQ(calibrate_position(0, corners.data(), 1280, 720, quality, &values.table), -1);
    EXPECT_EQ(quality[0], 0);
    EXPECT_EQ(log.count_prefix("err Could not set remote center"), 1u) << log.text();
}

/* A centre with no pairs behind it (no match of the run's matcher) has no lens fit: the match's
 * own centre is stored, with a nominal lens beside it, and the reason is logged once. */
TEST_F(OnCamera, AMatchWithoutPairsStoresItsOwnCentreAndANominalLens)
{
    run_values values({ 1 }, { 30, ptz_hfov });
    gint quality[4] = { 0, 100, 100, 100 };
    const auto corners = rectangle(640, 360, 640, 480);
    log_capture log;
    ASSERT_EQ(calibrate_position(0, corners.data(), 1280, 720, quality, &values.table), 1);
    EXPECT_EQ(log.count_prefix("warning AutoCalibration: sensor 1 lens fit failed, storing the "
                               "match's centre: 0 pairs are too few"),
              1u)
        << log.text();
    const agent_record stored = agent_record_of(1);
    lens_record model = {};
    ASSERT_TRUE(lens_store_load(1, &model));
    EXPECT_NEAR(model.model.pan, stored.pan, 1e-4);
    EXPECT_NEAR(model.model.tilt, stored.tilt, 1e-4);
    EXPECT_EQ(model.model.hfov, 30.0);
    EXPECT_EQ(model.model.k1, 0.0);
    EXPECT_EQ(model.model.roll, 0.0);
    EXPECT_EQ(model.fitted, 0u);
    EXPECT_EQ(model.pairs, 0u);
}

/* The lens file is the service's own record: a file that cannot be written is logged, and the
 * centre, which the firmware keeps, still counts. */
TEST_F(OnCamera, ALensFileThatCannotBeWrittenLeavesTheCentreStored)
{
    g_autofree gchar *kept = g_strdup(g_getenv(LENS_STORE_PATH_VARIABLE));
    g_setenv(LENS_STORE_PATH_VARIABLE, "/nonexistent/folder/lens-models.conf", TRUE);
    run_values values({ 1 }, { 30, ptz_hfov });
    gint quality[4] = { 0, 100, 100, 100 };
    const auto corners = rectangle(640, 360, 640, 480);
    log_capture log;
    EXPECT_EQ(calibrate_position(0, corners.data(), 1280, 720, quality, &values.table), 1);
    g_setenv(LENS_STORE_PATH_VARIABLE, kept, TRUE);
    EXPECT_EQ(quality[0], 100);
    EXPECT_EQ(calibration_writes(), std::vector<std::string>{ "1 2 1" });
    EXPECT_EQ(log.count_prefix("err Failed to store the lens model of sensor 1: "), 1u)
        << log.text();
}

/* Which sensors an attempt fetches: those below 80, at each of their positions. */
struct fetch_case {
    const char *name;
    std::vector<gint> cameras;
    std::vector<double> hfov; /* the PTZ reference last */
    std::vector<gint> quality;
    std::vector<int> fetched;
};

const fetch_case fetch_cases[] = {
    { "DoneAt80", { 1 }, { 35, ptz_hfov }, { 80, 100, 100, 100 }, {} },
    { "NotDoneAt79", { 1 }, { 35, ptz_hfov }, { 79, 100, 100, 100 }, { 1 } },
    { "OnlyTheUnfinishedOfTwo", { 1, 3 }, { 35, 30, ptz_hfov }, { 80, 100, 79, 100 }, { 3 } },
    { "ACameraAtEachOfItsPositions",
      { 2, 2 },
      { 80, 80, ptz_hfov },
      { 100, 0, 100, 100 },
      { 2, 2 } },
};

void PrintTo(const fetch_case &c, std::ostream *os)
{
    *os << c.name;
}

class Fetching : public OnCamera, public ::testing::WithParamInterface<fetch_case> {};

TEST_P(Fetching, LeavesOutTheSensorsThatAreDone)
{
    const auto &c = GetParam();
    run_values values(c.cameras, c.hfov);
    std::vector<gint> quality = c.quality;
    EXPECT_GE(calibrate(quality.data(), &values.table), 0);
    EXPECT_EQ(frame_cameras(), c.fetched);
    /* The snapshot, every time. */
    g_autoptr(json_t) snapshots = camera_records(program_camera(), { "relay", "image" });
    EXPECT_EQ(json_array_size(snapshots), 1u);
}

INSTANTIATE_TEST_SUITE_P(Qualities, Fetching, ::testing::ValuesIn(fetch_cases), case_name());

/* ---- the conversion into the sensor's calibrated centre ---- */

struct degrees {
    double pan;
    double tilt;
};

/* Where pixel (X, Y) of a pinhole camera looking at (PAN, TILT) points, worked out from the camera
 * model (docs/scene-format.md) rather than with the geometry library. */
degrees pinhole_direction(degrees axis, double hfov, double vfov, int width, int height, double x,
                          double y)
{
    const double rad = M_PI / 180.0;
    const double p = axis.pan * rad, t = axis.tilt * rad;
    const double fx = (width / 2.0) / tan(hfov * rad / 2),
                 fy = (height / 2.0) / tan(vfov * rad / 2);
    const double a = (x - width / 2.0) / fx, b = (y - height / 2.0) / fy;
    const double f[3] = { cos(t) * sin(p), sin(t), cos(t) * cos(p) };
    const double r[3] = { cos(p), 0, -sin(p) };
    const double up[3] = { f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                           f[0] * r[1] - f[1] * r[0] };
    double ray[3];
    for (int i = 0; i < 3; i++)
        ray[i] = f[i] + a * r[i] - b * up[i];
    return { atan2(ray[0], ray[2]) / rad, atan2(ray[1], hypot(ray[0], ray[2])) / rad };
}

double wrapped(double pan)
{
    return world_wrap_pan(pan);
}

/* The conversion of one centre, as an attempt hands it over. */
struct conversion_case {
    const char *name;
    gint camera;
    double sensor_hfov;
    degrees ptz; /* where the PTZ camera looks */
    gint width;  /* the scene's */
    gint height;
    gint x, y;     /* the centre in it */
    degrees found; /* the sensor's calibrated centre */
    double tolerance;
};

/* A pixel of the centre row of a 90-degree sensor at the nominal (0, -40): where the PTZ camera
 * must look to see it at its own centre. */
const degrees nominal_row_pixel = pinhole_direction({ 0, -40 }, 90, 67.5, 960, 720, 800, 360);
/* The same sensor's pixel on its top edge: its vertical field of view is 2 atan(0.75 tan 45). */
const degrees nominal_top_pixel = pinhole_direction({ 0, -40 }, 90, 2 * atan(0.75) * 180 / M_PI,
                                                    960, 720, 480, 0);

const conversion_case conversion_cases[] = {
    /* A narrow sensor's centre in the PTZ snapshot: its pixel's direction. */
    { "NarrowAtTheSnapshotCentre", 1, 35, { 20, -30 }, 1280, 720, 640, 360, { 20, -30 }, 1e-4 },
    { "NarrowOnTheRightEdgeAtTheHorizon", 1, 35, { 20, 0 }, 1280, 720, 1280, 360, { 50, 0 }, 1e-4 },
    /* Its top edge at the horizon lies atan(tan 30 x 720 / 1280) above it. */
    { "NarrowOnTheTopEdgeAtTheHorizon",
      1,
      35,
      { 20, 0 },
      1280,
      720,
      640,
      0,
      { 20, atan(tan(M_PI / 6) * 720 / 1280) * 180 / M_PI },
      1e-4 },
    { "NarrowOnTheLeftEdgeAcrossTheWrap", 3, 30, { -170, 0 }, 1280, 720, 0, 360, { 160, 0 }, 1e-4 },
    /* A wide sensor's image holding the PTZ camera's centre at its own centre: the two look the
     * same way. */
    { "WideWithThePtzAtItsCentre", 2, 80, { 100, -20 }, 960, 720, 480, 360, { 100, -20 }, 1e-4 },
    { "WideAtTheNominalDirection", 4, 90, nominal_row_pixel, 960, 720, 800, 360, { 0, -40 }, 1e-3 },
    { "WideOnTheTopEdgeAtTheNominalDirection",
      4,
      90,
      nominal_top_pixel,
      960,
      720,
      480,
      0,
      { 0, -40 },
      1e-3 },
    /* No sensor direction puts its top edge at the PTZ camera's tilt of -89 (it would be 37
     * degrees below the nadir): the result worked out from the nominal direction stays. */
    { "WideOutOfReach",
      4,
      90,
      { 0, -89 },
      960,
      720,
      480,
      0,
      { 0, -89 - (nominal_top_pixel.tilt + 40) },
      1e-3 },
    /* The same sensor turned to pan 160: the PTZ camera looks across the wrap at -155. */
    { "WideAcrossTheWrap",
      4,
      90,
      { wrapped(160 + nominal_row_pixel.pan), nominal_row_pixel.tilt },
      960,
      720,
      800,
      360,
      { 160, -40 },
      1e-3 },
};

void PrintTo(const conversion_case &c, std::ostream *os)
{
    *os << c.name;
}

/* The case's match as the conversion sees it: a sensor wider than the PTZ reference is wide. */
match_view view_of(const conversion_case &c)
{
    return {
        c.width, c.height, c.ptz.pan, c.ptz.tilt, c.sensor_hfov, ptz_hfov, c.sensor_hfov > ptz_hfov
    };
}

class Conversion : public OnCamera, public ::testing::WithParamInterface<conversion_case> {};

TEST_P(Conversion, StoresTheSensorsCentreWorkedOutByHand)
{
    const auto &c = GetParam();
    run_values values({ c.camera }, { c.sensor_hfov, ptz_hfov });
    move_ptz(program_camera(), c.ptz.pan, c.ptz.tilt);
    clear_records(program_camera());
    ASSERT_EQ(AutoCalibration(c.x, c.y, 0, c.width, c.height, &values.table), 1);
    EXPECT_EQ(calibration_writes(),
              (std::vector<std::string>{ std::to_string(c.camera) + " 2 1" }));
    const agent_record stored = agent_record_of(c.camera);
    EXPECT_NEAR(wrapped(stored.pan - c.found.pan), 0.0, c.tolerance) << stored.pan;
    EXPECT_NEAR(stored.tilt, c.found.tilt, c.tolerance);
    /* What is stored is what the conversion alone computes. */
    const match_view view = view_of(c);
    gfloat pan = 0, tilt = 0;
    ASSERT_TRUE(match_sensor_centre(static_cast<gfloat>(c.x), static_cast<gfloat>(c.y), &view, &pan,
                                    &tilt));
    EXPECT_NEAR(stored.pan, pan, 1e-4);
    EXPECT_NEAR(stored.tilt, tilt, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Centres, Conversion, ::testing::ValuesIn(conversion_cases), case_name());

class ConversionAlone : public ::testing::TestWithParam<conversion_case> {};

TEST_P(ConversionAlone, GivesTheSensorsCentreWorkedOutByHandWithoutTheCamera)
{
    const auto &c = GetParam();
    const match_view view = view_of(c);
    gfloat pan = 0, tilt = 0;
    ASSERT_TRUE(match_sensor_centre(static_cast<gfloat>(c.x), static_cast<gfloat>(c.y), &view, &pan,
                                    &tilt));
    EXPECT_NEAR(wrapped(pan - c.found.pan), 0.0, c.tolerance) << pan;
    EXPECT_NEAR(tilt, c.found.tilt, c.tolerance);
    EXPECT_TRUE(calibration_writes().empty());
}

INSTANTIATE_TEST_SUITE_P(Centres, ConversionAlone, ::testing::ValuesIn(conversion_cases),
                         case_name());

/* Against the simulated world: a narrow sensor's true centre where the PTZ snapshot shows it (to
 * the nearest pixel, 0.047 degrees), and the PTZ camera turned onto a wide sensor's pixel. */
struct truth_case {
    const char *name;
    gint camera;
    degrees ptz; /* a narrow sensor: where the PTZ camera looks */
    double x, y; /* a wide sensor: its pixel that the PTZ camera is turned onto */
    double tolerance;
};

const truth_case truth_cases[] = {
    { "NarrowInTheSnapshot", 1, { 30, -35 }, 0, 0, 0.05 },
    { "WideAtTheNominalDirection", 2, { 0, 0 }, 700, 200, 0.01 },
    /* Sensor 4 looks at (5, -47): its own direction is solved for, not assumed. */
    { "WideMountedAway", 4, { 0, 0 }, 700, 200, 0.01 },
    { "WideMountedAwayNearItsCorner", 4, { 0, 0 }, 60, 680, 0.01 },
};

void PrintTo(const truth_case &c, std::ostream *os)
{
    *os << c.name;
}

class ConversionTruth : public OnCamera, public ::testing::WithParamInterface<truth_case> {};

/* Turns the PTZ camera as the case says and converts the centre it would have found. */
degrees convert_against_truth(const truth_case &c)
{
    const int sensor = c.camera - 1;
    const direction truth = true_centre(c.camera);
    double hfov = 0, vfov = 0;
    world_sensor_fov(scene_world(), sensor, 960, 720, &hfov, &vfov);
    run_values values({ c.camera }, { hfov, ptz_hfov });
    gint x = 0, y = 0, width = 0, height = 0;
    if (hfov > ptz_hfov) {
        double pan = 0, tilt = 0;
        world_sensor_pixel_direction(scene_world(), sensor, c.x, c.y, 960, 720, &pan, &tilt);
        move_ptz(program_camera(), pan, tilt);
        x = static_cast<gint>(lround(c.x));
        y = static_cast<gint>(lround(c.y));
        width = 960;
        height = 720;
    } else {
        move_ptz(program_camera(), c.ptz.pan, c.ptz.tilt);
        double u = 0, v = 0;
        EXPECT_TRUE(world_ptz_direction_pixel(scene_world(), c.ptz.pan, c.ptz.tilt, truth.pan,
                                              truth.tilt, 1280, 720, &u, &v));
        x = static_cast<gint>(lround(u));
        y = static_cast<gint>(lround(v));
        width = 1280;
        height = 720;
    }
    EXPECT_EQ(AutoCalibration(x, y, 0, width, height, &values.table), 1);
    const agent_record stored = agent_record_of(c.camera);
    return { stored.pan, stored.tilt };
}

TEST_P(ConversionTruth, StoresACentreNearTheTruth)
{
    const auto &c = GetParam();
    const degrees found = convert_against_truth(c);
    EXPECT_LT(angle_between({ found.pan, found.tilt }, true_centre(c.camera)), c.tolerance)
        << found.pan << ", " << found.tilt;
}

INSTANTIATE_TEST_SUITE_P(World, ConversionTruth, ::testing::ValuesIn(truth_cases), case_name());

/* A matched outline whose centre lies between pixels: the stored centre keeps the fraction. */
struct fraction_case {
    const char *name;
    gint camera;
    double x, y; /* the centre in the scene, 1280 x 720 for a narrow sensor, 960 x 720 for a wide */
};

const fraction_case fraction_cases[] = {
    { "NarrowInTheSnapshot", 1, 500.45, 300.55 },
    { "WideInItsImage", 2, 700.45, 200.45 },
    { "WideMountedAwayInItsImage", 4, 120.55, 600.45 },
};

void PrintTo(const fraction_case &c, std::ostream *os)
{
    *os << c.name;
}

class SubPixelCentre : public OnCamera, public ::testing::WithParamInterface<fraction_case> {};

TEST_P(SubPixelCentre, IsConvertedWithItsFraction)
{
    const auto &c = GetParam();
    const int sensor = c.camera - 1;
    double hfov = 0, vfov = 0;
    world_sensor_fov(scene_world(), sensor, 960, 720, &hfov, &vfov);
    run_values values({ c.camera }, { hfov, ptz_hfov });
    const bool wide = hfov > ptz_hfov;
    /* Where the centre found should lie: a narrow sensor's where that point of the snapshot
     * looks, a wide sensor's where the sensor truly looks. */
    direction expected = { 0, 0 };
    const degrees ptz = { 30, -35 };
    if (wide) {
        double pan = 0, tilt = 0;
        world_sensor_pixel_direction(scene_world(), sensor, c.x, c.y, 960, 720, &pan, &tilt);
        move_ptz(program_camera(), pan, tilt);
        expected = true_centre(c.camera);
    } else {
        move_ptz(program_camera(), ptz.pan, ptz.tilt);
        world_ptz_pixel_direction(scene_world(), ptz.pan, ptz.tilt, c.x, c.y, 1280, 720,
                                  &expected.pan, &expected.tilt);
    }
    const gint width = wide ? 960 : 1280, height = 720;
    gint quality[4] = { 100, 100, 100, 100 };
    quality[sensor] = 0;
    const auto corners = rectangle(c.x, c.y, width * 0.5, height * 0.5);
    ASSERT_EQ(calibrate_position(0, corners.data(), width, height, quality, &values.table), 1);
    const agent_record stored = agent_record_of(c.camera);
    /* Rounded to the pixel it would be up to 0.03 (narrow) or 0.06 degrees (wide) off. */
    EXPECT_LT(angle_between({ stored.pan, stored.tilt }, expected), 0.005)
        << stored.pan << ", " << stored.tilt;
}

INSTANTIATE_TEST_SUITE_P(World, SubPixelCentre, ::testing::ValuesIn(fraction_cases), case_name());

/* No position, or an HTTP page in its place (401 and 503 come up as if they were the answer). */
struct position_fault {
    const char *name;
    const char *mode;
};

void PrintTo(const position_fault &c, std::ostream *os)
{
    *os << c.name;
}

class ConversionWithoutPosition : public OnCamera,
                                  public ::testing::WithParamInterface<position_fault> {};

TEST_P(ConversionWithoutPosition, StoresNothing)
{
    set_fault(program_camera(), "relay.position", GetParam().mode);
    run_values values({ 1 }, { 30, ptz_hfov });
    log_capture log;
    EXPECT_EQ(AutoCalibration(640, 360, 0, 1280, 720, &values.table), 0);
    EXPECT_EQ(log.count("err Could not get PTZ position"), 1u) << log.text();
    EXPECT_TRUE(calibration_writes().empty());
}

INSTANTIATE_TEST_SUITE_P(Relay, ConversionWithoutPosition,
                         ::testing::Values(position_fault{ "dropped", "drop" },
                                           position_fault{ "unauthorised", "status:401" },
                                           position_fault{ "unavailable", "status:503" }),
                         case_name());

TEST_F(OnCamera, AConversionLogsTheCentreUnderItsDebugCategory)
{
    ASSERT_TRUE(set_debug_category("AutoCalibration"));
    run_values values({ 3 }, { 30, ptz_hfov });
    move_ptz(program_camera(), 20, -30);
    log_capture log;
    EXPECT_EQ(AutoCalibration(640, 360, 0, 1280, 720, &values.table), 1);
    EXPECT_EQ(
        log.count("debug AutoCalibration: sensor 3 set center pan:20.000000, tilt:-30.000000"), 1u)
        << log.text();
}

/* ---- whole attempts ---- */

/* At the first grid position sensor 1's image lies wholly inside the snapshot. */
TEST_F(OnCamera, AnAttemptWhereTheSensorIsSeenStoresItsCentre)
{
    run_values values({ 1 }, { 35, ptz_hfov });
    move_ptz(program_camera(), 30, -35);
    gint quality[4] = { 0, 100, 100, 100 };
    EXPECT_EQ(calibrate(quality, &values.table), 1);
    EXPECT_GE(quality[0], MATCH_QUALITY_DONE);
    EXPECT_EQ(calibration_writes(), (std::vector<std::string>{ "1 2 1" }));
    /* The same images again score the same, which is no improvement. */
    const gint best = quality[0];
    clear_records(program_camera());
    quality[0] = best;
    EXPECT_EQ(calibrate(quality, &values.table), 0);
    EXPECT_EQ(quality[0], best);
    EXPECT_TRUE(calibration_writes().empty());
}

/* An abort request before the matching leaves the attempt without a result. */
TEST_F(OnCamera, AnAttemptAfterAnAbortRequestStoresNothing)
{
    run_values values({ 1 }, { 35, ptz_hfov });
    move_ptz(program_camera(), 30, -35);
    ASSERT_TRUE(auto_calibration_try_start());
    auto_calibration_abort();
    gint quality[4] = { 0, 100, 100, 100 };
    EXPECT_EQ(calibrate(quality, &values.table), 0);
    auto_calibration_set_idle();
    EXPECT_EQ(quality[0], 0);
    EXPECT_EQ(frame_cameras(), (std::vector<int>{ 1 }));
    EXPECT_TRUE(calibration_writes().empty());
}

} // namespace
