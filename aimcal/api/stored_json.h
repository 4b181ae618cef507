#pragma once
/* Parameter reader and response builders of the methods that read stored calibrations and aim
 * with them. */
#include <glib.h>

#include "api/api_version.h"
#include "backends/remote/ptz_agent.h"
#include "calibration_common/lens_store.h"

/* What is stored for one sensor: its record as the calibration status reads it and, where it has
 * one (HAS_LENS), its lens model. */
struct stored_calibration {
    calibration_data record;
    gboolean has_lens;
    lens_record lens;
};

/* "camera" (1 to 4), then "x" and "y" (-1 to 1, integers accepted) of "params". */
gboolean json_parse_point_position(const gchar *post_data, gint *camera, gdouble *x, gdouble *y,
                                   GError **error);

/* The four sensors' entries, camera 1 first: "pan" and "tilt" only when calibrated, "lens" only
 * when calibrated and HAS_LENS. */
gchar *json_stored_calibration_response(const api_version *version, const gchar *context,
                                        const stored_calibration *cameras);
gchar *json_point_position_response(const api_version *version, const gchar *context, gint camera,
                                    gdouble x, gdouble y, gdouble pan, gdouble tilt,
                                    const gchar *model);
