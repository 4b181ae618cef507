/*
 * The fit of a sensor's calibrated centre from a session's data points, in process against the
 * simulated camera's lens service: per-point centre estimates, their weights, the circular mean in
 * pan, the 10-degree outlier rule, the trace of the "CalibrationSession" debug category, and a
 * field of view that cannot be used; the lens model fitted to the points, from the stored model or
 * the lens service's pinhole, and the mean that stands when that fit fails.  Sessions are built by
 * hand.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>

#include <string>
#include <vector>

#include "calibration_common/lens_store.h"
#include "gimbalgeo.h"
#include "log_capture.h"
#include "workflow/manual/calibration_solver.h"
#include "calibration_in_process.h"
#include "qscale.h"
#include "backends/remote/dbus_proxies.h"
#include "log/debug_categories.h"
#include "table_cases.h"

namespace {

using namespace manual_test;

/* The image in which the tests' targets are picked: the sensors' own size in the default scene. */
constexpr guint image_width = 1280;
constexpr guint image_height = 960;
/* Far from anything the solver would write. */
constexpr gfloat untouched = -12345.0f;

std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree gchar *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    return text;
}

double radians(double degrees)
{
    return degrees * G_PI / 180.0;
}

double degrees(double radians)
{
    return radians * 180.0 / G_PI;
}

/* A data point: target (x, y) and the PTZ position at which the camera looked at it. */
struct point {
    double x, y, pan, tilt;
};

/*
 * Where the geometry library puts pixel (x, y) of CAMERA's image for a sensor whose image centre
 * looks at (model_pan, model_tilt), turned by the library's picture ROTATION: the direction of a
 * target, from which a data point's PTZ position is made.
 */
struct pixel_offset {
    gint column, row;
    gfloat pan, tilt;
};

pixel_offset direction_of(int camera_number, double x, double y, double model_pan,
                          double model_tilt, int rotation = 0)
{
    const direction fov = field_of_view(camera_number);
    gimbalgeo_context *geometry = gimbalgeo_context_create();
    EXPECT_NE(geometry, nullptr);
    gimbalgeo_set_pic_dim(geometry, image_width, image_height);
    gimbalgeo_set_pantilt_f(geometry, static_cast<gfloat>(model_pan),
                            static_cast<gfloat>(model_tilt));
    gimbalgeo_set_pic_rot(geometry, rotation);
    gimbalgeo_set_horiz_fov_f(geometry, static_cast<gfloat>(fov.pan));
    gimbalgeo_set_vert_fov_f(geometry, static_cast<gfloat>(fov.tilt));
    pixel_offset result = {};
    result.column = static_cast<gint>((x + 1.0) * image_width / 2.0);
    result.row = static_cast<gint>((1.0 - y) * image_height / 2.0);
    gint32 pan = 0, tilt = 0;
    EXPECT_EQ(gimbalgeo_to_ptz_x(geometry, &pan, &tilt, result.column, result.row), 0);
    gimbalgeo_context_delete(geometry);
    result.pan = static_cast<gfloat>(pan) * qs_xtof_tab[16];
    result.tilt = static_cast<gfloat>(tilt) * qs_xtof_tab[16];
    return result;
}

/* The same for the nominal direction (0, -40): the offset that separates a target's PTZ position
 * from the image centre's in a fit that stays there. */
pixel_offset offset_of(int camera_number, double x, double y)
{
    return direction_of(camera_number, x, y, 0.0, -40.0);
}

/*
 * The data point at target (x, y) of CAMERA whose own estimate of the image centre is
 * (centre_pan, centre_tilt) when the fit converts it as seen from MODEL, the direction at which
 * the fit settles (the mean of the estimates, for data without roll).
 */
point point_for_centre(int camera_number, double x, double y, double centre_pan, double centre_tilt,
                       direction model)
{
    const pixel_offset seen = direction_of(camera_number, x, y, model.pan, model.tilt);
    return { x, y, centre_pan + seen.pan - model.pan, centre_tilt + seen.tilt - model.tilt };
}

/* The weighted circular mean of pans and the weighted mean of tilts. */
direction weighted_mean(const std::vector<direction> &centres,
                        const std::vector<direction> &weights)
{
    double sum_cos = 0, sum_sin = 0, sum_tilt = 0, weight_tilt = 0;
    for (size_t i = 0; i < centres.size(); i++) {
        sum_cos += cos(radians(centres[i].pan)) * weights[i].pan;
        sum_sin += sin(radians(centres[i].pan)) * weights[i].pan;
        sum_tilt += centres[i].tilt * weights[i].tilt;
        weight_tilt += weights[i].tilt;
    }
    return { degrees(atan2(sum_sin, sum_cos)), sum_tilt / weight_tilt };
}

/* A session built by hand, the solver's proxies, and this test's own system log. */
class Solver : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_calibration_state();
        ASSERT_TRUE(dbus_proxies_init());
        session = calibration_session_new();
        ASSERT_NE(session, nullptr);
        calibration_session_reset(session);
        use_camera(1);
    }
    void TearDown() override
    {
        calibration_session_free(session);
        dbus_proxies_free();
    }
    void use_camera(guint camera_number)
    {
        session->camera = camera_number;
        session->width = image_width;
        session->height = image_height;
    }
    void add(const point &p)
    {
        calibration_session_set_target(session, static_cast<gfloat>(p.x), static_cast<gfloat>(p.y));
        ASSERT_TRUE(calibration_session_set_ptz_position(session, static_cast<gfloat>(p.pan),
                                                         static_cast<gfloat>(p.tilt)));
        ASSERT_TRUE(calibration_session_commit(session));
    }
    void add_pending(const point &p)
    {
        calibration_session_set_target(session, static_cast<gfloat>(p.x), static_cast<gfloat>(p.y));
        ASSERT_TRUE(calibration_session_set_ptz_position(session, static_cast<gfloat>(p.pan),
                                                         static_cast<gfloat>(p.tilt)));
    }
    gboolean solve()
    {
        pan = untouched;
        tilt = untouched;
        return calibration_session_solve(session, &pan, &tilt, 0.0f, -40.0f);
    }
    /* Every line that the trace wrote ("debug ..."). */
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        for (const auto &line : log.lines())
            if (line.compare(0, 6, "debug ") == 0)
                lines.push_back(line);
        return lines;
    }
    calibration_session *session = nullptr;
    gfloat pan = untouched, tilt = untouched;
    log_capture log;
};

TEST_F(Solver, WithoutDataPointsFailsAndWritesNothing)
{
    EXPECT_FALSE(solve());
    EXPECT_EQ(pan, untouched);
    EXPECT_EQ(tilt, untouched);
    /* An open target without a position is no data point either. */
    calibration_session_set_target(session, 0.0f, 0.0f);
    EXPECT_FALSE(solve());
    EXPECT_EQ(pan, untouched);
    EXPECT_EQ(tilt, untouched);
    EXPECT_TRUE(session->target_open);
    EXPECT_EQ(session->count, 0u);
}

TEST_F(Solver, EachCallReadsTheFieldOfViewOfTheSessionsOwnLens)
{
    use_camera(3);
    add({ 0.0, 0.0, -148.0, -39.0 });
    ASSERT_TRUE(solve());
    ASSERT_TRUE(solve());
    g_autoptr(json_t) lens = camera_records(program_camera(), { "lens" });
    ASSERT_EQ(json_array_size(lens), 4u);
    size_t i;
    json_t *read;
    json_array_foreach(lens, i, read)
    {
        EXPECT_EQ(record_member(read, "path"), lens_path(3));
        EXPECT_EQ(record_member(read, "property"),
                  i % 2 == 0 ? "OpticsWideHFoV" : "OpticsWideVFoV");
    }
}

TEST_F(Solver, EitherOutputMayBeLeftOut)
{
    add({ 0.0, 0.0, 25.0, -30.0 });
    gfloat only_tilt = untouched, only_pan = untouched;
    EXPECT_TRUE(calibration_session_solve(session, nullptr, &only_tilt, 0.0f, -40.0f));
    EXPECT_TRUE(calibration_session_solve(session, &only_pan, nullptr, 0.0f, -40.0f));
    EXPECT_TRUE(calibration_session_solve(session, nullptr, nullptr, 0.0f, -40.0f));
    EXPECT_NEAR(only_pan, 25.0, 1e-4);
    EXPECT_NEAR(only_tilt, -30.0, 1e-4);
}

/* One data point at the image centre: the centre is where the PTZ camera looked, pan wrapped. */
struct centre_case {
    const char *name;
    double pan, tilt; /* the PTZ position */
    bool pending;     /* the point is still pending */
    double expected_pan, expected_tilt;
};

void PrintTo(const centre_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverCentrePoint : public Solver, public ::testing::WithParamInterface<centre_case> {};

TEST_P(SolverCentrePoint, GivesThePtzPosition)
{
    const auto &c = GetParam();
    if (c.pending)
        add_pending({ 0.0, 0.0, c.pan, c.tilt });
    else
        add({ 0.0, 0.0, c.pan, c.tilt });
    ASSERT_TRUE(solve());
    EXPECT_NEAR(pan, c.expected_pan, 1e-4);
    EXPECT_NEAR(tilt, c.expected_tilt, 1e-4);
    EXPECT_EQ(session->count, 1u);
    EXPECT_EQ(session->on_target, c.pending ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Centre, SolverCentrePoint,
    ::testing::Values(
        centre_case{ "committed", 30.0, -20.0, false, 30.0, -20.0 },
        centre_case{ "pending", -75.5, -41.25, true, -75.5, -41.25 },
        centre_case{ "pan_beyond_half_turn_wraps", 200.0, -35.0, false, -160.0, -35.0 },
        centre_case{ "pan_below_minus_half_turn_wraps", -190.0, 10.0, false, 170.0, 10.0 },
        centre_case{ "tilt_is_not_wrapped", 10.0, 80.0, false, 10.0, 80.0 }),
    case_name());

/*
 * The weights of a point, seen through the weighted mean of two points: A at the image centre
 * (weights 1 and 2) estimating the centre at (10, -40), and B at the target under test estimating
 * it at (16, -34).
 */
struct weight_case {
    const char *name;
    double x, y;
    double pan_weight, tilt_weight; /* B's expected weights */
};

void PrintTo(const weight_case &c, std::ostream *os)
{
    *os << c.name << " (" << c.x << ", " << c.y << ")";
}

class SolverWeights : public Solver, public ::testing::WithParamInterface<weight_case> {};

TEST_P(SolverWeights, WeighTheMean)
{
    const auto &c = GetParam();
    const direction expected = weighted_mean({ { 10.0, -40.0 }, { 16.0, -34.0 } },
                                             { { 1.0, 2.0 }, { c.pan_weight, c.tilt_weight } });
    add(point_for_centre(1, 0.0, 0.0, 10.0, -40.0, expected));
    add(point_for_centre(1, c.x, c.y, 16.0, -34.0, expected));
    ASSERT_TRUE(solve());
    EXPECT_NEAR(pan, expected.pan, 2e-3);
    EXPECT_NEAR(tilt, expected.tilt, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Weights, SolverWeights,
    ::testing::Values(weight_case{ "centre", 0.0, 0.0, 1.0, 2.0 },
                      weight_case{ "inside", 0.25, 0.5, 0.75, 1.0 },
                      weight_case{ "inside_mirrored", -0.25, -0.5, 0.75, 1.0 },
                      weight_case{ "right_edge_pan_floor", 1.0, 0.0, 0.01, 1.0 },
                      weight_case{ "top_right_corner_floors", 1.0, 1.0, 0.01, 0.01 },
                      weight_case{ "bottom_left_corner_floors", -1.0, -1.0, 0.01, 0.01 },
                      weight_case{ "top_edge", 0.0, 1.0, 1.0, 1.0 },
                      weight_case{ "beyond_the_left_edge", -2.0, 0.0, 0.01, 2.0 - M_SQRT2 }),
    case_name());

/* The pan mean is taken on the circle: estimates on both sides of the wrap meet there. */
struct circle_case {
    const char *name;
    double pan_a, pan_b; /* centre estimates of A (image centre) and B (x = 0.25, y = 0) */
};

void PrintTo(const circle_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverCircularMean : public Solver, public ::testing::WithParamInterface<circle_case> {};

TEST_P(SolverCircularMean, AveragesAcrossTheWrap)
{
    const auto &c = GetParam();
    /* B at x = 0.25 weighs 0.75 in pan. */
    const direction expected = weighted_mean({ { c.pan_a, -40.0 }, { c.pan_b, -40.0 } },
                                             { { 1.0, 2.0 }, { 0.75, 2.0 - 0.5 } });
    add(point_for_centre(1, 0.0, 0.0, c.pan_a, -40.0, expected));
    add(point_for_centre(1, 0.25, 0.0, c.pan_b, -40.0, expected));
    ASSERT_TRUE(solve()) << "no outlier across the wrap";
    const double difference = fmod(pan - expected.pan + 540.0, 360.0) - 180.0;
    EXPECT_NEAR(difference, 0.0, 2e-3) << "pan " << pan << ", expected " << expected.pan;
    EXPECT_GT(pan, -180.0f);
    EXPECT_LE(pan, 180.0f);
    EXPECT_NEAR(tilt, -40.0, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Circle, SolverCircularMean,
                         ::testing::Values(circle_case{ "plus_175_minus_175", 175.0, -175.0 },
                                           circle_case{ "minus_178_plus_176", -178.0, 176.0 },
                                           circle_case{ "near_zero", 4.0, -3.0 }),
                         case_name());

TEST_F(Solver, EquallyWeightedPans179AndMinus179AverageToTheHalfTurn)
{
    add({ 0.0, 0.0, 179.0, -40.0 });
    add({ 0.0, 0.0, -179.0, -40.0 });
    ASSERT_TRUE(solve());
    EXPECT_NEAR(fabs(pan), 180.0, 1e-3);
    EXPECT_NEAR(tilt, -40.0, 1e-4);
    EXPECT_EQ(session->count, 2u);
}

/* The 10-degree rule, with data points at the image centre so that each estimate is its position. */
struct outlier_case {
    const char *name;
    std::vector<direction> committed;
    std::vector<direction> pending; /* none or one */
    bool accepted;
    const char *outlier_line; /* the trace's outlier line ("" when none is written) */
    direction mean;           /* when accepted */
};

void PrintTo(const outlier_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverOutliers : public Solver, public ::testing::WithParamInterface<outlier_case> {};

TEST_P(SolverOutliers, RejectAndDropTheLastPoint)
{
    const auto &c = GetParam();
    ASSERT_TRUE(set_debug_category("CalibrationSession"));
    for (const auto &d : c.committed)
        add({ 0.0, 0.0, d.pan, d.tilt });
    for (const auto &d : c.pending)
        add_pending({ 0.0, 0.0, d.pan, d.tilt });
    const guint before = session->count;
    std::vector<double> committed_tilts(session->tilt, session->tilt + c.committed.size());

    const gboolean accepted = solve();

    const auto lines = trace();
    std::vector<std::string> outliers;
    for (const auto &line : lines)
        if (line.find("OUTLIER") != std::string::npos)
            outliers.push_back(line);
    EXPECT_EQ(session->target_open, c.pending.empty() ? FALSE : TRUE) << "the target stays open";
    /* The committed points' positions are never touched. */
    EXPECT_EQ(std::vector<double>(session->tilt, session->tilt + c.committed.size()),
              committed_tilts);
    if (c.accepted) {
        EXPECT_TRUE(accepted);
        EXPECT_EQ(session->count, before);
        EXPECT_NEAR(pan, c.mean.pan, 1e-4);
        EXPECT_NEAR(tilt, c.mean.tilt, 1e-4);
        EXPECT_TRUE(outliers.empty()) << outliers[0];
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_EQ(session->count, before - 1) << "the last data point is dropped";
        EXPECT_FALSE(session->on_target);
        EXPECT_EQ(pan, untouched);
        EXPECT_EQ(tilt, untouched);
        ASSERT_EQ(outliers.size(), 1u);
        EXPECT_EQ(outliers[0], std::string("debug ") + c.outlier_line);
        EXPECT_EQ(lines.back(), outliers[0]) << "the outlier line ends the trace";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outliers, SolverOutliers,
    ::testing::Values(
        outlier_case{ "tilts_24_apart",
                      { { 0, -40 }, { 0, -16 } },
                      {},
                      false,
                      "OUTLIER (0): p:0.000000, t:12.000000",
                      {} },
        outlier_case{ "tilts_24_apart_last_pending",
                      { { 0, -40 } },
                      { { 0, -16 } },
                      false,
                      "OUTLIER (0): p:0.000000, t:12.000000",
                      {} },
        outlier_case{ "pans_24_apart",
                      { { -12, -30 }, { 12, -30 } },
                      {},
                      false,
                      "OUTLIER (0): p:12.000000, t:0.000000",
                      {} },
        outlier_case{ "pans_24_apart_across_the_wrap",
                      { { 168, -30 }, { -168, -30 } },
                      {},
                      false,
                      "OUTLIER (0): p:12.000000, t:0.000000",
                      {} },
        outlier_case{ "second_point_is_the_first_outlier_and_the_fourth_goes",
                      { { 0, -40 }, { 0, -10 }, { 0, -40 }, { 0, -40 } },
                      {},
                      false,
                      "OUTLIER (1): p:0.000000, t:22.500000",
                      {} },
        outlier_case{ "tilts_exactly_10_from_the_mean_pass",
                      { { 0, -40 }, { 0, -20 } },
                      {},
                      true,
                      "",
                      { 0, -30 } },
        outlier_case{ "pending_point_exactly_10_from_the_mean_passes",
                      { { 5, -50 } },
                      { { 5, -30 } },
                      true,
                      "",
                      { 5, -40 } },
        outlier_case{ "tilts_just_over_10_from_the_mean",
                      { { 0, -40 }, { 0, -19.5 } },
                      {},
                      false,
                      "OUTLIER (0): p:0.000000, t:10.250000",
                      {} },
        outlier_case{
            "pans_19_apart_pass", { { -9.5, -40 }, { 9.5, -40 } }, {}, true, "", { 0, -40 } }),
    case_name());

/* A trace line with its numbers taken out: its shape, and the numbers in order. */
struct trace_line {
    std::string shape;
    std::vector<double> numbers;
};

trace_line split_numbers(const std::string &line)
{
    trace_line result;
    const char *p = line.c_str();
    while (*p) {
        const gboolean starts_number = g_ascii_isdigit(*p) ||
                                       ((*p == '-' || *p == '.') && g_ascii_isdigit(p[1]));
        if (starts_number && (p == line.c_str() || !g_ascii_isalpha(p[-1]))) {
            gchar *end = nullptr;
            result.numbers.push_back(g_ascii_strtod(p, &end));
            result.shape += '#';
            p = end;
        } else {
            result.shape += *p++;
        }
    }
    return result;
}

/*
 * The trace of the "CalibrationSession" category shows the final round: one group of lines per
 * point, then the mean.  The points agree on the centre (33, -38.5), so the fit settles there and
 * each target is converted as seen from it.
 */
TEST_F(Solver, TraceShowsEveryPointOfTheFinalRoundThenTheMean)
{
    const direction centre = { 33.0, -38.5 };
    const std::vector<point> points = { point_for_centre(1, 0.0, 0.0, 33.0, -38.5, centre),
                                        point_for_centre(1, 0.25, 0.5, 33.0, -38.5, centre),
                                        point_for_centre(1, -1.0, -1.0, 33.0, -38.5, centre) };
    const char *const weights[] = { "1.000000/2.000000", "0.750000/1.000000", "0.010000/0.010000" };
    for (size_t i = 0; i + 1 < points.size(); i++)
        add(points[i]);
    add_pending(points.back());
    ASSERT_TRUE(set_debug_category("CalibrationSession"));
    ASSERT_TRUE(solve());
    EXPECT_NEAR(pan, centre.pan, 1e-3);
    EXPECT_NEAR(tilt, centre.tilt, 1e-3);

    std::vector<std::string> expected;
    for (guint i = 0; i < points.size(); i++) {
        /* The session keeps single-precision values. */
        const double x = static_cast<gfloat>(points[i].x), y = static_cast<gfloat>(points[i].y);
        const double ptz_pan = static_cast<gfloat>(points[i].pan),
                     ptz_tilt = static_cast<gfloat>(points[i].tilt);
        const pixel_offset seen = direction_of(1, x, y, centre.pan, centre.tilt);
        expected.push_back(format("debug INPUT[%u]: p:%f, t:%f (x:%d/%f, y:%d/%f)", i, ptz_pan,
                                  ptz_tilt, seen.column, x, seen.row, y));
        expected.push_back(format("debug OUTPUT[%u]: p:%f, t:%f", i, seen.pan, seen.tilt));
        expected.push_back(
            format("debug CENTER[%u]: p:%f, t:%f (w:%s)", i, centre.pan, centre.tilt, weights[i]));
        expected.push_back("debug  ");
    }
    expected.push_back(format("debug CENTER[avg]: p:%f, t:%f", centre.pan, centre.tilt));
    expected.push_back("debug  ");
    const auto lines = trace();
    ASSERT_EQ(lines.size(), expected.size()) << log.text();
    for (size_t i = 0; i < lines.size(); i++) {
        /* The final round's direction lies within the settling step of the centre. */
        const trace_line got = split_numbers(lines[i]), want = split_numbers(expected[i]);
        EXPECT_EQ(got.shape, want.shape) << lines[i];
        ASSERT_EQ(got.numbers.size(), want.numbers.size()) << lines[i];
        for (size_t k = 0; k < got.numbers.size(); k++)
            EXPECT_NEAR(got.numbers[k], want.numbers[k], 1e-3) << lines[i] << "\n" << expected[i];
    }
    EXPECT_EQ(log.lines(), trace()) << "nothing but the trace is logged";
}

TEST_F(Solver, TraceIsOffUnlessItsCategoryIs)
{
    add({ 0.0, 0.0, 0.0, -40.0 });
    add({ 0.0, 0.0, 0.0, -10.0 }); /* an outlier: its line is part of the trace too */
    ASSERT_TRUE(set_debug_category("ManualCalibration"));
    EXPECT_FALSE(solve());
    EXPECT_EQ(log.text(), "");
}

/*
 * A sensor mounted away from the nominal direction and turned by the library's own picture
 * rotation: data points aimed exactly, made with the library itself, give the mounting back, and
 * the roll with it (the library's picture rotation of R degrees is a roll of R).
 */
struct mounting_case {
    const char *name;
    int camera;
    double pan, tilt;
    int rotation;
    std::vector<direction> targets; /* (x, y), on whole pixels of the 1280 x 960 image (binary
                                       fractions, kept exactly by the session's floats) */
};

void PrintTo(const mounting_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverMounting : public Solver, public ::testing::WithParamInterface<mounting_case> {};

TEST_P(SolverMounting, GivesTheMountingAndItsRoll)
{
    const auto &c = GetParam();
    use_camera(static_cast<guint>(c.camera));
    for (const auto &t : c.targets) {
        const pixel_offset seen = direction_of(c.camera, t.pan, t.tilt, c.pan, c.tilt, c.rotation);
        add({ t.pan, t.tilt, seen.pan, seen.tilt });
    }
    gdouble roll = 12345;
    ASSERT_TRUE(calibration_session_solve_with_roll(session, &pan, &tilt, &roll, 0.0f, -40.0f));
    EXPECT_NEAR(gimbalgeo_get_pan_delta(pan, static_cast<gfloat>(c.pan)), 0.0, 2e-3) << pan;
    EXPECT_NEAR(tilt, c.tilt, 2e-3);
    EXPECT_NEAR(roll, c.rotation, 1e-2);
    gfloat plain_pan = untouched, plain_tilt = untouched;
    ASSERT_TRUE(calibration_session_solve(session, &plain_pan, &plain_tilt, 0.0f, -40.0f));
    EXPECT_EQ(plain_pan, pan);
    EXPECT_EQ(plain_tilt, tilt);
}

const std::vector<direction> five_on_pixels = {
    { 0.0, 0.0 }, { 0.625, 0.625 }, { -0.625, 0.625 }, { 0.625, -0.625 }, { -0.625, -0.625 }
};
const std::vector<direction> corners_only = {
    { 0.75, 0.75 }, { -0.75, 0.75 }, { 0.75, -0.75 }, { -0.75, -0.75 }
};
const std::vector<direction> centre_and_one = { { 0.0, 0.0 }, { 0.625, 0.625 } };

INSTANTIATE_TEST_SUITE_P(
    Mountings, SolverMounting,
    ::testing::Values(
        mounting_case{ "narrow_nominal", 1, 33.0, -40.0, 0, five_on_pixels },
        mounting_case{ "narrow_raised_and_turned", 1, 33.0, -31.5, 2, five_on_pixels },
        mounting_case{ "wide_lowered_and_turned", 2, 118.0, -47.0, -3, five_on_pixels },
        mounting_case{ "widest_lowered_and_turned", 4, -62.0, -55.0, 4, five_on_pixels },
        mounting_case{ "widest_corners_only", 4, -62.0, -47.0, -2, corners_only },
        mounting_case{ "centre_and_one_point", 2, 10.0, -45.0, 3, centre_and_one },
        mounting_case{ "across_the_wrap", 2, 179.5, -44.0, 1, five_on_pixels }),
    case_name());

/* The 10-degree rule looks at the final round: a widest sensor mounted far below the nominal
 * tilt, aimed exactly at targets near its corners, whose estimates as seen from the nominal
 * direction lie more than 10 degrees apart. */
TEST_F(Solver, OutlierRuleJudgesTheFinalEstimates)
{
    use_camera(4);
    const direction mounting = { 10.0, -65.0 };
    const std::vector<direction> targets = {
        { 0.0, 0.0 }, { 0.875, 0.875 }, { -0.875, 0.875 }, { 0.875, -0.875 }, { -0.875, -0.875 }
    };
    double nominal_low = 1e9, nominal_high = -1e9;
    for (const auto &t : targets) {
        const pixel_offset seen = direction_of(4, t.pan, t.tilt, mounting.pan, mounting.tilt, 3);
        add({ t.pan, t.tilt, seen.pan, seen.tilt });
        const pixel_offset nominal = offset_of(4, t.pan, t.tilt);
        const double estimate = seen.tilt - (nominal.tilt + 40.0);
        nominal_low = MIN(nominal_low, estimate);
        nominal_high = MAX(nominal_high, estimate);
    }
    ASSERT_GT(nominal_high - nominal_low, 20.0) << "the premise: the nominal round has outliers";
    ASSERT_TRUE(solve());
    EXPECT_NEAR(tilt, mounting.tilt, 2e-3);

    /* One more centre point, aimed 25 degrees above it, makes outliers of both centre points. */
    add_pending({ 0.0, 0.0, mounting.pan, mounting.tilt + 25.0 });
    ASSERT_TRUE(set_debug_category("CalibrationSession"));
    EXPECT_FALSE(solve());
    EXPECT_EQ(session->count, targets.size());
    EXPECT_FALSE(session->on_target);
    EXPECT_EQ(log.count_prefix("debug OUTLIER (0): "), 1u) << log.text();
}

/* Rounds that leave the range of tilts do not settle: the fit keeps the estimate as seen from the
 * nominal direction.  A bottom-edge target at which the PTZ camera looked from tilt 80 puts the
 * centre beyond the zenith. */
TEST_F(Solver, FitThatDoesNotSettleKeepsTheNominalRound)
{
    add({ 0.0, -0.875, 20.0, 80.0 });
    const pixel_offset nominal = offset_of(1, 0.0, -0.875);
    ASSERT_TRUE(solve());
    EXPECT_NEAR(pan, gimbalgeo_wrap_pan(static_cast<gfloat>(20.0 - nominal.pan)), 1e-4);
    EXPECT_NEAR(tilt, 80.0 - (nominal.tilt + 40.0), 1e-4);
    EXPECT_GT(tilt, 90.0f);
}

/*
 * Fitted against the simulated world: data points aimed exactly at spots of a sensor image give
 * that sensor's true centre, whatever its mounting and small roll, also for targets between the
 * pixels of a coarse image.
 */
struct truth_case {
    const char *name;
    int camera;
    std::vector<direction> targets; /* (x, y) */
    double tolerance;               /* degrees */
    guint width = 800, height = 600;
};

void PrintTo(const truth_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverAgainstTruth : public Solver, public ::testing::WithParamInterface<truth_case> {};

TEST_P(SolverAgainstTruth, FindsTheSensorsCentre)
{
    const auto &c = GetParam();
    use_camera(static_cast<guint>(c.camera));
    session->width = c.width;
    session->height = c.height;
    for (const auto &t : c.targets) {
        const direction aimed = true_direction(c.camera, t.pan, t.tilt);
        add({ t.pan, t.tilt, aimed.pan, aimed.tilt });
    }
    ASSERT_TRUE(solve());
    const direction truth = true_centre(c.camera);
    EXPECT_NEAR(pan, truth.pan, c.tolerance);
    EXPECT_NEAR(tilt, truth.tilt, c.tolerance);
}

const std::vector<direction> centre_only = { { 0.0, 0.0 } };
const std::vector<direction> five_targets = {
    { 0.0, 0.0 }, { 0.5, 0.5 }, { -0.5, 0.5 }, { 0.5, -0.5 }, { -0.5, -0.5 }
};
const std::vector<direction> one_sided = { { 0.6, 0.6 }, { 0.3, 0.6 }, { 0.6, 0.3 } };
/* A third of a pixel and more off the grid of 320 x 240, where a pixel is a third of a degree. */
const std::vector<direction> between_pixels = {
    { 0.0, 0.0 }, { 0.4021, 0.5117 }, { -0.5533, 0.3379 }, { 0.6142, -0.4463 }, { -0.3809, -0.6271 }
};

INSTANTIATE_TEST_SUITE_P(Truth, SolverAgainstTruth,
                         ::testing::Values(truth_case{ "camera_1_centre", 1, centre_only, 0.01 },
                                           truth_case{ "camera_1_spread", 1, five_targets, 0.01 },
                                           truth_case{ "camera_2_spread", 2, five_targets, 0.01 },
                                           truth_case{ "camera_3_spread", 3, five_targets, 0.01 },
                                           truth_case{ "camera_3_one_sided", 3, one_sided, 0.01 },
                                           truth_case{ "camera_4_centre", 4, centre_only, 0.01 },
                                           truth_case{ "camera_4_spread", 4, five_targets, 0.01 },
                                           truth_case{ "camera_4_between_pixels", 4, between_pixels,
                                                       0.01, 320, 240 }),
                         case_name());

/* A field of view of 0 or less, or none at all: no fit, and the session stays as it was. */
struct fov_case {
    const char *name;
    const char *target;
    const char *mode;
    guint camera;
    bool fit_runs; /* the fault is on another camera's lens */
};

void PrintTo(const fov_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverFieldOfView : public Solver, public ::testing::WithParamInterface<fov_case> {};

TEST_P(SolverFieldOfView, MustBeReadable)
{
    const auto &c = GetParam();
    use_camera(c.camera);
    /* Two agreeing points and a pending outlier: any fit at all would drop it. */
    add({ 0.0, 0.0, 10.0, -40.0 });
    add({ 0.0, 0.0, 10.0, -40.0 });
    add_pending({ 0.0, 0.0, 10.0, 0.0 });
    set_fault(program_camera(), c.target, c.mode);

    const gboolean accepted = solve();

    EXPECT_FALSE(accepted);
    EXPECT_EQ(pan, untouched);
    EXPECT_EQ(tilt, untouched);
    if (c.fit_runs) {
        /* The fit ran and rejected the outlier. */
        EXPECT_EQ(session->count, 2u);
        EXPECT_FALSE(session->on_target);
    } else {
        EXPECT_EQ(session->count, 3u);
        EXPECT_TRUE(session->on_target);
        EXPECT_TRUE(session->target_open);
        EXPECT_EQ(session->pending_tilt, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lens, SolverFieldOfView,
    ::testing::Values(
        fov_case{ "horizontal_minus_one", "lens/0.OpticsWideHFoV", "value:-1", 1, false },
        fov_case{ "horizontal_zero", "lens/0.OpticsWideHFoV", "value:0", 1, false },
        fov_case{ "vertical_minus_one", "lens/0.OpticsWideVFoV", "value:-1", 1, false },
        fov_case{ "vertical_zero", "lens/0.OpticsWideVFoV", "value:0", 1, false },
        fov_case{ "lens_call_fails", "lens.OpticsWideHFoV", "error", 1, false },
        fov_case{ "lens_service_unknown", "lens.OpticsWideVFoV", "service-unknown", 2, false },
        fov_case{ "camera_4_reads_lens_3", "lens/3.OpticsWideHFoV", "value:0", 4, false },
        fov_case{ "another_cameras_lens_does_not_matter", "lens/0.OpticsWideHFoV", "value:0", 2,
                  true }),
    case_name());

TEST_F(Solver, LensServiceAbsentLeavesTheSessionAlone)
{
    add({ 0.0, 0.0, 10.0, -40.0 });
    add_pending({ 0.0, 0.0, 10.0, 0.0 });
    set_absent(program_camera(), "lens", true);
    EXPECT_FALSE(solve());
    EXPECT_EQ(session->count, 2u);
    EXPECT_TRUE(session->on_target);
    EXPECT_EQ(pan, untouched);
}

/*
 * A distorted, rolled sensor (the lens model of the simulated world), aimed at exactly: the centre
 * comes out of the lens fit whether the points determine the distortion themselves (no stored
 * model: the lens service's pinhole to start from) or a stored model brings it (one or two points
 * off the centre, which alone determine nothing beyond the direction).
 */
struct distorted_case {
    const char *name;
    int camera;
    double roll, k1;                /* the sensor's truth */
    bool stored;                    /* its true lens stored (source automatic), pointed elsewhere */
    std::vector<direction> targets; /* (x, y) */
    double roll_tolerance;          /* degrees, for the roll the solve gives */
};

void PrintTo(const distorted_case &c, std::ostream *os)
{
    *os << c.name;
}

class SolverDistorted : public Solver, public ::testing::WithParamInterface<distorted_case> {};

TEST_P(SolverDistorted, FindsTheCentreWithTheLensModel)
{
    const auto &c = GetParam();
    use_camera(static_cast<guint>(c.camera));
    const direction fov = field_of_view(c.camera);
    const lens_model truth = { -62.0, -46.5, c.roll, fov.pan, fov.tilt, c.k1 };
    if (c.stored) {
        lens_record record = {};
        record.model = truth;
        record.model.pan += 30.0;
        record.model.tilt += 5.0;
        record.fitted = LENS_FIT_ROLL | LENS_FIT_K1;
        record.source = LENS_SOURCE_AUTOMATIC;
        ASSERT_TRUE(lens_store_save(static_cast<guint>(c.camera), &record, nullptr));
    }
    for (const auto &t : c.targets) {
        point p = { t.pan, t.tilt, 0, 0 };
        ASSERT_TRUE(lens_model_pixel_direction(&truth, static_cast<gfloat>(t.pan),
                                               static_cast<gfloat>(t.tilt), &p.pan, &p.tilt));
        add(p);
    }
    ASSERT_TRUE(set_debug_category("CalibrationSession"));
    gdouble roll = 12345;
    ASSERT_TRUE(calibration_session_solve_with_roll(session, &pan, &tilt, &roll, 0.0f, -40.0f));
    EXPECT_NEAR(gimbalgeo_get_pan_delta(pan, static_cast<gfloat>(truth.pan)), 0.0, 1e-3) << pan;
    EXPECT_NEAR(tilt, truth.tilt, 1e-3);
    EXPECT_NEAR(roll, c.roll, c.roll_tolerance);
    EXPECT_EQ(log.count_prefix("debug LENS:"), 0u) << log.text();

    lens_record lens = {};
    ASSERT_TRUE(calibration_session_solve_lens(session, &lens, 0.0f, -40.0f));
    EXPECT_EQ(static_cast<gfloat>(lens.model.pan), pan);
    EXPECT_EQ(static_cast<gfloat>(lens.model.tilt), tilt);
    EXPECT_EQ(lens.source, LENS_SOURCE_MANUAL);
    EXPECT_EQ(lens.pairs, c.targets.size());
    EXPECT_LT(lens.rms_pixels, 0.1);
    if (c.stored) {
        EXPECT_NEAR(lens.model.k1, c.k1, 1e-9) << "the stored distortion is kept";
    }
}

const std::vector<direction> five_corners = {
    { 0.0, 0.0 }, { 0.6, 0.6 }, { -0.6, 0.6 }, { 0.6, -0.6 }, { -0.6, -0.6 }
};
const std::vector<direction> one_off_centre = { { 0.6, 0.6 } };
const std::vector<direction> two_off_centre = { { 0.6, -0.6 }, { -0.5, 0.4 } };

INSTANTIATE_TEST_SUITE_P(
    Lens, SolverDistorted,
    ::testing::Values(
        distorted_case{ "widest_five_points_no_model", 4, -0.25, 0.08, false, five_corners, 0.01 },
        distorted_case{ "wide_five_points_no_model", 2, 0.4, 0.15, false, five_corners, 0.01 },
        distorted_case{ "narrow_five_points_no_model", 1, 0.3, 0.03, false, five_corners, 0.05 },
        distorted_case{ "widest_one_point_stored_model", 4, -0.25, 0.08, true, one_off_centre,
                        1e-9 },
        distorted_case{ "wide_two_points_stored_model", 2, 0.4, 0.15, true, two_off_centre, 1e-9 }),
    case_name());

/* Points that no lens explains (two centre points 2 degrees apart) fail the lens fit: the rounds'
 * mean stands, with their pinhole as the lens rather than the stored model's, and the reason is
 * traced once. */
TEST_F(Solver, FailedLensFitKeepsTheMean)
{
    const direction fov = field_of_view(1);
    lens_record stored = {};
    stored.model = { 33.0, -38.5, 1.5, fov.pan * 1.02, fov.tilt * 1.02, 0.05 };
    ASSERT_TRUE(lens_store_save(1, &stored, nullptr));
    add({ 0.0, 0.0, 32.0, -38.5 });
    add({ 0.0, 0.0, 34.0, -38.5 });
    ASSERT_TRUE(set_debug_category("CalibrationSession"));

    lens_record lens = {};
    ASSERT_TRUE(calibration_session_solve_lens(session, &lens, 0.0f, -40.0f));

    EXPECT_NEAR(lens.model.pan, 33.0, 1e-4);
    EXPECT_NEAR(lens.model.tilt, -38.5, 1e-2);
    EXPECT_EQ(lens.model.roll, 0.0);
    EXPECT_EQ(lens.model.k1, 0.0);
    EXPECT_NEAR(lens.model.hfov, fov.pan, 1e-6);
    EXPECT_EQ(lens.fitted, 0u);
    EXPECT_GT(lens.rms_pixels, 10.0);
    EXPECT_EQ(log.count_prefix("debug LENS: no fit ("), 1u) << log.text();
    ASSERT_TRUE(solve());
    EXPECT_EQ(pan, static_cast<gfloat>(lens.model.pan));
    EXPECT_EQ(tilt, static_cast<gfloat>(lens.model.tilt));
}

} // namespace
