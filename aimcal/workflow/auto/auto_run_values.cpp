/*
 * Storage for the run's camera list and snapshot size, initially empty.
 */
#include "workflow/auto/auto_run_values.h"

gint *auto_calibration_cameras = nullptr;
guint auto_calibration_camera_count = 0;
gint remote_snapshot_width = 0;
gint remote_snapshot_height = 0;
