#pragma once
/*
 * Whether an automatic calibration run is active, and in which phase.  Read and written by the
 * request thread and the calibration thread without a lock; the two conditional changes are
 * compare-and-set, so two starts are never both accepted and an abort never hides a failure.
 */
#include <glib.h>

enum auto_calibration_state_value {
    AUTO_CALIBRATION_FAILED = -1,
    AUTO_CALIBRATION_IDLE = 0,
    AUTO_CALIBRATION_RUNNING = 1,
    AUTO_CALIBRATION_ABORT_REQUESTED = 2,
};

gint auto_calibration_get_state(void);
/* 0 -> 1; FALSE when the state was not 0. */
gboolean auto_calibration_try_start(void);
/* 1 -> 2; any other state stays. */
void auto_calibration_abort(void);
void auto_calibration_set_failed(void);
void auto_calibration_set_idle(void);
