#pragma once
/*
 * The firmware's PTZ agent: whether the PTZ camera is ready, its coordinate spaces, absolute moves
 * (all through channel object 1, ptz_proxy[0]), and the calibration record each channel object
 * keeps for its host sensor.  Channels are zero-based: camera number - 1.
 *
 * Every operation logs its failure (LOG_ERR) and reports it by its result; none retries.
 */
#include <glib.h>

enum calibration_status {
    CALIBRATION_STATUS_NOT_CALIBRATED = 0,
    CALIBRATION_STATUS_IN_PROGRESS = 1,
    CALIBRATION_STATUS_CALIBRATED = 2, /* pan and tilt are valid */
    CALIBRATION_STATUS_SKIPPED = 3,
};

enum calibration_type {
    CALIBRATION_TYPE_MANUAL = 0,
    CALIBRATION_TYPE_AUTOMATIC = 1,
};

/* The record the PTZ agent keeps per channel object, D-Bus (dduu). */
struct calibration_data {
    gdouble pan; /* PTZ position, degrees, at which the sensor image's centre lies */
    gdouble tilt;
    guint32 status; /* calibration_status */
    guint32 type;   /* calibration_type */
};

struct ptz_range {
    gdouble min;
    gdouble max;
};

/* (u(dd)(dd)) */
struct ptz_space_entry {
    guint32 space_id;
    ptz_range first;
    ptz_range second;
};

/* (u(ddd)) */
struct ptz_zoom_space_entry {
    guint32 space_id;
    gdouble values[3];
};

/* (u(dd)) */
struct ptz_range_space_entry {
    guint32 space_id;
    ptz_range range;
};

/* The eight lists of GetPtzSpaces in reply order; an empty list is NULL with count 0. */
struct ptz_spaces {
    ptz_space_entry *abs_pt_spaces; /* 1 */
    guint abs_pt_spaces_count;
    ptz_space_entry *pt_spaces[3]; /* 2 to 4, kept but not used */
    guint pt_spaces_count[3];
    ptz_zoom_space_entry *abs_z_spaces; /* 5 */
    guint abs_z_spaces_count;
    ptz_range_space_entry *range_spaces[3]; /* 6 to 8, kept but not used */
    guint range_spaces_count[3];
};

void ptz_spaces_free(ptz_spaces *spaces);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ptz_spaces, ptz_spaces_free)

/*
 * Reads PtzReady up to five times, 500 ms after each read, until it is non-zero.  0 when every
 * read succeeded, ready or not (see *ready); -1 on a failed read or without a proxy.
 */
gint get_ptz_ready(guint *ready);
/* A new record (the caller frees it), or NULL. */
ptz_spaces *get_ptz_spaces(void);
/* Starts an absolute move to (pan, tilt), degrees in space 2; 0 or -1. */
gint ptz_absolute_move(gdouble pan, gdouble tilt);

/* Writes the calibration record of CHANNEL (0 to 3); 0 or -1. */
gint set_calibration_data(guint channel, guint status, guint type, gdouble pan, gdouble tilt);
/* CHANNEL's whole record in *DATA; 0 or -1. */
gint get_calibration_record(gint channel, calibration_data *data);
/* {status, type} of CHANNEL's record, newly allocated (g_free), or NULL. */
guint *get_calibration_data(gint channel);
/* COUNT entries, entry i from get_calibration_data(i), NULL where that failed; free with
 * calibration_data_list_free or entry by entry. */
guint **get_all_calibration_data(gint count);
void calibration_data_list_free(guint **list, gint count);
