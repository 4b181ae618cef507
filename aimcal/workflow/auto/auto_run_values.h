#pragma once
/*
 * What an automatic calibration run settles before its first attempt and keeps for the whole run:
 * the requested cameras and the remote snapshot's size.  Written by the run (auto_calibration_run)
 * on its own thread before the first attempt, read by the attempt's image reads and evaluation on
 * the same thread; nothing else touches them.
 */
#include <glib.h>

/* The requested camera numbers (1 to 4 each) in request order, and their number; NULL and 0
 * between runs. */
extern gint *auto_calibration_cameras;
extern guint auto_calibration_camera_count;

/* The remote snapshot resolution the run chose from the remote camera's list. */
extern gint remote_snapshot_width;
extern gint remote_snapshot_height;
