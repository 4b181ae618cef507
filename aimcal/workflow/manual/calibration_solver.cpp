#include "workflow/manual/calibration_solver.h"

#include <math.h>
#include <syslog.h>

#include <vector>

#include "calibration_common/geometry_context.h"
#include "calibration_common/lens_store.h"
#include "calibration_common/sensor_model.h"
#include "calibration_common/significance.h"
#include "backends/remote/lens_fov.h"
#include "log/debug_categories.h"

namespace {

const double pi = 3.141592653589793;

double to_radians(double degrees)
{
    return degrees * pi / 180.0;
}

double to_degrees(double radians)
{
    return radians * 180.0 / pi;
}

double weight_floor(double weight)
{
    return weight < 0.01 ? 0.01 : weight;
}

/* What a data point brings to every round. */
struct data_point {
    double x, y;      /* the target, normalised */
    gint px, py;      /* its whole pixel */
    double pan, tilt; /* the PTZ position */
    double w_pan, w_tilt;
};

/* One round: the points converted as seen from one direction with one roll. */
struct fit_round {
    gfloat direction_pan = 0, direction_tilt = 0;
    double roll = 0;
    std::vector<double> seen_pan, seen_tilt; /* where each target looks */
    std::vector<gfloat> centre_pan, centre_tilt;
    gfloat mean_pan = 0, mean_tilt = 0;
};

std::vector<data_point> data_points(const calibration_session *session)
{
    std::vector<data_point> points(session->count);
    for (guint i = 0; i < session->count; i++) {
        data_point &p = points[i];
        p.x = session->x[i];
        p.y = session->y[i];
        p.px = static_cast<gint>((p.x + 1.0) * session->width / 2.0);
        p.py = static_cast<gint>((1.0 - p.y) * session->height / 2.0);
        const gboolean pending = session->on_target && i == session->count - 1;
        p.pan = pending ? session->pending_pan : session->pan[i];
        p.tilt = pending ? session->pending_tilt : session->tilt[i];
        p.w_pan = weight_floor(1.0 - fabs(p.x));
        p.w_tilt = weight_floor(2.0 - fabs(p.y) - sqrt(fabs(p.x)));
    }
    return points;
}

/* Converts every point as seen from (PAN, TILT) turned by ROLL and takes the weighted mean of the
 * centre estimates; FALSE when the library refuses the direction. */
gboolean run_round(gimbalgeo_context *context, const calibration_session *session,
                   const std::vector<data_point> &points, gfloat pan, gfloat tilt, double roll,
                   fit_round *round)
{
    const size_t count = points.size();
    round->direction_pan = pan;
    round->direction_tilt = tilt;
    round->roll = roll;
    round->seen_pan.resize(count);
    round->seen_tilt.resize(count);
    round->centre_pan.resize(count);
    round->centre_tilt.resize(count);
    double sum_cos = 0, sum_sin = 0, weight_pan = 0, sum_tilt = 0, weight_tilt = 0;
    for (size_t i = 0; i < count; i++) {
        const data_point &p = points[i];
        if (!sensor_target_direction(context, session->width, session->height, p.x, p.y, pan, tilt,
                                     roll, &round->seen_pan[i], &round->seen_tilt[i]))
            return FALSE;
        /* The target's offset from the image centre, taken off where the PTZ camera looked. */
        const double offset_pan = pan_difference(round->seen_pan[i], pan);
        const double offset_tilt = round->seen_tilt[i] - tilt;
        round->centre_pan[i] = gimbalgeo_wrap_pan(static_cast<gfloat>(p.pan - offset_pan));
        round->centre_tilt[i] = static_cast<gfloat>(p.tilt - offset_tilt);

        sum_cos += cos(to_radians(round->centre_pan[i])) * p.w_pan;
        sum_sin += sin(to_radians(round->centre_pan[i])) * p.w_pan;
        weight_pan += p.w_pan;
        sum_tilt += round->centre_tilt[i] * p.w_tilt;
        weight_tilt += p.w_tilt;
    }
    round->mean_pan = static_cast<gfloat>(
        to_degrees(atan2(sum_sin / weight_pan, sum_cos / weight_pan)));
    round->mean_tilt = static_cast<gfloat>(sum_tilt / weight_tilt);
    return isfinite(round->mean_pan) && isfinite(round->mean_tilt);
}

/* PTZ positions of the points, pans and tilts apart. */
void ptz_positions(const std::vector<data_point> &points, std::vector<double> *pans,
                   std::vector<double> *tilts)
{
    for (const data_point &p : points) {
        pans->push_back(p.pan);
        tilts->push_back(p.tilt);
    }
}

/* The turn that carries the round's converted targets onto their PTZ positions, and in *spread
 * (may be NULL) how far the targets spread about their mean (squared, radians); 0 until the
 * targets lie in two places or more. */
double roll_step(const fit_round &round, const std::vector<data_point> &points, double *spread)
{
    std::vector<double> ptz_pan, ptz_tilt;
    ptz_positions(points, &ptz_pan, &ptz_tilt);
    return best_turn_about_axis(round.direction_pan, round.direction_tilt, round.seen_pan.data(),
                                round.seen_tilt.data(), ptz_pan.data(), ptz_tilt.data(),
                                static_cast<guint>(points.size()), spread);
}

/*
 * Whether the settled round's roll stands out of its points' scatter.  The centre estimates of a
 * fit with its roll differ only by how each point was aimed; their spread about the mean gives the
 * aiming error, and that over the targets' spread the roll's own; a roll within Student's t of
 * that is aiming error more likely than the sensor's, and would turn every prediction by it.
 */
gboolean roll_stands_out(const fit_round &round, const std::vector<data_point> &points)
{
    const gint freedom = 2 * static_cast<gint>(points.size()) - 3;
    double spread = 0;
    roll_step(round, points, &spread);
    if (freedom < 1 || !(spread > 0))
        return FALSE;
    const double across = cos(to_radians(round.mean_tilt));
    double squares = 0;
    for (size_t i = 0; i < points.size(); i++) {
        const double d_pan = pan_difference(round.centre_pan[i], round.mean_pan) * across;
        const double d_tilt = round.centre_tilt[i] - round.mean_tilt;
        squares += d_pan * d_pan + d_tilt * d_tilt;
    }
    const double aiming = to_radians(sqrt(squares / freedom));
    const double roll_error = aiming / sqrt(spread);
    return fabs(to_radians(round.roll)) > student_t_one_percent(freedom) * roll_error;
}

enum fit_outcome { FIT_FAILED, FIT_FIRST_ROUND, FIT_SETTLED };

/* The rounds from the nominal direction on, with the roll fitted along when WITH_ROLL:
 * FIT_SETTLED with the final round in *last, FIT_FIRST_ROUND when a later round fails or they do
 * not settle, FIT_FAILED when even the first round cannot be run. */
fit_outcome settle(gimbalgeo_context *context, const calibration_session *session,
                   const std::vector<data_point> &points, gfloat sensor_pan, gfloat sensor_tilt,
                   gboolean with_roll, fit_round *first, fit_round *last)
{
    if (!run_round(context, session, points, sensor_pan, sensor_tilt, 0.0, first))
        return FIT_FAILED;
    fit_round round = *first;
    for (gint n = 1; n < CALIBRATION_DIRECTION_ROUNDS; n++) {
        const double roll = round.roll + (with_roll ? roll_step(round, points, nullptr) : 0.0);
        const double roll_move = fabs(roll - round.roll);
        const gfloat pan = round.mean_pan, tilt = round.mean_tilt;
        const double pan_move = fabs(pan_difference(pan, round.direction_pan));
        const double tilt_move = fabs(static_cast<double>(tilt) - round.direction_tilt);
        if (pan_move < CALIBRATION_DIRECTION_SETTLED && tilt_move < CALIBRATION_DIRECTION_SETTLED &&
            roll_move < CALIBRATION_DIRECTION_SETTLED) {
            *last = round;
            return FIT_SETTLED;
        }
        if (!(tilt >= -90.0f && tilt <= 90.0f) || !isfinite(roll) ||
            !run_round(context, session, points, pan, tilt, roll, &round))
            return FIT_FIRST_ROUND;
    }
    return FIT_FIRST_ROUND;
}

void trace_round(const fit_round &round, const std::vector<data_point> &points)
{
    for (size_t n = 0; n < points.size(); n++) {
        const data_point &p = points[n];
        const guint i = static_cast<guint>(n);
        syslog(LOG_DEBUG, "INPUT[%u]: p:%f, t:%f (x:%d/%f, y:%d/%f)", i, p.pan, p.tilt, p.px, p.x,
               p.py, p.y);
        syslog(LOG_DEBUG, "OUTPUT[%u]: p:%f, t:%f", i, round.seen_pan[n], round.seen_tilt[n]);
        syslog(LOG_DEBUG, "CENTER[%u]: p:%f, t:%f (w:%lf/%lf)", i, round.centre_pan[n],
               round.centre_tilt[n], p.w_pan, p.w_tilt);
        syslog(LOG_DEBUG, " ");
    }
    syslog(LOG_DEBUG, "CENTER[avg]: p:%f, t:%f", round.mean_pan, round.mean_tilt);
    syslog(LOG_DEBUG, " ");
}

/* The lens the fit starts from and keeps where the points do not determine it: the sensor's
 * stored model, else the lens service's fields of view without roll or distortion (the roll then
 * the rounds' own, which has stood out of the scatter or is 0). */
lens_model nominal_lens(const calibration_session *session, const sensor_fov &fov,
                        const fit_round &fit)
{
    lens_model start = { fit.mean_pan, fit.mean_tilt, fit.roll, fov.horizontal, fov.vertical, 0.0 };
    lens_record stored = {};
    if (lens_store_load(session->camera, &stored)) {
        start.roll = stored.model.roll;
        start.hfov = stored.model.hfov;
        start.vfov = stored.model.vfov;
        start.k1 = stored.model.k1;
    }
    return start;
}

/* The RMS in pixels by which MODEL misses the points' targets. */
gdouble rms_pixels(const lens_model &model, const calibration_session *session,
                   const std::vector<data_point> &points)
{
    gdouble squares = 0;
    for (const data_point &p : points) {
        gdouble x = 0, y = 0;
        if (!lens_model_direction_pixel(&model, p.pan, p.tilt, &x, &y))
            return G_MAXDOUBLE;
        const gdouble dx = (x - p.x) * session->width / 2.0, dy = (y - p.y) * session->height / 2.0;
        squares += dx * dx + dy * dy;
    }
    return sqrt(squares / static_cast<gdouble>(points.size()));
}

/* The points as pairs, one position each. */
std::vector<lens_pair> lens_pairs(const std::vector<data_point> &points)
{
    std::vector<lens_pair> pairs;
    for (size_t n = 0; n < points.size(); n++)
        pairs.push_back(
            { points[n].x, points[n].y, points[n].pan, points[n].tilt, static_cast<guint>(n) });
    return pairs;
}

/*
 * The sensor's lens fitted to every point from the rounds' result; FALSE with ERROR when the fit
 * fails or would leave a point out (the operator confirmed each, and the outlier rule is the
 * rounds' own).
 */
gboolean fit_lens(const calibration_session *session, const std::vector<data_point> &points,
                  const lens_model &start, lens_record *lens, GError **error)
{
    const std::vector<lens_pair> pairs = lens_pairs(points);
    lens_fit fit = {};
    if (!lens_model_fit_within(pairs.data(), static_cast<guint>(pairs.size()), &lens_fit_aimed,
                               &start, session->width / 2.0, &fit, nullptr, error))
        return FALSE;
    if (fit.rejected > 0) {
        g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_RESIDUAL,
                    "the fit disagrees with %u of %u points", fit.rejected,
                    static_cast<guint>(pairs.size()));
        return FALSE;
    }
    lens->model = fit.model;
    lens->fitted = fit.fitted;
    lens->rms_pixels = fit.rms_pixels;
    lens->pairs = fit.pairs;
    lens->positions = fit.positions;
    return TRUE;
}

/* The rounds' result as a lens: the pinhole they convert with, turned by their roll. */
void rounds_lens(const calibration_session *session, const std::vector<data_point> &points,
                 const sensor_fov &fov, const fit_round &fit, lens_record *lens)
{
    lens->model = { fit.mean_pan, fit.mean_tilt, fit.roll, fov.horizontal, fov.vertical, 0.0 };
    lens->fitted = 0;
    lens->rms_pixels = rms_pixels(lens->model, session, points);
    lens->pairs = lens->positions = static_cast<guint>(points.size());
}

} // namespace

gboolean calibration_session_solve(calibration_session *session, gfloat *pan, gfloat *tilt,
                                   gfloat sensor_pan, gfloat sensor_tilt)
{
    return calibration_session_solve_with_roll(session, pan, tilt, nullptr, sensor_pan,
                                               sensor_tilt);
}

gboolean calibration_session_solve_with_roll(calibration_session *session, gfloat *pan,
                                             gfloat *tilt, gdouble *roll, gfloat sensor_pan,
                                             gfloat sensor_tilt)
{
    lens_record lens = {};
    if (!calibration_session_solve_lens(session, &lens, sensor_pan, sensor_tilt))
        return FALSE;
    if (pan)
        *pan = static_cast<gfloat>(lens.model.pan);
    if (tilt)
        *tilt = static_cast<gfloat>(lens.model.tilt);
    if (roll)
        *roll = lens.model.roll;
    return TRUE;
}

gboolean calibration_session_solve_lens(calibration_session *session, lens_record *lens,
                                        gfloat sensor_pan, gfloat sensor_tilt)
{
    g_assert(session && lens);
    if (session->count == 0)
        return FALSE;

    sensor_fov fov = get_sensors_fov(session->camera - 1);
    if (!(fov.horizontal > 0 && fov.vertical > 0))
        return FALSE;

    geometry_context geometry;
    if (!geometry.context)
        return FALSE;
    gimbalgeo_set_vert_fov_f(geometry.context, static_cast<gfloat>(fov.vertical));
    gimbalgeo_set_horiz_fov_f(geometry.context, static_cast<gfloat>(fov.horizontal));

    const std::vector<data_point> points = data_points(session);
    fit_round first, last;
    fit_outcome outcome = settle(geometry.context, session, points, sensor_pan, sensor_tilt, TRUE,
                                 &first, &last);
    if (outcome == FIT_SETTLED && last.roll != 0.0 && !roll_stands_out(last, points))
        outcome = settle(geometry.context, session, points, sensor_pan, sensor_tilt, FALSE, &first,
                         &last);
    if (outcome == FIT_FAILED)
        return FALSE;
    const fit_round &fit = outcome == FIT_SETTLED ? last : first;

    if (debug_categories() & DEBUG_CALIBRATION_SESSION)
        trace_round(fit, points);

    for (size_t n = 0; n < points.size(); n++) {
        const gfloat delta_pan = gimbalgeo_get_pan_delta(fit.centre_pan[n], fit.mean_pan);
        const gfloat delta_tilt = fabsf(fit.centre_tilt[n] - fit.mean_tilt);
        if (delta_pan > CALIBRATION_OUTLIER_LIMIT || delta_tilt > CALIBRATION_OUTLIER_LIMIT) {
            if (debug_categories() & DEBUG_CALIBRATION_SESSION)
                syslog(LOG_DEBUG, "OUTLIER (%u): p:%f, t:%f", static_cast<guint>(n), delta_pan,
                       delta_tilt);
            calibration_session_drop_last(session);
            return FALSE;
        }
    }

    g_autoptr(GError) error = nullptr;
    lens_record found = {};
    found.source = LENS_SOURCE_MANUAL;
    if (!fit_lens(session, points, nominal_lens(session, fov, fit), &found, &error)) {
        if (debug_categories() & DEBUG_CALIBRATION_SESSION)
            syslog(LOG_DEBUG, "LENS: no fit (%s), the mean stands", error->message);
        rounds_lens(session, points, fov, fit, &found);
    }
    *lens = found;
    return TRUE;
}
