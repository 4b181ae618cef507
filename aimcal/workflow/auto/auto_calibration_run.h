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
