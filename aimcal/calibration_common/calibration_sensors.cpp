#include "calibration_common/calibration_sensors.h"

void calibration_sensors_free(calibration_sensors *sensors)
{
    if (!sensors)
        return;
    g_free(sensors->cameras);
    g_free(sensors);
}
