#pragma once
/* Method dispatch: request text in, response text out (always; errors become JSON error objects). */
#include <glib.h>

gchar *get_positioning_calibration_response(const gchar *text);
