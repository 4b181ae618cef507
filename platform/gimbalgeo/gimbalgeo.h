#ifndef GIMBALGEO_H
#define GIMBALGEO_H
/*
 * libgimbalgeo, our own implementation of the camera maker's pan/tilt geometry library: which pan
 * and tilt a pixel of a camera image lies at, with exactly the calls the calibration service makes.
 *
 * Camera model (the same as the simulated world's, sim/world/world.h): a pinhole whose optical axis
 * points at the configured pan and tilt, turned by the picture rotation (roll) about that axis;
 * fx = (width / 2) / tan(hfov / 2) and fy = (height / 2) / tan(vfov / 2), each from its own field of
 * view; pixel (x, y) (x to the right, y down, row 0 at the top) looks along
 *     f + ((x - width/2) / fx) r' - ((y - height/2) / fy) up'
 * with f the axis, r = (cos pan, 0, -sin pan), up = f x r, and r', up' those two turned by the
 * rotation (positive turns the image clockwise as the viewer sees it).  Pan grows to the right,
 * tilt upwards, both in degrees in the PTZ camera's frame; direction (pan, tilt) is
 * (cos tilt sin pan, sin tilt, cos tilt cos pan).
 *
 * Everything is computed in double precision.  Results of gimbalgeo_to_ptz_x are signed 32-bit
 * fixed-point numbers with 16 fraction bits (degrees times 65536, rounded to nearest); multiply by
 * qs_xtof_tab[16] (libqscale, qscale.h) to get degrees.  Pans are in the canonical range
 * (-180, 180].
 *
 * C linkage: usable from C and C++.  A context is not shared between threads without a lock; the
 * functions without a context are thread-safe.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gimbalgeo_context gimbalgeo_context;

/* A new context with nothing configured; NULL when memory runs out. */
gimbalgeo_context *gimbalgeo_context_create(void);
/* Frees the context; does nothing for NULL. */
void gimbalgeo_context_delete(gimbalgeo_context *ctx);

/* Setters: 0 on success, -1 (the context keeps its earlier value) for a NULL context or a value out
 * of range.  Any order; size, direction and both fields of view must be set before
 * gimbalgeo_to_ptz_x.  The rotation starts at 0. */
int gimbalgeo_set_pic_dim(gimbalgeo_context *ctx, unsigned int width,
                          unsigned int height); /* 1..65535 each */
int gimbalgeo_set_pantilt_f(gimbalgeo_context *ctx, float pan,
                            float tilt);                         /* tilt -90..90; any finite pan */
int gimbalgeo_set_pic_rot(gimbalgeo_context *ctx, int rotation); /* degrees, -360..360 */
int gimbalgeo_set_horiz_fov_f(gimbalgeo_context *ctx, float hfov); /* degrees, 0 < hfov < 180 */
int gimbalgeo_set_vert_fov_f(gimbalgeo_context *ctx, float vfov);  /* degrees, 0 < vfov < 180 */

/* The pan and tilt of pixel (x, y), as fixed-point degrees (16 fraction bits, pan in (-180, 180]).
 * The centre pixel (width/2, height/2) gives the configured direction exactly (rounded to the
 * fixed-point grid).  Pixels outside the image are allowed.  0 on success; -1 with *pan and *tilt
 * untouched when ctx, pan or tilt is NULL or the context is not fully configured. */
int gimbalgeo_to_ptz_x(gimbalgeo_context *ctx, int32_t *pan, int32_t *tilt, int x, int y);

/* The same direction as a pan in (-180, 180]. */
float gimbalgeo_wrap_pan(float pan);
/* The distance between two pans across the wrap, in degrees: 0 to 180 whichever is larger
 * (|a - b| reduced to the short way round). */
float gimbalgeo_get_pan_delta(float a, float b);

#ifdef __cplusplus
}
#endif

#endif
