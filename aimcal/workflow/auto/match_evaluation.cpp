#include "workflow/auto/match_evaluation.h"

#include <math.h>
#include <stdlib.h>
#include <syslog.h>

#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "log/debug_categories.h"
#include "qscale.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/auto/auto_parameters.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/image_acquisition.h"
#include "workflow/auto/image_matcher.h"
#include "workflow/auto/sensor_lens.h"
#include "calibration_common/geometry_context.h"
#include "calibration_common/lens_store.h"
#include "calibration_common/sensor_model.h"

namespace {

/* The image records of one attempt: one per requested position, the snapshot last.  The records
 * and their bytes go when the attempt does. */
struct attempt_images {
    explicit attempt_images(guint count) : count(count), slots(g_new0(encoded_image, count)) {}
    attempt_images(const attempt_images &) = delete;
    attempt_images &operator=(const attempt_images &) = delete;
    ~attempt_images()
    {
        for (guint i = 0; i < count; i++)
            g_free(slots[i].data);
        g_free(slots);
    }
    guint count;
    encoded_image *slots;
};

/* The PTZ camera's position for the matches of the running attempt: read at the first match that
 * needs it while calibrate runs, without the movement polls (the run saw the camera stand still
 * just before the attempt, and nothing moves it until the next), and afresh with them for each
 * call outside one. */
struct attempt_position {
    gboolean active;
    gboolean read;
    gdouble pan;
    gdouble tilt;
};
attempt_position attempt_ptz = {};

/* FALSE (logged) when the position cannot be read. */
gboolean ptz_position(gdouble *pan, gdouble *tilt)
{
    if (attempt_ptz.active && attempt_ptz.read) {
        *pan = attempt_ptz.pan;
        *tilt = attempt_ptz.tilt;
        return TRUE;
    }
    const gint read = attempt_ptz.active ? ptz_channel_get_position(pan, tilt)
                                         : dbus_connection_ptz_position(pan, tilt);
    if (read != 0) {
        syslog(LOG_ERR, "Could not get PTZ position");
        return FALSE;
    }
    if (attempt_ptz.active)
        attempt_ptz = { TRUE, TRUE, *pan, *tilt };
    return TRUE;
}

gboolean abort_requested(void)
{
    return auto_calibration_get_state() == AUTO_CALIBRATION_ABORT_REQUESTED;
}

gint *quality_of(gint match_quality[4], guint id)
{
    return &match_quality[auto_calibration_cameras[id] - 1];
}

/* The images of every position whose sensor is not done yet, then the snapshot. */
gboolean fetch_images(gint match_quality[4], const fov_table *table, encoded_image *slots)
{
    const guint n = auto_calibration_camera_count;
    for (guint i = 0; i < n; i++) {
        if (*quality_of(match_quality, i) >= MATCH_QUALITY_DONE)
            continue;
        if (!read_image(static_cast<gint>(i), &slots[i], table->wide[i]))
            return FALSE;
    }
    return read_image(REMOTE_IMAGE_ID, &slots[n], 1);
}

/* Every position against its snapshot, with the current matcher: -1, 0 or 1 as calibrate. */
gint match_positions(gint match_quality[4], const fov_table *table)
{
    gint result = 0;
    for (guint i = 0; i < auto_calibration_camera_count; i++) {
        const gint id = static_cast<gint>(i);
        /* Read afresh: a camera listed twice may have been done at its first position. */
        if (*quality_of(match_quality, i) >= MATCH_QUALITY_DONE || !image_match(id))
            continue;
        if (abort_requested())
            break;
        gfloat corners[8];
        gint width = 0, height = 0;
        if (!image_match_get_result(id, corners, &width, &height)) {
            syslog(LOG_ERR, "calibrate: couldn't get result");
            return -1;
        }
        const gint stored = calibrate_position(id, corners, width, height, match_quality, table);
        if (stored < 0)
            return -1;
        if (stored > 0)
            result = 1;
    }
    return result;
}

/* V truncated toward zero.  Beyond a billion pixels (and for NaN) it saturates: an outline that
 * far outside any picture scores 0 either way, and the conversion stays defined. */
gint truncated(gfloat v)
{
    const gfloat limit = 1e9f;
    if (!(fabsf(v) < limit))
        return static_cast<gint>(v < 0 ? -limit : limit);
    return static_cast<gint>(v);
}

/* Both fields of view of a picture of WIDTH x HEIGHT whose horizontal one is HFOV. */
void set_fields_of_view(gimbalgeo_context *context, gdouble hfov, gint width, gint height)
{
    gimbalgeo_set_horiz_fov_f(context, static_cast<gfloat>(hfov));
    /* The library is a pinhole with square pixels: the tangents scale, not the angles. */
    const gdouble radians = G_PI / 180.0;
    const gdouble vfov = 2.0 * atan(tan(hfov * radians / 2.0) * height / width) / radians;
    gimbalgeo_set_vert_fov_f(context, static_cast<gfloat>(vfov));
}

/* How far a wide sensor's direction may still move for the search to count as settled, the rounds
 * it may take, and the tilt by which each round measures how the pixel follows the tilt. */
constexpr gdouble sensor_direction_settled = 0.0001;
constexpr gint sensor_direction_rounds = 20;
constexpr gdouble sensor_direction_probe = 0.01;

/* Where pixel (X, Y) points, in degrees, for a camera looking at (PAN, TILT); FALSE when the
 * library refuses the direction. */
gboolean pixel_direction(gimbalgeo_context *context, gdouble pan, gdouble tilt, gint x, gint y,
                         gdouble *pixel_pan, gdouble *pixel_tilt)
{
    gint32 px = 0, py = 0;
    if (gimbalgeo_set_pantilt_f(context, static_cast<gfloat>(pan), static_cast<gfloat>(tilt)) !=
            0 ||
        gimbalgeo_to_ptz_x(context, &px, &py, x, y) != 0)
        return FALSE;
    *pixel_pan = px * static_cast<gdouble>(qs_xtof_tab[16]);
    *pixel_tilt = py * static_cast<gdouble>(qs_xtof_tab[16]);
    return TRUE;
}

/*
 * The direction of a wide sensor whose pixel (X, Y) the PTZ camera at (PTZ_PAN, PTZ_TILT) looks
 * at, starting from (*PAN, *TILT), the direction worked out from the nominal one.  Each round
 * converts the pixel as seen from the direction found so far and moves the direction by what
 * still separates the pixel from the PTZ camera: turning the sensor in pan turns the pixel by as
 * much, while its tilt also swings the pixel's pan, so each round measures that swing once more
 * (a second conversion, sensor_direction_probe higher) and corrects for it.  The search ends when
 * the direction moves less than sensor_direction_settled; one that does not settle within
 * sensor_direction_rounds, or leaves the range of tilts, keeps the nominal-direction result.
 * CONTEXT has its picture size and fields of view set.
 */
void solve_sensor_direction(gimbalgeo_context *context, gint x, gint y, gdouble ptz_pan,
                            gdouble ptz_tilt, gfloat *pan, gfloat *tilt)
{
    gdouble sensor_pan = *pan, sensor_tilt = *tilt;
    for (gint round = 0; round < sensor_direction_rounds; round++) {
        const gdouble probe = sensor_tilt + sensor_direction_probe <= 90.0
                                  ? sensor_direction_probe
                                  : -sensor_direction_probe;
        gdouble seen_pan, seen_tilt, probed_pan, probed_tilt;
        if (!pixel_direction(context, sensor_pan, sensor_tilt, x, y, &seen_pan, &seen_tilt) ||
            !pixel_direction(context, sensor_pan, sensor_tilt + probe, x, y, &probed_pan,
                             &probed_tilt))
            return;
        const gdouble pan_per_tilt = pan_difference(probed_pan, seen_pan) / probe;
        const gdouble tilt_per_tilt = (probed_tilt - seen_tilt) / probe;
        if (tilt_per_tilt == 0.0)
            return;
        const gdouble tilt_step = (ptz_tilt - seen_tilt) / tilt_per_tilt;
        const gdouble pan_step = pan_difference(ptz_pan, seen_pan) - pan_per_tilt * tilt_step;
        sensor_pan += pan_step;
        sensor_tilt += tilt_step;
        if (fabs(pan_step) < sensor_direction_settled &&
            fabs(tilt_step) < sensor_direction_settled) {
            *pan = gimbalgeo_wrap_pan(static_cast<gfloat>(sensor_pan));
            *tilt = static_cast<gfloat>(sensor_tilt);
            return;
        }
    }
}

/* Where the diagonals c0-c2 and c1-c3 of CORNERS cross; FALSE when they cross nowhere (parallel
 * or vertical diagonals). */
gboolean diagonals_cross(const gfloat *corners, gfloat *x, gfloat *y)
{
    const gfloat c0x = corners[0], c0y = corners[1], c1x = corners[2], c1y = corners[3];
    const gfloat c2x = corners[4], c2y = corners[5], c3x = corners[6], c3y = corners[7];
    const gfloat a = (c0y - c2y) / (c0x - c2x);
    const gfloat b = (c1y - c3y) / (c1x - c3x);
    const gfloat k0 = c0y - c0x * a;
    const gfloat k1 = c1y - c1x * b;
    *x = (k0 - k1) / (b - a);
    *y = k0 + a * *x;
    return isfinite(*x) && isfinite(*y);
}

/* AutoCalibration for a centre (X, Y) between pixels, as the diagonals cross: the PTZ position
 * read, the centre converted and stored. */
gint convert_centre(gfloat x, gfloat y, gint id, gint width, gint height, const fov_table *table);

/* The last match's pairs added to position ID's sensor: FALSE when the PTZ position they need
 * cannot be read. */
gboolean gather_pairs(gint id, const fov_table *table);

/* The sensor's centre from its lens fit over all of the run's pairs, or from the match's centre
 * (X, Y) alone when the pairs are too few to fit, stored with the model: 1; 0 when the fit rejects
 * this match as disagreeing with the sensor's others or no lens explains the pairs; -1 (logged)
 * when the PTZ position or the store fails. */
gint store_fitted_centre(gfloat x, gfloat y, gint id, gint width, gint height,
                         const fov_table *table);

} // namespace

gint calibrate(gint match_quality[4], const fov_table *table)
{
    g_assert(match_quality);
    g_assert(table);

    const guint n = auto_calibration_camera_count;
    attempt_images images(n + 1);
    if (!fetch_images(match_quality, table, images.slots))
        return -1;
    if (abort_requested())
        return 0;
    if (!create_matcher(images.slots, static_cast<gint>(n + 1))) {
        syslog(LOG_ERR, "calibrate: create_matcher failed!");
        return -1;
    }
    sensor_lens_next_attempt();
    attempt_ptz = { TRUE, FALSE, 0.0, 0.0 };
    const gint result = abort_requested() ? 0 : match_positions(match_quality, table);
    attempt_ptz = {};
    destroy_matcher();
    return result;
}

gint match_position_pairs(gint id, const fov_table *table, gint *inliers)
{
    g_assert(table && inliers);
    *inliers = 0;
    const guint n = auto_calibration_camera_count;
    attempt_images images(n + 1);
    /* None of the positions is done: each is fetched. */
    gint match_quality[4] = {};
    if (!fetch_images(match_quality, table, images.slots))
        return -1;
    if (!create_matcher(images.slots, static_cast<gint>(n + 1))) {
        syslog(LOG_ERR, "calibrate: create_matcher failed!");
        return -1;
    }
    sensor_lens_next_attempt();
    attempt_ptz = { TRUE, FALSE, 0.0, 0.0 };
    const gboolean matched = image_match(id) ? TRUE : FALSE;
    *inliers = image_match_get_inliers();
    const gint result = !matched ? 0 : gather_pairs(id, table) ? 1 : -1;
    attempt_ptz = {};
    destroy_matcher();
    return result;
}

gint calibrate_position(gint id, const gfloat *corners, gint width, gint height,
                        gint match_quality[4], const fov_table *table)
{
    gint *quality = quality_of(match_quality, static_cast<guint>(id));
    /* Every match's pairs count for the sensor's lens, whether or not it improves the score. */
    if (!gather_pairs(id, table))
        return -1;
    const gint score = objectMatchIsGood(id, corners, width, height, table);
    if (score <= *quality)
        return 0;
    gfloat x = 0, y = 0;
    if (!match_centre_in_scene(corners, width, height, &x, &y))
        return 0;
    const gint stored = store_fitted_centre(x, y, id, width, height, table);
    if (stored <= 0)
        return stored;
    *quality = score;
    return 1;
}

gint objectMatchIsGood(gint id, const gfloat *corners, gint width, gint height,
                       const fov_table *table)
{
    g_assert(table);
    if (!corners) {
        syslog(LOG_ERR, "objectMatchIsGood: Error, no corners!");
        return 0;
    }
    /* c0 to c3: top-left, top-right, bottom-right, bottom-left. */
    const gfloat *c[4] = { &corners[0], &corners[2], &corners[4], &corners[6] };
    if (c[0][0] > c[1][0] || c[3][0] > c[2][0] || c[0][1] > c[3][1] || c[1][1] > c[2][1])
        return 0;

    /* The outline's expected size in the scene: the sensor's image (4:3) holds the snapshot (16:9)
     * when the sensor is wide, the snapshot holds the sensor's image otherwise. */
    const gdouble *hfov = table->hfov;
    const guint n = auto_calibration_camera_count;
    gfloat expected_width, expected_height;
    if (table->wide[id]) {
        const gfloat r = static_cast<gfloat>(hfov[id] / hfov[n]);
        expected_width = width / r * 4 / 3;
        expected_height = height / r;
    } else {
        const gfloat r = static_cast<gfloat>(hfov[n] / hfov[id]);
        expected_width = width / r;
        expected_height = height / r * 4 / 3;
    }

    /* Top and bottom edges against the width, right and left edges against the height. */
    gfloat deviation = 0;
    for (gint k = 0; k < 4; k++) {
        const gfloat *from = c[k], *to = c[(k + 1) % 4];
        const gint axis = k % 2;
        const gint length = abs(truncated(from[axis] - to[axis]));
        const gfloat expected = axis == 0 ? expected_width : expected_height;
        deviation += abs(truncated(length - expected));
    }
    const gfloat score = (1 - deviation / (2 * (width + height))) * 100;
    return score < 0 ? 0 : static_cast<gint>(score);
}

void calcObjectCenter(const gfloat *corners, gint *x_out, gint *y_out)
{
    g_assert(x_out);
    g_assert(y_out);
    if (!corners) {
        syslog(LOG_ERR, "calcObjectCenter: Error, no corners!\n");
        return;
    }
    gfloat x = 0, y = 0;
    /* Parallel or vertical diagonals cross nowhere; a crossing beyond what an int holds lies far
     * outside any scene, and the caller skips both alike. */
    const gfloat limit = 2147483520.0f; /* the largest float below 2^31 */
    if (!diagonals_cross(corners, &x, &y) || fabsf(x) > limit || fabsf(y) > limit) {
        *x_out = -1;
        *y_out = -1;
        return;
    }
    *x_out = static_cast<gint>(roundf(x));
    *y_out = static_cast<gint>(roundf(y));
}

gint AutoCalibration(gint x, gint y, gint id, gint width, gint height, const fov_table *table)
{
    return convert_centre(static_cast<gfloat>(x), static_cast<gfloat>(y), id, width, height, table);
}

gboolean match_centre_in_scene(const gfloat *corners, gint width, gint height, gfloat *x, gfloat *y)
{
    g_assert(corners);
    gint rounded_x = -1, rounded_y = -1;
    calcObjectCenter(corners, &rounded_x, &rounded_y);
    /* The edges themselves belong to the scene. */
    if (rounded_x < 0 || rounded_y < 0 || rounded_x > width || rounded_y > height)
        return FALSE;
    /* Rounded, the centre would lose up to half a pixel of the scene. */
    diagonals_cross(corners, x, y);
    return TRUE;
}

gboolean match_sensor_centre(gfloat centre_x, gfloat centre_y, const match_view *view, gfloat *pan,
                             gfloat *tilt)
{
    g_assert(view);
    geometry_context geometry;
    if (!geometry.context)
        return FALSE;

    /* The library's fixed-point angles times s are degrees. */
    const gfloat s = qs_xtof_tab[16];
    const gint width = view->width, height = view->height;
    const gdouble ptz_pan = view->ptz_pan, ptz_tilt = view->ptz_tilt;
    gimbalgeo_context *context = geometry.context;
    gint32 px = 0, py = 0;
    /* The picture and the pixel in a finer unit, so that the centre keeps its fraction. */
    const gint unit = geometry_fine_unit(static_cast<guint>(width), static_cast<guint>(height));
    const gint x = static_cast<gint>(lround(static_cast<gdouble>(centre_x) * unit));
    const gint y = static_cast<gint>(lround(static_cast<gdouble>(centre_y) * unit));
    gimbalgeo_set_pic_dim(context, static_cast<guint>(width * unit),
                          static_cast<guint>(height * unit));
    if (view->wide) {
        /* The scene is the sensor's image and (x, y) is where the PTZ camera's image centre lies
         * in it.  Seen from the sensor's nominal direction, pixel (x, y) lies at (px, py); the
         * PTZ camera looks there, so the sensor's centre lies that far from where it looks. */
        gimbalgeo_set_pantilt_f(context, sensor_nominal_pan, sensor_nominal_tilt);
        set_fields_of_view(context, view->sensor_hfov, width, height);
        gimbalgeo_to_ptz_x(context, &px, &py, x, y);
        *pan = gimbalgeo_wrap_pan(
            static_cast<gfloat>(ptz_pan - static_cast<gfloat>(px) * s + sensor_nominal_pan));
        *tilt = static_cast<gfloat>(ptz_tilt - static_cast<gfloat>(py) * s + sensor_nominal_tilt);
        solve_sensor_direction(context, x, y, ptz_pan, ptz_tilt, pan, tilt);
    } else {
        /* The scene is the PTZ camera's snapshot and (x, y) is where the sensor's image centre
         * lies in it. */
        gimbalgeo_set_pantilt_f(context, static_cast<gfloat>(ptz_pan),
                                static_cast<gfloat>(ptz_tilt));
        set_fields_of_view(context, view->ptz_hfov, width, height);
        gimbalgeo_to_ptz_x(context, &px, &py, x, y);
        *pan = static_cast<gfloat>(px) * s;
        *tilt = static_cast<gfloat>(py) * s;
    }
    return TRUE;
}

namespace {

/* VIEW, its PTZ position read, for a match of position ID in a scene of WIDTH x HEIGHT. */
void set_match_view(gint id, gint width, gint height, const fov_table *table, match_view *view)
{
    view->width = width;
    view->height = height;
    view->sensor_hfov = table->hfov[id];
    view->ptz_hfov = table->hfov[auto_calibration_camera_count];
    view->wide = table->wide[id] ? TRUE : FALSE;
}

/* The sensor's picture as the lens fit sees it, from its pairs or, before any, the size a
 * sensor of its kind is matched at. */
struct sensor_picture {
    gint width;
    gint height;
};

sensor_picture picture_of(gint camera, const fov_table *table, gint id)
{
    sensor_picture picture = {};
    if (sensor_lens_picture(camera, &picture.width, &picture.height))
        return picture;
    return table->wide[id] ? sensor_picture{ WIDE_MATCH_LONG_SIDE, WIDE_MATCH_SHORT_SIDE }
                           : sensor_picture{ NARROW_GRAB_WIDTH, NARROW_GRAB_HEIGHT };
}

gboolean gather_pairs(gint id, const fov_table *table)
{
    if (image_match_get_inliers() <= 0)
        return TRUE;
    gdouble ptz_pan = 0, ptz_tilt = 0;
    if (!ptz_position(&ptz_pan, &ptz_tilt))
        return FALSE;
    sensor_lens_add_match(auto_calibration_cameras[id], ptz_pan, ptz_tilt,
                          table->hfov[auto_calibration_camera_count], remote_snapshot_width,
                          remote_snapshot_height);
    return TRUE;
}

void log_fit(gint camera, const lens_fit &fit, gdouble milliseconds)
{
    g_autofree gchar *fitted = lens_fit_parameters_text(fit.fitted);
    syslog(LOG_DEBUG,
           "AutoCalibration: sensor %d lens fit pan:%f tilt:%f roll:%f(%.4f) hfov:%f(%.4f) "
           "vfov:%f k1:%f(%.5f) fitted:%s RMS %.3f px, %u pairs at %u positions, %u rejected, "
           "%u iterations in %.1f ms",
           camera, fit.model.pan, fit.model.tilt, fit.model.roll, fit.roll_error, fit.model.hfov,
           fit.hfov_error, fit.model.vfov, fit.model.k1, fit.k1_error, fitted, fit.rms_pixels,
           fit.pairs, fit.positions, fit.rejected, fit.iterations, milliseconds);
}

gint store_fitted_centre(gfloat centre_x, gfloat centre_y, gint id, gint width, gint height,
                         const fov_table *table)
{
    const gint camera = auto_calibration_cameras[id];
    match_view view = {};
    if (!ptz_position(&view.ptz_pan, &view.ptz_tilt))
        return -1;
    set_match_view(id, width, height, table, &view);
    gfloat match_pan = 0, match_tilt = 0;
    if (!match_sensor_centre(centre_x, centre_y, &view, &match_pan, &match_tilt)) {
        syslog(LOG_ERR, "gimbalgoe_context_create failed!\n");
        return -1;
    }

    /* The match's centre starts the fit, the lens service's field of view is its nominal lens. */
    const sensor_picture picture = picture_of(camera, table, id);
    const lens_model start = { match_pan,
                               match_tilt,
                               0.0,
                               view.sensor_hfov,
                               lens_square_vfov(view.sensor_hfov, picture.width, picture.height),
                               0.0 };
    lens_record record = { start, 0, 0.0, 0.0, 0.0, 0.0, 0, 1, LENS_SOURCE_AUTOMATIC, 0 };
    lens_fit fit = {};
    gboolean current_kept = FALSE;
    g_autoptr(GError) error = nullptr;
    const gint64 fit_start = g_get_monotonic_time();
    if (sensor_lens_fit(camera, &start, picture.width, &fit, &current_kept, &error)) {
        if (debug_categories() & DEBUG_AUTO_CALIBRATION)
            log_fit(camera, fit, (g_get_monotonic_time() - fit_start) / 1000.0);
        if (!current_kept) {
            if (debug_categories() & DEBUG_AUTO_CALIBRATION)
                syslog(LOG_DEBUG,
                       "AutoCalibration: sensor %d match disagrees with its others, "
                       "not stored",
                       camera);
            return 0;
        }
        record.model = fit.model;
        record.fitted = fit.fitted;
        record.roll_error = fit.roll_error;
        record.hfov_error = fit.hfov_error;
        record.k1_error = fit.k1_error;
        record.rms_pixels = fit.rms_pixels;
        record.pairs = fit.pairs;
        record.positions = fit.positions;
    } else if (g_error_matches(error, LENS_FIT_ERROR, LENS_FIT_ERROR_IMPLAUSIBLE) ||
               g_error_matches(error, LENS_FIT_ERROR, LENS_FIT_ERROR_RESIDUAL)) {
        /* Pairs that no turning camera's lens explains are not a view of what the sensor sees:
         * a repeating pattern or a chance match. */
        syslog(LOG_WARNING, "AutoCalibration: sensor %d match fits no lens, not stored: %s", camera,
               error->message);
        return 0;
    } else {
        syslog(LOG_WARNING,
               "AutoCalibration: sensor %d lens fit failed, storing the match's "
               "centre: %s",
               camera, error->message);
    }

    const gfloat pan = static_cast<gfloat>(record.model.pan);
    const gfloat tilt = static_cast<gfloat>(record.model.tilt);
    if (set_calibration_data(static_cast<guint>(camera - 1), CALIBRATION_STATUS_CALIBRATED,
                             CALIBRATION_TYPE_AUTOMATIC, pan, tilt) != 0) {
        syslog(LOG_ERR, "Could not set remote center\n");
        return -1;
    }
    g_autoptr(GError) store_error = nullptr;
    record.made = lens_store_now();
    if (!lens_store_save(static_cast<guint>(camera), &record, &store_error))
        syslog(LOG_ERR, "Failed to store the lens model of sensor %d: %s", camera,
               store_error->message);
    if (debug_categories() & DEBUG_AUTO_CALIBRATION)
        syslog(LOG_DEBUG, "AutoCalibration: sensor %d set center pan:%f, tilt:%f", camera, pan,
               tilt);
    return 1;
}

gint convert_centre(gfloat centre_x, gfloat centre_y, gint id, gint width, gint height,
                    const fov_table *table)
{
    g_assert(table);
    const gint camera = auto_calibration_cameras[id];

    match_view view = {};
    if (dbus_connection_ptz_position(&view.ptz_pan, &view.ptz_tilt) != 0) {
        syslog(LOG_ERR, "Could not get PTZ position");
        return 0;
    }
    set_match_view(id, width, height, table, &view);
    gfloat pan = 0, tilt = 0;
    if (!match_sensor_centre(centre_x, centre_y, &view, &pan, &tilt)) {
        syslog(LOG_ERR, "gimbalgoe_context_create failed!\n");
        return 0;
    }

    if (set_calibration_data(static_cast<guint>(camera - 1), CALIBRATION_STATUS_CALIBRATED,
                             CALIBRATION_TYPE_AUTOMATIC, pan, tilt) != 0) {
        syslog(LOG_ERR, "Could not set remote center\n");
        return 0;
    }
    if (debug_categories() & DEBUG_AUTO_CALIBRATION)
        syslog(LOG_DEBUG, "AutoCalibration: sensor %d set center pan:%f, tilt:%f", camera, pan,
               tilt);
    return 1;
}

} // namespace
