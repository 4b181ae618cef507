/* A caller written in C, as the camera's own C code would call the library: proves that the headers
 * and the C linkage serve C translation units. */
#include "gimbalgeo.h"
#include "qscale.h"

int gimbalgeo_c_caller(float pan, float tilt, int x, int y, float *out_pan, float *out_tilt)
{
    gimbalgeo_context *ctx = gimbalgeo_context_create();
    if (!ctx)
        return -1;
    /* The target prediction's order: direction, rotation, size, vertical, horizontal field of view. */
    gimbalgeo_set_pantilt_f(ctx, pan, tilt);
    gimbalgeo_set_pic_rot(ctx, 0);
    gimbalgeo_set_pic_dim(ctx, 1280, 960);
    gimbalgeo_set_vert_fov_f(ctx, 45.0f);
    gimbalgeo_set_horiz_fov_f(ctx, 60.0f);
    int32_t fixed_pan = 0, fixed_tilt = 0;
    int result = gimbalgeo_to_ptz_x(ctx, &fixed_pan, &fixed_tilt, x, y);
    *out_pan = (float)fixed_pan * qs_xtof_tab[16];
    *out_tilt = (float)fixed_tilt * qs_xtof_tab[16];
    gimbalgeo_context_delete(ctx);
    return result;
}
