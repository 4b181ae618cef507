/*
 * manual_accuracy: how close a manual calibration comes to the simulated world's ground truth.
 *
 * Drives the manual calibration API in process (get_positioning_calibration_response, the same
 * code the FastCGI intake calls) against a running simulated camera (DBUS_SYSTEM_BUS_ADDRESS names
 * its bus; aimcal itself need not run).  The operator is played through camsim's control
 * interface: the true direction of every picked target (GetPixelDirection), optionally with
 * Gaussian aiming noise in pan and tilt, MovePtz, and a bounded wait until GetPtzPosition says the
 * PTZ camera has stopped.  Every sensor is calibrated with exact aiming, then repeatedly with
 * aiming noise (fixed seeds), then with heavy noise to watch the outlier rule; the saved centre is
 * read back from the PTZ agent.  Beside the service's result the same fit is computed in double
 * precision with an exact pinhole, with the camera model the service uses (pointed at the nominal
 * pan 0, tilt -40, roll 0) and with models that know the sensor's true tilt or roll, so that the
 * error of the saved centre splits into its sources.
 *
 *   manual_accuracy [--label TEXT] [--runs N] [--noise DEG] [--stress-noise DEG] [--stress-runs N]
 *                   [--seed N] [--cameras LIST] [--save FILE]
 *   manual_accuracy --report FILE...
 *
 * Prints the tables on standard output, or with --save writes the results as JSON, so that one
 * camera per simulated camera can be calibrated at the same time (bench/manual_accuracy.sh) and
 * --report prints the tables of several such files together.  Exit status 1 when the camera cannot
 * be reached or the service answers an error that a calibration does not expect.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <jansson.h>

#include "bounded_bus.h"
#include "api/camsim_api.h"
#include "backends/events/events.h"
#include "gimbalgeo.h"
#include "qscale.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/lens_fov.h"
#include "api/dispatch.h"
#include "api/api_version.h"
#include "json_autoptr.h"

namespace {

const double pi = 3.141592653589793;
const gint control_timeout_ms = 5000;
const gint64 move_timeout_us = 15 * G_TIME_SPAN_SECOND;
const gulong move_poll_us = 10000;
/* Confirmations of one target before the operator gives it up and picks the next one. */
const int attempts_per_target = 3;
/* The service's nominal direction of every sensor's image centre. */
const double nominal_pan = 0.0;
const double nominal_tilt = -40.0;
/* Error code of a refused confirmation (an estimate more than 10 degrees from the mean). */
const int error_bad_data_point = 14;

struct target {
    double x;
    double y;
};

/* Centre first, then the four corners of the inner square, as an operator would go round. */
const target targets[] = { { 0, 0 }, { 0.6, 0.6 }, { -0.6, 0.6 }, { 0.6, -0.6 }, { -0.6, -0.6 } };

/* Where the predictions are checked: the 3x3 grid at 0 and +-0.6, and the corners at +-0.9. */
const target probes[] = { { 0, 0 },      { 0.6, 0 },    { -0.6, 0 },   { 0, 0.6 },     { 0, -0.6 },
                          { 0.6, 0.6 },  { -0.6, 0.6 }, { 0.6, -0.6 }, { -0.6, -0.6 }, { 0.9, 0.9 },
                          { -0.9, 0.9 }, { 0.9, -0.9 }, { -0.9, -0.9 } };
/* Data points after which the predictions are checked. */
const int probe_levels[] = { 1, 2, 4 };
const int probe_level_count = G_N_ELEMENTS(probe_levels);

struct sensor_truth {
    int camera;
    double pan, tilt, roll;
    double hfov, vfov;           /* true fields of view of the delivered image */
    double lens_hfov, lens_vfov; /* what the lens service tells the calibration */
    int width, height;
};

/* A committed data point as the operator made it and as the service read it. */
struct data_point {
    double x, y;
    double aimed_pan, aimed_tilt;       /* where the PTZ camera was sent (and stopped) */
    double reported_pan, reported_tilt; /* the position as the remote camera channel reports it */
};

struct prediction_stats {
    double sum = 0, worst = 0;
    int count = 0;
};

struct run_result {
    std::vector<data_point> points;
    std::vector<double> aim_errors; /* of the kept points */
    int confirmations = 0;
    int refused = 0;
    int refused_good = 0;    /* refused although the point itself was aimed within 2 sigma */
    int refused_for_old = 0; /* refused although a kept point was aimed worse than the new one */
    int accepted_bad = 0;    /* kept although the point itself was aimed more than 10 degrees off */
    int targets_given_up = 0;
    bool saved = false;
    double saved_pan = 0, saved_tilt = 0;
    prediction_stats predictions[probe_level_count];
};

struct error_stats {
    double sum_dist = 0, worst_dist = 0, worst_pan = 0, worst_tilt = 0;
    int count = 0;
};

GDBusConnection *bus = nullptr;

double radians(double degrees)
{
    return degrees * pi / 180.0;
}

double degrees(double radians)
{
    return radians * 180.0 / pi;
}

double wrap_pan(double pan)
{
    double p = fmod(pan, 360.0);
    if (p <= -180.0)
        p += 360.0;
    else if (p > 180.0)
        p -= 360.0;
    return p;
}

void direction(double pan, double tilt, double d[3])
{
    d[0] = cos(radians(tilt)) * sin(radians(pan));
    d[1] = sin(radians(tilt));
    d[2] = cos(radians(tilt)) * cos(radians(pan));
}

/* Angle between two directions, degrees. */
double angular_distance(double pan_a, double tilt_a, double pan_b, double tilt_b)
{
    double a[3], b[3];
    direction(pan_a, tilt_a, a);
    direction(pan_b, tilt_b, b);
    const double cross[3] = { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                              a[0] * b[1] - a[1] * b[0] };
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    return degrees(
        atan2(sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), dot));
}

/*
 * The exact pinhole in double precision (the simulated world's camera model): the pan and tilt of
 * continuous pixel (u, v) of a w x h image whose axis points at (pan, tilt), turned by roll.
 */
void pinhole_pixel(double pan, double tilt, double roll, double hfov, double vfov, int w, int h,
                   double u, double v, double *ray_pan, double *ray_tilt)
{
    const double p = radians(pan), t = radians(tilt), q = radians(roll);
    const double fx = (w / 2.0) / tan(radians(hfov) / 2.0);
    const double fy = (h / 2.0) / tan(radians(vfov) / 2.0);
    const double a = (u - w / 2.0) / fx, b = (v - h / 2.0) / fy;
    const double f[3] = { cos(t) * sin(p), sin(t), cos(t) * cos(p) };
    const double r[3] = { cos(p), 0.0, -sin(p) };
    const double up[3] = { f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                           f[0] * r[1] - f[1] * r[0] };
    double ray[3];
    for (int i = 0; i < 3; i++) {
        const double right = cos(q) * r[i] + sin(q) * up[i];
        const double upward = cos(q) * up[i] - sin(q) * r[i];
        ray[i] = f[i] + a * right - b * upward;
    }
    *ray_pan = wrap_pan(degrees(atan2(ray[0], ray[2])));
    *ray_tilt = degrees(atan2(ray[1], hypot(ray[0], ray[2])));
}

/* --- the simulated camera ------------------------------------------------------------------- */

GVariant *control_call(const char *method, GVariant *parameters, const char *reply_type,
                       GError **error)
{
    return g_dbus_connection_call_sync(bus, CAMSIM_CONTROL_BUS_NAME, CAMSIM_CONTROL_OBJECT_PATH,
                                       CAMSIM_CONTROL_INTERFACE, method, parameters,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, control_timeout_ms, nullptr, error);
}

gboolean read_truth(sensor_truth sensors[4], GError **error)
{
    g_autoptr(GVariant) reply = control_call("GetTruth", nullptr, "(s)", error);
    if (!reply)
        return FALSE;
    const char *text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    json_error_t json_error;
    g_autoptr(json_t) truth = json_loads(text, 0, &json_error);
    json_t *list = truth ? json_object_get(truth, "sensors") : nullptr;
    if (!json_is_array(list) || json_array_size(list) != 4) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "GetTruth: no list of four sensors");
        return FALSE;
    }
    for (int i = 0; i < 4; i++) {
        json_t *s = json_array_get(list, i);
        sensors[i].camera = i + 1;
        sensors[i].pan = json_number_value(json_object_get(s, "pan"));
        sensors[i].tilt = json_number_value(json_object_get(s, "tilt"));
        sensors[i].roll = json_number_value(json_object_get(s, "roll"));
        sensors[i].hfov = json_number_value(json_object_get(s, "hfov"));
        sensors[i].vfov = json_number_value(json_object_get(s, "vfov"));
        sensors[i].width = static_cast<int>(json_integer_value(json_object_get(s, "width")));
        sensors[i].height = static_cast<int>(json_integer_value(json_object_get(s, "height")));
    }
    /* The fields of view the service will read, through its own lens client. */
    if (!dbus_proxies_init()) {
        dbus_proxies_free();
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                    "the service's D-Bus proxies cannot be made");
        return FALSE;
    }
    for (int i = 0; i < 4; i++) {
        sensor_fov fov = get_sensors_fov(static_cast<guint>(i));
        sensors[i].lens_hfov = fov.horizontal;
        sensors[i].lens_vfov = fov.vertical;
    }
    dbus_proxies_free();
    return TRUE;
}

/* Ground truth: the direction of normalised target (x, y) of a sensor's image. */
gboolean true_direction(const sensor_truth &sensor, double x, double y, double *pan, double *tilt,
                        GError **error)
{
    const double u = (x + 1.0) * sensor.width / 2.0, v = (1.0 - y) * sensor.height / 2.0;
    g_autoptr(GVariant) reply = control_call(
        "GetPixelDirection",
        g_variant_new("(iddii)", sensor.camera, u, v, sensor.width, sensor.height), "(dd)", error);
    if (!reply)
        return FALSE;
    g_variant_get(reply, "(dd)", pan, tilt);
    return TRUE;
}

/* Moves the PTZ camera and waits, bounded, until it has stopped; where it stopped. */
gboolean move_and_wait(double pan, double tilt, double *at_pan, double *at_tilt, GError **error)
{
    g_autoptr(GVariant)
        moved = control_call("MovePtz", g_variant_new("(dd)", wrap_pan(pan), tilt), nullptr, error);
    if (!moved)
        return FALSE;
    const gint64 deadline = g_get_monotonic_time() + move_timeout_us;
    for (;;) {
        g_autoptr(GVariant) position = control_call("GetPtzPosition", nullptr, "(ddb)", error);
        if (!position)
            return FALSE;
        gboolean moving = TRUE;
        g_variant_get(position, "(ddb)", at_pan, at_tilt, &moving);
        if (!moving)
            return TRUE;
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(move_poll_us);
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the PTZ camera still moves after %d s",
                static_cast<int>(move_timeout_us / G_TIME_SPAN_SECOND));
    return FALSE;
}

/* The PTZ agent's calibration record of a camera: the saved centre. */
gboolean read_saved_centre(int camera, double *pan, double *tilt, GError **error)
{
    g_autofree gchar *path = g_strdup_printf("%s%d", CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX, camera);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, CAMSIM_PTZ_AGENT_BUS_NAME, path, CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE,
        "GetCalibrationData", nullptr, G_VARIANT_TYPE("((dduu))"), G_DBUS_CALL_FLAGS_NONE,
        control_timeout_ms, nullptr, error);
    if (!reply)
        return FALSE;
    guint32 status = 0, type = 0;
    g_variant_get(reply, "((dduu))", pan, tilt, &status, &type);
    if (status != 2) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                    "camera %d: record status %u after a save", camera, status);
        return FALSE;
    }
    return TRUE;
}

/* The position as the remote camera channel reports it: four decimals. */
double as_reported(double angle)
{
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(text, sizeof text, "%.4f", angle);
    return strtod(text, nullptr);
}

/* --- the API, in process ---------------------------------------------------------------------- */

/*
 * One request; 0 with *data (a new reference, may be NULL) on success, else the error code with
 * its message in *message.
 */
int api_call(const char *method, const char *params, json_t **data, std::string *message)
{
    g_autofree gchar *request =
        params
            ? g_strdup_printf(R"({"apiVersion":"1.0","method":"%s","params":%s})", method, params)
            : g_strdup_printf(R"({"apiVersion":"1.0","method":"%s"})", method);
    g_autofree gchar *response = get_positioning_calibration_response(request);
    json_error_t json_error;
    g_autoptr(json_t) root = json_loads(response, 0, &json_error);
    if (data)
        *data = nullptr;
    if (!root) {
        if (message)
            *message = "unreadable response";
        return -1;
    }
    json_t *failure = json_object_get(root, "error");
    if (failure) {
        const char *text = json_string_value(json_object_get(failure, "message"));
        if (message)
            *message = text ? text : "";
        return static_cast<int>(json_integer_value(json_object_get(failure, "code")));
    }
    if (data)
        *data = json_incref(json_object_get(root, "data"));
    return 0;
}

gboolean api_expect(const char *method, const char *params, json_t **data, GError **error)
{
    std::string message;
    const int code = api_call(method, params, data, &message);
    if (code == 0)
        return TRUE;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s: error %d \"%s\"", method, code,
                message.c_str());
    return FALSE;
}

gchar *target_params(double x, double y)
{
    char xs[G_ASCII_DTOSTR_BUF_SIZE], ys[G_ASCII_DTOSTR_BUF_SIZE];
    return g_strdup_printf(R"({"x":%s,"y":%s})", g_ascii_dtostr(xs, sizeof xs, x),
                           g_ascii_dtostr(ys, sizeof ys, y));
}

/* Picks a target; the prediction when the service made one. */
gboolean select_target(double x, double y, gboolean *predicted, double *pan, double *tilt,
                       GError **error)
{
    g_autofree gchar *params = target_params(x, y);
    g_autoptr(json_t) data = nullptr;
    if (!api_expect("selectCalibrationTarget", params, &data, error))
        return FALSE;
    json_t *p = json_object_get(data, "pan"), *t = json_object_get(data, "tilt");
    *predicted = p && t;
    if (*predicted) {
        *pan = json_number_value(p);
        *tilt = json_number_value(t);
    }
    return TRUE;
}

/* --- one calibration -------------------------------------------------------------------------- */

struct noise_source {
    GRand *rand;
    double sigma;
};

/* Two independent normal deviates (Box-Muller), scaled by sigma. */
void aiming_error(noise_source *noise, double *d_pan, double *d_tilt)
{
    *d_pan = *d_tilt = 0;
    if (noise->sigma <= 0)
        return;
    const double a = g_rand_double(noise->rand), b = g_rand_double(noise->rand);
    const double r = sqrt(-2.0 * log(1.0 - a));
    *d_pan = noise->sigma * r * cos(2 * pi * b);
    *d_tilt = noise->sigma * r * sin(2 * pi * b);
}

/* Checks every probe's prediction with `count` data points in the session. */
gboolean check_predictions(const sensor_truth &sensor, prediction_stats *stats, GError **error)
{
    for (const target &probe : probes) {
        gboolean predicted = FALSE;
        double pan = 0, tilt = 0, true_pan = 0, true_tilt = 0;
        if (!select_target(probe.x, probe.y, &predicted, &pan, &tilt, error) ||
            !true_direction(sensor, probe.x, probe.y, &true_pan, &true_tilt, error))
            return FALSE;
        if (!predicted) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                        "selectCalibrationTarget made no prediction");
            return FALSE;
        }
        const double d = angular_distance(pan, tilt, true_pan, true_tilt);
        stats->sum += d;
        stats->worst = std::max(stats->worst, d);
        stats->count++;
    }
    return TRUE;
}

/*
 * One manual calibration of a sensor through the API: the targets in order, each aimed at (with
 * noise) and confirmed, re-aimed after a refusal, then saved.  With probes, the predictions are
 * checked after 1, 2 and 4 data points.
 */
gboolean run_calibration(const sensor_truth &sensor, double sigma, guint32 seed, gboolean probe,
                         run_result *result, GError **error)
{
    g_autofree gchar *start = g_strdup_printf(R"({"camera":%d,"width":%d,"height":%d})",
                                              sensor.camera, sensor.width, sensor.height);
    if (!api_expect("startManualCalibration", start, nullptr, error))
        return FALSE;
    g_autoptr(GRand) rand = g_rand_new_with_seed(seed);
    noise_source noise = { rand, sigma };

    for (const target &t : targets) {
        const int level = static_cast<int>(result->points.size());
        for (int l = 0; probe && l < probe_level_count; l++)
            if (probe_levels[l] == level &&
                !check_predictions(sensor, &result->predictions[l], error))
                return FALSE;
        gboolean predicted = FALSE;
        double predicted_pan = 0, predicted_tilt = 0, true_pan = 0, true_tilt = 0;
        if (!select_target(t.x, t.y, &predicted, &predicted_pan, &predicted_tilt, error) ||
            !true_direction(sensor, t.x, t.y, &true_pan, &true_tilt, error))
            return FALSE;

        gboolean kept = FALSE;
        for (int attempt = 0; attempt < attempts_per_target && !kept; attempt++) {
            double d_pan = 0, d_tilt = 0, at_pan = 0, at_tilt = 0;
            aiming_error(&noise, &d_pan, &d_tilt);
            if (!move_and_wait(true_pan + d_pan, true_tilt + d_tilt, &at_pan, &at_tilt, error))
                return FALSE;
            const double aim_error = angular_distance(at_pan, at_tilt, true_pan, true_tilt);
            std::string message;
            result->confirmations++;
            const int code = api_call("onCalibrationTarget", nullptr, nullptr, &message);
            if (code == error_bad_data_point) {
                result->refused++;
                if (aim_error <= 2 * sigma)
                    result->refused_good++;
                if (!result->aim_errors.empty() &&
                    *std::max_element(result->aim_errors.begin(), result->aim_errors.end()) >
                        aim_error)
                    result->refused_for_old++;
                continue;
            }
            if (code != 0) {
                g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                            "onCalibrationTarget: error %d \"%s\"", code, message.c_str());
                return FALSE;
            }
            kept = TRUE;
            if (aim_error > 10)
                result->accepted_bad++;
            result->aim_errors.push_back(aim_error);
            result->points.push_back(
                { t.x, t.y, at_pan, at_tilt, as_reported(at_pan), as_reported(at_tilt) });
        }
        if (!kept)
            result->targets_given_up++;
    }

    std::string message;
    const int code = api_call("saveManualCalibration", nullptr, nullptr, &message);
    if (code == 0) {
        result->saved = TRUE;
        return read_saved_centre(sensor.camera, &result->saved_pan, &result->saved_tilt, error);
    }
    /* Lost: the operator can only abort and start again. */
    return api_expect("abortManualCalibration", nullptr, nullptr, error);
}

/* --- the fit outside the service --------------------------------------------------------------- */

/* Which of the service's roundings the double-precision fit takes over. */
struct fit_options {
    double model_tilt; /* direction of the camera model: pan 0 and this tilt */
    double model_roll;
    gboolean
        whole_pixels; /* single-precision targets truncated to whole pixels, as the session does */
    gboolean
        reported_position; /* the PTZ position as reported (4 decimals) and stored in single precision */
};

/* The service's weighted fit in double precision with the exact pinhole. */
void fit_in_double(const sensor_truth &sensor, const std::vector<data_point> &points,
                   const fit_options &options, double *pan, double *tilt)
{
    double sum_cos = 0, sum_sin = 0, weight_pan = 0, sum_tilt = 0, weight_tilt = 0;
    for (const data_point &point : points) {
        double x = point.x, y = point.y, u = 0, v = 0;
        if (options.whole_pixels) {
            x = static_cast<gfloat>(x);
            y = static_cast<gfloat>(y);
            u = static_cast<gint>((x + 1.0) * sensor.width / 2.0);
            v = static_cast<gint>((1.0 - y) * sensor.height / 2.0);
        } else {
            u = (x + 1.0) * sensor.width / 2.0;
            v = (1.0 - y) * sensor.height / 2.0;
        }
        double ptz_pan = point.aimed_pan, ptz_tilt = point.aimed_tilt;
        if (options.reported_position) {
            ptz_pan = static_cast<gfloat>(point.reported_pan);
            ptz_tilt = static_cast<gfloat>(point.reported_tilt);
        }
        double g_pan = 0, g_tilt = 0;
        pinhole_pixel(nominal_pan, options.model_tilt, options.model_roll, sensor.lens_hfov,
                      sensor.lens_vfov, sensor.width, sensor.height, u, v, &g_pan, &g_tilt);
        const double centre_pan = wrap_pan(ptz_pan - g_pan + nominal_pan);
        const double centre_tilt = ptz_tilt - g_tilt + options.model_tilt;
        const double w_pan = std::max(0.01, 1.0 - fabs(x));
        const double w_tilt = std::max(0.01, 2.0 - fabs(y) - sqrt(fabs(x)));
        sum_cos += cos(radians(centre_pan)) * w_pan;
        sum_sin += sin(radians(centre_pan)) * w_pan;
        weight_pan += w_pan;
        sum_tilt += centre_tilt * w_tilt;
        weight_tilt += w_tilt;
    }
    *pan = degrees(atan2(sum_sin / weight_pan, sum_cos / weight_pan));
    *tilt = sum_tilt / weight_tilt;
}

/*
 * The service's own arithmetic, step for step: the geometry library's fixed-point results, single
 * precision where the service keeps single precision.  Must give the saved centre to the bit.
 */
void fit_as_service(const sensor_truth &sensor, const std::vector<data_point> &points, double *pan,
                    double *tilt)
{
    gimbalgeo_context *context = gimbalgeo_context_create();
    g_assert(context);
    gimbalgeo_set_pic_dim(context, sensor.width, sensor.height);
    gimbalgeo_set_pantilt_f(context, static_cast<gfloat>(nominal_pan),
                            static_cast<gfloat>(nominal_tilt));
    gimbalgeo_set_vert_fov_f(context, static_cast<gfloat>(sensor.lens_vfov));
    gimbalgeo_set_horiz_fov_f(context, static_cast<gfloat>(sensor.lens_hfov));
    const gfloat sensor_pan = static_cast<gfloat>(nominal_pan),
                 sensor_tilt = static_cast<gfloat>(nominal_tilt);
    double sum_cos = 0, sum_sin = 0, weight_pan = 0, sum_tilt = 0, weight_tilt = 0;
    for (const data_point &point : points) {
        const double x = static_cast<gfloat>(point.x), y = static_cast<gfloat>(point.y);
        const gint px = static_cast<gint>((x + 1.0) * static_cast<guint>(sensor.width) / 2.0);
        const gint py = static_cast<gint>((1.0 - y) * static_cast<guint>(sensor.height) / 2.0);
        const double ptz_pan = static_cast<gfloat>(point.reported_pan);
        const double ptz_tilt = static_cast<gfloat>(point.reported_tilt);
        gint32 fixed_pan = 0, fixed_tilt = 0;
        gimbalgeo_to_ptz_x(context, &fixed_pan, &fixed_tilt, px, py);
        const gfloat g_pan = static_cast<gfloat>(fixed_pan) * qs_xtof_tab[16];
        const gfloat g_tilt = static_cast<gfloat>(fixed_tilt) * qs_xtof_tab[16];
        const gfloat centre_pan = gimbalgeo_wrap_pan(
            static_cast<gfloat>(ptz_pan - g_pan + sensor_pan));
        const gfloat centre_tilt = static_cast<gfloat>(ptz_tilt - g_tilt + sensor_tilt);
        const double w_pan = std::max(0.01, 1.0 - fabs(x));
        const double w_tilt = std::max(0.01, 2.0 - fabs(y) - sqrt(fabs(x)));
        sum_cos += cos(radians(centre_pan)) * w_pan;
        sum_sin += sin(radians(centre_pan)) * w_pan;
        weight_pan += w_pan;
        sum_tilt += centre_tilt * w_tilt;
        weight_tilt += w_tilt;
    }
    gimbalgeo_context_delete(context);
    *pan = static_cast<gfloat>(degrees(atan2(sum_sin / weight_pan, sum_cos / weight_pan)));
    *tilt = static_cast<gfloat>(sum_tilt / weight_tilt);
}

/* Largest difference between the geometry library (fixed point) and the double pinhole over the targets. */
double fixed_point_deviation(const sensor_truth &sensor)
{
    gimbalgeo_context *context = gimbalgeo_context_create();
    g_assert(context);
    gimbalgeo_set_pic_dim(context, sensor.width, sensor.height);
    gimbalgeo_set_pantilt_f(context, static_cast<gfloat>(nominal_pan),
                            static_cast<gfloat>(nominal_tilt));
    gimbalgeo_set_vert_fov_f(context, static_cast<gfloat>(sensor.lens_vfov));
    gimbalgeo_set_horiz_fov_f(context, static_cast<gfloat>(sensor.lens_hfov));
    double worst = 0;
    for (const target &t : targets) {
        const gint px = static_cast<gint>((t.x + 1.0) * sensor.width / 2.0);
        const gint py = static_cast<gint>((1.0 - t.y) * sensor.height / 2.0);
        gint32 fixed_pan = 0, fixed_tilt = 0;
        gimbalgeo_to_ptz_x(context, &fixed_pan, &fixed_tilt, px, py);
        double pan = 0, tilt = 0;
        pinhole_pixel(nominal_pan, nominal_tilt, 0, static_cast<gfloat>(sensor.lens_hfov),
                      static_cast<gfloat>(sensor.lens_vfov), sensor.width, sensor.height, px, py,
                      &pan, &tilt);
        worst = std::max(worst, fabs(wrap_pan(fixed_pan * qs_xtof_tab[16] - pan)));
        worst = std::max(worst, fabs(fixed_tilt * qs_xtof_tab[16] - tilt));
    }
    gimbalgeo_context_delete(context);
    return worst;
}

/* Largest difference between the double pinhole at the sensor's true pose and the world's truth. */
gboolean pinhole_check(const sensor_truth &sensor, double *worst, GError **error)
{
    for (const target &probe : probes) {
        double pan = 0, tilt = 0, true_pan = 0, true_tilt = 0;
        if (!true_direction(sensor, probe.x, probe.y, &true_pan, &true_tilt, error))
            return FALSE;
        pinhole_pixel(sensor.pan, sensor.tilt, sensor.roll, sensor.hfov, sensor.vfov, sensor.width,
                      sensor.height, (probe.x + 1.0) * sensor.width / 2.0,
                      (1.0 - probe.y) * sensor.height / 2.0, &pan, &tilt);
        *worst = std::max(*worst, angular_distance(pan, tilt, true_pan, true_tilt));
    }
    return TRUE;
}

/* --- printing --------------------------------------------------------------------------------- */

void add_error(error_stats *stats, const sensor_truth &sensor, double pan, double tilt)
{
    const double d = angular_distance(pan, tilt, sensor.pan, sensor.tilt);
    stats->sum_dist += d;
    stats->worst_dist = std::max(stats->worst_dist, d);
    stats->worst_pan = std::max(stats->worst_pan, fabs(wrap_pan(pan - sensor.pan)));
    stats->worst_tilt = std::max(stats->worst_tilt, fabs(tilt - sensor.tilt));
    stats->count++;
}

/* v rounded to `decimals`, without a minus sign on a zero. */
double tidy(double v, int decimals)
{
    return fabs(v) < 0.5 * pow(10.0, -decimals) ? 0.0 : v;
}

/* A signed pan and tilt difference and the angular distance: 29 characters. */
void print_triple(double pan, double tilt, double ref_pan, double ref_tilt)
{
    printf("  %+8.4f  %+8.4f  %7.4f", tidy(wrap_pan(pan - ref_pan), 4), tidy(tilt - ref_tilt, 4),
           angular_distance(pan, tilt, ref_pan, ref_tilt));
}

/* A signed pan and tilt difference: 21 characters. */
void print_pair(double pan, double tilt, double ref_pan, double ref_tilt)
{
    printf("   %+8.5f  %+8.5f", tidy(wrap_pan(pan - ref_pan), 5), tidy(tilt - ref_tilt, 5));
}

/* Mean and worst: 16 characters. */
void print_stats(const prediction_stats &s)
{
    if (s.count == 0)
        printf("  %7s %6s", "-", "-");
    else
        printf("  %7.3f %6.3f", s.sum / s.count, s.worst);
}

/* What a report needs besides the results. */
struct settings {
    std::string label;
    int runs;
    double sigma;
    int stress_runs;
    double stress_sigma;
    int seed_base;
};

struct camera_results {
    sensor_truth sensor;
    double pinhole_deviation = 0; /* the double pinhole against the world's truth */
    run_result exact;
    std::vector<run_result> noisy;
    std::vector<run_result> stressed;
};

struct outlier_totals {
    int runs = 0, confirmations = 0, refused = 0, refused_good = 0, refused_for_old = 0,
        accepted_bad = 0;
    int given_up = 0, lost = 0;
    error_stats complete;
};

void add_outliers(outlier_totals *totals, const sensor_truth &sensor,
                  const std::vector<run_result> &runs)
{
    for (const run_result &r : runs) {
        totals->runs++;
        totals->confirmations += r.confirmations;
        totals->refused += r.refused;
        totals->refused_good += r.refused_good;
        totals->refused_for_old += r.refused_for_old;
        totals->accepted_bad += r.accepted_bad;
        totals->given_up += r.targets_given_up > 0 ? 1 : 0;
        totals->lost += r.saved ? 0 : 1;
        if (r.saved && r.targets_given_up == 0)
            add_error(&totals->complete, sensor, r.saved_pan, r.saved_tilt);
    }
}

void print_outlier_row(double sigma, const outlier_totals &t)
{
    printf("  %5.2f %5d %8d %8d %10d %11d %9d %9d %5d", sigma, t.runs, t.confirmations, t.refused,
           t.refused_good, t.refused_for_old, t.accepted_bad, t.given_up, t.lost);
    if (t.complete.count > 0)
        printf("  %7.3f %6.3f\n", t.complete.sum_dist / t.complete.count, t.complete.worst_dist);
    else
        printf("  %7s %6s\n", "-", "-");
}

void print_sensors(const std::vector<camera_results> &all)
{
    printf("\n  Sensors: ground truth, and the fields of view the lens service reports to the "
           "calibration\n");
    printf("  cam      pan      tilt    roll    hfov    vfov   lens hfov  lens vfov      size\n");
    for (const camera_results &c : all) {
        const sensor_truth &s = c.sensor;
        printf("  %3d %8.3f  %8.3f %7.3f %7.3f %7.3f   %9.3f  %9.3f  %4dx%d%s\n", s.camera, s.pan,
               s.tilt, s.roll, s.hfov, s.vfov, s.lens_hfov, s.lens_vfov, s.width, s.height,
               s.tilt == nominal_tilt && s.roll == 0 ? "  nominal tilt, no roll" : "");
    }
}

void print_saved_errors(const settings &run, const std::vector<camera_results> &all)
{
    printf("\n1. Saved centre against the ground truth\n");
    printf("  %-34s|  aiming noise %.2f deg, %d runs\n", "                exact aiming", run.sigma,
           run.runs);
    printf("  cam   pan err  tilt err     dist  |  mean dist  worst dist  worst |pan|  worst "
           "|tilt|\n");
    for (const camera_results &c : all) {
        const sensor_truth &s = c.sensor;
        printf("  %3d", s.camera);
        print_triple(c.exact.saved_pan, c.exact.saved_tilt, s.pan, s.tilt);
        printf("  |");
        error_stats noisy;
        for (const run_result &r : c.noisy)
            if (r.saved)
                add_error(&noisy, s, r.saved_pan, r.saved_tilt);
        if (noisy.count > 0)
            printf("  %9.4f  %10.4f  %11.4f  %12.4f", noisy.sum_dist / noisy.count,
                   noisy.worst_dist, noisy.worst_pan, noisy.worst_tilt);
        if (noisy.count < static_cast<int>(c.noisy.size()))
            printf("  (%zu of %zu not saved)", c.noisy.size() - noisy.count, c.noisy.size());
        printf("\n");
    }
    printf("  (pan errors in pan degrees; at tilt -40 one pan degree is 0.77 deg on the sphere)\n");
}

void print_outliers(const settings &run, const std::vector<camera_results> &all)
{
    printf("\n2. Outlier rule: error 14 when some data point's centre estimate lies more than 10 "
           "deg (pan or tilt)\n"
           "   from the weighted mean; the last data point is then dropped, whichever point is the "
           "outlier\n");
    printf("  %5s %5s %8s %8s %-22s %9s %9s %5s  %s\n", "", "", "", "", "    refused, of them",
           "kept,", "runs", "", "complete runs");
    printf("  %5s %5s %8s %8s %10s %11s %9s %9s %5s  %7s %6s\n", "noise", "runs", "confirm",
           "refused", "<=2 sigma", "kept worse", ">10 off", "gave up", "lost", "mean", "worst");
    outlier_totals normal, stress;
    for (const camera_results &c : all) {
        add_outliers(&normal, c.sensor, c.noisy);
        add_outliers(&stress, c.sensor, c.stressed);
    }
    print_outlier_row(run.sigma, normal);
    if (run.stress_runs > 0 && run.stress_sigma > 0)
        print_outlier_row(run.stress_sigma, stress);
    printf("  (<=2 sigma: the refused point was itself aimed within 2 sigma of its target; kept "
           "worse: a point\n"
           "   kept earlier was aimed worse than the refused one; kept, >10 off: accepted points "
           "aimed more than\n"
           "   10 deg off their target; runs gave up: runs in which a target was refused %d times "
           "running and\n"
           "   left out; lost: save refused; complete runs: angular error of the runs that kept "
           "every target)\n",
           attempts_per_target);
}

void print_predictions(const settings &run, const std::vector<camera_results> &all)
{
    printf("\n3. Prediction of selectCalibrationTarget against the true direction of the picked "
           "target\n"
           "   (%zu probes: the 3x3 grid at 0 and +-0.6 and the corners at +-0.9; angular "
           "distance, mean and worst)\n",
           G_N_ELEMENTS(probes));
    printf("  %3s%-48s  |  noise %.2f deg, after 1 / 2 / 4 points\n", "",
           "  exact aiming, after 1 / 2 / 4 points", run.sigma);
    printf("  cam");
    for (int k = 0; k < 2; k++) {
        for (int l = 0; l < probe_level_count; l++)
            printf("  %d: mean  worst", probe_levels[l]);
        printf(k == 0 ? "  |" : "\n");
    }
    for (const camera_results &c : all) {
        printf("  %3d", c.sensor.camera);
        for (int l = 0; l < probe_level_count; l++)
            print_stats(c.exact.predictions[l]);
        printf("  |");
        for (int l = 0; l < probe_level_count; l++) {
            prediction_stats merged;
            for (const run_result &r : c.noisy) {
                merged.sum += r.predictions[l].sum;
                merged.count += r.predictions[l].count;
                merged.worst = std::max(merged.worst, r.predictions[l].worst);
            }
            print_stats(merged);
        }
        printf("\n");
    }
}

void print_model_errors(const std::vector<camera_results> &all)
{
    printf("\n4. Sources of the exact-aiming error: the same fit in double precision with an exact "
           "pinhole\n");
    printf("4a. The camera model: the service converts every target offset with a model at (0, "
           "%g), roll 0\n",
           nominal_tilt);
    printf("  %-30s|  %-29s|  %-29s|  %s\n", "              mounting", "   model (0, -40), roll 0",
           " model at true tilt, roll 0", " model (0, -40), true roll");
    printf("  cam      tilt    roll   hfov  |");
    for (int k = 0; k < 3; k++)
        printf("   pan err  tilt err     dist%s", k < 2 ? "  |" : "\n");
    for (const camera_results &c : all) {
        const sensor_truth &s = c.sensor;
        const std::vector<data_point> &points = c.exact.points;
        double pan = 0, tilt = 0;
        printf("  %3d  %8.3f %7.3f %6.1f  |", s.camera, s.tilt, s.roll, s.hfov);
        fit_in_double(s, points, { nominal_tilt, 0, FALSE, FALSE }, &pan, &tilt);
        print_triple(pan, tilt, s.pan, s.tilt);
        printf("  |");
        fit_in_double(s, points, { s.tilt, 0, FALSE, FALSE }, &pan, &tilt);
        print_triple(pan, tilt, s.pan, s.tilt);
        printf("  |");
        fit_in_double(s, points, { nominal_tilt, s.roll, FALSE, FALSE }, &pan, &tilt);
        print_triple(pan, tilt, s.pan, s.tilt);
        printf("\n");
    }
    printf("  (model at true tilt, roll 0: what is left is the roll's share; model at -40 with the "
           "true roll:\n"
           "   the tilt's share; with both true the fit is exact, and so is a fit of the centre "
           "target alone)\n");
}

/* Each exact-aiming data point's own centre estimate in the double fit of 4a. */
void print_point_estimates(const std::vector<camera_results> &all)
{
    printf("\n4b. Each data point's own centre estimate with exact aiming (the double fit of 4a on "
           "that point alone):\n"
           "    estimate - truth, pan / tilt; the weighted mean of 4a is what is left after they "
           "partly cancel\n");
    printf("  cam");
    for (const target &t : targets) {
        g_autofree gchar *name = g_strdup_printf("(%g, %g)", t.x, t.y);
        printf("  %13s", name);
    }
    printf("\n");
    for (const camera_results &c : all) {
        const sensor_truth &s = c.sensor;
        printf("  %3d", s.camera);
        for (const data_point &point : c.exact.points) {
            double pan = 0, tilt = 0;
            fit_in_double(s, { point }, { nominal_tilt, 0, FALSE, FALSE }, &pan, &tilt);
            printf("  %+6.3f/%+6.3f", tidy(wrap_pan(pan - s.pan), 3), tidy(tilt - s.tilt, 3));
        }
        printf("\n");
    }
}

void print_rounding(const std::vector<camera_results> &all)
{
    printf("\n4c. Rounding in the service: its saved centre minus the double-precision fit of 4a, "
           "step by step\n");
    printf("  %3s%-21s%-21s%-21s%-21s  %s\n", "", "   float targets cut", "   PTZ position as",
           "   fixed point 2^-16", "   total: saved", "saved =");
    printf("  %3s%-21s%-21s%-21s%-21s  %s\n", "", "   to whole pixels", "   reported (4 dp)",
           "   and float", "   minus double fit", "replica");
    printf("  cam");
    for (int k = 0; k < 4; k++)
        printf("%11s%10s", "pan", "tilt");
    printf("\n");
    int replica_mismatches = 0, replica_runs = 0;
    double worst_fixed = 0, worst_pinhole = 0;
    for (const camera_results &c : all) {
        const sensor_truth &s = c.sensor;
        const std::vector<data_point> &points = c.exact.points;
        double p0 = 0, t0 = 0, p1 = 0, t1 = 0, p2 = 0, t2 = 0, p3 = 0, t3 = 0;
        fit_in_double(s, points, { nominal_tilt, 0, FALSE, FALSE }, &p0, &t0);
        fit_in_double(s, points, { nominal_tilt, 0, TRUE, FALSE }, &p1, &t1);
        fit_in_double(s, points, { nominal_tilt, 0, TRUE, TRUE }, &p2, &t2);
        fit_as_service(s, points, &p3, &t3);
        printf("  %3d", s.camera);
        print_pair(p1, t1, p0, t0);
        print_pair(p2, t2, p1, t1);
        print_pair(p3, t3, p2, t2);
        print_pair(c.exact.saved_pan, c.exact.saved_tilt, p0, t0);
        printf("  %s\n", p3 == c.exact.saved_pan && t3 == c.exact.saved_tilt ? "yes" : "NO");
        worst_fixed = std::max(worst_fixed, fixed_point_deviation(s));
        worst_pinhole = std::max(worst_pinhole, c.pinhole_deviation);
        for (const std::vector<run_result> *list : { &c.noisy, &c.stressed })
            for (const run_result &r : *list) {
                if (!r.saved)
                    continue;
                fit_as_service(s, r.points, &p3, &t3);
                replica_runs++;
                replica_mismatches += p3 == r.saved_pan && t3 == r.saved_tilt ? 0 : 1;
            }
    }
    printf("  Checks: the replica of the service's arithmetic differs from the saved centre in %d "
           "of the %d\n"
           "  noisy runs; the geometry library's fixed-point results lie at most %.2e deg from the "
           "double\n"
           "  pinhole (half a step, 2^-17, is %.2e); the double pinhole at each sensor's true pose "
           "lies at most\n"
           "  %.2e deg from the world's ground truth.\n",
           replica_mismatches, replica_runs, worst_fixed, ldexp(1.0, -17), worst_pinhole);
}

void print_report(const settings &run, const std::vector<camera_results> &all)
{
    printf("Manual calibration accuracy, scene %s\n", run.label.c_str());
    printf("  Targets (x, y):");
    for (const target &t : targets)
        printf(" (%g, %g)", t.x, t.y);
    printf(", in that order, picked in the sensor's\n"
           "  native image.  The operator aims at each target's true direction exactly, and with "
           "Gaussian aiming\n"
           "  noise of %.2f deg in pan and in tilt (%d runs per sensor, seeds %d + 100 * camera + "
           "run); a refused\n"
           "  target is re-aimed up to %d times.  Degrees; error = saved - truth; dist = angle on "
           "the sphere.\n",
           run.sigma, run.runs, run.seed_base, attempts_per_target);
    print_sensors(all);
    print_saved_errors(run, all);
    print_outliers(run, all);
    print_predictions(run, all);
    print_model_errors(all);
    print_point_estimates(all);
    print_rounding(all);
}

/* --- results as JSON, so that one process per camera can do the work and another report it ---- */

json_t *sensor_to_json(const sensor_truth &s)
{
    return json_pack("{si sf sf sf sf sf sf sf si si}", "camera", s.camera, "pan", s.pan, "tilt",
                     s.tilt, "roll", s.roll, "hfov", s.hfov, "vfov", s.vfov, "lens_hfov",
                     s.lens_hfov, "lens_vfov", s.lens_vfov, "width", s.width, "height", s.height);
}

gboolean sensor_from_json(json_t *json, sensor_truth *s)
{
    return json_unpack(json, "{si sF sF sF sF sF sF sF si si}", "camera", &s->camera, "pan",
                       &s->pan, "tilt", &s->tilt, "roll", &s->roll, "hfov", &s->hfov, "vfov",
                       &s->vfov, "lens_hfov", &s->lens_hfov, "lens_vfov", &s->lens_vfov, "width",
                       &s->width, "height", &s->height) == 0;
}

json_t *run_to_json(const run_result &r)
{
    json_t *points = json_array();
    for (size_t i = 0; i < r.points.size(); i++) {
        const data_point &p = r.points[i];
        json_array_append_new(points, json_pack("[ffffff f]", p.x, p.y, p.aimed_pan, p.aimed_tilt,
                                                p.reported_pan, p.reported_tilt, r.aim_errors[i]));
    }
    json_t *predictions = json_array();
    for (const prediction_stats &p : r.predictions)
        json_array_append_new(predictions, json_pack("[ffi]", p.sum, p.worst, p.count));
    return json_pack("{so so si si si si si si sb sf sf}", "points", points, "predictions",
                     predictions, "confirmations", r.confirmations, "refused", r.refused,
                     "refused_good", r.refused_good, "refused_for_old", r.refused_for_old,
                     "accepted_bad", r.accepted_bad, "targets_given_up", r.targets_given_up,
                     "saved", r.saved, "saved_pan", r.saved_pan, "saved_tilt", r.saved_tilt);
}

gboolean run_from_json(json_t *json, run_result *r)
{
    json_t *points = nullptr, *predictions = nullptr;
    int saved = 0;
    if (json_unpack(json, "{so so si si si si si si sb sF sF}", "points", &points, "predictions",
                    &predictions, "confirmations", &r->confirmations, "refused", &r->refused,
                    "refused_good", &r->refused_good, "refused_for_old", &r->refused_for_old,
                    "accepted_bad", &r->accepted_bad, "targets_given_up", &r->targets_given_up,
                    "saved", &saved, "saved_pan", &r->saved_pan, "saved_tilt",
                    &r->saved_tilt) != 0 ||
        !json_is_array(points) || json_array_size(predictions) != probe_level_count)
        return FALSE;
    r->saved = saved != 0;
    size_t i = 0;
    json_t *item = nullptr;
    json_array_foreach(points, i, item)
    {
        data_point p;
        double aim_error = 0;
        if (json_unpack(item, "[FFFFFFF]", &p.x, &p.y, &p.aimed_pan, &p.aimed_tilt, &p.reported_pan,
                        &p.reported_tilt, &aim_error) != 0)
            return FALSE;
        r->points.push_back(p);
        r->aim_errors.push_back(aim_error);
    }
    json_array_foreach(predictions, i, item)
    {
        prediction_stats &p = r->predictions[i];
        if (json_unpack(item, "[FFi]", &p.sum, &p.worst, &p.count) != 0)
            return FALSE;
    }
    return TRUE;
}

json_t *runs_to_json(const std::vector<run_result> &runs)
{
    json_t *list = json_array();
    for (const run_result &r : runs)
        json_array_append_new(list, run_to_json(r));
    return list;
}

gboolean runs_from_json(json_t *json, std::vector<run_result> *runs)
{
    if (!json_is_array(json))
        return FALSE;
    size_t i = 0;
    json_t *item = nullptr;
    json_array_foreach(json, i, item)
    {
        run_result r;
        if (!run_from_json(item, &r))
            return FALSE;
        runs->push_back(r);
    }
    return TRUE;
}

gboolean save_results(const char *path, const settings &run, const std::vector<camera_results> &all,
                      GError **error)
{
    g_autoptr(json_t) cameras = json_array();
    for (const camera_results &c : all)
        json_array_append_new(cameras,
                              json_pack("{so sf so so so}", "sensor", sensor_to_json(c.sensor),
                                        "pinhole_deviation", c.pinhole_deviation, "exact",
                                        run_to_json(c.exact), "noisy", runs_to_json(c.noisy),
                                        "stressed", runs_to_json(c.stressed)));
    g_autoptr(json_t)
        root = json_pack("{ss si sf si sf si sO}", "label", run.label.c_str(), "runs", run.runs,
                         "noise", run.sigma, "stress_runs", run.stress_runs, "stress_noise",
                         run.stress_sigma, "seed", run.seed_base, "cameras", cameras);
    if (!root || json_dump_file(root, path, JSON_COMPACT) != 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write %s", path);
        return FALSE;
    }
    return TRUE;
}

/* Adds the cameras of a results file; the settings are those of the first file. */
gboolean load_results(const char *path, gboolean first, settings *run,
                      std::vector<camera_results> *all, GError **error)
{
    json_error_t json_error;
    g_autoptr(json_t) root = json_load_file(path, 0, &json_error);
    const char *label = nullptr;
    json_t *cameras = nullptr;
    settings read;
    if (!root ||
        json_unpack(root, "{ss si sF si sF si so}", "label", &label, "runs", &read.runs, "noise",
                    &read.sigma, "stress_runs", &read.stress_runs, "stress_noise",
                    &read.stress_sigma, "seed", &read.seed_base, "cameras", &cameras) != 0 ||
        !json_is_array(cameras)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: not a results file (%s)", path,
                    root ? "members" : json_error.text);
        return FALSE;
    }
    read.label = label;
    if (first)
        *run = read;
    size_t i = 0;
    json_t *item = nullptr;
    json_array_foreach(cameras, i, item)
    {
        camera_results c;
        if (!sensor_from_json(json_object_get(item, "sensor"), &c.sensor) ||
            !run_from_json(json_object_get(item, "exact"), &c.exact) ||
            !runs_from_json(json_object_get(item, "noisy"), &c.noisy) ||
            !runs_from_json(json_object_get(item, "stressed"), &c.stressed)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: camera %zu unreadable",
                        path, i);
            return FALSE;
        }
        c.pinhole_deviation = json_number_value(json_object_get(item, "pinhole_deviation"));
        all->push_back(c);
    }
    return TRUE;
}

/* Every calibration of the listed cameras on the simulated camera of DBUS_SYSTEM_BUS_ADDRESS. */
gboolean measure(const settings &run, const char *camera_list, std::vector<camera_results> *all,
                 GError **error)
{
    bus = bounded_bus_connect(nullptr, control_timeout_ms, error);
    if (!bus) {
        g_prefix_error(error, "no simulated camera on the bus: ");
        return FALSE;
    }
    json_add_supported_api_version(1, 0);
    events_init();

    sensor_truth sensors[4];
    gboolean ok = read_truth(sensors, error);
    g_auto(GStrv) cameras = g_strsplit(camera_list, ",", -1);
    for (gchar **c = cameras; ok && *c; c++) {
        const int camera = atoi(*c);
        if (camera < 1 || camera > 4) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "no camera %s", *c);
            ok = FALSE;
            break;
        }
        const sensor_truth &sensor = sensors[camera - 1];
        camera_results results;
        results.sensor = sensor;
        ok = pinhole_check(sensor, &results.pinhole_deviation, error) &&
             run_calibration(sensor, 0, 0, TRUE, &results.exact, error);
        for (int r = 0; ok && r < run.runs; r++) {
            run_result result;
            ok = run_calibration(sensor, run.sigma, run.seed_base + 100 * camera + r, TRUE, &result,
                                 error);
            results.noisy.push_back(result);
        }
        for (int r = 0; ok && r < run.stress_runs && run.stress_sigma > 0; r++) {
            run_result result;
            ok = run_calibration(sensor, run.stress_sigma, run.seed_base + 100 * camera + 50 + r,
                                 FALSE, &result, error);
            results.stressed.push_back(result);
        }
        all->push_back(results);
    }
    if (!ok)
        api_call("abortManualCalibration", nullptr, nullptr, nullptr);
    events_cleanup();
    json_free_supported_api_versions();
    g_clear_object(&bus);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const char *label = "(unnamed)", *camera_list = "1,2,3,4", *save = nullptr;
    gint runs = 5, stress_runs = 3, seed_base = 1000;
    gdouble sigma = 0.5, stress_sigma = 5.0;
    gboolean report = FALSE;
    GOptionEntry entries[] = {
        { "label", 0, 0, G_OPTION_ARG_STRING, &label, "Name of the scene in the report", "TEXT" },
        { "runs", 0, 0, G_OPTION_ARG_INT, &runs, "Noisy calibrations per sensor (5)", "N" },
        { "noise", 0, 0, G_OPTION_ARG_DOUBLE, &sigma, "Aiming noise, degrees (0.5)", "DEG" },
        { "stress-noise", 0, 0, G_OPTION_ARG_DOUBLE, &stress_sigma,
          "Heavy aiming noise for the outlier rule (5)", "DEG" },
        { "stress-runs", 0, 0, G_OPTION_ARG_INT, &stress_runs,
          "Heavy-noise calibrations per sensor (3; 0: none)", "N" },
        { "seed", 0, 0, G_OPTION_ARG_INT, &seed_base, "Base of the noise seeds (1000)", "N" },
        { "cameras", 0, 0, G_OPTION_ARG_STRING, &camera_list, "Cameras to calibrate (1,2,3,4)",
          "LIST" },
        { "save", 0, 0, G_OPTION_ARG_FILENAME, &save,
          "Write the results to FILE instead of the report", "FILE" },
        { "report", 0, 0, G_OPTION_ARG_NONE, &report, "Report the results files given as arguments",
          nullptr },
        { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
    };
    g_autoptr(GOptionContext) options = g_option_context_new(
        "[RESULTS...] - manual calibration accuracy on the simulated camera");
    g_option_context_add_main_entries(options, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(options, &argc, &argv, &error) || runs < 1 || stress_runs < 0 ||
        sigma < 0 || (report && argc < 2) || (!report && argc > 1)) {
        fprintf(stderr, "manual_accuracy: %s\n",
                error ? error->message : "bad option value or arguments");
        return 2;
    }

    settings run = { label, runs, sigma, stress_runs, stress_sigma, seed_base };
    std::vector<camera_results> all;
    gboolean ok = TRUE;
    if (report) {
        for (int i = 1; ok && i < argc; i++)
            ok = load_results(argv[i], i == 1, &run, &all, &error);
        std::sort(all.begin(), all.end(), [](const camera_results &a, const camera_results &b) {
            return a.sensor.camera < b.sensor.camera;
        });
    } else {
        ok = measure(run, camera_list, &all, &error);
    }
    if (ok && save)
        ok = save_results(save, run, all, &error);
    else if (ok)
        print_report(run, all);
    if (!ok) {
        fprintf(stderr, "manual_accuracy: %s\n", error->message);
        return 1;
    }
    return 0;
}
