/*
 * Converts image points of a sensor to pan and tilt, and recovers a roll from paired directions,
 * working on unit vectors in between. sensor_target_direction has the geometry library place the
 * point as if the image were not rolled, then sends the result through turn_about_axis with the
 * image centre as axis. best_turn_about_axis works the other way and reports its angle with the
 * same sign, so the two can be used together. No state is kept here, but the caller's context is
 * left with a new picture size and direction.
 */
#include "calibration_common/sensor_model.h"

#include <math.h>

#include <vector>

#include "qscale.h"

const gfloat sensor_nominal_pan = 0.0f;
const gfloat sensor_nominal_tilt = -40.0f;

namespace {

const gdouble radians_per_degree = G_PI / 180.0;

struct vector3 {
    gdouble x, y, z;
};

vector3 operator+(const vector3 &a, const vector3 &b)
{
    return { a.x + b.x, a.y + b.y, a.z + b.z };
}

vector3 operator-(const vector3 &a, const vector3 &b)
{
    return { a.x - b.x, a.y - b.y, a.z - b.z };
}

vector3 operator*(gdouble s, const vector3 &v)
{
    return { s * v.x, s * v.y, s * v.z };
}

gdouble dot(const vector3 &a, const vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

vector3 cross(const vector3 &a, const vector3 &b)
{
    return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}

/* Direction (pan, tilt): pan grows to the right, tilt upwards; y is up, z ahead at pan 0. */
vector3 unit_vector(gdouble pan, gdouble tilt)
{
    const gdouble p = pan * radians_per_degree, t = tilt * radians_per_degree;
    return { cos(t) * sin(p), sin(t), cos(t) * cos(p) };
}

// Undoes unit_vector for a vector of any length but zero; pan comes back within -180..180. The
// clamp keeps a rounding error just past 1 from turning asin into NaN.
void to_direction(const vector3 &v, gdouble *pan, gdouble *tilt)
{
    const gdouble length = sqrt(dot(v, v));
    *pan = atan2(v.x, v.z) / radians_per_degree;
    *tilt = asin(CLAMP(v.y / length, -1.0, 1.0)) / radians_per_degree;
}

/* Two unit vectors that with AXIS make a right-handed frame: first x second = axis. */
void plane_basis(const vector3 &axis, vector3 *first, vector3 *second)
{
    /* Any vector well away from the axis will do; the upright one unless the axis is near it. */
    const vector3 helper = fabs(axis.y) < 0.9 ? vector3{ 0, 1, 0 } : vector3{ 1, 0, 0 };
    // The cross product is not of unit length, but the choice of helper keeps it above 0.4, so the
    // division below is well conditioned.
    vector3 e = cross(helper, axis);
    e = (1.0 / sqrt(dot(e, e))) * e;
    *first = e;
    *second = cross(axis, e);
}

} // namespace

gint geometry_fine_unit(guint width, guint height)
{
    // A picture 1920 wide gives 34, held to 16; one 8192 wide gives 7. The inner MAX avoids a
    // division by zero for an empty picture.
    return CLAMP(65535 / static_cast<gint>(MAX(MAX(width, height), 1u)), 1, 16);
}

gdouble pan_difference(gdouble to, gdouble from)
{
    // fmod leaves a value between -360 and 360, so one correction is enough: from 170 to -170 is
    // -340, which becomes 20. Exactly -180 becomes 180.
    const gdouble d = fmod(to - from, 360.0);
    return d > 180.0 ? d - 360.0 : d <= -180.0 ? d + 360.0 : d;
}

gboolean sensor_target_direction(gimbalgeo_context *context, guint width, guint height, gdouble x,
                                 gdouble y, gfloat pan, gfloat tilt, gdouble roll,
                                 gdouble *target_pan, gdouble *target_tilt)
{
    g_assert(context);
    g_assert(target_pan);
    g_assert(target_tilt);
    const gint unit = geometry_fine_unit(width, height);
    if (gimbalgeo_set_pic_dim(context, width * unit, height * unit) != 0 ||
        gimbalgeo_set_pantilt_f(context, pan, tilt) != 0)
        return FALSE;
    // The centre skips the fixed-point conversion and so returns without rounding; a roll would
    // not move it either. The library has already had its chance to refuse the direction.
    if (x == 0.0 && y == 0.0) {
        *target_pan = pan;
        *target_tilt = tilt;
        return TRUE;
    }
    // With x 0.5, width 1920 and unit 16 this is 1.5 * 960 * 16 = 23040. Rows count downwards,
    // hence 1 - y below.
    const gint column = static_cast<gint>(lround((x + 1.0) * width / 2.0 * unit));
    const gint row = static_cast<gint>(lround((1.0 - y) * height / 2.0 * unit));
    gint32 fixed_pan = 0, fixed_tilt = 0;
    if (gimbalgeo_to_ptz_x(context, &fixed_pan, &fixed_tilt, column, row) != 0)
        return FALSE;
    *target_pan = fixed_pan * static_cast<gdouble>(qs_xtof_tab[16]);
    *target_tilt = fixed_tilt * static_cast<gdouble>(qs_xtof_tab[16]);
    if (roll != 0.0)
        turn_about_axis(pan, tilt, roll, target_pan, target_tilt);
    return TRUE;
}

void turn_about_axis(gdouble axis_pan, gdouble axis_tilt, gdouble angle, gdouble *pan,
                     gdouble *tilt)
{
    g_assert(pan);
    g_assert(tilt);
    const vector3 k = unit_vector(axis_pan, axis_tilt);
    // The direction is read whole before to_direction overwrites it. About the axis (0, 0), a turn
    // of 90 takes pan 10, tilt 0 to pan 0, tilt 10.
    const vector3 v = unit_vector(*pan, *tilt);
    const gdouble c = cos(angle * radians_per_degree), s = sin(angle * radians_per_degree);
    /* Rodrigues' formula. */
    const vector3 turned = c * v + s * cross(k, v) + (dot(k, v) * (1.0 - c)) * k;
    to_direction(turned, pan, tilt);
}

gdouble best_turn_about_axis(gdouble axis_pan, gdouble axis_tilt, const gdouble *from_pan,
                             const gdouble *from_tilt, const gdouble *to_pan,
                             const gdouble *to_tilt, guint count, gdouble *spread)
{
    if (spread)
        *spread = 0.0;
    const vector3 axis = unit_vector(axis_pan, axis_tilt);
    vector3 first, second;
    plane_basis(axis, &first, &second);

    /* Each direction where it meets the plane that touches the axis, in the plane's frame. */
    struct plane_point {
        gdouble u, v;
    };
    auto on_plane = [&](gdouble pan, gdouble tilt, plane_point *p) -> bool {
        const vector3 d = unit_vector(pan, tilt);
        const gdouble along = dot(d, axis);
        // Directions 90 degrees or more from the axis never meet the plane. Written as a negation
        // so that NaN is refused too.
        if (!(along > 1e-9))
            return false;
        const vector3 t = (1.0 / along) * d - axis;
        *p = { dot(t, first), dot(t, second) };
        return true;
    };

    std::vector<plane_point> from, to;
    from.reserve(count);
    to.reserve(count);
    plane_point mean_from = { 0, 0 }, mean_to = { 0, 0 };
    for (guint i = 0; i < count; i++) {
        plane_point a, b;
        // A pair is dropped as a whole, so that from[i] and to[i] stay partners.
        if (!on_plane(from_pan[i], from_tilt[i], &a) || !on_plane(to_pan[i], to_tilt[i], &b))
            continue;
        from.push_back(a);
        to.push_back(b);
        // These hold sums; the division by n comes in the loop below.
        mean_from = { mean_from.u + a.u, mean_from.v + a.v };
        mean_to = { mean_to.u + b.u, mean_to.v + b.v };
    }
    if (from.size() < 2)
        return 0.0;
    const gdouble n = static_cast<gdouble>(from.size());
    gdouble across = 0, along = 0, squares = 0;
    for (size_t i = 0; i < from.size(); i++) {
        const gdouble au = from[i].u - mean_from.u / n, av = from[i].v - mean_from.v / n;
        const gdouble bu = to[i].u - mean_to.u / n, bv = to[i].v - mean_to.v / n;
        // Sums of the sine and cosine parts of each pair's turn, weighted by both distances from
        // the mean, so far points count more. A point (1, 0) carried to (0, 1) adds 1 here and 0
        // to along, which gives 90 degrees.
        across += au * bv - av * bu;
        along += au * bu + av * bv;
        squares += au * au + av * av;
    }
    if (spread)
        *spread = squares;
    if (across == 0.0 && along == 0.0)
        return 0.0;
    return atan2(across, along) / radians_per_degree;
}
