/*
 * manual_accuracy: how close a manual calibration comes to the simulated world's ground truth.
 *
 * Drives the manual calibration API in process (get_positioning_calibration_response, the same
 * code the FastCGI intake calls) against a running simulated camera (DBUS_SYSTEM_BUS_ADDRESS names
 * its bus; aimcal itself need not run).  The operator is played through camsim's control
 * interface: the true direction of every picked target (GetPixelDirection), optionally with
 * Gaussian aiming noise in pan and tilt, MovePtz, and a bounded wait until GetPtzPosition says the
 * PTZ camera has stopped.  Every sensor is calibrated with exact aiming, then repeatedly with
 * aiming noise (fixed seeds), then with heavy noise to watch the outlier rule, each from no stored
 * lens model; the saved centre is read back from the PTZ agent.  Beside the service's result the
 * same fit is computed in double precision with an exact pinhole and one fixed camera model: the
 * model the fit was first written with (pointed at the nominal pan 0, tilt -40, roll 0) and models
 * that know the sensor's true tilt or roll, which show what converting from the sensor's own
 * direction and fitting its roll take out; and the sensor's true model, against which the saved
 * centre shows what the service's own arithmetic leaves (targets handed to the geometry library in
 * finer pixels, the position as reported, the library's fixed point, single precision, the
 * rounds' settling).
 *
 *   manual_accuracy [--label TEXT] [--runs N] [--noise DEG] [--stress-noise DEG] [--stress-runs N]
 *                   [--seed N] [--cameras LIST] [--variant NAME] [--save FILE]
 *   manual_accuracy --report FILE...
 *   manual_accuracy --report --mends FILE...
 *
 * Prints the tables on standard output, or with --save writes the results as JSON, so that one
 * camera per simulated camera can be calibrated at the same time (bench/manual_accuracy.sh) and
 * --report prints the tables of several such files together.  --variant names the code measured
 * in the results (default "current"); --report --mends compares variants (bench/manual_accuracy.sh
 * --mends): per scene one table with a column per variant, in the order the files' variants first
 * appear, and then the goals, judged on the last variant against "as written" over every scene.
 * Exit status 1 when the camera cannot be reached or the service answers an error that a
 * calibration does not expect.
 */
#include <math.h>
#include <stdarg.h>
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
#include "calibration_common/lens_store.h"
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
    /* Each calibration on its own: no lens model that an earlier one stored. */
    if (!lens_store_forget(static_cast<guint>(sensor.camera), error))
        return FALSE;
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

/*
 * The factor by which the service hands the geometry library a picture and its pixels finer than
 * whole pixels, so that a target keeps its fraction of a pixel: the largest whole factor up to 16
 * that keeps the picture within the library's 65535 pixels a side.
 */
gint fine_unit(const sensor_truth &sensor)
{
    return CLAMP(65535 / std::max(std::max(sensor.width, sensor.height), 1), 1, 16);
}

/* The camera model of a fit in double precision, and which of the service's roundings it takes
 * over. */
struct fit_options {
    double model_pan, model_tilt; /* direction of the camera model */
    double model_roll;
    gboolean fine_targets; /* single-precision targets rounded to the finer pixel, as the service
                              hands them to the geometry library */
    gboolean
        reported_position; /* the PTZ position as reported (4 decimals) and stored in single precision */
};

/* The service's weighted fit in double precision with the exact pinhole and one fixed model. */
void fit_in_double(const sensor_truth &sensor, const std::vector<data_point> &points,
                   const fit_options &options, double *pan, double *tilt)
{
    double sum_cos = 0, sum_sin = 0, weight_pan = 0, sum_tilt = 0, weight_tilt = 0;
    for (const data_point &point : points) {
        double x = point.x, y = point.y, u = 0, v = 0;
        if (options.fine_targets) {
            const double unit = fine_unit(sensor);
            x = static_cast<gfloat>(x);
            y = static_cast<gfloat>(y);
            u = static_cast<double>(lround((x + 1.0) * sensor.width / 2.0 * unit)) / unit;
            v = static_cast<double>(lround((1.0 - y) * sensor.height / 2.0 * unit)) / unit;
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
        pinhole_pixel(options.model_pan, options.model_tilt, options.model_roll, sensor.lens_hfov,
                      sensor.lens_vfov, sensor.width, sensor.height, u, v, &g_pan, &g_tilt);
        const double centre_pan = wrap_pan(ptz_pan - g_pan + options.model_pan);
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

/* The model the fit was first written with: the nominal direction, no roll. */
fit_options nominal_model()
{
    return { nominal_pan, nominal_tilt, 0, FALSE, FALSE };
}

/* The sensor's true model: its own direction and roll. */
fit_options true_model(const sensor_truth &sensor)
{
    return { sensor.pan, sensor.tilt, sensor.roll, FALSE, FALSE };
}

/*
 * Largest difference between the geometry library (fixed point) and the double pinhole over the
 * targets, with the library used as the service uses it: the picture and its pixels fine_unit
 * times finer, pointed at the sensor's direction (the true one, on which the service's rounds
 * settle with exact aiming).
 */
double fixed_point_deviation(const sensor_truth &sensor)
{
    const gint unit = fine_unit(sensor);
    const gint width = sensor.width * unit, height = sensor.height * unit;
    const gfloat pan = static_cast<gfloat>(sensor.pan), tilt = static_cast<gfloat>(sensor.tilt);
    gimbalgeo_context *context = gimbalgeo_context_create();
    g_assert(context);
    gimbalgeo_set_pic_dim(context, width, height);
    gimbalgeo_set_pantilt_f(context, pan, tilt);
    gimbalgeo_set_vert_fov_f(context, static_cast<gfloat>(sensor.lens_vfov));
    gimbalgeo_set_horiz_fov_f(context, static_cast<gfloat>(sensor.lens_hfov));
    double worst = 0;
    for (const target &t : targets) {
        const gint column = static_cast<gint>(lround((t.x + 1.0) * width / 2.0));
        const gint row = static_cast<gint>(lround((1.0 - t.y) * height / 2.0));
        gint32 fixed_pan = 0, fixed_tilt = 0;
        gimbalgeo_to_ptz_x(context, &fixed_pan, &fixed_tilt, column, row);
        double ray_pan = 0, ray_tilt = 0;
        pinhole_pixel(pan, tilt, 0, static_cast<gfloat>(sensor.lens_hfov),
                      static_cast<gfloat>(sensor.lens_vfov), width, height, column, row, &ray_pan,
                      &ray_tilt);
        worst = std::max(worst, fabs(wrap_pan(fixed_pan * qs_xtof_tab[16] - ray_pan)));
        worst = std::max(worst, fabs(fixed_tilt * qs_xtof_tab[16] - ray_tilt));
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
    std::string variant; /* the code measured: "current", or a variant of a comparison */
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
           "pinhole, with the\n"
           "   camera model the fit was first written with (4a, 4b) and with the sensor's true "
           "model (4c)\n");
    printf("4a. The camera model as first written: every target offset converted with a model at "
           "(0, %g), roll 0;\n"
           "    the service now converts from the direction and roll its rounds find (4c)\n",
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
        fit_in_double(s, points, nominal_model(), &pan, &tilt);
        print_triple(pan, tilt, s.pan, s.tilt);
        printf("  |");
        fit_in_double(s, points, { nominal_pan, s.tilt, 0, FALSE, FALSE }, &pan, &tilt);
        print_triple(pan, tilt, s.pan, s.tilt);
        printf("  |");
        fit_in_double(s, points, { nominal_pan, nominal_tilt, s.roll, FALSE, FALSE }, &pan, &tilt);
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
            fit_in_double(s, { point }, nominal_model(), &pan, &tilt);
            printf("  %+6.3f/%+6.3f", tidy(wrap_pan(pan - s.pan), 3), tidy(tilt - s.tilt, 3));
        }
        printf("\n");
    }
}

void print_rounding(const std::vector<camera_results> &all)
{
    int unit_low = 16, unit_high = 1;
    for (const camera_results &c : all) {
        unit_low = std::min(unit_low, fine_unit(c.sensor));
        unit_high = std::max(unit_high, fine_unit(c.sensor));
    }
    char unit[32];
    if (unit_low == unit_high)
        snprintf(unit, sizeof unit, "%d", unit_low);
    else
        snprintf(unit, sizeof unit, "%d to %d", unit_low, unit_high);
    printf("\n4c. The service's own arithmetic: its saved centre minus the same fit in double "
           "precision with the\n"
           "    sensor's true model (its direction and roll), step by step\n");
    printf("  %3s%-21s%-21s%-21s%s\n", "", "   float targets in", "   PTZ position as",
           "   the rest: 2^-16,", "   total: saved");
    printf("  %3s%-21s%-21s%-21s%s\n", "", "   finer pixels", "   reported (4 dp)",
           "   float, the rounds", "   minus double fit");
    printf("  cam");
    for (int k = 0; k < 4; k++)
        printf("%11s%10s", "pan", "tilt");
    printf("\n");
    double worst_fixed = 0, worst_pinhole = 0;
    for (const camera_results &c : all) {
        const sensor_truth &s = c.sensor;
        const std::vector<data_point> &points = c.exact.points;
        fit_options model = true_model(s);
        double p0 = 0, t0 = 0, p1 = 0, t1 = 0, p2 = 0, t2 = 0;
        fit_in_double(s, points, model, &p0, &t0);
        model.fine_targets = TRUE;
        fit_in_double(s, points, model, &p1, &t1);
        model.reported_position = TRUE;
        fit_in_double(s, points, model, &p2, &t2);
        printf("  %3d", s.camera);
        print_pair(p1, t1, p0, t0);
        print_pair(p2, t2, p1, t1);
        print_pair(c.exact.saved_pan, c.exact.saved_tilt, p2, t2);
        print_pair(c.exact.saved_pan, c.exact.saved_tilt, p0, t0);
        printf("\n");
        worst_fixed = std::max(worst_fixed, fixed_point_deviation(s));
        worst_pinhole = std::max(worst_pinhole, c.pinhole_deviation);
    }
    printf("  (finer pixels: 1/%s of a pixel, as the service hands targets to the geometry "
           "library; the rest:\n"
           "   the library's fixed point, single precision, and the direction and roll on which "
           "the service's\n"
           "   rounds settle)\n",
           unit);
    printf("  Checks: the geometry library's fixed-point results, used as the service uses them "
           "(the picture %s\n"
           "  times finer, pointed at the sensor's direction), lie at most %.2e deg from the "
           "double pinhole\n"
           "  (half a step, 2^-17, is %.2e); the double pinhole at each sensor's true pose lies "
           "at most %.2e deg\n"
           "  from the world's ground truth.\n",
           unit, worst_fixed, ldexp(1.0, -17), worst_pinhole);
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

/* --- the variants side by side ----------------------------------------------------------------- */

/* What the comparison of variants judges the last one by. */
const double goal_exact_degrees = 0.02;
const double goal_prediction_degrees = 0.1;
const int goal_prediction_level = 1; /* index into probe_levels: after 2 points */
const int variant_column = 16;

/* One results file: one scene, one variant, its cameras. */
struct results_file {
    settings run;
    std::vector<camera_results> cameras;
};

/* The results of one scene and one variant, camera by camera (NULL where there are none). */
struct scene_variant {
    const settings *run = nullptr;
    const camera_results *cameras[4] = { nullptr, nullptr, nullptr, nullptr };
};

/* The scenes in the order they first appear, each with its variants in the order they first
 * appear over all the files. */
struct variant_grid {
    std::vector<std::string> labels, variants;
    std::vector<std::vector<scene_variant>> cells; /* [scene][variant] */
};

size_t index_of(std::vector<std::string> *names, const std::string &name)
{
    const auto at = std::find(names->begin(), names->end(), name);
    if (at != names->end())
        return static_cast<size_t>(at - names->begin());
    names->push_back(name);
    return names->size() - 1;
}

variant_grid make_grid(const std::vector<results_file> &files)
{
    variant_grid grid;
    for (const results_file &f : files) {
        index_of(&grid.labels, f.run.label);
        index_of(&grid.variants, f.run.variant);
    }
    grid.cells.assign(grid.labels.size(), std::vector<scene_variant>(grid.variants.size()));
    for (const results_file &f : files) {
        scene_variant &cell = grid.cells[index_of(&grid.labels, f.run.label)]
                                        [index_of(&grid.variants, f.run.variant)];
        if (!cell.run)
            cell.run = &f.run;
        for (const camera_results &c : f.cameras)
            if (c.sensor.camera >= 1 && c.sensor.camera <= 4)
                cell.cameras[c.sensor.camera - 1] = &c;
    }
    return grid;
}

/* The settings of a scene: those of its first variant that has any. */
const settings *scene_settings(const std::vector<scene_variant> &row)
{
    for (const scene_variant &cell : row)
        if (cell.run)
            return cell.run;
    return nullptr;
}

/* Whether any variant of the scene has results of the camera (1 to 4). */
gboolean scene_has_camera(const std::vector<scene_variant> &row, int camera)
{
    for (const scene_variant &cell : row)
        if (cell.cameras[camera - 1])
            return TRUE;
    return FALSE;
}

double exact_error(const camera_results &c)
{
    return angular_distance(c.exact.saved_pan, c.exact.saved_tilt, c.sensor.pan, c.sensor.tilt);
}

/* Mean angular error of the saved noisy runs; FALSE when none was saved. */
gboolean noisy_mean_error(const camera_results &c, double *mean, int *saved)
{
    error_stats noisy;
    for (const run_result &r : c.noisy)
        if (r.saved)
            add_error(&noisy, c.sensor, r.saved_pan, r.saved_tilt);
    *saved = noisy.count;
    *mean = noisy.count > 0 ? noisy.sum_dist / noisy.count : 0;
    return noisy.count > 0;
}

/* Mean prediction error at one level over the noisy runs. */
double noisy_prediction_mean(const camera_results &c, int level)
{
    double sum = 0;
    int count = 0;
    for (const run_result &r : c.noisy) {
        sum += r.predictions[level].sum;
        count += r.predictions[level].count;
    }
    return count > 0 ? sum / count : 0;
}

/* Points refused over the runs of every camera of a scene and variant; -1 without cameras. */
int refused_points(const scene_variant &cell, gboolean stressed)
{
    int refused = -1;
    for (const camera_results *c : cell.cameras) {
        if (!c)
            continue;
        refused = std::max(refused, 0);
        for (const run_result &r : stressed ? c->stressed : c->noisy)
            refused += r.refused;
    }
    return refused;
}

void print_row_label(const char *format, ...) G_GNUC_PRINTF(1, 2);

void print_row_label(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree gchar *text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    printf("    %-34s", text);
}

void print_cell(const char *text)
{
    printf("%*s", variant_column, text);
}

void print_refused_row(const std::vector<scene_variant> &row, double sigma, int runs,
                       gboolean stressed)
{
    print_row_label("noise %.2f deg, %d run%s a sensor", sigma, runs, runs == 1 ? "" : "s");
    for (const scene_variant &cell : row) {
        const int refused = refused_points(cell, stressed);
        g_autofree gchar *text = refused < 0 ? g_strdup("-") : g_strdup_printf("%d", refused);
        print_cell(text);
    }
    printf("\n");
}

void print_scene_variants(const variant_grid &grid, size_t scene)
{
    const std::vector<scene_variant> &row = grid.cells[scene];
    const settings &run = *scene_settings(row);
    printf("Manual calibration, scene %s: the variants side by side (degrees on the sphere)\n",
           grid.labels[scene].c_str());
    printf("    %-34s", "");
    for (const std::string &variant : grid.variants)
        print_cell(variant.c_str());
    printf("\n  Saved centre against the ground truth, exact aiming\n");
    for (int camera = 1; camera <= 4; camera++) {
        if (!scene_has_camera(row, camera))
            continue;
        print_row_label("camera %d", camera);
        for (const scene_variant &cell : row) {
            const camera_results *c = cell.cameras[camera - 1];
            g_autofree gchar *text = c ? g_strdup_printf("%.4f", exact_error(*c)) : g_strdup("-");
            print_cell(text);
        }
        printf("\n");
    }
    printf("  Saved centre against the ground truth, aiming noise %.2f deg: mean of %d runs\n",
           run.sigma, run.runs);
    for (int camera = 1; camera <= 4; camera++) {
        if (!scene_has_camera(row, camera))
            continue;
        print_row_label("camera %d", camera);
        for (const scene_variant &cell : row) {
            const camera_results *c = cell.cameras[camera - 1];
            double mean = 0;
            int saved = 0;
            g_autofree gchar *text = nullptr;
            if (!c || !noisy_mean_error(*c, &mean, &saved))
                text = g_strdup("-");
            else if (saved < static_cast<int>(c->noisy.size()))
                text = g_strdup_printf("%.4f (%zu lost)", mean, c->noisy.size() - saved);
            else
                text = g_strdup_printf("%.4f", mean);
            print_cell(text);
        }
        printf("\n");
    }
    printf("  Outlier rule: points refused (error 14), every sensor together\n");
    print_refused_row(row, run.sigma, run.runs, FALSE);
    if (run.stress_runs > 0 && run.stress_sigma > 0)
        print_refused_row(row, run.stress_sigma, run.stress_runs, TRUE);
    printf("  Prediction of selectCalibrationTarget, %zu probes: worst with exact aiming / mean "
           "with noise\n",
           G_N_ELEMENTS(probes));
    for (int camera = 1; camera <= 4; camera++) {
        if (!scene_has_camera(row, camera))
            continue;
        for (int l = 0; l < probe_level_count; l++) {
            print_row_label("camera %d, after %d point%s", camera, probe_levels[l],
                            probe_levels[l] == 1 ? "" : "s");
            for (const scene_variant &cell : row) {
                const camera_results *c = cell.cameras[camera - 1];
                g_autofree gchar *text = c ? g_strdup_printf("%.3f / %.3f",
                                                             c->exact.predictions[l].worst,
                                                             noisy_prediction_mean(*c, l))
                                           : g_strdup("-");
                print_cell(text);
            }
            printf("\n");
        }
    }
}

const char *met(gboolean ok)
{
    return ok ? "met" : "missed";
}

/* The goals, judged on the last variant against "as written" (the first variant when there is
 * none of that name), over every scene. */
void print_variant_goals(const variant_grid &grid)
{
    const size_t last = grid.variants.size() - 1;
    size_t base = 0;
    for (size_t v = 0; v < grid.variants.size(); v++)
        if (grid.variants[v] == "as written")
            base = v;
    const char *last_name = grid.variants[last].c_str(), *base_name = grid.variants[base].c_str();
    const char *scenes = grid.labels.size() == 2 ? "both scenes" : "every scene";
    printf("\nGoals (\"%s\" against \"%s\", over", last_name, base_name);
    for (size_t scene = 0; scene < grid.labels.size(); scene++)
        printf("%s %s", scene == 0 ? "" : (scene + 1 == grid.labels.size() ? " and" : ","),
               grid.labels[scene].c_str());
    printf("):\n");

    /* Exact aiming and the prediction after 2 points, on the last variant alone. */
    double worst_exact = -1, worst_prediction = -1;
    std::string worst_exact_where, worst_prediction_where;
    int missing = 0;
    for (size_t scene = 0; scene < grid.labels.size(); scene++)
        for (int camera = 1; camera <= 4; camera++) {
            if (!scene_has_camera(grid.cells[scene], camera))
                continue;
            const camera_results *c = grid.cells[scene][last].cameras[camera - 1];
            if (!c) {
                missing++;
                continue;
            }
            const std::string where = grid.labels[scene] + " camera " + std::to_string(camera);
            if (exact_error(*c) > worst_exact) {
                worst_exact = exact_error(*c);
                worst_exact_where = where;
            }
            const double prediction = c->exact.predictions[goal_prediction_level].worst;
            if (prediction > worst_prediction) {
                worst_prediction = prediction;
                worst_prediction_where = where;
            }
        }
    g_autofree gchar *without = missing ? g_strdup_printf("; %d sensor(s) without results", missing)
                                        : g_strdup("");
    printf("  exact aiming, every sensor of %s within %.2f deg of the truth: %s\n"
           "    (worst %.4f deg, %s%s)\n",
           scenes, goal_exact_degrees, met(missing == 0 && worst_exact <= goal_exact_degrees),
           worst_exact, worst_exact_where.c_str(), without);

    /* Aiming noise: each sensor's mean error against the same sensor as written. */
    const settings &first = *scene_settings(grid.cells[0]);
    int label_width = 0;
    for (const std::string &label : grid.labels)
        label_width = std::max(label_width, static_cast<int>(label.size()));
    gboolean noise_ok = TRUE;
    std::string ratios;
    for (size_t scene = 0; scene < grid.labels.size(); scene++) {
        g_autofree gchar *label = g_strdup_printf("    %-*s", label_width,
                                                  grid.labels[scene].c_str());
        ratios += label;
        const char *separator = "";
        for (int camera = 1; camera <= 4; camera++) {
            if (!scene_has_camera(grid.cells[scene], camera))
                continue;
            const camera_results *a = grid.cells[scene][base].cameras[camera - 1];
            const camera_results *b = grid.cells[scene][last].cameras[camera - 1];
            double mean_a = 0, mean_b = 0;
            int saved_a = 0, saved_b = 0;
            g_autofree gchar *text = nullptr;
            if (!a || !b || !noisy_mean_error(*a, &mean_a, &saved_a) ||
                !noisy_mean_error(*b, &mean_b, &saved_b)) {
                noise_ok = FALSE;
                text = g_strdup_printf("%s camera %d -", separator, camera);
            } else {
                noise_ok = noise_ok && mean_b <= mean_a;
                text = mean_a > 0 ? g_strdup_printf("%s camera %d %.3f", separator, camera,
                                                    mean_b / mean_a)
                                  : g_strdup_printf("%s camera %d %.4f/%.4f", separator, camera,
                                                    mean_b, mean_a);
            }
            ratios += text;
            separator = ",";
        }
        ratios += "\n";
    }
    printf("  aiming noise %.2f deg, the mean error no worse than \"%s\" for any sensor: %s\n"
           "    mean error of \"%s\" over that of \"%s\", sensor by sensor:\n%s",
           first.sigma, base_name, met(noise_ok), last_name, base_name, ratios.c_str());
    printf("    (%d runs per sensor, the same seeds in every variant: a statistical comparison, in "
           "which a ratio\n"
           "     a little above 1 may be chance and one below 1 luck; more runs (--runs) narrow "
           "both)\n",
           first.runs);

    /* Refused points at the normal noise, scene by scene. */
    gboolean refused_ok = TRUE;
    std::string counts;
    for (size_t scene = 0; scene < grid.labels.size(); scene++) {
        const int a = refused_points(grid.cells[scene][base], FALSE);
        const int b = refused_points(grid.cells[scene][last], FALSE);
        refused_ok = refused_ok && a >= 0 && b >= 0 && b <= a;
        g_autofree gchar *text = g_strdup_printf("%s%s %d against %d", scene == 0 ? "" : ", ",
                                                 grid.labels[scene].c_str(), b, a);
        counts += text;
    }
    printf(
        "  points refused at the aiming noise of %.2f deg, no more than \"%s\" in any scene: %s\n"
        "    (%s)\n",
        first.sigma, base_name, met(refused_ok), counts.c_str());

    printf("  prediction after %d points within %.2f deg of the truth at every probe of every "
           "sensor, exact\n"
           "  aiming: %s\n"
           "    (worst %.3f deg, %s%s)\n",
           probe_levels[goal_prediction_level], goal_prediction_degrees,
           met(missing == 0 && worst_prediction <= goal_prediction_degrees), worst_prediction,
           worst_prediction_where.c_str(), without);
}

void print_variants_report(const std::vector<results_file> &files)
{
    const variant_grid grid = make_grid(files);
    for (size_t scene = 0; scene < grid.labels.size(); scene++) {
        if (scene > 0)
            printf("\n");
        print_scene_variants(grid, scene);
    }
    print_variant_goals(grid);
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
    g_autoptr(json_t) root = json_pack("{ss ss si sf si sf si sO}", "label", run.label.c_str(),
                                       "variant", run.variant.c_str(), "runs", run.runs, "noise",
                                       run.sigma, "stress_runs", run.stress_runs, "stress_noise",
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
    const char *label = nullptr, *variant = "current";
    json_t *cameras = nullptr;
    settings read;
    if (!root ||
        json_unpack(root, "{ss s?s si sF si sF si so}", "label", &label, "variant", &variant,
                    "runs", &read.runs, "noise", &read.sigma, "stress_runs", &read.stress_runs,
                    "stress_noise", &read.stress_sigma, "seed", &read.seed_base, "cameras",
                    &cameras) != 0 ||
        !json_is_array(cameras)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: not a results file (%s)", path,
                    root ? "members" : json_error.text);
        return FALSE;
    }
    read.label = label;
    read.variant = variant;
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
    const char *label = "(unnamed)", *camera_list = "1,2,3,4", *save = nullptr,
               *variant = "current";
    gint runs = 5, stress_runs = 3, seed_base = 1000;
    gdouble sigma = 0.5, stress_sigma = 5.0;
    gboolean report = FALSE, mends = FALSE;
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
        { "variant", 0, 0, G_OPTION_ARG_STRING, &variant,
          "Name of the code measured, kept in the results (current)", "NAME" },
        { "save", 0, 0, G_OPTION_ARG_FILENAME, &save,
          "Write the results to FILE instead of the report", "FILE" },
        { "report", 0, 0, G_OPTION_ARG_NONE, &report, "Report the results files given as arguments",
          nullptr },
        { "mends", 0, 0, G_OPTION_ARG_NONE, &mends,
          "With --report: the variants side by side, per scene, and the goals", nullptr },
        { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
    };
    g_autoptr(GOptionContext) options = g_option_context_new(
        "[RESULTS...] - manual calibration accuracy on the simulated camera");
    g_option_context_add_main_entries(options, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(options, &argc, &argv, &error) || runs < 1 || stress_runs < 0 ||
        sigma < 0 || (report && argc < 2) || (!report && argc > 1) || (mends && !report) ||
        (mends && save)) {
        fprintf(stderr, "manual_accuracy: %s\n",
                error ? error->message : "bad option value or arguments");
        return 2;
    }

    settings run = { label, runs, sigma, stress_runs, stress_sigma, seed_base, variant };
    std::vector<camera_results> all;
    gboolean ok = TRUE;
    if (mends) {
        /* Every file read first: the grid points into them. */
        std::vector<results_file> files(static_cast<size_t>(argc - 1));
        for (int i = 1; ok && i < argc; i++)
            ok = load_results(argv[i], TRUE, &files[i - 1].run, &files[i - 1].cameras, &error);
        if (ok)
            print_variants_report(files);
    } else if (report) {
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
    else if (ok && !mends)
        print_report(run, all);
    if (!ok) {
        fprintf(stderr, "manual_accuracy: %s\n", error->message);
        return 1;
    }
    return 0;
}
