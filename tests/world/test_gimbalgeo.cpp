/* libgimbalgeo and libqscale on their own: the calls the calibration service makes, and the camera
 * model of world.h. */
#include "gimbalgeo.h"
#include "qscale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// Checks pixel-to-direction conversion, pan wrapping and pan distance against values worked out
// independently of the library. Most tests take a context from the RAII holder, fill it through
// configure and turn a pixel into degrees with degrees_of, which scales the 16.16 fixed-point
// results by qs_xtof_tab[16]. A context needs image size, direction and both fields of view before
// it converts anything; rotation is optional. Expected values come from hand arithmetic, from wrap
// or from a pinhole model written out in the test. The function declared here is defined in a C
// file, so its signature must be kept equal by hand: C linkage does not check parameter types.
extern "C" int gimbalgeo_c_caller(float pan, float tilt, int x, int y, float *out_pan,
                                  float *out_tilt);

namespace {

const double kFixed = 65536.0;

// Owns one context, so a failed ASSERT that leaves a test early still frees it.
struct context {
    gimbalgeo_context *ctx = gimbalgeo_context_create();
    ~context() { gimbalgeo_context_delete(ctx); }
};

/* A context configured in the automatic calibration's order. */
void configure(gimbalgeo_context *ctx, unsigned width, unsigned height, float pan, float tilt,
               float hfov, float vfov)
{
    // A failed ASSERT returns from this helper only, and the calling test carries on. ASSERT also
    // needs a void function, which is why degrees_of hands its results back through pointers.
    ASSERT_EQ(gimbalgeo_set_pic_dim(ctx, width, height), 0);
    ASSERT_EQ(gimbalgeo_set_pantilt_f(ctx, pan, tilt), 0);
    ASSERT_EQ(gimbalgeo_set_horiz_fov_f(ctx, hfov), 0);
    ASSERT_EQ(gimbalgeo_set_vert_fov_f(ctx, vfov), 0);
}

/* Pixel -> degrees as callers compute it. */
void degrees_of(gimbalgeo_context *ctx, int x, int y, double *pan, double *tilt)
{
    // The largest count, 180 * 65536 = 11796480, is below 2^24, so the conversion to float is
    // exact. If the call fails, *pan and *tilt are left unwritten.
    int32_t p = 0, t = 0;
    ASSERT_EQ(gimbalgeo_to_ptz_x(ctx, &p, &t, x, y), 0);
    *pan = (float)p * qs_xtof_tab[16];
    *tilt = (float)t * qs_xtof_tab[16];
}

double wrap(double pan)
{
    // fmod keeps the sign of pan and stays within (-360, 360), so one correction is enough to
    // reach (-180, 180]: 350 gives -10, -400 gives -40 and -180 gives 180.
    double p = std::fmod(pan, 360.0);
    return p <= -180.0 ? p + 360.0 : (p > 180.0 ? p - 360.0 : p);
}

const double kStep = 1.0 / kFixed; /* one fixed-point unit */

} // namespace

TEST(Qscale, EntryKIsTwoToTheMinusK)
{
    ASSERT_EQ(QS_XTOF_TAB_SIZE, 32);
    // Powers of two are exact in float, so plain equality is right here.
    for (int k = 0; k < QS_XTOF_TAB_SIZE; ++k)
        EXPECT_EQ(qs_xtof_tab[k], std::ldexp(1.0f, -k)) << k;
    EXPECT_EQ(qs_xtof_tab[16], 1.0f / 65536.0f);
}

TEST(Gimbalgeo, CentrePixelGivesTheDirectionExactly)
{
    // The fixed seed lets a failure be repeated with the same build.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> pans(-400.0f, 400.0f), tilts(-90.0f, 90.0f),
        fovs(5.0f, 120.0f);
    for (int i = 0; i < 2000; ++i) {
        context c;
        const float pan = pans(random), tilt = tilts(random);
        // Sizes are even, from 2 to 2000, so width / 2 and height / 2 hit the exact centre. With
        // an odd size the integer division would miss it by half a pixel.
        const unsigned width = 2 * (1 + random() % 1000), height = 2 * (1 + random() % 1000);
        configure(c.ctx, width, height, pan, tilt, fovs(random), fovs(random));
        int32_t p = 0, t = 0;
        ASSERT_EQ(gimbalgeo_to_ptz_x(c.ctx, &p, &t, width / 2, height / 2), 0);
        int32_t expected_pan = (int32_t)std::lround(wrap(pan) * kFixed);
        // The canonical range leaves out -180, so an expectation that rounds to that count becomes
        // +180.
        if (expected_pan == -180 * 65536)
            expected_pan = 180 * 65536;
        EXPECT_EQ(p, expected_pan) << pan;
        EXPECT_EQ(t, (int32_t)std::lround(tilt * kFixed)) << tilt;
    }
    /* Values on the fixed-point grid come back unchanged as floats. */
    context c;
    configure(c.ctx, 1280, 720, 30.25f, -35.5f, 60.0f, 36.87f);
    double pan, tilt;
    degrees_of(c.ctx, 640, 360, &pan, &tilt);
    EXPECT_EQ(pan, 30.25);
    EXPECT_EQ(tilt, -35.5);
}

TEST(Gimbalgeo, EdgesLieHalfTheirFieldOfViewAway)
{
    context c;
    /* Level camera: the right edge of the centre row lies hfov/2 to the right. */
    configure(c.ctx, 1280, 720, 10.0f, 0.0f, 60.0f, 20.0f);
    // Coordinates denote positions in the image plane, so x = 1280 is the right border, one past
    // the last column: 10 + 60 / 2 = 40.
    double pan, tilt;
    degrees_of(c.ctx, 1280, 360, &pan, &tilt);
    EXPECT_NEAR(pan, 40.0, kStep);
    EXPECT_NEAR(tilt, 0.0, kStep);
    degrees_of(c.ctx, 0, 360, &pan, &tilt);
    EXPECT_NEAR(pan, -20.0, kStep);
    /* The top of the centre column lies vfov/2 up, at any tilt; fx and fy come from their own
     * fields of view (here 60 and 20 for a 16:9 image, not square pixels). */
    for (float t : { -70.0f, -35.0f, 0.0f, 25.0f }) {
        // The steepest case ends at -70 - 10 = -80, short of the pole, so tilt stays a plain sum.
        configure(c.ctx, 1280, 720, 10.0f, t, 60.0f, 20.0f);
        degrees_of(c.ctx, 640, 0, &pan, &tilt);
        EXPECT_NEAR(pan, 10.0, kStep);
        EXPECT_NEAR(tilt, t + 10.0, kStep);
        degrees_of(c.ctx, 640, 720, &pan, &tilt);
        EXPECT_NEAR(tilt, t - 10.0, kStep);
    }
}

TEST(Gimbalgeo, OffAxisPixelsFollowThePinhole)
{
    /* A tilted camera: a pixel (a, b) in normalised coordinates has the direction
     * f + a r - b up; computed here from scratch. */
    context c;
    // With this pose the pans reach only about -155 at the lower left, so the comparison below
    // needs no wrapping.
    const double P = -120.0, T = -35.0, H = 48.0, V = 37.0;
    configure(c.ctx, 800, 600, (float)P, (float)T, (float)H, (float)V);
    const double p = P * M_PI / 180, t = T * M_PI / 180;
    // Axes: y points up, pan 0 looks along z and pan 90 along x. The right vector has no y part
    // because the camera has no roll.
    const double f[3] = { std::cos(t) * std::sin(p), std::sin(t), std::cos(t) * std::cos(p) };
    const double r[3] = { std::cos(p), 0, -std::sin(p) };
    const double up[3] = { -std::sin(t) * std::sin(p), std::cos(t), -std::sin(t) * std::cos(p) };
    for (int x : { 0, 123, 400, 799 })
        for (int y : { 0, 77, 300, 600 }) {
            // Half the width over the tangent of half the field is the focal length in pixels,
            // about 898 here, so x = 0 gives a = -0.445. H * M_PI / 360 is already the half angle
            // in radians.
            const double a = (x - 400.0) / (400.0 / std::tan(H * M_PI / 360));
            const double b = (y - 300.0) / (300.0 / std::tan(V * M_PI / 360));
            double d[3];
            for (int i = 0; i < 3; ++i)
                d[i] = f[i] + a * r[i] - b * up[i];
            // atan2 depends only on ratios, so d needs no normalising.
            const double want_pan = std::atan2(d[0], d[2]) * 180 / M_PI;
            const double want_tilt = std::atan2(d[1], std::hypot(d[0], d[2])) * 180 / M_PI;
            double pan, tilt;
            degrees_of(c.ctx, x, y, &pan, &tilt);
            EXPECT_NEAR(pan, want_pan, kStep) << x << "," << y;
            EXPECT_NEAR(tilt, want_tilt, kStep) << x << "," << y;
        }
}

TEST(Gimbalgeo, PansAreCanonicalAcrossTheWrapAndThePole)
{
    context c;
    configure(c.ctx, 1280, 720, 179.0f, 0.0f, 60.0f, 36.0f);
    double pan, tilt;
    degrees_of(c.ctx, 1280, 360, &pan, &tilt);
    // 179 + 30 = 209, which wraps to -151.
    EXPECT_NEAR(pan, -151.0, kStep);
    /* Beyond straight down: the ray comes back up on the other side. */
    configure(c.ctx, 1280, 720, 0.0f, -80.0f, 60.0f, 40.0f);
    // The lower border lies 20 degrees below -80, at -100. That is tilt -80 seen with the pan
    // turned by 180.
    degrees_of(c.ctx, 640, 720, &pan, &tilt);
    // The absolute value accepts a result a rounding step to either side of the wrap.
    EXPECT_NEAR(std::fabs(pan), 180.0, kStep);
    EXPECT_NEAR(tilt, -80.0, kStep);
    /* Pans of the canonical range only. */
    std::mt19937 random(3);
    for (int i = 0; i < 500; ++i) {
        // random() is unsigned, so the cast must come before the subtraction; otherwise small
        // values would wrap to huge ones. Pans run from -360 to 359 and tilts from -90 to 90,
        // poles included.
        configure(c.ctx, 640, 360, (float)(random() % 720) - 360.0f,
                  (float)(random() % 181) - 90.0f, 90.0f, 60.0f);
        int32_t p, t;
        // The moduli 641 and 361 include the right and lower borders.
        ASSERT_EQ(gimbalgeo_to_ptz_x(c.ctx, &p, &t, random() % 641, random() % 361), 0);
        EXPECT_GT(p, -180 * 65536);
        EXPECT_LE(p, 180 * 65536);
        EXPECT_GE(t, -90 * 65536);
        EXPECT_LE(t, 90 * 65536);
    }
}

TEST(Gimbalgeo, RotationTurnsTheImageClockwise)
{
    context c;
    // A square image with equal fields keeps every border at 45 degrees after a quarter turn.
    configure(c.ctx, 1000, 1000, 0.0f, 0.0f, 90.0f, 90.0f);
    double pan, tilt;
    degrees_of(c.ctx, 500, 0, &pan, &tilt);
    EXPECT_NEAR(pan, 0.0, kStep);
    EXPECT_NEAR(tilt, 45.0, kStep);
    /* Turned by 90 degrees clockwise, the top of the image shows what lay to the left. */
    ASSERT_EQ(gimbalgeo_set_pic_rot(c.ctx, 90), 0);
    degrees_of(c.ctx, 500, 0, &pan, &tilt);
    EXPECT_NEAR(pan, -45.0, kStep);
    EXPECT_NEAR(tilt, 0.0, kStep);
    // Rotation is absolute: setting 0 undoes the 90 instead of adding to it.
    ASSERT_EQ(gimbalgeo_set_pic_rot(c.ctx, 0), 0);
    degrees_of(c.ctx, 500, 0, &pan, &tilt);
    EXPECT_NEAR(tilt, 45.0, kStep);
}

TEST(Gimbalgeo, EverySetterOrderOfTheCallersGivesTheSameResult)
{
    // The results are compared as raw fixed-point counts, so not even one unit of difference
    // between orders is allowed.
    int32_t results[3][2];
    for (int order = 0; order < 3; ++order) {
        context c;
        if (order == 0) { /* the solver: size, direction, vertical, horizontal */
            gimbalgeo_set_pic_dim(c.ctx, 800, 600);
            gimbalgeo_set_pantilt_f(c.ctx, 12.5f, -40.0f);
            gimbalgeo_set_vert_fov_f(c.ctx, 36.0f);
            gimbalgeo_set_horiz_fov_f(c.ctx, 48.0f);
        } else if (order ==
                   1) { /* the target prediction: direction, rotation, size, vertical, horizontal */
            gimbalgeo_set_pantilt_f(c.ctx, 12.5f, -40.0f);
            // The other two orders never set a rotation, so equal results also require an unset
            // rotation to act as 0.
            gimbalgeo_set_pic_rot(c.ctx, 0);
            gimbalgeo_set_pic_dim(c.ctx, 800, 600);
            gimbalgeo_set_vert_fov_f(c.ctx, 36.0f);
            gimbalgeo_set_horiz_fov_f(c.ctx, 48.0f);
        } else { /* the automatic calibration: size, direction, horizontal, vertical */
            configure(c.ctx, 800, 600, 12.5f, -40.0f, 48.0f, 36.0f);
        }
        // Setter results go unchecked in the first two orders, but a refused size, direction or
        // field would leave the context incomplete and fail here. The off-centre pixel makes both
        // fields of view matter.
        ASSERT_EQ(gimbalgeo_to_ptz_x(c.ctx, &results[order][0], &results[order][1], 123, 456), 0);
    }
    for (int order = 1; order < 3; ++order) {
        EXPECT_EQ(results[order][0], results[0][0]);
        EXPECT_EQ(results[order][1], results[0][1]);
    }
}

TEST(Gimbalgeo, RefusesBadValuesAndIncompleteContexts)
{
    context c;
    // Marker values reveal whether a refused conversion writes to its outputs.
    int32_t p = 111, t = 222;
    EXPECT_EQ(gimbalgeo_to_ptz_x(c.ctx, &p, &t, 0, 0), -1);
    EXPECT_EQ(p, 111);
    EXPECT_EQ(t, 222);
    EXPECT_EQ(gimbalgeo_set_pic_dim(nullptr, 10, 10), -1);
    EXPECT_EQ(gimbalgeo_set_pic_dim(c.ctx, 0, 10), -1);
    EXPECT_EQ(gimbalgeo_set_pantilt_f(c.ctx, 0.0f, 91.0f), -1);
    EXPECT_EQ(gimbalgeo_set_pantilt_f(c.ctx, NAN, 0.0f), -1);
    EXPECT_EQ(gimbalgeo_set_horiz_fov_f(c.ctx, 0.0f), -1);
    // Both ends are excluded: a field of view must lie strictly between 0 and 180.
    EXPECT_EQ(gimbalgeo_set_horiz_fov_f(c.ctx, 180.0f), -1);
    EXPECT_EQ(gimbalgeo_set_vert_fov_f(c.ctx, NAN), -1);
    EXPECT_EQ(gimbalgeo_set_pic_rot(c.ctx, 400), -1);
    /* Three of four configured: still refused. */
    gimbalgeo_set_pic_dim(c.ctx, 100, 100);
    gimbalgeo_set_pantilt_f(c.ctx, 0.0f, 0.0f);
    gimbalgeo_set_horiz_fov_f(c.ctx, 60.0f);
    // The vertical field is the missing one, since its only setting so far was the refused NAN.
    EXPECT_EQ(gimbalgeo_to_ptz_x(c.ctx, &p, &t, 0, 0), -1);
    EXPECT_EQ(gimbalgeo_to_ptz_x(c.ctx, nullptr, &t, 0, 0), -1);
    gimbalgeo_set_vert_fov_f(c.ctx, 60.0f);
    EXPECT_EQ(gimbalgeo_to_ptz_x(c.ctx, &p, &t, 50, 50), 0);
    /* A refused value keeps the earlier one. */
    EXPECT_EQ(gimbalgeo_set_horiz_fov_f(c.ctx, -5.0f), -1);
    int32_t p2, t2;
    EXPECT_EQ(gimbalgeo_to_ptz_x(c.ctx, &p2, &t2, 0, 0), 0);
    // On a level camera the left border lies at -60 / 2 = -30 in any row, so the earlier 60 is
    // still in force after the refused -5.
    EXPECT_NEAR(p2 / kFixed, -30.0, 1e-4);
    EXPECT_EQ(gimbalgeo_to_ptz_x(nullptr, &p, &t, 0, 0), -1);
    gimbalgeo_context_delete(nullptr);
}

TEST(Gimbalgeo, WrapPan)
{
    EXPECT_EQ(gimbalgeo_wrap_pan(0.0f), 0.0f);
    EXPECT_EQ(gimbalgeo_wrap_pan(180.0f), 180.0f);
    EXPECT_EQ(gimbalgeo_wrap_pan(-180.0f), 180.0f);
    EXPECT_EQ(gimbalgeo_wrap_pan(540.0f), 180.0f);
    EXPECT_EQ(gimbalgeo_wrap_pan(181.0f), -179.0f);
    EXPECT_EQ(gimbalgeo_wrap_pan(-181.0f), 179.0f);
    EXPECT_EQ(gimbalgeo_wrap_pan(359.0f), -1.0f);
    // -720.5 is two full turns away from -0.5, so one correction by 360 would not do.
    EXPECT_EQ(gimbalgeo_wrap_pan(-720.5f), -0.5f);
    EXPECT_FLOAT_EQ(gimbalgeo_wrap_pan(-179.9f), -179.9f);
    /* Just past +-180 in single precision never gives -180. */
    for (float p : { std::nextafter(180.0f, 200.0f), std::nextafter(-180.0f, 0.0f),
                     std::nextafter(-180.0f, -200.0f) }) {
        // The float just above 180 must land just above -180, not on it.
        float w = gimbalgeo_wrap_pan(p);
        EXPECT_GT(w, -180.0f) << p;
        EXPECT_LE(w, 180.0f) << p;
    }
}

TEST(Gimbalgeo, PanDeltaIsTheDistanceAcrossTheWrap)
{
    // The plain difference is 358; the shorter way round is 360 - 358 = 2.
    EXPECT_EQ(gimbalgeo_get_pan_delta(179.0f, -179.0f), 2.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(-179.0f, 179.0f), 2.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(10.0f, 350.0f), 20.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(0.0f, 180.0f), 180.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(90.0f, -90.0f), 180.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(5.0f, 5.0f), 0.0f);
    // Inputs need not be canonical: 370 and 10 are the same direction.
    EXPECT_EQ(gimbalgeo_get_pan_delta(370.0f, 10.0f), 0.0f);
    /* The solver compares with 10: exactly 10 either way round. */
    EXPECT_EQ(gimbalgeo_get_pan_delta(0.0f, 10.0f), 10.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(10.0f, 0.0f), 10.0f);
    EXPECT_EQ(gimbalgeo_get_pan_delta(-175.0f, 175.0f), 10.0f);
    // 349.5 apart one way is 10.5 the other, just over the limit.
    EXPECT_GT(gimbalgeo_get_pan_delta(-174.5f, 175.0f), 10.0f);
}

TEST(Gimbalgeo, CallableFromC)
{
    float pan = 0, tilt = 0;
    ASSERT_EQ(gimbalgeo_c_caller(-150.0f, -40.0f, 640, 480, &pan, &tilt), 0);
    EXPECT_EQ(pan, -150.0f);
    EXPECT_EQ(tilt, -40.0f);
    // The C caller uses a 1280 x 960 image and a 60 degree field, so x = 1280 lies 30 degrees to
    // the right.
    ASSERT_EQ(gimbalgeo_c_caller(0.0f, 0.0f, 1280, 480, &pan, &tilt), 0);
    EXPECT_NEAR(pan, 30.0f, kStep);
}
