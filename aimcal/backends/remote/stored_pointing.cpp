#include "backends/remote/stored_pointing.h"

#include "backends/remote/lens_fov.h"
#include "calibration_common/api_error.h"

gboolean stored_pointing_model(guint camera, const calibration_data *record,
                               sensor_pointing *pointing, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(camera >= 1 && record && pointing);
    lens_record lens = {};
    if (lens_store_load(camera, &lens)) {
        *pointing = sensor_pointing_model(record->pan, record->tilt, &lens, 0.0, 0.0);
        return TRUE;
    }
    const sensor_fov fov = get_sensors_fov(camera - 1);
    if (!(fov.horizontal > 0 && fov.horizontal < 180 && fov.vertical > 0 && fov.vertical < 180)) {
        g_set_error_literal(error, API_ERROR, API_ERROR_CALCULATION,
                            "Error calculating calibration");
        return FALSE;
    }
    *pointing = sensor_pointing_model(record->pan, record->tilt, nullptr, fov.horizontal,
                                      fov.vertical);
    return TRUE;
}
