/*
 * Gives the world tests a camera model and an image matcher to measure the generator with.
 * direction and pantilt convert between angles and vectors; frame turns a pinhole's angles into
 * axes, from which ray and project map pixels to directions and back. textured_points picks places
 * with enough contrast to match, and locate_spot chains one camera's ray with another's project to
 * warp a patch, then finds it by correlation. The default world is built on first request and
 * shared by later callers.
 */
#include "world_geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace world_test {

namespace {
/* These tests check the generator itself, so the panorama cache stays out of their way. */
const gboolean cache_off = g_setenv("CAMWORLD_CACHE_DIR", "", TRUE);

// A world is released with world_free and not with delete, so the unique_ptr needs its own
// deleter. It runs when the process ends.
struct world_deleter {
    void operator()(world *w) const { world_free(w); }
};
std::unique_ptr<world, world_deleter> shared_world;
} // namespace

const world *default_world()
{
    // No lock protects this, so the first call has to come from one thread. The pointer returned
    // stays owned by shared_world, and callers must not free it.
    if (!shared_world) {
        world_scene scene;
        world_scene_default(&scene);
        GError *error = nullptr;
        shared_world.reset(world_new(&scene, &error));
        if (!shared_world) {
            // Aborts instead of returning null, so callers can use the result unchecked.
            fprintf(stderr, "default world: %s\n", error ? error->message : "?");
            abort();
        }
    }
    return shared_world.get();
}

static double rad(double d)
{
    return d * M_PI / 180.0;
}

// The axes are x right, y up and z forward: pan 0 and tilt 0 give (0, 0, 1), pan 90 gives (1, 0,
// 0) and tilt 90 gives (0, 1, 0) up to rounding.
void direction(double pan, double tilt, double out[3])
{
    out[0] = std::cos(rad(tilt)) * std::sin(rad(pan));
    out[1] = std::sin(rad(tilt));
    out[2] = std::cos(rad(tilt)) * std::cos(rad(pan));
}

// Inverse of direction. atan2 needs no unit length and gives pan in -180 to 180; straight up, (0,
// 1, 0), comes out as pan 0, tilt 90.
void pantilt(const double d[3], double *pan, double *tilt)
{
    *pan = std::atan2(d[0], d[2]) * 180.0 / M_PI;
    *tilt = std::atan2(d[1], std::sqrt(d[0] * d[0] + d[2] * d[2])) * 180.0 / M_PI;
}

/* The camera's axis, right and up vectors after roll, from world.h's definitions. */
static void frame(const pinhole &c, double f[3], double right[3], double up[3])
{
    direction(c.pan, c.tilt, f);
    // The right vector depends on pan alone, so it stays level and of unit length even when the
    // camera looks straight up. Up is the cross product of axis and right: for pan 0, tilt 0 these
    // are (0, 0, 1), (1, 0, 0) and (0, 1, 0).
    const double r[3] = { std::cos(rad(c.pan)), 0.0, -std::sin(rad(c.pan)) };
    const double u[3] = { f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                          f[0] * r[1] - f[1] * r[0] };
    // Positive roll turns the right vector towards up; at 90 degrees right becomes the old up, and
    // up the old right negated.
    const double cq = std::cos(rad(c.roll)), sq = std::sin(rad(c.roll));
    for (int i = 0; i < 3; ++i) {
        right[i] = cq * r[i] + sq * u[i];
        up[i] = cq * u[i] - sq * r[i];
    }
}

void pinhole::ray(double u, double v, double out[3]) const
{
    double f[3], r[3], up[3];
    frame(*this, f, r, up);
    // Focal lengths in pixels, one per axis, so pixels need not be square. A width of 1280 at hfov
    // 90 gives fx = 640.
    const double fx = (width / 2.0) / std::tan(rad(hfov) / 2.0),
                 fy = (height / 2.0) / std::tan(rad(vfov) / 2.0);
    double a = (u - width / 2.0) / fx, b = (v - height / 2.0) / fy;
    // Distortion is applied on the way from pixel to ray, so this direction is a plain formula and
    // project has to invert it. With k1 = 0.05, a = 1 and b = 0 the factor is 1.05. The minus
    // before b below is there because v grows downwards.
    const double s = 1.0 + k1 * (a * a + b * b);
    a *= s;
    b *= s;
    double n = 0.0;
    for (int i = 0; i < 3; ++i) {
        out[i] = f[i] + a * r[i] - b * up[i];
        n += out[i] * out[i];
    }
    for (int i = 0; i < 3; ++i)
        out[i] /= std::sqrt(n);
}

bool pinhole::project(const double d[3], double *u, double *v) const
{
    double f[3], r[3], up[3];
    frame(*this, f, r, up);
    const double z = d[0] * f[0] + d[1] * f[1] + d[2] * f[2];
    // Depth along the camera's axis. At right angles to it or behind there is no pixel, and the
    // division below would blow up; *u and *v are left untouched.
    if (z <= 1e-9)
        return false;
    double a = (d[0] * r[0] + d[1] * r[1] + d[2] * r[2]) / z;
    double b = -(d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) / z;
    if (k1 != 0.0) {
        /* Invert r -> r (1 + k1 r^2) by bisection (independent of the library's Newton steps). */
        const double target = std::hypot(a, b);
        // A direction on the axis keeps a and b at zero and must not reach the divisions by
        // target.
        if (target > 0.0) {
            // Looks for the pixel radius that ray's formula maps to target. For k1 = 0.05 and
            // target 1.05 the bracket is 0 to 3.1 and closes in on 1.0.
            double lo = 0.0, hi = target * 2.0 + 1.0;
            for (int i = 0; i < 200; ++i) {
                double mid = (lo + hi) / 2.0;
                (mid * (1.0 + k1 * mid * mid) < target ? lo : hi) = mid;
            }
            a *= lo / target;
            b *= lo / target;
        }
    }
    const double fx = (width / 2.0) / std::tan(rad(hfov) / 2.0),
                 fy = (height / 2.0) / std::tan(rad(vfov) / 2.0);
    *u = width / 2.0 + a * fx;
    *v = height / 2.0 + b * fy;
    return true;
}

cv::Mat grey(const cv::Mat &bgr)
{
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// The whole square of 2 * r + 1 pixels has to lie inside the image, or OpenCV throws. best_near
// checks this itself; textured_points relies on a margin of at least r.
static double local_std(const cv::Mat &g, int x, int y, int r)
{
    cv::Scalar mean, std;
    cv::meanStdDev(g(cv::Rect(x - r, y - r, 2 * r + 1, 2 * r + 1)), mean, std);
    return std[0];
}

/* The most textured pixel within a square around (x, y). */
static cv::Point best_near(const cv::Mat &g, int x, int y, int half, int r)
{
    cv::Point best(x, y);
    // Below any real deviation, so even a flat patch replaces it. If no square fits in the image,
    // the starting point is returned.
    double best_std = -1.0;
    for (int dy = -half; dy <= half; dy += 2)
        for (int dx = -half; dx <= half; dx += 2) {
            int px = x + dx, py = y + dy;
            if (px - r < 0 || py - r < 0 || px + r >= g.cols || py + r >= g.rows)
                continue;
            double s = local_std(g, px, py, r);
            if (s > best_std) {
                best_std = s;
                best = cv::Point(px, py);
            }
        }
    return best;
}

std::vector<cv::Point> textured_points(const cv::Mat &g, int r, int margin, int inner,
                                       double min_std)
{
    std::vector<cv::Point> points;
    const int w = g.cols, h = g.rows, m = margin;
    // Keeps the search near its anchor: margin 40 gives 19, so a corner anchor at 40 moves between
    // 21 and 59.
    const int half = std::max(2, margin / 2 - 1);
    const cv::Point anchors[] = { { m, m },         { w - 1 - m, m },
                                  { m, h - 1 - m }, { w - 1 - m, h - 1 - m },
                                  { w / 2, m },     { w / 2, h - 1 - m },
                                  { m, h / 2 },     { w - 1 - m, h / 2 } };
    for (const cv::Point &a : anchors)
        points.push_back(best_near(g, a.x, a.y, half, r));
    // A fixed seed gives the same points for the same image in each run.
    cv::RNG rng(12345);
    int tries = 0;
    // The eight anchors are in the list already, without a test against min_std; just the inner
    // points must reach it. The limit on tries ends the loop on a flat image, and then fewer
    // points are returned.
    while ((int)points.size() < 8 + inner && tries++ < 10000) {
        int x = rng.uniform(m, w - m), y = rng.uniform(m, h - m);
        if (local_std(g, x, y, r) >= min_std)
            points.emplace_back(x, y);
    }
    return points;
}

cv::Point2d locate_spot(const cv::Mat &a_grey, const pinhole &a, double a_u, double a_v,
                        const cv::Mat &b_grey, const pinhole &b, double b_u, double b_v, int r,
                        int search, double *score)
{
    /* Local shape: how a step of one pixel in A moves the spot in B. */
    double ray[3], p0[2], px[2], py[2];
    a.ray(a_u, a_v, ray);
    bool seen = b.project(ray, &p0[0], &p0[1]);
    a.ray(a_u + 1.0, a_v, ray);
    seen = b.project(ray, &px[0], &px[1]) && seen;
    a.ray(a_u, a_v + 1.0, ray);
    seen = b.project(ray, &py[0], &py[1]) && seen;
    if (!seen) { /* the spot is behind B: nowhere to find it */
        if (score)
            *score = -1.0;
        return cv::Point2d(NAN, NAN);
    }
    // Its columns are B's movement for one pixel step right and one step down in A. If B shows the
    // spot twice as large, the matrix is 2 times identity and its inverse makes one pixel of B
    // sample half a pixel of A.
    cv::Matx22d jacobian(px[0] - p0[0], py[0] - p0[0], px[1] - p0[1], py[1] - p0[1]);
    cv::Matx22d inverse = jacobian.inv();

    /* The template: A's patch, resampled on B's pixel grid about the spot. */
    const int size = 2 * r + 1;
    cv::Mat map(size, size, CV_32FC2);
    for (int j = 0; j < size; ++j)
        for (int i = 0; i < size; ++i) {
            cv::Vec2d q(i - r, j - r);
            cv::Vec2d s = inverse * q;
            map.at<cv::Vec2f>(j, i) = cv::Vec2f((float)(a_u + s[0]), (float)(a_v + s[1]));
        }
    cv::Mat patch;
    cv::remap(a_grey, patch, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REFLECT);

    // The margin of search + r leaves room for the patch at each shift: r = 10 and search = 5 give
    // a window of 31, a patch of 21 and 11 x 11 scores. Clipping to the image may move the
    // window's corner, so the result is counted from window.x and window.y.
    const int x0 = (int)std::lround(b_u) - search - r, y0 = (int)std::lround(b_v) - search - r;
    cv::Rect window(x0, y0, 2 * (search + r) + 1, 2 * (search + r) + 1);
    window &= cv::Rect(0, 0, b_grey.cols, b_grey.rows);
    cv::Mat result;
    // This score removes the mean and the contrast of both patches, so a different exposure gain
    // does not move the peak; 1 is a perfect match.
    cv::matchTemplate(b_grey(window), patch, result, cv::TM_CCOEFF_NORMED);
    double best;
    cv::Point at;
    cv::minMaxLoc(result, nullptr, &best, nullptr, &at);
    if (score)
        *score = best;
    /* Sub-pixel: a parabola through the peak and its neighbours, each axis on its own. */
    double dx = 0.0, dy = 0.0;
    if (at.x > 0 && at.x + 1 < result.cols) {
        double l = result.at<float>(at.y, at.x - 1), c = result.at<float>(at.y, at.x),
               rr = result.at<float>(at.y, at.x + 1);
        // Negative when the scores curve down on both sides, as at a real peak; otherwise the
        // whole pixel stands. Scores 0.6, 1.0, 0.8 give -0.6 and a shift of about +0.17, towards
        // the higher neighbour.
        double den = l - 2 * c + rr;
        if (den < 0)
            dx = 0.5 * (l - rr) / den;
    }
    if (at.y > 0 && at.y + 1 < result.rows) {
        double t = result.at<float>(at.y - 1, at.x), c = result.at<float>(at.y, at.x),
               bo = result.at<float>(at.y + 1, at.x);
        double den = t - 2 * c + bo;
        if (den < 0)
            dy = 0.5 * (t - bo) / den;
    }
    // A score's position is the patch's top left corner, so r is added to reach its centre.
    return cv::Point2d(window.x + at.x + r + dx, window.y + at.y + r + dy);
}

} // namespace world_test
