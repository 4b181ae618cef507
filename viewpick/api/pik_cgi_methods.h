/*
 * The view-mode methods of the service: the vocabulary of view modes, the rule that ties the
 * modes on offer to the sensors' auto rotation, applying a mode through the back ends (video
 * pipeline, camera parameter, stored setting), and the version list and method table that the
 * request framework serves.
 *
 *   "getViewModeInfo"  -> {"current": stored mode, "viewModes": [modes that may be set now]}
 *   "setViewMode"      {"value": "single" | "quad"} -> {}
 *
 * Every method needs the access level 3 (operator).
 */
#pragma once

#include <glib.h>
#include <jansson.h>

#include "api/ovcgijson.h"

/* One view mode; the table is indexed by the mode index (0 "single", 1 "quad"). */
struct pik_view_mode {
    const char *name;
    gboolean allowed_rotated; /* may be set while a sensor is mounted rotated */
};

#define PIK_VIEW_MODE_COUNT 2u
extern const pik_view_mode pik_view_mode_table[PIK_VIEW_MODE_COUNT];

/* The errors of the view-mode methods, indexes of pik_error_table. */
enum pik_error_index {
    ERROR_INVALID_PARAMETER = 0,
    ERROR_NO_MEMORY = 1,
    ERROR_MISSING_PARAMETER = 2,
    ERROR_PARAMETER_TYPE = 3,
    ERROR_INTERNAL_ERROR = 4,
    ERROR_GENERIC = 5,
    PIK_ERROR_COUNT
};

struct pik_error {
    int code;
    const char *message;
};

extern const pik_error pik_error_table[PIK_ERROR_COUNT];

/* The service's API: version 1.0 and its three methods, each list NULL-terminated. */
extern const ovcgi_version *const version_list[];
extern const ovcgi_method *const method_list[];

/* The error object of ERROR_INTERNAL_ERROR; any other index is a programming error. */
json_t *create_json_error(guint index);

/* "single" gives 0 and "quad" 1, compared exactly; FALSE (INDEX untouched) for anything else. */
gboolean pik_view_mode_from_string(const char *text, guint *index);
/* The mode's name (static); FALSE for an index above 1. */
gboolean pik_view_mode_name(guint index, const char **name);
/* Whether the mode may be set while a sensor is rotated; FALSE for an index above 1. */
gboolean pik_view_mode_allowed_rotated(guint index);
/* Whether the mode may be set now: FALSE when the rotation state cannot be read; TRUE when no
 * sensor is rotated; else the mode's table flag. */
gboolean pik_view_mode_is_allowed(guint index);

/* The names of the modes that may be set now, in table order (g_strfreev), or NULL when the
 * rotation state cannot be read. */
char **pik_get_view_modes(void);
/* The stored mode (newly allocated). */
char *pik_get_view_mode(void);
/* Applies the mode to the video pipeline, the camera parameter and the stored setting, in this
 * order; FALSE (logged) at the first step that fails, the earlier steps staying applied.  A
 * failed step, or a parameter store that refused the mirror, leaves the places apart, which
 * pik_view_sync is told. */
gboolean pik_set_view_mode(guint index);

/* The handlers of "getViewModeInfo" and "setViewMode" (see ovcgi_handler). */
gboolean pik_cgi_methods_get_view_mode(json_t *params, json_t **response);
gboolean pik_cgi_methods_set_view_mode(json_t *params, json_t **response);
