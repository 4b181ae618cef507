/*
 * The world and its renderer: exact pinhole views of the panorama through remap tables, realism,
 * JPEG, ground truth and PTZ movement.
 *
 * A view's remap table holds, for every pixel, the panorama position its ray meets (computed in
 * single precision with an arctangent good to about 1e-7 radians, well below the 1/32 pixel at
 * which cv::remap interpolates).  Tables are kept in a small cache (most recent first, bounded in
 * number and bytes) and keyed by the whole view, pose included: a sensor's view changes only when
 * it is knocked, and a PTZ camera that is asked for several snapshots at one position reuses its
 * table too.  The panorama is held at three levels (full, half, quarter size); a view samples the
 * coarsest level that still has about as many pixels per degree as the view itself, so wide views
 * do not alias.
 */
#include "world_internal.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string.h>

#include <algorithm>
#include <cmath>

// An upper bound, not a promise: build_levels() stops earlier for a small panorama or one with an
// odd number of rows, so code that picks a level has to test the vector's size and not this
// number.
#define WORLD_LEVELS 3
#define WORLD_CACHE_ENTRIES 16
// The two fixed-point maps take 4 + 2 bytes a pixel, so a 1920x1080 table is about 12.4 MB and
// some ten of them reach this limit of 128 MiB before the entry limit applies.
#define WORLD_CACHE_BYTES (128u << 20)

static inline double rad(double degrees)
{
    return degrees * M_PI / 180.0;
}

static inline double deg(double radians)
{
    return radians * 180.0 / M_PI;
}

// The result lies in (-180, 180]: 190 becomes -170, and both -180 and 540 become 180. fmod keeps
// the sign of its argument and leaves a value strictly between -360 and 360, so one correction is
// enough.
double world_wrap_pan(double pan)
{
    double p = std::fmod(pan, 360.0);
    if (p <= -180.0)
        p += 360.0;
    else if (p > 180.0)
        p -= 360.0;
    return p;
}

/* ---- camera model in double precision ---- */

void world_direction_of(double pan, double tilt, double d[3])
{
    // The axes are x towards pan 90, y upwards and z towards pan 0: pan 90, tilt 0 gives (1, 0, 0)
    // and tilt 90 gives (0, 1, 0). The result has unit length.
    double p = rad(pan), t = rad(tilt);
    d[0] = std::cos(t) * std::sin(p);
    d[1] = std::sin(t);
    d[2] = std::cos(t) * std::cos(p);
}

// Only ratios of the components matter, so d need not have unit length. Straight up or down the
// pan has no meaning, and tilt comes out at 90 or -90 because hypot cannot be negative.
void world_pantilt_of(const double d[3], double *pan, double *tilt)
{
    *pan = world_wrap_pan(deg(std::atan2(d[0], d[2]))); /* atan2 may give -180 */
    *tilt = deg(std::atan2(d[1], std::hypot(d[0], d[2])));
}

// Builds three perpendicular unit vectors. The right vector is taken from the pan alone and is
// horizontal at every tilt, so the frame stays defined when the camera looks straight up or down,
// where a cross product with the vertical would vanish.
void world_frame_of(double pan, double tilt, double roll, world_frame *frame)
{
    double p = rad(pan), t = rad(tilt), q = rad(roll);
    double f[3] = { std::cos(t) * std::sin(p), std::sin(t), std::cos(t) * std::cos(p) };
    double r[3] = { std::cos(p), 0.0, -std::sin(p) };
    /* up = f x r */
    double up[3] = { f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                     f[0] * r[1] - f[1] * r[0] };
    // Roll turns right and up about the forward axis, which it leaves alone. At roll 90 the new
    // right is the old up, and the new up is the old right negated.
    for (int i = 0; i < 3; ++i) {
        frame->f[i] = f[i];
        frame->r[i] = std::cos(q) * r[i] + std::sin(q) * up[i];
        frame->up[i] = std::cos(q) * up[i] - std::sin(q) * r[i];
    }
}

// Focal lengths in pixels. A view 1920 wide with a field of 60 degrees has fx = 960 / tan(30) =
// 1663. The axes are independent, so pixels need not be square; both fields must lie strictly
// between 0 and 180.
static void focal_lengths(const world_view &view, double *fx, double *fy)
{
    *fx = (view.width / 2.0) / std::tan(rad(view.hfov) / 2.0);
    *fy = (view.height / 2.0) / std::tan(rad(view.vfov) / 2.0);
}

// Turns a pixel position into a unit vector in world axes. world_view_pixel() is the inverse, and
// map_row() repeats the same steps in single precision, so a change to the lens model must be made
// in all three or positions no longer agree with the picture.
void world_view_ray(const world_view &view, double u, double v, double ray[3])
{
    world_frame frame;
    world_frame_of(view.pan, view.tilt, view.roll, &frame);
    double fx, fy;
    focal_lengths(view, &fx, &fy);
    double a = (u - view.width / 2.0) / fx, b = (v - view.height / 2.0) / fy;
    // Distortion scales the offset from the image centre before the ray is turned into world axes.
    // With k1 = -0.1, an offset of a = 0.5, b = 0 gets s = 0.975 and becomes 0.4875.
    double s = 1.0 + view.k1 * (a * a + b * b);
    a *= s;
    b *= s;
    double n = 0.0;
    for (int i = 0; i < 3; ++i) {
        // b is subtracted because v grows downwards while the frame's up vector points upwards.
        ray[i] = frame.f[i] + a * frame.r[i] - b * frame.up[i];
        n += ray[i] * ray[i];
    }
    // The forward part contributes exactly one unit and the other two are perpendicular to it, so
    // n is at least 1 apart from rounding and the division cannot be by zero.
    n = std::sqrt(n);
    for (int i = 0; i < 3; ++i)
        ray[i] /= n;
}

// FALSE means that the ray lies beside or behind the camera, and then u and v are not written.
// TRUE says only that the ray is in front: the position may fall outside the image, so a caller
// who needs a visible point must compare it with the width and height.
gboolean world_view_pixel(const world_view &view, const double ray[3], double *u, double *v)
{
    world_frame frame;
    world_frame_of(view.pan, view.tilt, view.roll, &frame);
    double zf = 0.0, xr = 0.0, yu = 0.0;
    for (int i = 0; i < 3; ++i) {
        zf += ray[i] * frame.f[i];
        xr += ray[i] * frame.r[i];
        yu += ray[i] * frame.up[i];
    }
    // The projection divides by zf, the ray's depth along the viewing direction. At zero there is
    // no image point, and a negative depth would give a mirrored one.
    if (zf <= 1e-12)
        return FALSE;
    double a = xr / zf, b = -yu / zf;
    if (view.k1 != 0.0) {
        /* Undo r -> r (1 + k1 r^2) by Newton's method (monotonic over the image, see validation). */
        double ru = std::hypot(a, b);
        // At the exact centre distortion moves nothing, and the scaling by r / ru below would be 0
        // / 0.
        if (ru > 0.0) {
            double r = ru;
            // Starts from the distorted radius and usually needs few rounds. For k1 = 0.1 and ru =
            // 1 the first step is 0.1 / 1.3, giving r = 0.9231, and the second gives 0.9217.
            for (int i = 0; i < 30; ++i) {
                double g = r * (1.0 + view.k1 * r * r) - ru, dg = 1.0 + 3.0 * view.k1 * r * r;
                // For a negative k1 the slope reaches zero at r^2 = -1 / (3 k1), which is r = 1.83
                // for k1 = -0.1. Beyond that a Newton step points the wrong way or divides by
                // zero, so the search ends with r as it stands.
                if (dg <= 0.0)
                    break;
                double step = g / dg;
                r -= step;
                if (std::fabs(step) < 1e-15)
                    break;
            }
            a *= r / ru;
            b *= r / ru;
        }
    }
    double fx, fy;
    focal_lengths(view, &fx, &fy);
    *u = view.width / 2.0 + a * fx;
    *v = view.height / 2.0 + b * fy;
    return TRUE;
}

/* ---- the views of the scene's cameras ---- */

void world_sensor_fov(const world *world, int sensor, int width, int height, double *hfov,
                      double *vfov)
{
    // When a check fails, the outputs keep whatever they held; sensor_view() has set them to zero
    // before it calls.
    g_return_if_fail(world && sensor >= 0 && sensor < WORLD_SENSOR_COUNT && width > 0 &&
                     height > 0);
    const world_sensor &s = world->scene.sensors[sensor];
    // A sensor mounted on its side delivers an upright picture, so its native sizes and its two
    // fields of view change places. A 1280x960 sensor with 35 x 26.6 degrees counts as 960x1280
    // with 26.6 x 35.
    bool portrait = s.mounting_rotation == 90 || s.mounting_rotation == 270;
    int nw = portrait ? s.height : s.width, nh = portrait ? s.width : s.height;
    double nh_fov = portrait ? s.vfov : s.hfov, nv_fov = portrait ? s.hfov : s.vfov;
    *hfov = nh_fov;
    // The aspect ratios are compared by cross-multiplying in 64 bits, so equal shapes keep the
    // configured vertical field without rounding. For another shape the horizontal field stays
    // whole and the vertical tangent scales: 1280x720 from a 1280x960 sensor has 0.75 of the
    // tangent, so 26.6 degrees becomes 20.1.
    if ((gint64)height * nw == (gint64)width * nh)
        *vfov = nv_fov;
    else
        *vfov = deg(2.0 * std::atan(std::tan(rad(nv_fov) / 2.0) * ((double)height / width) /
                                    ((double)nh / nw)));
}

static world_view sensor_view(const world *world, int sensor, int width, int height)
{
    // The pose is asked for on every call and not read from the scene's settings, so pictures and
    // pixel directions follow the sensor's current position. The two zeros below hold the places
    // of the fields of view, which are filled in once the view exists.
    const world_pose pose = world_sensor_pose(world, sensor);
    world_view view{ pose.pan, pose.tilt, pose.roll, 0,
                     0,        width,     height,    world_sensor_k1(&world->scene, sensor) };
    world_sensor_fov(world, sensor, width, height, &view.hfov, &view.vfov);
    return view;
}

double world_ptz_vfov(const world *world, int width, int height)
{
    g_return_val_if_fail(world && width > 0 && height > 0, 0.0);
    // The horizontal field is the same at every picture size, so a change of aspect ratio shows up
    // in the vertical field alone.
    return world_square_vfov(world->scene.ptz.reference_hfov, width, height);
}

static world_view ptz_view(const world *world, double pan, double tilt, int width, int height)
{
    // The PTZ camera has neither roll nor lens distortion; the scene's realism default for
    // distortion reaches the sensors only.
    return world_view{
        pan,   tilt,   0.0, world->scene.ptz.reference_hfov, world_ptz_vfov(world, width, height),
        width, height, 0.0
    };
}

void world_sensor_pixel_direction(const world *world, int sensor, double u, double v, int width,
                                  int height, double *pan, double *tilt)
{
    g_return_if_fail(world && sensor >= 0 && sensor < WORLD_SENSOR_COUNT && width > 0 &&
                     height > 0);
    // Uses the same view as world_render_sensor(), so u and v refer to a picture rendered at this
    // width and height. Coordinates taken from another size must be scaled first.
    double ray[3];
    world_view_ray(sensor_view(world, sensor, width, height), u, v, ray);
    world_pantilt_of(ray, pan, tilt);
}

// Inverse of world_sensor_pixel_direction(). As with world_view_pixel(), TRUE does not mean that
// the point is inside the picture.
gboolean world_sensor_direction_pixel(const world *world, int sensor, double pan, double tilt,
                                      int width, int height, double *u, double *v)
{
    g_return_val_if_fail(
        world && sensor >= 0 && sensor < WORLD_SENSOR_COUNT && width > 0 && height > 0, FALSE);
    double ray[3];
    world_direction_of(pan, tilt, ray);
    return world_view_pixel(sensor_view(world, sensor, width, height), ray, u, v);
}

void world_ptz_pixel_direction(const world *world, double ptz_pan, double ptz_tilt, double u,
                               double v, int width, int height, double *pan, double *tilt)
{
    g_return_if_fail(world && width > 0 && height > 0);
    // ptz_pan and ptz_tilt say where the camera points; pan and tilt receive the direction of the
    // pixel in world terms, not relative to the camera.
    double ray[3];
    world_view_ray(ptz_view(world, ptz_pan, ptz_tilt, width, height), u, v, ray);
    world_pantilt_of(ray, pan, tilt);
}

gboolean world_ptz_direction_pixel(const world *world, double ptz_pan, double ptz_tilt, double pan,
                                   double tilt, int width, int height, double *u, double *v)
{
    g_return_val_if_fail(world && width > 0 && height > 0, FALSE);
    double ray[3];
    world_direction_of(pan, tilt, ray);
    return world_view_pixel(ptz_view(world, ptz_pan, ptz_tilt, width, height), ray, u, v);
}

/* ---- remap tables ---- */

/* atan2 in single precision, branch-free so that the compiler can vectorise the table loop:
 * an odd polynomial of degree 15 for atan on [0, 1] (least squares on Chebyshev nodes, error
 * about 1e-7 radians), then the octant. */
static inline float atan2_fast(float y, float x)
{
    // Dividing the smaller size by the larger keeps the argument of the polynomial within [0, 1],
    // the interval it was fitted on.
    float ax = std::fabs(x), ay = std::fabs(y);
    float big = ax > ay ? ax : ay, small = ax > ay ? ay : ax;
    // Both arguments are zero only for a ray without a direction in this plane, such as the pan of
    // one pointing straight up. Dividing by 1 then gives the angle 0 where 0 / 0 would put a NaN
    // into the table.
    float a = small / (big > 0.0f ? big : 1.0f);
    float s = a * a;
    float p = -4.3142931563e-03f;
    p = p * s + 2.2894053130e-02f;
    p = p * s - 5.7569327488e-02f;
    p = p * s + 9.7800565415e-02f;
    p = p * s - 1.3971538365e-01f;
    p = p * s + 1.9961860454e-01f;
    p = p * s - 3.3331610059e-01f;
    float r = a + a * s * p;
    // These corrections must run in this order. For y = 2, x = -1 the polynomial gives 0.4636, the
    // swap of the axes makes it 1.1071, the negative x makes it 2.0344 (116.6 degrees), and the
    // sign of y comes last.
    r = ay > ax ? 1.57079632679489662f - r : r;
    r = x < 0.0f ? 3.14159265358979324f - r : r;
    return y < 0.0f ? -r : r;
}

// Compares pixels per degree at the image centre, where the finer axis of the view decides. On an
// 8192 wide panorama (22.8 a degree) a view of 1280 pixels over 105 degrees has 8.6, a ratio of
// 2.65, and takes level 1.
static int level_for(const world *world, const world_view &view)
{
    double fx, fy;
    focal_lengths(view, &fx, &fy);
    double view_ppd = std::max(fx, fy) * M_PI / 180.0;
    double panorama_ppd = world_levels(world)[0].cols / 360.0;
    double ratio = panorama_ppd / view_ppd;
    int level = 0;
    // 2 << level is how much smaller the next level is than the full panorama: 2, then 4. The
    // factor 1.2 accepts a level slightly coarser than the view, so half size is used from a ratio
    // of 1.67 and quarter size from 3.33.
    while (level + 1 < (int)world_levels(world).size() && (double)(2 << level) <= ratio * 1.2)
        ++level;
    return level;
}

/* What one row of a remap table needs, as plain values (so the row loop can be vectorised). */
struct map_setup {
    float f[3], r[3], up[3];
    // The focal lengths are stored inverted so that the row loop multiplies where it would
    // otherwise divide.
    float inv_fx, inv_fy, cx, cy, k1;
    // Straight lines from radians to positions in the padded panorama: column = pan * kx + x0 and
    // row = y0 - tilt * ky, as rows count downwards from the zenith.
    float kx, x0, ky, y0;
};

/* By value: the vectorised loop keeps the setup in registers. */
// cppcheck-suppress passedByValue
static void map_row(const map_setup setup, int y, int width, const float *__restrict as,
                    float *__restrict out)
{
    // b is the same along the whole row, but distortion depends on the column too, so the loop
    // scales a fresh copy for each pixel.
    const float b = ((float)y - setup.cy) * setup.inv_fy;
    const float f0 = setup.f[0], f1 = setup.f[1], f2 = setup.f[2];
    const float r0 = setup.r[0], r1 = setup.r[1], r2 = setup.r[2];
    const float u0 = setup.up[0], u1 = setup.up[1], u2 = setup.up[2];
    const float k1 = setup.k1, kx = setup.kx, x0 = setup.x0, ky = setup.ky, y0 = setup.y0;
    // The arithmetic of world_view_ray() without its final normalisation: the angles depend on
    // ratios alone, so the length of the ray cancels out.
    for (int x = 0; x < width; ++x) {
        float a = as[x], bb = b;
        float s = 1.0f + k1 * (a * a + bb * bb);
        a *= s;
        bb *= s;
        float rx = f0 + a * r0 - bb * u0;
        float ry = f1 + a * r1 - bb * u1;
        float rz = f2 + a * r2 - bb * u2;
        float pan = atan2_fast(rx, rz);
        float tilt = atan2_fast(ry, std::sqrt(rx * rx + rz * rz));
        // Column and row are interleaved as CV_32FC2 expects. Pan from -180 to 180 degrees covers
        // the columns from half a pixel before the first real one to half a pixel after the last,
        // so interpolation at the seam reads the padding.
        out[2 * x] = pan * kx + x0;
        out[2 * x + 1] = y0 - tilt * ky;
    }
}

static std::shared_ptr<const world_map> build_map(const world *world, const world_view &view,
                                                  int level)
{
    auto map = std::make_shared<world_map>();
    map->view = view;
    map->level = level;

    world_frame frame;
    world_frame_of(view.pan, view.tilt, view.roll, &frame);
    double fx, fy;
    focal_lengths(view, &fx, &fy);
    // The scale must come from the level that render_view() will sample; the table is meaningless
    // for a panorama of any other size.
    const int pw = world_levels(world)[level].cols, ph = world_levels(world)[level].rows;
    map_setup setup;
    for (int i = 0; i < 3; ++i) {
        setup.f[i] = (float)frame.f[i];
        setup.r[i] = (float)frame.r[i];
        setup.up[i] = (float)frame.up[i];
    }
    setup.inv_fx = (float)(1.0 / fx);
    setup.inv_fy = (float)(1.0 / fy);
    setup.cx = (float)(view.width / 2.0);
    setup.cy = (float)(view.height / 2.0);
    setup.k1 = (float)view.k1;
    setup.kx = (float)(pw / (2.0 * M_PI));
    // Pixel centres lie half a pixel inside their cells, hence the -0.5. On an 8192 wide level pan
    // 0 falls at column 4095.5, midway between the two middle columns, and WORLD_PAD then shifts
    // it past the padding.
    setup.x0 = (float)(pw / 2.0 - 0.5 + WORLD_PAD);
    setup.ky = (float)(ph / M_PI);
    setup.y0 = (float)(ph / 2.0 - 0.5 + WORLD_PAD);

    cv::Mat xy(view.height, view.width, CV_32FC2);
    // Each stripe writes its own rows of xy and only reads the rest, so no lock is needed. The
    // call returns after all stripes are done, which keeps the captured references valid.
    cv::parallel_for_(cv::Range(0, view.height), [&](const cv::Range &rows) {
        // The horizontal offsets depend on the column alone, so a stripe computes them once and
        // shares them among its rows.
        std::vector<float> as(view.width);
        for (int x = 0; x < view.width; ++x)
            as[x] = ((float)x - setup.cx) * setup.inv_fx;
        for (int y = rows.start; y < rows.end; ++y)
            map_row(setup, y, view.width, as.data(), xy.ptr<float>(y));
    });
    // The whole part of a position is stored in a signed 16-bit number, which ends at 32767. A
    // panorama 32000 columns wide therefore leaves 767 columns for the padding on both sides.
    cv::convertMaps(xy, cv::noArray(), map->map1, map->map2, CV_16SC2, false);
    return map;
}

static bool same_view(const world_view &a, const world_view &b)
{
    // Exact comparison is intended for a key: a view that differs in the last bit gets a table of
    // its own. The level is not compared because it follows from the view and the world's fixed
    // panorama.
    return a.pan == b.pan && a.tilt == b.tilt && a.roll == b.roll && a.hfov == b.hfov &&
           a.vfov == b.vfov && a.width == b.width && a.height == b.height && a.k1 == b.k1;
}

static std::shared_ptr<const world_map> get_map(const world *world, const world_view &view)
{
    {
        std::lock_guard<std::mutex> hold(world->cache_lock);
        for (auto it = world->cache.begin(); it != world->cache.end(); ++it)
            if (same_view((*it)->view, view)) {
                // The copy keeps the table alive while its entry is erased and put in front. The
                // erase invalidates the iterator, so the loop must be left here; the byte count
                // stays right because the same table goes back in.
                auto found = *it;
                world->cache.erase(it);
                world->cache.push_front(found);
                return found;
            }
    }
    // Built without the lock so that other cameras are not held up. Two threads that miss on the
    // same view may both insert a table; each is counted in the bytes and the unused one drifts to
    // the back and is dropped.
    auto map = build_map(world, view, level_for(world, view));
    std::lock_guard<std::mutex> hold(world->cache_lock);
    world->cache.push_front(map);
    world->cache_bytes += map->bytes();
    // The newest table stays even if it exceeds the byte limit alone. Dropping an entry releases
    // only the cache's share, so a render still using that table keeps it through its own pointer.
    while (world->cache.size() > 1 &&
           (world->cache.size() > WORLD_CACHE_ENTRIES || world->cache_bytes > WORLD_CACHE_BYTES)) {
        world->cache_bytes -= world->cache.back()->bytes();
        world->cache.pop_back();
    }
    return map;
}

static cv::Mat render_view(const world *world, const world_view &view)
{
    auto map = get_map(world, view);
    cv::Mat out;
    // The table's positions include WORLD_PAD, so it has to be the padded image of the same level.
    // The plain level would shift the whole view.
    cv::remap(world_padded_levels(world)[map->level], out, map->map1, map->map2, cv::INTER_LINEAR,
              cv::BORDER_REPLICATE);
    return out;
}

static bool valid_view(double hfov, double vfov, int width, int height)
{
    // At 180 degrees the tangent of the half angle has no finite value, so both ends of the range
    // are excluded.
    return std::isfinite(hfov) && std::isfinite(vfov) && hfov > 0.0 && hfov < 180.0 && vfov > 0.0 &&
           vfov < 180.0 && width > 0 && height > 0 && width <= 16384 && height <= 16384;
}

cv::Mat world_render(const world *world, double pan, double tilt, double roll, double hfov,
                     double vfov, int width, int height)
{
    g_return_val_if_fail(world, cv::Mat());
    g_return_val_if_fail(valid_view(hfov, vfov, width, height), cv::Mat());
    // A pose that is not finite would spread into every table entry, and a NaN would never equal
    // itself in same_view(), so its table could not be found again.
    g_return_val_if_fail(std::isfinite(pan) && std::isfinite(tilt) && std::isfinite(roll),
                         cv::Mat());
    return render_view(world, world_view{ pan, tilt, roll, hfov, vfov, width, height, 0.0 });
}

/* Blur, fog, exposure and noise of camera `camera` (0..3 the sensors, 4 the PTZ camera). */
static void apply_realism(const world *world, int camera, cv::Mat *image)
{
    // The order matters: noise comes last so that it is neither smoothed by the blur nor scaled by
    // fog and exposure. A step at its neutral setting is skipped, so a scene without realism keeps
    // the interpolated pixels as they are.
    const world_realism &r = world->scene.realism;
    if (r.blur_sigma > 0.0)
        cv::GaussianBlur(*image, *image, cv::Size(), r.blur_sigma, r.blur_sigma,
                         cv::BORDER_REFLECT);
    // Mixes each pixel with mid grey. At fog 0.25 a value of 200 becomes 150 + 32 = 182, and at
    // fog 1 the whole picture is 128.
    if (r.fog > 0.0)
        image->convertTo(*image, CV_8U, 1.0 - r.fog, 128.0 * r.fog);
    // The result is clamped to 8 bits: 200 at a gain of 1.5 gives 255, not 300.
    if (r.exposure[camera] != 1.0)
        image->convertTo(*image, CV_8U, r.exposure[camera]);
    if (r.noise_sigma > 0.0) {
        // The counter is shared by all cameras of the world, so successive pictures differ in
        // their noise while the same seed and the same order of renders repeat it.
        guint64 frame = world->frames.fetch_add(1);
        cv::RNG rng(((guint64)world->scene.seed << 32) ^ (frame * 0x9e3779b97f4a7c15ull) ^
                    (guint64)(camera + 1));
        // Signed 16-bit samples can hold negative noise; the addition then clamps to 0..255. The
        // three channels must match the picture's.
        cv::Mat noise(image->size(), CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, r.noise_sigma);
        cv::add(*image, noise, *image, cv::noArray(), CV_8U);
    }
}

cv::Mat world_render_sensor(const world *world, int sensor, int width, int height)
{
    g_return_val_if_fail(world && sensor >= 0 && sensor < WORLD_SENSOR_COUNT, cv::Mat());
    g_return_val_if_fail(width > 0 && height > 0 && width <= 16384 && height <= 16384, cv::Mat());
    world_view view = sensor_view(world, sensor, width, height);
    // Checked after the view is built because the vertical field is derived from the requested
    // shape and is not known earlier.
    g_return_val_if_fail(valid_view(view.hfov, view.vfov, width, height), cv::Mat());
    cv::Mat image = render_view(world, view);
    apply_realism(world, sensor, &image);
    return image;
}

cv::Mat world_render_ptz(const world *world, double pan, double tilt, int width, int height)
{
    g_return_val_if_fail(world && std::isfinite(pan) && std::isfinite(tilt), cv::Mat());
    g_return_val_if_fail(width > 0 && height > 0 && width <= 16384 && height <= 16384, cv::Mat());
    world_view view = ptz_view(world, pan, tilt, width, height);
    g_return_val_if_fail(valid_view(view.hfov, view.vfov, width, height), cv::Mat());
    cv::Mat image = render_view(world, view);
    // The PTZ camera's gain sits one past the last sensor's in the exposure list, so the sensor
    // count is its index.
    apply_realism(world, WORLD_SENSOR_COUNT, &image);
    return image;
}

gboolean world_jpeg_claim_size(std::vector<guchar> *jpeg, int width, int height)
{
    // Changes only the size written in the header; the compressed picture data stays as it was.
    // Each size has two bytes, so values above 65535 lose their upper bits.
    g_return_val_if_fail(jpeg, FALSE);
    /* The frame header (a start-of-frame marker other than DHT, JPG and DAC): length, precision,
     * then height and width, each in two bytes, most significant first. */
    std::vector<guchar> &bytes = *jpeg;
    // Skips the two-byte start-of-image marker, so that the walk begins at the first segment.
    gsize at = 2;
    // The bound covers the furthest byte touched below, at + 8. The walk also ends at the first
    // position that does not hold a marker, and then nothing has been changed.
    while (at + 9 < bytes.size() && bytes[at] == 0xff) {
        const guchar marker = bytes[at + 1];
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
            marker != 0xcc) {
            bytes[at + 5] = static_cast<guchar>(height >> 8);
            bytes[at + 6] = static_cast<guchar>(height & 0xff);
            bytes[at + 7] = static_cast<guchar>(width >> 8);
            bytes[at + 8] = static_cast<guchar>(width & 0xff);
            return TRUE;
        }
        // A segment's length counts its own two bytes but not the two of the marker. A segment at
        // offset 2 with length 16 is thus followed by one at 20.
        at += 2 + (static_cast<gsize>(bytes[at + 2]) << 8 | bytes[at + 3]);
    }
    return FALSE;
}

gboolean world_encode_jpeg(const cv::Mat &image, int compression, std::vector<guchar> *jpeg,
                           GError **error)
{
    g_return_val_if_fail(jpeg, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    if (compression < 0 || compression > 100) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "compression %d is outside 0 to 100",
                    compression);
        return FALSE;
    }
    if (image.empty() || image.depth() != CV_8U ||
        (image.channels() != 1 && image.channels() != 3)) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "no 8-bit grey or BGR image to encode");
        return FALSE;
    }
    try {
        // Compression runs opposite to OpenCV's quality: 30 becomes quality 70. At 100 the result
        // is held at 1.
        std::vector<int> params = { cv::IMWRITE_JPEG_QUALITY, std::max(1, 100 - compression) };
        if (!cv::imencode(".jpg", image, *jpeg, params)) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE,
                        "the JPEG encoder refused the image");
            return FALSE;
        }
    } catch (const cv::Exception &e) {
        // OpenCV reports some failures by throwing and others by returning false; both become a
        // GError here, so callers have one way to handle them.
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "JPEG encoding failed: %s", e.what());
        return FALSE;
    }
    return TRUE;
}

/* ---- PTZ movement ---- */

double world_ptz_move_seconds(const world *world, double from_pan, double from_tilt, double to_pan,
                              double to_tilt)
{
    g_return_val_if_fail(world, 0.0);
    // Both axes move at once, so the longer distance sets the time. Pan takes the shorter way
    // round: from 170 to -170 is 20 degrees, or 0.17 seconds at a speed of 120. Validation keeps
    // the speed above zero.
    double distance = std::max(std::fabs(world_wrap_pan(to_pan - from_pan)),
                               std::fabs(to_tilt - from_tilt));
    return distance / world->scene.ptz.speed;
}

void world_ptz_pose_at(const world *world, double from_pan, double from_tilt, double to_pan,
                       double to_tilt, double elapsed, double *pan, double *tilt)
{
    g_return_if_fail(world && pan && tilt);
    double duration = world_ptz_move_seconds(world, from_pan, from_tilt, to_pan, to_tilt);
    // A move of no length ends here, before the division by its duration. A finished move returns
    // the target itself, free of rounding from the interpolation.
    if (duration <= 0.0 || elapsed >= duration) {
        *pan = world_wrap_pan(to_pan);
        *tilt = to_tilt;
        return;
    }
    // A negative elapsed time counts as the start. Both axes use the same fraction and arrive
    // together; half way from 170 to -170 the pan is 170 + 0.5 * 20 = 180.
    double t = elapsed <= 0.0 ? 0.0 : elapsed / duration;
    *pan = world_wrap_pan(from_pan + t * world_wrap_pan(to_pan - from_pan));
    *tilt = from_tilt + t * (to_tilt - from_tilt);
}

/* ---- the world ---- */

static cv::Mat load_panorama(const std::string &path, GError **error)
{
    cv::Mat image;
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_PANORAMA, "panorama %s: no such file",
                    path.c_str());
        return cv::Mat();
    }
    try {
        image = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception &e) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_PANORAMA, "panorama %s: %s", path.c_str(),
                    e.what());
        return cv::Mat();
    }
    if (image.empty()) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_PANORAMA,
                    "panorama %s: cannot be read as an image", path.c_str());
        return cv::Mat();
    }
    // A width up to two pixels off is accepted and corrected below: 4097x2048 is resized to
    // 4096x2048.
    if (std::abs(image.cols - 2 * image.rows) > 2 || image.cols < 64 || image.cols > 32000) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_PANORAMA,
                    "panorama %s: %dx%d is not an equirectangular panorama (width twice the "
                    "height, 64 to 32000 "
                    "wide)",
                    path.c_str(), image.cols, image.rows);
        return cv::Mat();
    }
    if (image.cols != 2 * image.rows)
        cv::resize(image, image, cv::Size(image.rows * 2, image.rows), 0, 0, cv::INTER_AREA);
    return image;
}

world *world_new(const world_scene *scene, GError **error)
{
    g_return_val_if_fail(scene, nullptr);
    g_return_val_if_fail(!error || !*error, nullptr);
    if (!world_scene_validate(scene, error))
        return nullptr;
    /* A file is read now, so a bad one is reported here; a generated surround waits for its first use. */
    cv::Mat panorama;
    if (!scene->panorama.empty()) {
        panorama = load_panorama(scene->panorama, error);
        if (panorama.empty())
            return nullptr;
    }

    // The scene is copied, so the caller's may change or go away afterwards. An empty source tells
    // build_levels() to generate the panorama.
    world *w = new world;
    w->scene = *scene;
    w->source = panorama;
    world_init_poses(w);
    return w;
}

/*
 * Generated panoramas are kept in the user's cache folder (CAMWORLD_CACHE_DIR moves it; set empty,
 * it turns the cache off), so only the first simulator on a machine pays for the generation.  The file is the raw BGR pixels; one
 * that is missing, short or unreadable is simply generated again, and written whole (atomically).
 */
#define PANORAMA_CACHE_VERSION 1

// Returns null when the cache is switched off; otherwise the caller frees the path. Version, seed
// and width are all in the name, so raising the version makes older files go unused.
static char *panorama_cache_path(guint32 seed, int width)
{
    const char *folder = g_getenv("CAMWORLD_CACHE_DIR");
    g_autofree char *name = g_strdup_printf("panorama-v%d-seed%u-%d.bgr", PANORAMA_CACHE_VERSION,
                                            seed, width);
    if (folder)
        return *folder ? g_build_filename(folder, name, nullptr) : nullptr;
    return g_build_filename(g_get_user_cache_dir(), "camworld", name, nullptr);
}

static cv::Mat cached_panorama(guint32 seed, int width)
{
    g_autofree char *path = panorama_cache_path(seed, width);
    if (!path)
        return world_generate_panorama(seed, width);
    // The raw file has no header, so its length is what tells a whole one from a partial one: 8192
    // x 4096 x 3 is 100,663,296 bytes.
    const gsize expected = (gsize)width * (gsize)(width / 2) * 3;
    g_autofree char *contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents(path, &contents, &length, nullptr) && length == expected) {
        cv::Mat panorama(width / 2, width, CV_8UC3);
        memcpy(panorama.data, contents, expected);
        return panorama;
    }
    cv::Mat panorama = world_generate_panorama(seed, width);
    g_autofree char *folder = g_path_get_dirname(path);
    // The pixels are written as one block, which requires rows without gaps. A failed write is
    // ignored because the panorama is already in memory and the file merely saves time later.
    if (panorama.isContinuous() && g_mkdir_with_parents(folder, 0755) == 0)
        (void)g_file_set_contents(path, reinterpret_cast<const char *>(panorama.data),
                                  (gssize)expected, nullptr);
    return panorama;
}

// Runs once per world, through the once flag in the two accessors below. It appends to both
// vectors, so a second run would add duplicate levels.
static void build_levels(const world *w)
{
    cv::Mat panorama = w->source.empty() ? cached_panorama(w->scene.seed, w->scene.panorama_width)
                                         : w->source;
    if (w->scene.pattern == WORLD_PATTERN_TILES) {
        panorama = panorama.clone(); /* a loaded panorama stays as it was read */
        world_apply_tiles(&panorama);
    }
    for (int level = 0; level < WORLD_LEVELS; ++level) {
        if (level > 0) {
            // The next level must be at least 64 columns wide, and an odd number of rows cannot be
            // halved evenly. An 8192x4096 panorama gives 4096x2048 and 2048x1024.
            if (panorama.cols < 128 || panorama.rows % 2)
                break;
            cv::resize(panorama, panorama, cv::Size(panorama.cols / 2, panorama.rows / 2), 0, 0,
                       cv::INTER_AREA);
        }
        // Each plain level is a window into its padded image and shares its pixels, so the padded
        // one has to be stored first. Growth of the vectors moves only the headers and leaves the
        // windows valid.
        w->padded.push_back(world_pad_panorama(panorama));
        w->levels.push_back(
            w->padded.back()(cv::Rect(WORLD_PAD, WORLD_PAD, panorama.cols, panorama.rows)));
    }
}

const std::vector<cv::Mat> &world_levels(const world *world)
{
    // The first caller builds both lists while other threads wait. They are not changed
    // afterwards, so the returned reference can be read without a lock until the world is freed.
    std::call_once(world->levels_built, build_levels, world);
    return world->levels;
}

const std::vector<cv::Mat> &world_padded_levels(const world *world)
{
    std::call_once(world->levels_built, build_levels, world);
    return world->padded;
}

void world_free(world *world)
{
    delete world;
}

const world_scene *world_get_scene(const world *world)
{
    g_return_val_if_fail(world, nullptr);
    // The scene still belongs to the world and the pointer ends with it.
    return &world->scene;
}

cv::Mat world_get_panorama(const world *world)
{
    g_return_val_if_fail(world, cv::Mat());
    // Shares its pixels with the level that views are sampled from, so a caller who wants to draw
    // on it must clone it. A tile pattern is already applied.
    return world_levels(world)[0];
}
