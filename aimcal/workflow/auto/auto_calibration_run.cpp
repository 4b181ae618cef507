#include "workflow/auto/auto_calibration_run.h"

#include <malloc.h>
#include <syslog.h>

#include "backends/events/events.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "backends/remote/record_keeping.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/auto/auto_parameters.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/sensor_lens.h"
#include "calibration_common/lens_store.h"

namespace {

constexpr gint grid_pan_last = auto_grid_pan_count - 1;
constexpr gint grid_tilt_last = auto_grid_tilt_count - 1;

/* The PTZ agent's spaces as the run needs them: space 2 second in both absolute lists. */
gboolean spaces_usable(const ptz_spaces *spaces)
{
    return spaces && spaces->abs_pt_spaces_count >= 2 && spaces->abs_z_spaces_count >= 2 &&
           spaces->abs_pt_spaces[1].space_id == 2 && spaces->abs_z_spaces[1].space_id == 2;
}

gboolean run_aborted(void)
{
    return auto_calibration_get_state() == AUTO_CALIBRATION_ABORT_REQUESTED;
}

gboolean all_done(const gint match_quality[4])
{
    for (gint i = 0; i < camera_count; i++)
        if (match_quality[i] < MATCH_QUALITY_DONE)
            return FALSE;
    return TRUE;
}

/*
 * The run's list of cameras.  Positions 0 to 3 of the list are image ids and id 4 is the PTZ
 * snapshot (REMOTE_IMAGE_ID), so a list of more than four entries cannot be walked as it is.
 * Camera numbers are 1 to 4, so the distinct cameras of any list fit in four: a list of at most
 * four entries is kept as it is (a repeated camera is fetched and matched at each of its
 * positions), a longer one is reduced to its distinct cameras in the order they first appear.
 */
void set_run_cameras(const calibration_sensors *sensors)
{
    const gboolean as_requested = sensors->count <= static_cast<guint32>(camera_count);
    auto_calibration_cameras = g_new0(gint, as_requested ? sensors->count : camera_count);
    guint count = 0;
    for (guint32 i = 0; i < sensors->count; i++) {
        const gint camera = sensors->cameras[i];
        gboolean listed = FALSE;
        for (guint j = 0; j < count && !as_requested; j++)
            listed = listed || auto_calibration_cameras[j] == camera;
        if (!listed)
            auto_calibration_cameras[count++] = camera;
    }
    auto_calibration_camera_count = count;
}

void clear_run_cameras(void)
{
    g_clear_pointer(&auto_calibration_cameras, g_free);
    auto_calibration_camera_count = 0;
}

/* The attempt loop over the grid: 0 when it ran out, every sensor was done or an abort came. */
gint walk_grid(gint match_quality[4], const fov_table *table, const calibration_sensors *sensors)
{
    gint p = 0, t = 0;
    for (gint attempt = 1;; attempt++) {
        if (p <= grid_pan_last && t <= grid_tilt_last) {
            const gint moved = auto_run_move(auto_grid_pans[p], auto_grid_tilts[t]);
            p++;
            if (p > grid_pan_last && t + 1 <= grid_tilt_last) {
                p = 0;
                t++;
            }
            if (moved != 0)
                return moved;
        }
        const gint still = auto_run_wait_still();
        if (still != 0)
            return still;
        /* p and t name the next grid position here. */
        if (calibrate(match_quality, table) < 0) {
            syslog(LOG_ERR, "loop %d:%d calibrate return error", p, t);
            return auto_run_failed(RUN_ERROR_SENSORS);
        }
        const gint progress = static_cast<gint>(attempt / static_cast<gdouble>(auto_grid_size) *
                                                100.0);
        if (progress != 100 && !run_aborted())
            send_state_event(2, match_quality, progress, sensors, 0);
        if (attempt >= auto_grid_size || all_done(match_quality) || run_aborted())
            return 0;
    }
}

/* With the channel open: the snapshot size, readiness, the spaces, then the grid. */
gint calibrate_on_channel(gint match_quality[4], const sensor_fov sensor_fovs[4],
                          const calibration_sensors *sensors)
{
    gdouble ptz_hfov = 0;
    const gint prepared = auto_run_prepare_channel(&ptz_hfov);
    if (prepared != 0)
        return prepared;
    fov_table table = {};
    build_fov_table(sensor_fovs, &table, ptz_hfov);
    const gint error = walk_grid(match_quality, &table, sensors);
    fov_table_clear(&table);
    return error;
}

/*
 * The end of a run for the sensors it reset (RESET, index camera - 1): each that the run stored no
 * centre for gets its earlier record back, however the run ended; the others keep their new
 * centres.
 */
void keep_or_put_back(const gint match_quality[4], const gboolean reset[4])
{
    for (gint channel = 0; channel < camera_count; channel++) {
        if (!reset[channel])
            continue;
        const guint camera = static_cast<guint>(channel + 1);
        /* A best score above 0 means the run stored a new centre for the sensor, which replaces
         * the earlier one however the run ended. */
        if (match_quality[channel] == 0)
            record_keeping_put_back(camera);
        else
            record_keeping_forget(camera);
    }
}

/* With this thread's proxies: fields of view, the camera list, the reset, then the channel. */
gint calibrate_with_proxies(gint match_quality[4], sensor_fov sensor_fovs[4],
                            const calibration_sensors *sensors, gboolean reset[4])
{
    /* All four lenses, requested or not. */
    const gint read = auto_run_read_fovs(sensor_fovs);
    if (read != 0)
        return read;
    if (!sensors || !sensors->cameras || sensors->count == 0)
        return auto_run_failed(RUN_ERROR_SENSORS);
    set_run_cameras(sensors);

    for (guint i = 0; i < auto_calibration_camera_count; i++) {
        const gint camera = auto_calibration_cameras[i];
        /* Kept until the run gives the sensor a new centre; a repeated camera keeps its first. */
        const gboolean kept = !reset[camera - 1] &&
                              record_keeping_remember(static_cast<guint>(camera)) == 1;
        if (set_calibration_data(static_cast<guint>(camera - 1), CALIBRATION_STATUS_NOT_CALIBRATED,
                                 CALIBRATION_TYPE_AUTOMATIC, 0.0, 0.0) != 0) {
            syslog(LOG_ERR, "Could not set remote center\n");
            /* Its record is as it was. */
            if (kept)
                record_keeping_forget(static_cast<guint>(camera));
            return auto_run_failed(RUN_ERROR_REMOTE);
        }
        reset[camera - 1] = TRUE;
        match_quality[camera - 1] = 0;
        /* The sensor's lens model goes with the centre it belongs to. */
        g_autoptr(GError) forget_error = nullptr;
        if (!lens_store_forget(static_cast<guint>(camera), &forget_error))
            syslog(LOG_ERR, "Failed to remove the lens model of sensor %d: %s", camera,
                   forget_error->message);
    }
    sensor_lens_reset();

    if (ptz_channel_open() < 0) {
        syslog(LOG_ERR, "Open RemoteCameraControl channel failed");
        return auto_run_failed(RUN_ERROR_REMOTE);
    }
    const gint error = calibrate_on_channel(match_quality, sensor_fovs, sensors);
    ptz_channel_close();
    return error;
}

} // namespace

gpointer auto_calibration_thread(gpointer data)
{
    calibration_sensors *sensors = static_cast<calibration_sensors *>(data);
    gint match_quality[camera_count] = { 100, 100, 100, 100 };
    sensor_fov sensor_fovs[camera_count] = {};
    gboolean reset[camera_count] = {};

    /* This thread's own proxies and channel, which nothing on the request thread can reach. */
    gint error = 0;
    if (dbus_proxies_init()) {
        error = calibrate_with_proxies(match_quality, sensor_fovs, sensors, reset);
        keep_or_put_back(match_quality, reset);
    } else {
        syslog(LOG_ERR, "Failed to connect to remote camera");
        error = auto_run_failed(RUN_ERROR_CONNECT);
    }
    dbus_proxies_free();

    if (auto_calibration_get_state() == AUTO_CALIBRATION_FAILED) {
        const gboolean listed = sensors && sensors->cameras && sensors->count > 0;
        send_state_event(-1, match_quality, 0, listed ? sensors : nullptr, error);
    } else {
        send_state_event(0, match_quality, 100, sensors, 0);
    }

    clear_run_cameras();
    sensor_lens_reset();
    calibration_sensors_free(sensors);
    /* A run's images and matching are freed into the arenas of the threads that made them, where
     * the pages would stay resident with nothing allocated in them. Given back here, what the
     * service holds between runs is what it uses. */
    malloc_trim(0);
    auto_calibration_set_idle();
    return nullptr;
}

void choose_remote_resolution(const gint *widths, const gint *heights, gint count)
{
    if (!widths || !heights || count < 1)
        return;
    /* The first entry, or the last between the second and the next-to-last that is
     * SNAPSHOT_MIN_HEIGHT high or more. */
    gint chosen = 0;
    for (gint i = 1; i <= count - 2; i++)
        if (heights[i] >= SNAPSHOT_MIN_HEIGHT)
            chosen = i;
    remote_snapshot_width = widths[chosen];
    remote_snapshot_height = heights[chosen];
}

void build_fov_table(const sensor_fov sensor_fovs[4], fov_table *table, gdouble ptz_hfov)
{
    g_assert(sensor_fovs);
    g_assert(table);
    const guint n = auto_calibration_camera_count;
    table->hfov = g_new0(gdouble, n + 1);
    table->wide = g_new0(gint, n + 1);
    for (guint i = 0; i < n; i++) {
        table->hfov[i] = sensor_fovs[auto_calibration_cameras[i] - 1].horizontal;
        table->wide[i] = table->hfov[i] > ptz_hfov ? 1 : 0;
    }
    table->hfov[n] = ptz_hfov;
}

void fov_table_clear(fov_table *table)
{
    g_assert(table);
    g_clear_pointer(&table->hfov, g_free);
    g_clear_pointer(&table->wide, g_free);
}

gint auto_run_failed(gint code)
{
    auto_calibration_set_failed();
    return code;
}

gint auto_run_read_fovs(sensor_fov sensor_fovs[4])
{
    for (gint channel = 0; channel < camera_count; channel++) {
        sensor_fovs[channel] = get_sensors_fov(static_cast<guint>(channel));
        if (sensor_fovs[channel].horizontal <= 0 || sensor_fovs[channel].vertical <= 0) {
            syslog(LOG_ERR, "get_sensors_fov returned bad values");
            return auto_run_failed(RUN_ERROR_VALUES);
        }
    }
    return 0;
}

gint auto_run_prepare_channel(gdouble *ptz_hfov)
{
    g_autofree gint *widths = nullptr;
    g_autofree gint *heights = nullptr;
    gint count = 0;
    /* A list without a single entry leaves nothing to choose from. */
    if (ptz_channel_get_resolutions(&widths, &heights, &count) != 0 || count < 1) {
        syslog(LOG_ERR, "Get remote resolutions failed!");
        return auto_run_failed(RUN_ERROR_REMOTE);
    }
    choose_remote_resolution(widths, heights, count);

    guint ready = 0;
    if (get_ptz_ready(&ready) < 0) {
        syslog(LOG_ERR, "get ptz ready fail");
        return auto_run_failed(RUN_ERROR_REMOTE);
    }
    if (ready != 1) {
        syslog(LOG_ERR, "ptz is not ready yet, exiting");
        return auto_run_failed(RUN_ERROR_PTZ_NOT_READY);
    }

    g_autoptr(ptz_spaces) spaces = get_ptz_spaces();
    if (!spaces_usable(spaces)) {
        syslog(LOG_ERR, "get_ptz_spaces did not return correct");
        return auto_run_failed(RUN_ERROR_VALUES);
    }
    /* The PTZ camera's reference horizontal field of view. */
    *ptz_hfov = spaces->abs_z_spaces[1].values[0];
    return 0;
}

gint auto_run_move(gdouble pan, gdouble tilt)
{
    if (ptz_absolute_move(pan, tilt) != 0) {
        syslog(LOG_ERR, "moving PTZ failed!");
        return auto_run_failed(RUN_ERROR_MOVE);
    }
    return 0;
}

gint auto_run_wait_still(void)
{
    gint moving = 1;
    const gint polled = ptz_channel_is_moving(&moving);
    if (polled != 0) {
        syslog(LOG_ERR, "Check if remote camera is moving failed with:%d", polled);
        return auto_run_failed(RUN_ERROR_REMOTE);
    }
    if (moving) {
        syslog(LOG_ERR, "ptz moving or something wrong");
        return auto_run_failed(RUN_ERROR_PTZ_NOT_READY);
    }
    return 0;
}
