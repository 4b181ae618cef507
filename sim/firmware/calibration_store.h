/*
 * The PTZ agent's calibration records, one per channel (1 to
 * CAMSIM_SENSOR_COUNT), kept in a key file so that they outlive the
 * processes that write and read them:
 *
 *   [channel 2]
 *   pan=12.5
 *   tilt=-38.25
 *   status=2
 *   type=1
 *
 * The file is read once, at the start; a missing file gives empty records
 * (all zero), and so does a broken one or a broken record, with a warning.
 * Every change rewrites the whole file atomically (a new file renamed over
 * the old), so a reader never sees half a file; the temporary files of
 * rewrites that never finished are removed at the start (state_temporaries.h).
 * When a rewrite fails the change
 * is refused and both the file and the records stay as they were.  Without a
 * file the records live in memory only.
 */
#pragma once

#include <glib.h>

struct calibration_record {
    double pan;
    double tilt;
    guint32 status;
    guint32 type;
};

struct calibration_store;

/* PATH may be NULL. */
calibration_store *calibration_store_new(const char *path);
void calibration_store_free(calibration_store *store);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(calibration_store, calibration_store_free)

calibration_record calibration_store_get(const calibration_store *store, guint channel);
gboolean calibration_store_set(calibration_store *store, guint channel,
                               const calibration_record *record, GError **error);
