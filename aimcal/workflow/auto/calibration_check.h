#pragma once
/*
 * A check of stored calibrations for drift, on the calibration thread ("calibration thread")
 * under the automatic run's state word (held as a check): for each listed sensor in turn the PTZ
 * camera goes to the stored centre, the sensor's image is matched against the PTZ snapshot as in a
 * run and the centre measured now is the lens fit of the match's pairs from the stored model.  It
 * stores nothing.  The result of the last check stays, under a lock, until the next one starts;
 * any thread reads it.
 */
#include <glib.h>

/* What a check found for one sensor. */
enum check_verdict {
    CHECK_VERDICT_PENDING,        /* not reached yet, while running */
    CHECK_VERDICT_NOT_CHECKED,    /* the check ended before it */
    CHECK_VERDICT_NOT_CALIBRATED, /* its record is not calibrated: no move */
    CHECK_VERDICT_NOT_FOUND,      /* no match, or the fit failed */
    CHECK_VERDICT_WITHIN,         /* offset within the tolerance */
    CHECK_VERDICT_MOVED,          /* offset beyond it */
};

enum check_status {
    CHECK_STATUS_RUNNING,
    CHECK_STATUS_FINISHED,
    CHECK_STATUS_ABORTED,
    CHECK_STATUS_FAILED,
};

struct check_sensor {
    gint camera;
    check_verdict verdict;
    gint inliers; /* with NOT_FOUND, WITHIN and MOVED */
    /* Degrees, with WITHIN and MOVED: the record's centre, the centre measured now, their
     * differences (pan wrapped to -180..180) and the angle between the two directions. */
    gdouble stored_pan;
    gdouble stored_tilt;
    gdouble measured_pan;
    gdouble measured_tilt;
    gdouble pan_offset;
    gdouble tilt_offset;
    gdouble offset;
};

struct check_result {
    gboolean present; /* FALSE before the first check */
    check_status status;
    gint error; /* the failure's code (as a run's final event), 0 otherwise */
    gdouble tolerance;
    gint64 started; /* seconds since the epoch, UTC */
    guint checked;  /* sensors done */
    guint count;    /* sensors listed, distinct, in request order */
    check_sensor sensors[4];
};

/* The default tolerance, degrees. */
#define CHECK_DEFAULT_TOLERANCE 0.05

/* With the state word held as a check: the new result (running, every sensor pending) in place of
 * the last one, for the COUNT CAMERAS (1 to 4 each; a repeat counts at its first place). */
void calibration_check_prepare(const gint *cameras, guint count, gdouble tolerance);
/* The last result back in place of the one calibration_check_prepare made, when no thread could
 * be made for it. */
void calibration_check_unprepare(void);
/* The thread body of the prepared check; DATA is unused.  Sets the state word idle as its very
 * last step. */
gpointer calibration_check_thread(gpointer data);
/* A copy of the last result. */
void calibration_check_get_result(check_result *result);

/* The angle between the directions (PAN_A, TILT_A) and (PAN_B, TILT_B), degrees. */
gdouble check_direction_angle(gdouble pan_a, gdouble tilt_a, gdouble pan_b, gdouble tilt_b);
