#pragma once
/*
 * Pointing the PTZ camera at a point of a sensor's image from the sensor's stored calibration: the
 * model of the sensor's lens that the conversion uses, and the PTZ position of a point.
 *
 * The model is the sensor's stored lens model turned to the record's centre (the record is what
 * the PTZ agent points with, and the two agree but for the record's single precision), or, for a
 * sensor without one, a pinhole at the record's centre with the lens service's fields of view, no
 * roll and no distortion.  Pure: the caller reads the record, the lens file and the lens service.
 */
#include <glib.h>

#include "calibration_common/lens_model.h"
#include "calibration_common/lens_store.h"

enum sensor_pointing_source {
    SENSOR_POINTING_AUTOMATIC, /* a lens model stored by an automatic calibration */
    SENSOR_POINTING_MANUAL,    /* ... by a manual one */
    SENSOR_POINTING_CENTRE,    /* no lens model: the record's centre and the lens service's lens */
};

struct sensor_pointing {
    lens_model model;
    sensor_pointing_source source;
};

/* The model of a sensor whose record's centre is (PAN, TILT): its stored LENS pointed there, or
 * without one (NULL) the pinhole of HFOV x VFOV degrees (the lens service's fields of view). */
sensor_pointing sensor_pointing_model(gdouble pan, gdouble tilt, const lens_record *lens,
                                      gdouble hfov, gdouble vfov);
/* "automatic", "manual" or "centre". */
const gchar *sensor_pointing_source_name(sensor_pointing_source source);
/* The PTZ position (*PAN within -180..180, *TILT) that looks at point (X, Y) of MODEL's image,
 * normalised as in lens_model.h: FALSE when MODEL cannot convert it (no usable field of view, or a
 * point whose ray does not leave the lens forwards). */
gboolean sensor_pointing_position(const lens_model *model, gdouble x, gdouble y, gdouble *pan,
                                  gdouble *tilt);
