#pragma once
/*
 * The manual calibration of one host camera, one operator request at a time: start, pick targets,
 * confirm the PTZ camera's aim at each, save the fitted centre to the PTZ agent, or abort or skip.
 * Every operation runs on the request thread; errors are in the API error domain.
 */
#include <glib.h>

#include "workflow/manual/calibration_session.h"

/* The one manual calibration, or NULL. */
extern calibration_session *current_session;

gboolean manual_calibration_start(GError **error, guint camera, gint width, gint height);
gboolean manual_calibration_abort(GError **error);
gboolean manual_calibration_save(GError **error);
/* Without data points *pan and *tilt are left as they are: no prediction was made. */
gboolean manual_calibration_select_target(GError **error, gdouble x, gdouble y, gdouble *pan,
                                          gdouble *tilt);
gboolean manual_calibration_on_target(GError **error);
gboolean manual_calibration_skip(GError **error, guint camera);
gboolean manual_calibration_get_information(GError **error, guint *camera, gdouble *x, gdouble *y);
/* status[4] and type[4], supplied by the caller, for cameras 1 to 4. */
gboolean calibration_get_status(GError **error, guint *status, gboolean *type);
gboolean check_session(GError **error);
gboolean manual_calibration_is_active(void);
