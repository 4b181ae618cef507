#pragma once
/*
 * The calibration records, as they were, of the sensors whose calibration attempt has begun and
 * not ended: an attempt that ends without a new centre (or a service that died during it) puts
 * them back.  Only the first attempt's record of a sensor is kept until it is put back or
 * dropped, so an attempt begun over one that never ended keeps the record before both.
 *
 * A GLib key file, EARLIER_RECORDS_DEFAULT_PATH or the file named by EARLIER_RECORDS_PATH_VARIABLE
 * when that is set and not empty: a group "sensorN" per sensor (N the camera number, 1 to 4) with
 * the keys pan, tilt (degrees), status and type, and a group "lensN" with the sensor's lens model
 * as the lens file keeps it (lens_store.h) when it had one.  Every change replaces the whole file
 * atomically.  A missing or damaged file, or a damaged group, reads as no record.  Any thread.
 */
#include <glib.h>

#include "calibration_common/lens_store.h"

#define EARLIER_RECORDS_DEFAULT_PATH "/usr/local/packages/aimcal/localdata/earlier-records.conf"
#define EARLIER_RECORDS_PATH_VARIABLE "AIMCAL_PENDING_FILE"

struct earlier_record {
    gdouble pan;
    gdouble tilt;
    guint status; /* as the PTZ agent keeps them */
    guint type;
    gboolean has_lens;
    lens_record lens;
};

/* The file in use (g_free it). */
gchar *earlier_records_path(void);
/* Removes the temporary files that saves which never finished left beside the file (logged). */
void earlier_records_remove_temporaries(void);
/* Keeps RECORD as CAMERA's unless one is kept already (*KEPT: whether this one was): FALSE with
 * ERROR when the file cannot be written. */
gboolean earlier_records_keep(guint camera, const earlier_record *record, gboolean *kept,
                              GError **error);
/* CAMERA's kept record: FALSE when there is none or it cannot be read. */
gboolean earlier_records_load(guint camera, earlier_record *record);
/* Drops CAMERA's record: FALSE with ERROR when the file cannot be written (none is no error). */
gboolean earlier_records_drop(guint camera, GError **error);
/* Removes the file, whatever it holds: FALSE with ERROR when it cannot be (none is no error). */
gboolean earlier_records_clear(GError **error);
