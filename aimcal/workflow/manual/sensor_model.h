#pragma once
/*
 * A host sensor as the manual calibration models it: a pinhole whose image centre looks at a pan
 * and tilt; the geometry library gives where a pixel of its image looks.
 */
#include <glib.h>

#include "gimbalgeo.h"

/*
 * Where target (X, Y) (normalised: x -1 left to +1 right, y +1 top to -1 bottom) of a WIDTH x
 * HEIGHT image looks, in degrees, for a sensor whose image centre is at (PAN, TILT): the target's
 * whole pixel converted; the image centre gives (PAN, TILT) itself.  CONTEXT has both fields of
 * view set; this sets its picture size and direction.  FALSE when the library refuses the
 * direction.
 */
gboolean sensor_target_direction(gimbalgeo_context *context, guint width, guint height, gdouble x,
                                 gdouble y, gfloat pan, gfloat tilt, gdouble *target_pan,
                                 gdouble *target_tilt);

/* TO - FROM in pan, the short way round: (-180, 180]. */
gdouble pan_difference(gdouble to, gdouble from);
