#pragma once
/* Parameter readers and response builders of the manual calibration methods. */
#include <glib.h>

#include "api/api_version.h"

/* "width" then "height" of "params"; 0 for either is refused with 1000. */
gboolean json_parse_resolution(const gchar *post_data, gint *width, gint *height, GError **error);
/* "x" then "y" of "params", integers accepted. */
gboolean json_parse_select_target(const gchar *post_data, gdouble *x, gdouble *y, GError **error);

gchar *json_select_target_response(const api_version *version, const gchar *context, gdouble pan,
                                   gdouble tilt);
gchar *json_calibration_information_response(const api_version *version, const gchar *context,
                                             guint camera, gdouble x, gdouble y);
/* Four cameras always; "status" and "type" only when their arrays are given. */
gchar *json_calibration_status_response(const api_version *version, const gchar *context,
                                        const guint *status, const gboolean *type);
