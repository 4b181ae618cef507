/*
 * Holds the run's phase in one atomic integer; starting and aborting succeed only from the one
 * phase they expect, while failure and idle overwrite whatever is there.
 */
#include "workflow/auto/auto_calibration_state.h"

static gint auto_calibration_state = AUTO_CALIBRATION_IDLE;

gint auto_calibration_get_state(void)
{
    return g_atomic_int_get(&auto_calibration_state);
}

gboolean auto_calibration_try_start(void)
{
    return g_atomic_int_compare_and_exchange(&auto_calibration_state, AUTO_CALIBRATION_IDLE,
                                             AUTO_CALIBRATION_RUNNING);
}

void auto_calibration_abort(void)
{
    g_atomic_int_compare_and_exchange(&auto_calibration_state, AUTO_CALIBRATION_RUNNING,
                                      AUTO_CALIBRATION_ABORT_REQUESTED);
}

void auto_calibration_set_failed(void)
{
    // Unconditional, so a failure after an abort request still ends as FAILED.
    g_atomic_int_set(&auto_calibration_state, AUTO_CALIBRATION_FAILED);
}

void auto_calibration_set_idle(void)
{
    g_atomic_int_set(&auto_calibration_state, AUTO_CALIBRATION_IDLE);
}
