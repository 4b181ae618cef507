#pragma once
/* The parameter reader and the state answer of the check of stored calibrations. */
#include <glib.h>
#include <jansson.h>

#include "calibration_common/calibration_sensors.h"
#include "workflow/auto/calibration_check.h"

/* "camera" of "params" as json_parse_start_auto_calibration reads it (*SENSORS handed back the
 * same way), then the optional "tolerance", degrees above 0 and at most 10 (*TOLERANCE untouched
 * without it). */
gboolean json_parse_start_calibration_check(const gchar *post_data, calibration_sensors **sensors,
                                            gdouble *tolerance, GError **error);
/* The data of getCalibrationCheckState: "state", and "check" from RESULT when it is present. */
json_t *json_calibration_check_state(gint state, const check_result *result);
