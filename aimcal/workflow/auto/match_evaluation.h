#pragma once
/*
 * One calibration attempt at the PTZ camera's current position: fetch the images, match each
 * requested sensor that still needs it, score the matched outline, find its centre and, for a
 * score above the sensor's best so far, turn the centre into the PTZ position of the sensor's
 * image centre and store it as the sensor's calibration data.
 */
#include <glib.h>

/* A sensor whose best score reaches this is done: no further images are fetched for it. */
#define MATCH_QUALITY_DONE 80

/* The run's field-of-view table: positions 0 to n-1 the requested cameras in request order,
 * position n the PTZ camera's reference horizontal field of view (n = auto_calibration_camera_count). */
struct fov_table {
    gdouble *hfov; /* n + 1 entries, degrees */
    gint *wide;    /* n + 1 entries: 1 where hfov exceeds the PTZ reference */
};

/* MATCH_QUALITY: the best score so far per camera (index camera - 1).  -1 when the attempt failed,
 * 0 when it changed nothing, 1 when a sensor got new calibration data. */
gint calibrate(gint match_quality[4], const fov_table *table);
/* The part of an attempt that follows a successful match of position ID: scores CORNERS (8 floats)
 * in the scene of WIDTH x HEIGHT pixels and, for a score above the sensor's best in MATCH_QUALITY,
 * stores the centre (AutoCalibration) and raises the best.  1 stored, 0 skipped (a score not above
 * the best, a centre outside the scene), -1 when storing failed. */
gint calibrate_position(gint id, const gfloat *corners, gint width, gint height,
                        gint match_quality[4], const fov_table *table);
/* One match of position ID at the PTZ camera's current position, for a check of a stored
 * calibration: the position's image and the snapshot fetched and matched as an attempt does, and
 * the match's inlier pairs added to the sensor's (sensor_lens_add_match, as a position of their
 * own) with the PTZ position read over the channel.  1 with the pairs added, 0 without a match, -1
 * (logged) when an image, the matcher or the position fails; *INLIERS the match's RANSAC inliers.
 * Stores nothing. */
gint match_position_pairs(gint id, const fov_table *table, gint *inliers);
/* Score 0 to 100 of the outline CORNERS (8 floats, or NULL) of position ID in a scene of
 * WIDTH x HEIGHT pixels. */
gint objectMatchIsGood(gint id, const gfloat *corners, gint width, gint height,
                       const fov_table *table);
/* Where the diagonals of CORNERS cross, rounded; -1, -1 when they do not cross in a finite point;
 * outputs untouched when CORNERS is NULL. */
void calcObjectCenter(const gfloat *corners, gint *x_out, gint *y_out);
/* The scene a match was found in and where the cameras looked when its images were taken. */
struct match_view {
    gint width; /* the scene, pixels */
    gint height;
    gdouble ptz_pan; /* the PTZ camera's position, degrees */
    gdouble ptz_tilt;
    gdouble sensor_hfov; /* horizontal fields of view, degrees: the sensor's, */
    gdouble ptz_hfov;    /* the PTZ camera's reference */
    /* TRUE: the scene is the sensor's own image, searched for the reduced snapshot; FALSE: the PTZ
     * snapshot, searched for the sensor's image. */
    gboolean wide;
};
/* Where the diagonals of the outline CORNERS (8 floats) cross, between pixels, in *X, *Y; FALSE,
 * outputs untouched, when that centre, rounded, lies outside the WIDTH x HEIGHT scene (its edges
 * belong to it) or nowhere.  Pure. */
gboolean match_centre_in_scene(const gfloat *corners, gint width, gint height, gfloat *x,
                               gfloat *y);
/* The PTZ position (*PAN, *TILT, degrees) of the sensor's image centre, from the centre (X, Y) of
 * its match in VIEW: a narrow sensor's is where that point of the PTZ snapshot looks, a wide
 * sensor's the direction from which its pixel (X, Y) is where the PTZ camera looks.  FALSE only
 * when the geometry library's context cannot be made.  Pure: no bus, no log, no stored state. */
gboolean match_sensor_centre(gfloat x, gfloat y, const match_view *view, gfloat *pan, gfloat *tilt);
/* Turns the centre (X, Y) of position ID's match in a scene of WIDTH x HEIGHT into the sensor's
 * calibrated PTZ position (match_sensor_centre, at the PTZ camera's current position) and stores
 * it: 1, or 0 (logged). */
gint AutoCalibration(gint x, gint y, gint id, gint width, gint height, const fov_table *table);
