/*
 * Turns a normalised target into a direction through the geometry library, and takes pan
 * differences the short way round.
 */
#include "workflow/manual/sensor_model.h"

#include <math.h>

#include "qscale.h"

gdouble pan_difference(gdouble to, gdouble from)
{
    // fmod keeps the sign of the difference: from 350 to 10 it gives -340, which becomes 20.
    const gdouble d = fmod(to - from, 360.0);
    return d > 180.0 ? d - 360.0 : d <= -180.0 ? d + 360.0 : d;
}

gboolean sensor_target_direction(gimbalgeo_context *context, guint width, guint height, gdouble x,
                                 gdouble y, gfloat pan, gfloat tilt, gdouble *target_pan,
                                 gdouble *target_tilt)
{
    g_assert(context);
    g_assert(target_pan);
    g_assert(target_tilt);
    if (gimbalgeo_set_pic_dim(context, width, height) != 0 ||
        gimbalgeo_set_pantilt_f(context, pan, tilt) != 0)
        return FALSE;
    if (x == 0.0 && y == 0.0) {
        *target_pan = pan;
        *target_tilt = tilt;
        return TRUE;
    }
    // Column and row are cut to whole pixels: x 0.5 at width 1920 gives column 1440. Rows count
    // downwards, so y is flipped.
    const gint column = static_cast<gint>((x + 1.0) * width / 2.0);
    const gint row = static_cast<gint>((1.0 - y) * height / 2.0);
    gint32 fixed_pan = 0, fixed_tilt = 0;
    if (gimbalgeo_to_ptz_x(context, &fixed_pan, &fixed_tilt, column, row) != 0)
        return FALSE;
    *target_pan = fixed_pan * static_cast<gdouble>(qs_xtof_tab[16]);
    *target_tilt = fixed_tilt * static_cast<gdouble>(qs_xtof_tab[16]);
    return TRUE;
}
