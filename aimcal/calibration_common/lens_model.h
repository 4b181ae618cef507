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

/* Why a fit failed (LENS_FIT_ERROR): the first two say the pairs cannot be fitted at all, the last
 * two that no lens of a turning camera explains them. */
#define LENS_FIT_ERROR (lens_fit_error_quark())
GQuark lens_fit_error_quark(void);
enum lens_fit_error_code {
    LENS_FIT_ERROR_TOO_FEW,     /* too few pairs, or no usable field of view to start from */
    LENS_FIT_ERROR_SOLVER,      /* the solver gave up */
    LENS_FIT_ERROR_IMPLAUSIBLE, /* the fit left the plausible range of a lens about its start */
    LENS_FIT_ERROR_RESIDUAL,    /* the pairs lie too far from the fitted lens */
};

/* What a fit asks of its pairs, in pixels of the image the points came from. */
struct lens_fit_limits {
    guint fewest_pairs;
    gdouble loss_scale;         /* of the Cauchy loss: a pair this far off weighs half */
    gdouble position_disagrees; /* a position whose median residual exceeds this is rejected */
    gdouble pair_inlier;        /* pairs within this count for the RMS ... */
    gdouble rms_limit;          /* ... which must not exceed this, for at least half the pairs */
};
/* Pairs of image matches (RANSAC inliers of 3 pixels): 8 pairs, loss 2, rejection 3, RMS 2 within
 * 3. */
extern const lens_fit_limits lens_fit_matched;
/* Points an operator aimed at one at a time: as for matches, but a single one gives the direction
 * with the start's lens. */
extern const lens_fit_limits lens_fit_aimed;

/* Fits the COUNT PAIRS from START (its direction the first guess, its roll, fields of view and k1
 * the nominal values that stay unless the pairs determine others; the vertical field of view
 * follows the horizontal one at START's aspect), within lens_fit_matched.  HALF_WIDTH_PIXELS: half
 * the width in pixels of the image the points came from, the unit of the residual.  Positions
 * whose pairs disagree with the rest are rejected (PAIR_KEPT, COUNT entries or NULL, says which
 * pairs stayed).  FALSE with ERROR (LENS_FIT_ERROR) when the fit fails; *FIT is then untouched.  A
 * parameter counts as determined when it stands out of its standard error by Student's t at one
 * per cent for the residual's degrees of freedom (student_t_one_percent), and not when the pairs
 * cannot tell it from the others. */
gboolean lens_model_fit(const lens_pair *pairs, guint count, const lens_model *start,
                        gdouble half_width_pixels, lens_fit *fit, gboolean *pair_kept,
                        GError **error);
/* lens_model_fit within LIMITS. */
gboolean lens_model_fit_within(const lens_pair *pairs, guint count, const lens_fit_limits *limits,
                               const lens_model *start, gdouble half_width_pixels, lens_fit *fit,
                               gboolean *pair_kept, GError **error);

/* The fitted parameters as text ("roll;hfov;k1" or part of it, "" for none): g_free it. */
gchar *lens_fit_parameters_text(guint fitted);
/* The bits of TEXT's names (unknown names ignored). */
guint lens_fit_parameters_parse(const gchar *const *names, gsize count);
