#pragma once
/*
 * The lens service: the field of view of each host sensor's lens at its wide end.  Lens objects
 * are numbered like the channels, 0 to 3.
 */
#include <glib.h>

/* Degrees; -1.0 in a member whose read failed. */
struct sensor_fov {
    gdouble horizontal;
    gdouble vertical;
};

/* The double property NAME of CHANNEL's lens, or -1.0 (logged). */
gdouble lens_get_property(guint channel, const gchar *name);
/* Wide-end fields of view of CHANNEL's lens, the horizontal read first.  Valid only when both
 * members are greater than 0. */
sensor_fov get_sensors_fov(guint channel);
