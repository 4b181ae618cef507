#pragma once
/*
 * The lens fit of an automatic run: every match's RANSAC inlier pairs, gathered per sensor for the
 * whole run, each a point of the sensor's picture and the direction that the PTZ camera's snapshot
 * shows there (its pinhole at the position read for the attempt), and the fit of the sensor's
 * lens model to all of them (lens_model.h).  The calibration thread's only.
 */
#include <gio/gio.h>

#include "calibration_common/lens_model.h"

/* Forgets every sensor's pairs: at the start and the end of a run. */
void sensor_lens_reset(void);
/* Starts the pairs of a new attempt: a position of its own, kept or rejected as one. */
void sensor_lens_next_attempt(void);
/* Adds the pairs of the last match (image_match_get_pairs) to CAMERA's (1 to 4), the snapshot
 * SNAPSHOT_WIDTH x SNAPSHOT_HEIGHT having been taken with the PTZ camera at (PTZ_PAN, PTZ_TILT)
 * with the horizontal field of view PTZ_HFOV.  The pairs added. */
guint sensor_lens_add_match(gint camera, gdouble ptz_pan, gdouble ptz_tilt, gdouble ptz_hfov,
                            gint snapshot_width, gint snapshot_height);
/* The size of CAMERA's picture as matched for its pairs: FALSE before it has any. */
gboolean sensor_lens_picture(gint camera, gint *width, gint *height);
/* Fits CAMERA's pairs from START (lens_model_fit); residuals in pixels of a picture
 * SENSOR_WIDTH wide.  TRUE with *FIT when it holds; *CURRENT_KEPT: whether the current attempt's
 * pairs are among those it kept (FALSE when it has none).  FALSE with ERROR when it fails. */
gboolean sensor_lens_fit(gint camera, const lens_model *start, gint sensor_width, lens_fit *fit,
                         gboolean *current_kept, GError **error);
