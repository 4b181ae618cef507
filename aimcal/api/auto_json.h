#pragma once
/* The parameter reader of the automatic calibration's start method. */
#include <glib.h>

#include "calibration_common/calibration_sensors.h"

/*
 * "camera" of "params": a non-empty array of camera numbers 1 to 4, in request order, repeats
 * allowed.  The record is handed back in *SENSORS whenever one was made, on a failure too, partly
 * filled; the caller releases it.
 */
gboolean json_parse_start_auto_calibration(const gchar *post_data, calibration_sensors **sensors,
                                           GError **error);
