#pragma once
/*
 * The data points of one manual calibration: targets picked in a sensor image, each paired with
 * the PTZ position at which the camera looked straight at it, and the one target that may be open.
 *
 * Coordinates are normalised: x from -1 (left edge) to +1 (right edge), y from +1 (top edge) to -1
 * (bottom edge).  Setters take single precision, so values are reduced to float on their way in.
 */
#include <glib.h>

struct calibration_session {
    guint camera; /* 1 to 4; all bits set after a reset */
    gboolean target_open;
    gboolean on_target; /* a position is recorded for the open target: the point is pending */
    guint width;
    guint height;
    gdouble *x; /* every data point's target, and the open target */
    gdouble *y;
    gdouble *pan; /* every committed data point's PTZ position */
    gdouble *tilt;
    gdouble pending_pan;
    gdouble pending_tilt;
    guint count; /* data points, the pending one included */
};

calibration_session *calibration_session_new(void);
void calibration_session_reset(calibration_session *session);
void calibration_session_free(calibration_session *session);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(calibration_session, calibration_session_free)

void calibration_session_set_target(calibration_session *session, gfloat x, gfloat y);
gboolean calibration_session_set_ptz_position(calibration_session *session, gfloat pan,
                                              gfloat tilt);
gboolean calibration_session_commit(calibration_session *session);
void calibration_session_drop_last(calibration_session *session);
gboolean calibration_session_get_target(const calibration_session *session, gfloat *x, gfloat *y);
