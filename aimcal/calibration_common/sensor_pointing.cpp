/*
 * Chooses the lens model to point with and converts an image point through it to pan and tilt. A
 * position is accepted only if its direction also converts back to a pixel; the pixel itself is
 * not compared.
 */
#include "calibration_common/sensor_pointing.h"

#include <math.h>

sensor_pointing sensor_pointing_model(gdouble pan, gdouble tilt, const lens_record *lens,
                                      gdouble hfov, gdouble vfov)
{
    if (!lens)
        return { { pan, tilt, 0.0, hfov, vfov, 0.0 }, SENSOR_POINTING_CENTRE };
    sensor_pointing pointing = { lens->model, lens->source == LENS_SOURCE_MANUAL
                                                  ? SENSOR_POINTING_MANUAL
                                                  : SENSOR_POINTING_AUTOMATIC };
    // Only the direction is replaced: roll, fields of view and distortion stay as stored, and hfov
    // and vfov go unused.
    pointing.model.pan = pan;
    pointing.model.tilt = tilt;
    return pointing;
}

const gchar *sensor_pointing_source_name(sensor_pointing_source source)
{
    switch (source) {
    case SENSOR_POINTING_AUTOMATIC:
        return "automatic";
    case SENSOR_POINTING_MANUAL:
        return "manual";
    case SENSOR_POINTING_CENTRE:
        break;
    }
    return "centre";
}

gboolean sensor_pointing_position(const lens_model *model, gdouble x, gdouble y, gdouble *pan,
                                  gdouble *tilt)
{
    g_assert(model && pan && tilt);
    gdouble p = 0, t = 0, back_x = 0, back_y = 0;
    /* A direction the model does not see again in front of it came from a ray that a strong
     * pincushion turned backwards. */
    if (!lens_model_pixel_direction(model, x, y, &p, &t) || !isfinite(p) || !isfinite(t) ||
        !lens_model_direction_pixel(model, p, t, &back_x, &back_y))
        return FALSE;
    *pan = remainder(p, 360.0);
    *tilt = t;
    // The outputs are written only on success. remainder takes the nearest whole turn off, so 190
    // becomes -170.
    return TRUE;
}
