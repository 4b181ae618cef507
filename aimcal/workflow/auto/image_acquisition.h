#pragma once
/*
 * The images of one calibration attempt, fetched as complete JPEG files in memory and not decoded:
 * a host sensor's still image through the frame library, the PTZ camera's snapshot through the
 * remote camera channel.  Failures return 0, logged at error level.
 */
#include <glib.h>

/* One fetched image; the record owns `data` (g_free).  An attempt keeps its records in one
 * zero-filled array, so a slot that was skipped keeps `data` NULL. */
struct encoded_image {
    guint8 *data;   /* the complete JPEG file, or NULL */
    guint64 size;   /* bytes in data */
    gint is_remote; /* 1 for the PTZ snapshot, 0 for a host sensor image */
    gint wide;      /* the caller's wide flag, stored unchanged */
    /* The size asked for (a sensor's either way round), which the picture must have; 0 x 0 when
     * none was stated. */
    gint asked_width;
    gint asked_height;
};

/* The image id that means the remote snapshot rather than a requested position. */
#define REMOTE_IMAGE_ID 4

/* ID: a position in auto_calibration_cameras (0 to 3) or REMOTE_IMAGE_ID.  1 fetched, 0 failed. */
gint read_image(gint id, encoded_image *record, gint wide);
/* CAMERA: 1-based camera number; fills record->data and the size asked for, and writes the byte
 * count to *size_out.  Grabbed at 1280x960 when WIDE, else at 800x600.  1 fetched, 0 failed. */
gint get_sensor_image(gint camera, encoded_image *record, guint64 *size_out, gint wide);
