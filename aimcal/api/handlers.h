#pragma once
/*
 * The API method handlers.  Each gets the negotiated version (read only) and the request's context
 * (or NULL) and returns the whole response text, or NULL with the error set.  Those that need them
 * also get the request text first.
 */
#include <glib.h>

#include "api/api_version.h"

/* Manual calibration. */
gchar *handle_start(const gchar *text, const api_version *version, const gchar *context,
                    GError **error);
gchar *handle_abort(const api_version *version, const gchar *context, GError **error);
gchar *handle_save(const api_version *version, const gchar *context, GError **error);
gchar *handle_skip(const gchar *text, const api_version *version, const gchar *context,
                   GError **error);
gchar *handle_select_target(const gchar *text, const api_version *version, const gchar *context,
                            GError **error);
gchar *handle_on_target(const api_version *version, const gchar *context, GError **error);
gchar *handle_get_information(const gchar *text, const api_version *version, const gchar *context,
                              GError **error);
gchar *handle_get_status(const gchar *text, const api_version *version, const gchar *context,
                         GError **error);

/* Automatic calibration; abort and state always succeed. */
gchar *handle_start_auto_calibration(const gchar *text, const api_version *version,
                                     const gchar *context, GError **error);
gchar *handle_abort_auto_calibration(const api_version *version, const gchar *context);
gchar *handle_get_auto_calibration_state(const api_version *version, const gchar *context);

/* Service. */
gchar *handle_get_supported_versions(const api_version *version, const gchar *context,
                                     GError **error);
gchar *handle_set_dynamic_syslog_debug(const gchar *text, const api_version *version,
                                       const gchar *context, GError **error);

/* Stored calibrations: each sensor's, and the PTZ position of a point of a sensor's image. */
gchar *handle_get_stored_calibration(const api_version *version, const gchar *context,
                                     GError **error);
gchar *handle_get_point_position(const gchar *text, const api_version *version,
                                 const gchar *context, GError **error);

/* The check of stored calibrations (1.1); abort and state always succeed. */
gchar *handle_start_calibration_check(const gchar *text, const api_version *version,
                                      const gchar *context, GError **error);
gchar *handle_abort_calibration_check(const api_version *version, const gchar *context);
gchar *handle_get_calibration_check_state(const api_version *version, const gchar *context);
