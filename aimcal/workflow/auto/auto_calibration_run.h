#pragma once
/*
 * The automatic calibration run, on its own thread ("calibration thread"): prepares the firmware,
 * resets the requested sensors' calibration data, walks the PTZ camera over the 18-position grid
 * and makes one attempt at each until every requested sensor scores MATCH_QUALITY_DONE, the grid is
 * done, an abort is requested or something fails; a RUNNING event after each attempt, one
 * STOPPED or ERROR event at the end, and the state back to idle as the very last step.
 */
#include <glib.h>

#include "backends/remote/lens_fov.h"
#include "calibration_common/calibration_sensors.h"
#include "workflow/auto/match_evaluation.h"

/* The thread body; takes SENSORS over (released at the end; may be NULL). */
gpointer auto_calibration_thread(gpointer sensors);
/* Sets remote_snapshot_width/height from the remote camera's resolution list; a missing or empty
 * list leaves them as they are. */
void choose_remote_resolution(const gint *widths, const gint *heights, gint count);
/* Fills TABLE for the requested cameras (allocating its arrays; free with fov_table_clear). */
void build_fov_table(const sensor_fov sensor_fovs[4], fov_table *table, gdouble ptz_hfov);
void fov_table_clear(fov_table *table);

/* The error codes of a run's final event, which a check of the stored calibrations ends with as
 * well. */
enum run_error {
    RUN_ERROR_SENSORS = 10, /* no camera list; an attempt failed */
    RUN_ERROR_CONNECT = 11,
    RUN_ERROR_PTZ_NOT_READY = 17, /* not ready, or still moving after a move */
    RUN_ERROR_REMOTE = 18,        /* a calibration record, the channel, readiness */
    RUN_ERROR_VALUES = 19,        /* fields of view, coordinate spaces */
    RUN_ERROR_MOVE = 20,
};

/* The steps of a run that a check of the stored calibrations takes too, on the calibration thread
 * with its proxies.  Each logs its failure, marks the state failed when it happens and returns the
 * failure's code (run_error), or 0. */
gint auto_run_failed(gint code);
/* Every lens's fields of view into SENSOR_FOVS (index camera - 1). */
gint auto_run_read_fovs(sensor_fov sensor_fovs[4]);
/* With the channel open: the snapshot size (choose_remote_resolution), the PTZ camera ready, its
 * spaces usable and its reference horizontal field of view in *PTZ_HFOV. */
gint auto_run_prepare_channel(gdouble *ptz_hfov);
/* The absolute move to (PAN, TILT) started. */
gint auto_run_move(gdouble pan, gdouble tilt);
/* The movement poll: the PTZ camera standing still. */
gint auto_run_wait_still(void);
