#pragma once
/*
 * The fitted lens models, one per sensor, kept between runs so that the PTZ camera can be pointed
 * at any pixel of a sensor and a calibration checked without a new run.
 *
 * A GLib key file, LENS_STORE_DEFAULT_PATH or the file named by LENS_STORE_PATH_VARIABLE when that
 * is set and not empty: a group "sensorN" per sensor (N the camera number, 1 to 4) with the keys
 * pan, tilt, roll, hfov, vfov and k1 (degrees; k1 plain), fitted (the parameters beyond the
 * direction that the data determined, of roll;hfov;k1), roll_error, hfov_error and k1_error (their
 * standard errors; a group without them reads as 0), rms_pixels, pairs, positions, source
 * ("automatic" or "manual") and made (when the model was stored, seconds since the epoch; a group
 * without it, or with 0, reads as 0: not known).  Every change replaces the whole file atomically (a temporary file
 * renamed over it).  A missing or damaged file, or a damaged group, reads as no model.  Any thread.
 */
#include <glib.h>

#include "calibration_common/lens_model.h"

#define LENS_STORE_DEFAULT_PATH "/usr/local/packages/aimcal/localdata/lens-models.conf"
#define LENS_STORE_PATH_VARIABLE "AIMCAL_LENS_FILE"

enum lens_source {
    LENS_SOURCE_AUTOMATIC,
    LENS_SOURCE_MANUAL,
};

struct lens_record {
    lens_model model;
    guint fitted; /* lens_fit_parameter bits */
    /* The standard errors of the fitted roll, hfov and k1 (0 where not fitted). */
    gdouble roll_error;
    gdouble hfov_error;
    gdouble k1_error;
    gdouble rms_pixels;
    guint pairs;
    guint positions;
    lens_source source;
    /* When the model was made, seconds since the epoch (UTC); 0 when not known.  Whoever fits a
     * model sets it (lens_store_now); a model kept and put back keeps its own. */
    gint64 made;
};

/* The time now, as lens_record.made keeps it. */
gint64 lens_store_now(void);

/* The file in use (g_free it). */
gchar *lens_store_path(void);
/* Removes the temporary files that saves which never finished left beside the file (logged). */
void lens_store_remove_temporaries(void);
/* Stores CAMERA's model in place of any before: FALSE with ERROR when the file cannot be
 * written. */
gboolean lens_store_save(guint camera, const lens_record *record, GError **error);
/* Removes CAMERA's model: FALSE with ERROR when the file cannot be written (having none is no
 * error). */
gboolean lens_store_forget(guint camera, GError **error);
/* CAMERA's stored model: FALSE when there is none or it cannot be read. */
gboolean lens_store_load(guint camera, lens_record *record);
/* The keys of RECORD as group GROUP of FILE, in place of the group before (another file of
 * aimcal's keeps models the same way). */
void lens_store_write_group(GKeyFile *file, const gchar *group, const lens_record *record);
/* Group GROUP of FILE as a model: FALSE when it is missing or damaged. */
gboolean lens_store_read_group(GKeyFile *file, const gchar *group, lens_record *record);
