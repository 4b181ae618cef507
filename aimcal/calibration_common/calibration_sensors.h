#pragma once
/* The camera list of one automatic calibration request. */
#include <glib.h>

struct calibration_sensors {
    gint *cameras; /* camera numbers 1 to 4, request order, repeats allowed */
    guint32 count; /* at least 1 */
};

void calibration_sensors_free(calibration_sensors *sensors);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(calibration_sensors, calibration_sensors_free)
