#pragma once
/*
 * Whether an automatic calibration run or a check of the stored calibrations is active, which of
 * the two holds the state, and in which phase.  Read and written by the request thread and the
 * calibration thread without a lock; the holder lives in the same word as the phase, so every
 * change sees and keeps both at once.  The conditional changes are compare-and-set, so two starts
 * are never both accepted, an abort never hides a failure and an abort of one holder never stops
 * the other.
 */
#include <glib.h>

enum auto_calibration_state_value {
    AUTO_CALIBRATION_FAILED = -1,
    AUTO_CALIBRATION_IDLE = 0,
    AUTO_CALIBRATION_RUNNING = 1,
    AUTO_CALIBRATION_ABORT_REQUESTED = 2,
};

/* Who holds a state other than idle. */
enum auto_calibration_holder {
    AUTO_CALIBRATION_HOLDER_NONE = 0,
    AUTO_CALIBRATION_HOLDER_RUN = 1,
    AUTO_CALIBRATION_HOLDER_CHECK = 2,
};

/* The phase (-1 to 2), whoever holds it. */
gint auto_calibration_get_state(void);
/* The phase and its holder read together. */
void auto_calibration_get_state_and_holder(gint *state, auto_calibration_holder *holder);
/* 0 -> 1 for a run; FALSE when the state was not 0. */
gboolean auto_calibration_try_start(void);
/* 0 -> 1 for a check; FALSE when the state was not 0. */
gboolean auto_calibration_try_start_check(void);
/* 1 -> 2 while a run holds it; any other state stays. */
void auto_calibration_abort(void);
/* 1 -> 2 while a check holds it; any other state stays. */
void auto_calibration_abort_check(void);
/* -1, the holder kept. */
void auto_calibration_set_failed(void);
void auto_calibration_set_idle(void);
