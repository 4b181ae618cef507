#pragma once
/*
 * Fits the calibrated centre of a sensor image from a session's data points: one centre estimate
 * per point through the geometry library, a weighted mean (circular in pan), and rejection of the
 * data set when any estimate lies more than 10 degrees from the mean.
 */
#include <glib.h>

#include "workflow/manual/calibration_session.h"

/* Degrees an estimate may lie from the weighted mean, in pan or in tilt, and still count. */
#define CALIBRATION_OUTLIER_LIMIT 10.0f

/*
 * TRUE with the centre in *pan and *tilt (either may be NULL).  FALSE without data points, without a
 * readable field of view, without a geometry context, or when a point is an outlier; in that last
 * case the session's last data point has been dropped.  Needs the caller's D-Bus proxies.
 */
gboolean calibration_session_solve(calibration_session *session, gfloat *pan, gfloat *tilt,
                                   gfloat sensor_pan, gfloat sensor_tilt);
