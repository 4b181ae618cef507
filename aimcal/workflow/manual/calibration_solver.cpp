#include "workflow/manual/calibration_solver.h"

#include <math.h>
#include <syslog.h>

#include <vector>

#include "workflow/manual/geometry_context.h"
#include "workflow/manual/sensor_model.h"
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

/* Converts every point as seen from (PAN, TILT) and takes the weighted mean of the centre
 * estimates; FALSE when the library refuses the direction. */
gboolean run_round(gimbalgeo_context *context, const calibration_session *session,
                   const std::vector<data_point> &points, gfloat pan, gfloat tilt, fit_round *round)
{
    const size_t count = points.size();
    round->direction_pan = pan;
    round->direction_tilt = tilt;
    round->seen_pan.resize(count);
    round->seen_tilt.resize(count);
    round->centre_pan.resize(count);
    round->centre_tilt.resize(count);
    double sum_cos = 0, sum_sin = 0, weight_pan = 0, sum_tilt = 0, weight_tilt = 0;
    for (size_t i = 0; i < count; i++) {
        const data_point &p = points[i];
        if (!sensor_target_direction(context, session->width, session->height, p.x, p.y, pan, tilt,
                                     &round->seen_pan[i], &round->seen_tilt[i]))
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

enum fit_outcome { FIT_FAILED, FIT_FIRST_ROUND, FIT_SETTLED };

/* The rounds from the nominal direction on: FIT_SETTLED with the final round in *last,
 * FIT_FIRST_ROUND when a later round fails or they do not settle, FIT_FAILED when even the first
 * round cannot be run. */
fit_outcome settle(gimbalgeo_context *context, const calibration_session *session,
                   const std::vector<data_point> &points, gfloat sensor_pan, gfloat sensor_tilt,
                   fit_round *first, fit_round *last)
{
    if (!run_round(context, session, points, sensor_pan, sensor_tilt, first))
        return FIT_FAILED;
    fit_round round = *first;
    for (gint n = 1; n < CALIBRATION_DIRECTION_ROUNDS; n++) {
        const gfloat pan = round.mean_pan, tilt = round.mean_tilt;
        const double pan_move = fabs(pan_difference(pan, round.direction_pan));
        const double tilt_move = fabs(static_cast<double>(tilt) - round.direction_tilt);
        if (pan_move < CALIBRATION_DIRECTION_SETTLED && tilt_move < CALIBRATION_DIRECTION_SETTLED) {
            *last = round;
            return FIT_SETTLED;
        }
        if (!(tilt >= -90.0f && tilt <= 90.0f) ||
            !run_round(context, session, points, pan, tilt, &round))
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

} // namespace

gboolean calibration_session_solve(calibration_session *session, gfloat *pan, gfloat *tilt,
                                   gfloat sensor_pan, gfloat sensor_tilt)
{
    g_assert(session);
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
    const fit_outcome outcome = settle(geometry.context, session, points, sensor_pan, sensor_tilt,
                                       &first, &last);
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

    if (pan)
        *pan = fit.mean_pan;
    if (tilt)
        *tilt = fit.mean_tilt;
    return TRUE;
}
