#pragma once
/*
 * A host sensor as both calibrations model it: a pinhole whose image centre looks at a pan
 * and tilt and whose image may be turned (rolled) about that centre.  The geometry library gives
 * where a pixel of an unturned image looks; the roll is a turn of that direction about the
 * sensor's axis, which is what turning the image about its centre amounts to.
 */
#include <glib.h>

#include "gimbalgeo.h"

/* The nominal direction of every host sensor's image centre: where both calibrations start from. */
extern const gfloat sensor_nominal_pan;
extern const gfloat sensor_nominal_tilt;

/* The factor by which pixel positions go to the geometry library finer than whole pixels: the
 * largest whole factor up to 16 that keeps a picture of WIDTH x HEIGHT within the library's 65535
 * pixels a side. */
gint geometry_fine_unit(guint width, guint height);

/*
 * Where target (X, Y) (normalised: x -1 left to +1 right, y +1 top to -1 bottom) of a WIDTH x
 * HEIGHT image looks, in degrees, for a sensor whose image centre is at (PAN, TILT) and whose image
 * is turned by ROLL degrees about it.  The target keeps its fraction of a pixel; the image centre
 * gives (PAN, TILT) itself.  CONTEXT has both fields of view set; this sets its picture size and
 * direction.  FALSE when the library refuses the direction.
 */
gboolean sensor_target_direction(gimbalgeo_context *context, guint width, guint height, gdouble x,
                                 gdouble y, gfloat pan, gfloat tilt, gdouble roll,
                                 gdouble *target_pan, gdouble *target_tilt);

/* *PAN, *TILT turned by ANGLE degrees about the axis (AXIS_PAN, AXIS_TILT), right-handed. */
void turn_about_axis(gdouble axis_pan, gdouble axis_tilt, gdouble angle, gdouble *pan,
                     gdouble *tilt);

/*
 * The turn about the axis (AXIS_PAN, AXIS_TILT), in degrees, that best carries the COUNT
 * directions FROM onto the directions TO: both sets projected onto the plane that touches the
 * axis, each centred on its own mean, and the turn that fits them in the least-squares sense.
 * 0 when the sets give no turn (fewer than two points, all in one spot).  *SPREAD (may be NULL):
 * the sum of the squared distances of FROM's points from their mean on that plane (in units of
 * the distance from the eye to the plane, radians near the axis).
 */
gdouble best_turn_about_axis(gdouble axis_pan, gdouble axis_tilt, const gdouble *from_pan,
                             const gdouble *from_tilt, const gdouble *to_pan,
                             const gdouble *to_tilt, guint count, gdouble *spread);

/* TO - FROM in pan, the short way round: (-180, 180]. */
gdouble pan_difference(gdouble to, gdouble from);
