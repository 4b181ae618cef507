#pragma once
/*
 * A sensor's model for pointing (calibration_common/sensor_pointing.h) from what is stored for it:
 * its calibration record, its lens model in the lens file and, for a sensor without one, its lens's
 * fields of view from the lens service, read through the calling thread's proxy set
 * (dbus_proxies.h), within the bus's bound.
 */
#include <glib.h>

#include "backends/remote/ptz_agent.h"
#include "calibration_common/sensor_pointing.h"

/* The model of CAMERA (1 to 4) whose calibrated RECORD (status 2) was read: FALSE with ERROR
 * (API_ERROR_CALCULATION) when it has no lens model and the lens service gives no usable fields of
 * view. */
gboolean stored_pointing_model(guint camera, const calibration_data *record,
                               sensor_pointing *pointing, GError **error);
