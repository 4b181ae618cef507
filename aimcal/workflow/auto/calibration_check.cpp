/*
 * Checks stored calibrations for drift and publishes the outcome through one shared result that is
 * read and written under a lock. The prepare call must come first: it installs the plan that the
 * thread body then copies and works through. For each sensor the PTZ camera moves to the recorded
 * centre, a match with that sensor alone gives point pairs, and a lens fit on them gives the
 * centre to compare with the record. Failures come back up as codes, while the state word decides
 * at the end whether the check counts as failed.
 */
#include "workflow/auto/calibration_check.h"

#include <malloc.h>
#include <math.h>
#include <syslog.h>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/lens_fov.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "calibration_common/lens_model.h"
#include "calibration_common/lens_store.h"
#include "calibration_common/sensor_model.h"
#include "workflow/auto/auto_calibration_run.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/match_evaluation.h"
#include "workflow/auto/sensor_lens.h"

namespace {

/* The last check's result and the one before it (for calibration_check_unprepare). */
GMutex result_lock;
check_result last_result = {};
check_result previous_result = {};

// The whole struct is copied under the lock, so a caller can read its copy at leisure without
// holding up the checking thread.
check_result copy_of_result(void)
{
    g_mutex_lock(&result_lock);
    const check_result copy = last_result;
    g_mutex_unlock(&result_lock);
    return copy;
}

// INDEX must go up by one from call to call, since `checked` is derived from it: storing index 2
// sets it to 3.
void set_sensor_result(guint index, const check_sensor &sensor)
{
    g_mutex_lock(&result_lock);
    last_result.sensors[index] = sensor;
    last_result.checked = index + 1;
    g_mutex_unlock(&result_lock);
}

/* The end: STATUS and ERROR, and every sensor not reached not checked. */
void set_end_result(check_status status, gint error)
{
    // A sensor that failed was not stored, so it is still pending here. When the second of three
    // sensors fails, entries 1 and 2 become not checked and entry 0 keeps its verdict.
    g_mutex_lock(&result_lock);
    last_result.status = status;
    last_result.error = error;
    for (guint i = 0; i < last_result.count; i++)
        if (last_result.sensors[i].verdict == CHECK_VERDICT_PENDING)
            last_result.sensors[i].verdict = CHECK_VERDICT_NOT_CHECKED;
    g_mutex_unlock(&result_lock);
}

/* The model a sensor's check starts from: its stored lens model with the record's centre, else
 * the record's centre with the lens service's lens, no roll and no distortion. */
lens_model start_model(gint camera, const calibration_data &record, const sensor_fov &fov)
{
    lens_model model = { record.pan, record.tilt, 0.0, fov.horizontal, fov.vertical, 0.0 };
    lens_record stored = {};
    if (lens_store_load(static_cast<guint>(camera), &stored)) {
        model = stored.model;
        // The record is what is being checked, so its centre replaces the one kept with the lens;
        // the rest of the stored model stays.
        model.pan = record.pan;
        model.tilt = record.tilt;
    }
    return model;
}

/* What the pairs of the match say of the sensor's centre now, into SENSOR. */
void measure_centre(gint camera, const calibration_data &record, const sensor_fov &fov,
                    gdouble tolerance, check_sensor *sensor)
{
    gint width = 0, height = 0;
    if (!sensor_lens_picture(camera, &width, &height))
        return;
    const lens_model start = start_model(camera, record, fov);
    lens_fit fit = {};
    gboolean current_kept = FALSE;
    g_autoptr(GError) error = nullptr;
    if (!sensor_lens_fit(camera, &start, width, &fit, &current_kept, &error)) {
        syslog(LOG_WARNING, "Calibration check: sensor %d lens fit failed: %s", camera,
               error->message);
        return;
    }
    sensor->stored_pan = record.pan;
    sensor->stored_tilt = record.tilt;
    sensor->measured_pan = fit.model.pan;
    sensor->measured_tilt = fit.model.tilt;
    // The wrapped difference keeps a step across the 180 degree seam small: 179.98 against -179.99
    // is 0.03 degrees apart, not 359.97.
    sensor->pan_offset = pan_difference(fit.model.pan, record.pan);
    sensor->tilt_offset = fit.model.tilt - record.tilt;
    // The verdict rests on the angle between the directions, not on the pan offset, which shrinks
    // in effect as the tilt grows. At tilt -70 a pan offset of 0.1 degrees is an angle of only
    // about 0.034, within a tolerance of 0.05. An offset equal to the tolerance is still within.
    sensor->offset = check_direction_angle(fit.model.pan, fit.model.tilt, record.pan, record.tilt);
    sensor->verdict = sensor->offset <= tolerance ? CHECK_VERDICT_WITHIN : CHECK_VERDICT_MOVED;
    syslog(LOG_INFO, "Calibration check: sensor %d offset %f (pan %f, tilt %f), %d inliers", camera,
           sensor->offset, sensor->pan_offset, sensor->tilt_offset, sensor->inliers);
}

/* One sensor: its record, the move to its centre, the match and the fit.  0, or a failure's code
 * with the state failed. */
gint check_one(check_sensor *sensor, gdouble tolerance, const sensor_fov sensor_fovs[4],
               gdouble ptz_hfov)
{
    const gint camera = sensor->camera;
    calibration_data record = {};
    // Records and view angles are indexed from 0, camera numbers from 1.
    if (get_calibration_record(camera - 1, &record) != 0)
        return auto_run_failed(RUN_ERROR_REMOTE);
    // Returning 0 lets the check go on with the next sensor.
    if (record.status != CALIBRATION_STATUS_CALIBRATED) {
        sensor->verdict = CHECK_VERDICT_NOT_CALIBRATED;
        return 0;
    }
    const gint moved = auto_run_move(record.pan, record.tilt);
    if (moved != 0)
        return moved;
    // The snapshot has to show the recorded direction, so the match waits for the camera to come
    // to rest.
    const gint still = auto_run_wait_still();
    if (still != 0)
        return still;

    /* The sensor alone as the camera list of one attempt. */
    gint cameras[] = { camera };
    // The global borrows this function's local array, so it has to be cleared before any return
    // below; that is why the reset stands ahead of the test for a failed match.
    auto_calibration_cameras = cameras;
    auto_calibration_camera_count = 1;
    fov_table table = {};
    build_fov_table(sensor_fovs, &table, ptz_hfov);
    sensor_lens_reset();
    const gint matched = match_position_pairs(0, &table, &sensor->inliers);
    fov_table_clear(&table);
    auto_calibration_cameras = nullptr;
    auto_calibration_camera_count = 0;
    if (matched < 0) {
        syslog(LOG_ERR, "Calibration check: sensor %d could not be matched", camera);
        return auto_run_failed(RUN_ERROR_SENSORS);
    }
    // This verdict stands without a match and also when measure_centre returns early; only a
    // completed fit replaces it.
    sensor->verdict = CHECK_VERDICT_NOT_FOUND;
    if (matched > 0)
        measure_centre(camera, record, sensor_fovs[camera - 1], tolerance, sensor);
    sensor_lens_reset();
    return 0;
}

/* With the channel open: the snapshot size, readiness, the spaces, then each sensor in turn until
 * an abort.  0, or a failure's code. */
gint check_on_channel(const check_result &plan, const sensor_fov sensor_fovs[4], gboolean *aborted)
{
    gdouble ptz_hfov = 0;
    const gint prepared = auto_run_prepare_channel(&ptz_hfov);
    if (prepared != 0)
        return prepared;
    // The abort request is looked at before each sensor. One that arrives while the last sensor is
    // being measured is not seen here, so `aborted` stays FALSE.
    for (guint i = 0; i < plan.count; i++) {
        if (auto_calibration_get_state() == AUTO_CALIBRATION_ABORT_REQUESTED) {
            *aborted = TRUE;
            return 0;
        }
        // Built locally and stored only on success, so readers don't see a half-measured sensor.
        check_sensor sensor = {};
        sensor.camera = plan.sensors[i].camera;
        const gint error = check_one(&sensor, plan.tolerance, sensor_fovs, ptz_hfov);
        if (error != 0)
            return error;
        set_sensor_result(i, sensor);
    }
    return 0;
}

// The view angles are read before the channel is opened, so a failure there leaves nothing to
// close. Once open, the channel is closed whatever the check returned.
gint check_with_proxies(const check_result &plan, gboolean *aborted)
{
    sensor_fov sensor_fovs[4] = {};
    const gint read = auto_run_read_fovs(sensor_fovs);
    if (read != 0)
        return read;
    if (ptz_channel_open() < 0) {
        syslog(LOG_ERR, "Open RemoteCameraControl channel failed");
        return auto_run_failed(RUN_ERROR_REMOTE);
    }
    const gint error = check_on_channel(plan, sensor_fovs, aborted);
    ptz_channel_close();
    return error;
}

} // namespace

void calibration_check_prepare(const gint *cameras, guint count, gdouble tolerance)
{
    g_assert(cameras || count == 0);
    check_result result = {};
    result.present = TRUE;
    result.status = CHECK_STATUS_RUNNING;
    result.tolerance = tolerance;
    result.started = g_get_real_time() / G_USEC_PER_SEC;
    // Cameras 3, 1, 3 give the list 3, 1. Four entries hold every distinct number from 1 to 4.
    for (guint i = 0; i < count; i++) {
        gboolean listed = FALSE;
        for (guint j = 0; j < result.count; j++)
            listed = listed || result.sensors[j].camera == cameras[i];
        if (listed || result.count == G_N_ELEMENTS(result.sensors))
            continue;
        check_sensor &sensor = result.sensors[result.count++];
        sensor.camera = cameras[i];
        sensor.verdict = CHECK_VERDICT_PENDING;
    }
    // Saving the old result and installing the new one happen under one lock, so no reader or undo
    // can fall between them.
    g_mutex_lock(&result_lock);
    previous_result = last_result;
    last_result = result;
    g_mutex_unlock(&result_lock);
}

void calibration_check_unprepare(void)
{
    // Only one step back is kept, so this undoes the latest prepare alone; a second call changes
    // nothing.
    g_mutex_lock(&result_lock);
    last_result = previous_result;
    g_mutex_unlock(&result_lock);
}

gpointer calibration_check_thread(gpointer)
{
    // Working from a copy keeps the camera list and tolerance fixed while results are written to
    // the shared struct.
    const check_result plan = copy_of_result();
    gboolean aborted = FALSE;
    gint error = 0;
    /* This thread's own proxies and channel, as a run's. */
    if (dbus_proxies_init()) {
        error = check_with_proxies(plan, &aborted);
    } else {
        syslog(LOG_ERR, "Failed to connect to remote camera");
        error = auto_run_failed(RUN_ERROR_CONNECT);
    }
    dbus_proxies_free();

    // The state word, not the code, tells a failure from an ordinary end.
    if (auto_calibration_get_state() == AUTO_CALIBRATION_FAILED)
        set_end_result(CHECK_STATUS_FAILED, error);
    else
        set_end_result(aborted ? CHECK_STATUS_ABORTED : CHECK_STATUS_FINISHED, 0);
    sensor_lens_reset();
    /* As after a run: what the images and matching left in this thread's arena goes back. */
    malloc_trim(0);
    // Once idle, a new check may replace the result, so the final status has to be written before
    // this.
    auto_calibration_set_idle();
    return nullptr;
}

void calibration_check_get_result(check_result *result)
{
    g_assert(result);
    *result = copy_of_result();
}

gdouble check_direction_angle(gdouble pan_a, gdouble tilt_a, gdouble pan_b, gdouble tilt_b)
{
    const gdouble radians = G_PI / 180.0;
    const gdouble dpan = pan_difference(pan_a, pan_b) * radians;
    const gdouble ta = tilt_a * radians, tb = tilt_b * radians;
    /* The haversine form, which keeps small angles exact. */
    const gdouble h = sin((tb - ta) / 2) * sin((tb - ta) / 2) +
                      cos(ta) * cos(tb) * sin(dpan / 2) * sin(dpan / 2);
    // Rounding can push the root just above 1, where asin would give NaN. At tilt 0, pans 90
    // degrees apart give h = 0.5, a half angle of 45 and a result of 90.
    return 2.0 * asin(MIN(1.0, sqrt(h))) / radians;
}
