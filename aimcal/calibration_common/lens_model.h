#pragma once
/*
 * A host sensor's lens and pose, and their fit to pairs of sensor pixels and the directions they
 * look along.
 *
 * The model: the image centre looks at (pan, tilt); the image is turned by roll about it (positive
 * roll turns the image clockwise as the viewer sees it); with normalised coordinates (x, y), x -1
 * at the left edge to +1 at the right, y +1 at the top to -1 at the bottom, a point of the image
 * lies at (a, b) = (x tan(hfov/2), y tan(vfov/2)) on the plane one unit in front of the lens and
 * looks along the pinhole ray of (a, b) (1 + k1 (a^2 + b^2)): k1 > 0 is barrel distortion.  With
 * roll and k1 zero it is the pinhole the geometry library converts with.
 *
 * The fit is robust non-linear least squares (OpenCV's Levenberg-Marquardt solver, iteratively
 * reweighted with a Cauchy loss) over every pair: the direction, and of roll, field of view and k1
 * those that the pairs determine; the others keep the start's values.
 */
#include <glib.h>

struct lens_model {
    gdouble pan; /* degrees, the direction of the image centre */
    gdouble tilt;
    gdouble roll;
    gdouble hfov; /* the pinhole's fields of view, degrees */
    gdouble vfov;
    gdouble k1;
};

/* The parameters beyond the direction that a fit may determine. */
enum lens_fit_parameter {
    LENS_FIT_ROLL = 1 << 0,
    LENS_FIT_HFOV = 1 << 1,
    LENS_FIT_K1 = 1 << 2,
};

/* A sensor's point (X, Y, normalised) and the direction (PAN, TILT) it was seen to look along.
 * Pairs of one POSITION were measured together (one match, one aimed point) and are kept or
 * rejected together. */
struct lens_pair {
    gdouble x;
    gdouble y;
    gdouble pan;
    gdouble tilt;
    guint position;
};

struct lens_fit {
    lens_model model;
    guint fitted;       /* lens_fit_parameter bits that the pairs determined */
    gdouble rms_pixels; /* of the pairs kept, in pixels of the image the pairs came from */
    guint pairs;        /* pairs of the positions kept */
    guint positions;    /* positions kept */
    guint rejected;     /* positions rejected as disagreeing with the others */
    guint iterations;   /* solver iterations, over all rounds */
    /* The standard errors of the fitted roll, hfov and k1 (0 where not fitted). */
    gdouble roll_error;
    gdouble hfov_error;
    gdouble k1_error;
};

/* The direction (*PAN, *TILT) that point (X, Y) of MODEL's image looks along.  FALSE when MODEL
 * has no usable field of view. */
gboolean lens_model_pixel_direction(const lens_model *model, gdouble x, gdouble y, gdouble *pan,
                                    gdouble *tilt);
/* Where the direction (PAN, TILT) lies in MODEL's image (*X, *Y, normalised; may lie outside it).
 * FALSE when it lies behind the lens or beyond the edge of the distortion's range. */
gboolean lens_model_direction_pixel(const lens_model *model, gdouble pan, gdouble tilt, gdouble *x,
                                    gdouble *y);
/* The vertical field of view of a pinhole with square pixels, HFOV wide, of an image of
 * WIDTH x HEIGHT. */
gdouble lens_square_vfov(gdouble hfov, gdouble width, gdouble height);

/* The fewest pairs lens_model_fit takes. */
#define LENS_FIT_FEWEST_PAIRS 8

/* Fits the COUNT PAIRS from START (its direction the first guess, its roll, fields of view and k1
 * the nominal values that stay unless the pairs determine others; the vertical field of view
 * follows the horizontal one at START's aspect).  HALF_WIDTH_PIXELS: half the width in pixels of
 * the image the points came from, the unit of the residual.  Positions whose pairs disagree with
 * the rest are rejected (PAIR_KEPT, COUNT entries or NULL, says which pairs stayed).  FALSE with
 * ERROR (G_IO_ERROR) when there are too few pairs, the solver fails, the fit leaves the plausible
 * range or its residual is too large; *FIT is then untouched.  A parameter counts as determined
 * when it stands out of its standard error by Student's t at one per cent for the residual's
 * degrees of freedom (student_t_one_percent). */
gboolean lens_model_fit(const lens_pair *pairs, guint count, const lens_model *start,
                        gdouble half_width_pixels, lens_fit *fit, gboolean *pair_kept,
                        GError **error);
/* lens_model_fit of as few as FEWEST_PAIRS pairs (at least 1): for pairs that an operator
 * confirmed one at a time, where a single pair gives the direction with the start's lens. */
gboolean lens_model_fit_from(const lens_pair *pairs, guint count, guint fewest_pairs,
                             const lens_model *start, gdouble half_width_pixels, lens_fit *fit,
                             gboolean *pair_kept, GError **error);

/* The fitted parameters as text ("roll;hfov;k1" or part of it, "" for none): g_free it. */
gchar *lens_fit_parameters_text(guint fitted);
/* The bits of TEXT's names (unknown names ignored). */
guint lens_fit_parameters_parse(const gchar *const *names, gsize count);
