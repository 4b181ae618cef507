#pragma once
/*
 * The feature matcher of one calibration attempt: decodes the attempt's JPEG files, finds AKAZE
 * features, matches them (brute-force Hamming kNN with the ratio test, RANSAC homography) and maps
 * the four corners of the searched image into the image searched in.  The calibration code reaches
 * it only through the four plain functions below, which work on one process-wide current matcher
 * (`current_matcher`, used by the calibration thread only).  No exception leaves it.
 *
 * Calling order within one attempt: create_matcher once; per sensor position image_match and,
 * after a success, image_match_get_result; finally destroy_matcher.
 */
#include <glib.h>

#include "workflow/auto/auto_parameters.h"
#include "workflow/auto/image_acquisition.h"

/* IMAGES: the attempt's N records (positions 0 to N-2 the requested sensors, N-1 the remote
 * snapshot); builds the slots and makes the new matcher current.  1, or 0 (logged) with no current
 * matcher. */
gint create_matcher(const encoded_image *images, gint n);
/* Matches the sensor at position ID against its snapshot: 1 with a result, 0 without. */
gint image_match(gint id);
/* The last match's corners (top-left, top-right, bottom-right, bottom-left; x before y) in the
 * pixel coordinates of the scene image, and that image's size: 1, or 0 (logged). */
gint image_match_get_result(gint id, gfloat corners_out[8], gint *width_out, gint *height_out);
/* The RANSAC inliers of the homography fitted by the last image_match (0 when it fitted none, or
 * with no current matcher). */
gint image_match_get_inliers(void);
/* The RANSAC inlier pairs of the last successful image_match as normalised points of the
 * pictures as grabbed (x -1 at the left edge to +1 at the right, y +1 at the top to -1 at the
 * bottom, two doubles a point): the sensor's in *SENSOR_OUT, the snapshot's in *SNAPSHOT_OUT (g_free
 * both), and the size of the sensor's image as matched in *SENSOR_WIDTH, *SENSOR_HEIGHT.  Their
 * count; 0, both NULL, without such a match. */
guint image_match_get_pairs(gdouble **sensor_out, gdouble **snapshot_out, gint *sensor_width,
                            gint *sensor_height);
/* Destroys the current matcher and its images; nothing happens when there is none. */
void destroy_matcher(void);
