/*
 * The camera parameter that mirrors the view mode for the rest of the camera:
 * "root.Image.I4.Enabled", "yes" for "quad" and "no" otherwise, written as the application
 * "view-pick".
 */
#pragma once

#include <glib.h>

#define PIK_PARAM_APP_NAME "view-pick"
#define PIK_PARAM_VIEW_MODE "root.Image.I4.Enabled"

/* Sets the parameter for the mode INDEX (1 "quad": "yes"; any other: "no").  FALSE only when the
 * parameter library cannot be opened; a refused set is logged and still gives TRUE.  *MIRRORED
 * (when given) says whether the parameter store took the value. */
gboolean pik_param_set_view_mode(guint index, gboolean *mirrored);
