#pragma once
/*
 * Fits the calibrated centre of a sensor image from a session's data points: one centre estimate
 * per point through the geometry library, a weighted mean (circular in pan), and rejection of the
 * data set when any estimate lies more than 10 degrees from the mean.
 *
 * A point's estimate depends on the direction the sensor is taken to look at, since a target's
 * offset from the image centre converts differently at another tilt, and on the sensor's roll.  The
 * fit therefore works in rounds: the first converts every point as seen from the nominal direction
 * the caller passes, each further one from the mean of the round before, turned by the roll that
 * best carries the converted targets onto their PTZ positions (once two or more points lie off the
 * image centre; no roll before).  It ends when the direction moves less than
 * CALIBRATION_DIRECTION_SETTLED and the roll by as little; a fit that does not settle within
 * CALIBRATION_DIRECTION_ROUNDS keeps the first round's result.  The weights, the outlier rule and
 * the "CalibrationSession" trace apply to the final round.
 *
 * The rounds convert with the lens service's pinhole.  Their result is where a fit of the sensor's
 * lens model to the points starts (lens_model_fit_within lens_fit_aimed, one position a point): the direction
 * always, and roll, field of view and distortion where the points determine them, the others kept
 * at the nominal lens, which is the sensor's stored model (lens_store) when there is one, else the
 * lens service's pinhole with the rounds' roll.  Where that fit fails or disagrees with a point,
 * the rounds' result stands, with the reason in the trace.
 */
#include <glib.h>

#include "calibration_common/lens_store.h"
#include "workflow/manual/calibration_session.h"

/* Degrees an estimate may lie from the weighted mean, in pan or in tilt, and still count. */
#define CALIBRATION_OUTLIER_LIMIT 10.0f
/* Degrees under which a round's move of the direction (and of the roll) counts as settled. */
#define CALIBRATION_DIRECTION_SETTLED 0.0001
/* Rounds a fit may take to settle. */
#define CALIBRATION_DIRECTION_ROUNDS 50

/*
 * TRUE with the centre in *pan and *tilt (either may be NULL).  FALSE without data points, without a
 * readable field of view, without a geometry context, or when a point is an outlier; in that last
 * case the session's last data point has been dropped.  Needs the caller's D-Bus proxies.
 */
gboolean calibration_session_solve(calibration_session *session, gfloat *pan, gfloat *tilt,
                                   gfloat sensor_pan, gfloat sensor_tilt);

/* calibration_session_solve that also gives the roll of the fit in *roll (may be NULL): degrees
 * by which targets are turned about the centre (lens_model's roll), 0 when the fit has none. */
gboolean calibration_session_solve_with_roll(calibration_session *session, gfloat *pan,
                                             gfloat *tilt, gdouble *roll, gfloat sensor_pan,
                                             gfloat sensor_tilt);

/* calibration_session_solve that gives the whole lens the centre was found with in *LENS: its
 * direction the centre, its roll, fields of view and k1 those of the fit (or of the rounds' pinhole
 * where the lens fit failed); fitted, rms_pixels, pairs and positions of the points; source
 * manual. */
gboolean calibration_session_solve_lens(calibration_session *session, lens_record *lens,
                                        gfloat sensor_pan, gfloat sensor_tilt);
