/* libgimbalgeo: pixel -> pan and tilt for a pinhole camera (see gimbalgeo.h). */
#include "gimbalgeo.h"

#include <math.h>
#include <stdlib.h>

/* Each bit records that the matching setter has succeeded once; gimbalgeo_to_ptz_x refuses to work
   until the four are there. The rotation has no bit, because the zero that calloc leaves is a
   valid roll. */
#define HAVE_DIM 1u
#define HAVE_PANTILT 2u
#define HAVE_HFOV 4u
#define HAVE_VFOV 8u
#define HAVE_ALL (HAVE_DIM | HAVE_PANTILT | HAVE_HFOV | HAVE_VFOV)

#define FIXED_ONE 65536.0 /* 16 fraction bits */

struct gimbalgeo_context {
    unsigned int width, height;
    double pan, tilt; /* degrees */
    double rotation;  /* degrees */
    double hfov, vfov;
    unsigned int have;
};

static double radians(double degrees)
{
    return degrees * (M_PI / 180.0);
}

static double degrees(double radians)
{
    return radians * (180.0 / M_PI);
}

/* (-180, 180] in double precision. */
static double wrap(double pan)
{
    /* fmod keeps the sign of its argument and leaves a value inside (-360, 360), so one correction
       by a full turn is enough: 540 becomes 180 and stays, -190 becomes 170, and -180 becomes 180. */
    double p = fmod(pan, 360.0);
    if (p <= -180.0)
        p += 360.0;
    else if (p > 180.0)
        p -= 360.0;
    return p;
}

static int32_t to_fixed(double value)
{
    /* Halves round away from zero. Angles up to 180 degrees give at most 11796480 in size, which
       fits 32 bits easily. */
    return (int32_t)lround(value * FIXED_ONE);
}

gimbalgeo_context *gimbalgeo_context_create(void)
{
    return calloc(1, sizeof(gimbalgeo_context));
}

void gimbalgeo_context_delete(gimbalgeo_context *ctx)
{
    free(ctx);
}

int gimbalgeo_set_pic_dim(gimbalgeo_context *ctx, unsigned int width, unsigned int height)
{
    if (!ctx || width < 1 || height < 1 || width > 65535 || height > 65535)
        return -1;
    ctx->width = width;
    ctx->height = height;
    ctx->have |= HAVE_DIM;
    return 0;
}

int gimbalgeo_set_pantilt_f(gimbalgeo_context *ctx, float pan, float tilt)
{
    /* The negated range test also rejects NaN, for which every comparison is false. */
    if (!ctx || !isfinite(pan) || !(tilt >= -90.0f && tilt <= 90.0f))
        return -1;
    ctx->pan = pan;
    ctx->tilt = tilt;
    ctx->have |= HAVE_PANTILT;
    return 0;
}

int gimbalgeo_set_pic_rot(gimbalgeo_context *ctx, int rotation)
{
    if (!ctx || rotation < -360 || rotation > 360)
        return -1;
    ctx->rotation = rotation;
    return 0;
}

int gimbalgeo_set_horiz_fov_f(gimbalgeo_context *ctx, float hfov)
{
    if (!ctx || !(hfov > 0.0f && hfov < 180.0f))
        return -1;
    ctx->hfov = hfov;
    ctx->have |= HAVE_HFOV;
    return 0;
}

int gimbalgeo_set_vert_fov_f(gimbalgeo_context *ctx, float vfov)
{
    if (!ctx || !(vfov > 0.0f && vfov < 180.0f))
        return -1;
    ctx->vfov = vfov;
    ctx->have |= HAVE_VFOV;
    return 0;
}

int gimbalgeo_to_ptz_x(gimbalgeo_context *ctx, int32_t *pan, int32_t *tilt, int x, int y)
{
    if (!ctx || !pan || !tilt || (ctx->have & HAVE_ALL) != HAVE_ALL)
        return -1;

    /* Dividing by 2.0 keeps the half of an odd size: at width 5 the centre is 2.5, so no whole x
       has u equal to 0. */
    const double u = x - ctx->width / 2.0, v = y - ctx->height / 2.0;
    if (u == 0.0 && v == 0.0) {
        /* On the axis: the configured direction itself, free of rounding in the trigonometry. */
        double p = wrap(ctx->pan);
        *pan = to_fixed(p);
        /* A pan just above -180 can round onto -180 on the fixed-point grid, which the half-open
           range excludes. */
        if (*pan == to_fixed(-180.0))
            *pan = to_fixed(180.0);
        *tilt = to_fixed(ctx->tilt);
        return 0;
    }

    const double p = radians(ctx->pan), t = radians(ctx->tilt), q = radians(ctx->rotation);
    /* Focal length in pixels: width 1920 with a 90 degree field gives 960 / tan(45) = 960, so x =
       1920 has a = 1 and, unrotated at tilt 0, lies 45 degrees right of the axis. */
    const double fx = (ctx->width / 2.0) / tan(radians(ctx->hfov) / 2.0);
    const double fy = (ctx->height / 2.0) / tan(radians(ctx->vfov) / 2.0);
    const double a = u / fx, b = v / fy;

    /* The camera's frame: axis f, right r, up = f x r, then turned by the rotation. */
    const double f[3] = { cos(t) * sin(p), sin(t), cos(t) * cos(p) };
    const double r[3] = { cos(p), 0.0, -sin(p) };
    const double up[3] = { f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                           f[0] * r[1] - f[1] * r[0] };
    const double cq = cos(q), sq = sin(q);
    double ray[3];
    for (int i = 0; i < 3; ++i) {
        double right = cq * r[i] + sq * up[i];
        double upward = cq * up[i] - sq * r[i];
        /* b is subtracted because y grows downwards. The ray needs no normalising, since atan2
           below depends on ratios alone. */
        ray[i] = f[i] + a * right - b * upward;
    }

    double ray_pan = wrap(degrees(atan2(ray[0], ray[2])));
    double ray_tilt = degrees(atan2(ray[1], hypot(ray[0], ray[2])));
    int32_t fixed_pan = to_fixed(ray_pan);
    if (fixed_pan == to_fixed(-180.0))
        fixed_pan = to_fixed(180.0);
    *pan = fixed_pan;
    *tilt = to_fixed(ray_tilt);
    return 0;
}

float gimbalgeo_wrap_pan(float pan)
{
    float p = (float)wrap(pan);
    /* A value just above -180 can round to -180 in single precision: the same direction as 180. */
    return p == -180.0f ? 180.0f : p;
}

float gimbalgeo_get_pan_delta(float a, float b)
{
    /* Pans of 170 and -170 differ by 340, which the step below turns into the short way, 20. */
    double d = fabs(fmod((double)a - (double)b, 360.0));
    if (d > 180.0)
        d = 360.0 - d;
    return (float)d;
}
