#include "workflow/manual/calibration_solver.h"

#include <math.h>
#include <syslog.h>

#include <vector>

#include "workflow/manual/geometry_context.h"
#include "qscale.h"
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
    gimbalgeo_set_pic_dim(geometry.context, session->width, session->height);
    gimbalgeo_set_pantilt_f(geometry.context, sensor_pan, sensor_tilt);
    gimbalgeo_set_vert_fov_f(geometry.context, static_cast<gfloat>(fov.vertical));
    gimbalgeo_set_horiz_fov_f(geometry.context, static_cast<gfloat>(fov.horizontal));

    const gboolean trace = (debug_categories() & DEBUG_CALIBRATION_SESSION) != 0;
    const gfloat scale = qs_xtof_tab[16];
    const guint count = session->count;
    std::vector<gfloat> centre_pan(count);
    std::vector<gfloat> centre_tilt(count);
    double sum_cos = 0, sum_sin = 0, weight_pan = 0, sum_tilt = 0, weight_tilt = 0;

    for (guint i = 0; i < count; i++) {
        const double x = session->x[i];
        const double y = session->y[i];
        const gint px = static_cast<gint>((x + 1.0) * session->width / 2.0);
        const gint py = static_cast<gint>((1.0 - y) * session->height / 2.0);
        const gboolean pending = session->on_target && i == count - 1;
        const double ptz_pan = pending ? session->pending_pan : session->pan[i];
        const double ptz_tilt = pending ? session->pending_tilt : session->tilt[i];

        gint32 offset_pan = 0, offset_tilt = 0;
        gimbalgeo_to_ptz_x(geometry.context, &offset_pan, &offset_tilt, px, py);
        const gfloat g_pan = static_cast<gfloat>(offset_pan) * scale;
        const gfloat g_tilt = static_cast<gfloat>(offset_tilt) * scale;

        centre_pan[i] = gimbalgeo_wrap_pan(static_cast<gfloat>(ptz_pan - g_pan + sensor_pan));
        centre_tilt[i] = static_cast<gfloat>(ptz_tilt - g_tilt + sensor_tilt);

        const double w_pan = weight_floor(1.0 - fabs(x));
        const double w_tilt = weight_floor(2.0 - fabs(y) - sqrt(fabs(x)));

        if (trace) {
            syslog(LOG_DEBUG, "INPUT[%u]: p:%f, t:%f (x:%d/%f, y:%d/%f)", i, ptz_pan, ptz_tilt, px,
                   x, py, y);
            syslog(LOG_DEBUG, "OUTPUT[%u]: p:%f, t:%f", i, g_pan, g_tilt);
            syslog(LOG_DEBUG, "CENTER[%u]: p:%f, t:%f (w:%lf/%lf)", i, centre_pan[i],
                   centre_tilt[i], w_pan, w_tilt);
            syslog(LOG_DEBUG, " ");
        }

        sum_cos += cos(to_radians(centre_pan[i])) * w_pan;
        sum_sin += sin(to_radians(centre_pan[i])) * w_pan;
        weight_pan += w_pan;
        sum_tilt += centre_tilt[i] * w_tilt;
        weight_tilt += w_tilt;
    }

    const gfloat average_pan = static_cast<gfloat>(
        to_degrees(atan2(sum_sin / weight_pan, sum_cos / weight_pan)));
    const gfloat average_tilt = static_cast<gfloat>(sum_tilt / weight_tilt);
    if (trace) {
        syslog(LOG_DEBUG, "CENTER[avg]: p:%f, t:%f", average_pan, average_tilt);
        syslog(LOG_DEBUG, " ");
    }

    for (guint i = 0; i < count; i++) {
        const gfloat delta_pan = gimbalgeo_get_pan_delta(centre_pan[i], average_pan);
        const gfloat delta_tilt = fabsf(centre_tilt[i] - average_tilt);
        if (delta_pan > CALIBRATION_OUTLIER_LIMIT || delta_tilt > CALIBRATION_OUTLIER_LIMIT) {
            if (trace)
                syslog(LOG_DEBUG, "OUTLIER (%u): p:%f, t:%f", i, delta_pan, delta_tilt);
            calibration_session_drop_last(session);
            return FALSE;
        }
    }

    if (pan)
        *pan = average_pan;
    if (tilt)
        *tilt = average_tilt;
    return TRUE;
}
