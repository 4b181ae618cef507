/*
 * Runs the one manual calibration held in current_session, from start until a save or an abort
 * frees it. Operations that need the camera open their own proxy set through a local connection
 * object, and a failure comes back as FALSE with a GError. In between, two steps alternate:
 * selecting a target opens a point at a pixel, and confirming it attaches the PTZ position, tries
 * a fit with it and commits it. Save and skip discard the record remembered from before, while
 * abort puts it back. Camera numbers count from 1 here, and set_calibration_data takes them less
 * one.
 */
#include "workflow/manual/manual_calibration.h"

#include <syslog.h>

#include "workflow/manual/calibration_solver.h"
#include "backends/events/events.h"
#include "calibration_common/lens_store.h"
#include "calibration_common/sensor_model.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "backends/remote/record_keeping.h"
#include "calibration_common/api_error.h"
#include "log/debug_categories.h"

calibration_session *current_session = nullptr;

namespace {

/* The operation's own proxy set, released on every way out. */
struct connection {
    // Runs as the object is declared, so an operation has its proxies from that line to its
    // return. The destructor also runs when ok is FALSE.
    gboolean ok = dbus_proxies_init();
    ~connection() { dbus_proxies_free(); }
};

// Takes the connection by reference: a copy would free the proxies in its own destructor, before
// the caller has used them.
gboolean connect_or_fail(const connection &c, GError **error)
{
    if (!c.ok)
        g_set_error_literal(error, API_ERROR, API_ERROR_CONNECT,
                            "Could not connect to remote camera");
    return c.ok;
}

// Returns FALSE so that a caller can set the error and leave in one statement.
gboolean fail(GError **error, gint code, const gchar *message)
{
    g_set_error_literal(error, API_ERROR, code, message);
    return FALSE;
}

/* CAMERA's lens as the saved centre was found with it, pointed at the centre as saved: a file
 * that cannot be written leaves no other model behind where it can help it. */
void store_lens(guint camera, lens_record *lens, gfloat pan, gfloat tilt)
{
    // The centre was saved as gfloat, so the model takes those rounded values in place of the
    // solver's doubles, and the two stores agree.
    lens->model.pan = pan;
    lens->model.tilt = tilt;
    lens->source = LENS_SOURCE_MANUAL;
    lens->made = lens_store_now();
    g_autoptr(GError) error = nullptr;
    if (lens_store_save(camera, lens, &error))
        return;
    // A warning is enough here: the PTZ agent already holds the new centre, so the save itself has
    // succeeded.
    syslog(LOG_WARNING, "Failed to store the lens model of camera %u: %s", camera, error->message);
    // GLib wants an empty GError before another call may set it, so the first failure is cleared
    // once logged.
    g_clear_error(&error);
    if (!lens_store_forget(camera, &error))
        syslog(LOG_WARNING, "Failed to forget the lens model of camera %u: %s", camera,
               error->message);
}

// g_clear_pointer also sets current_session to null, which is what the checks in the other
// operations read as no calibration.
void end_session(void)
{
    calibration_session_reset(current_session);
    g_clear_pointer(&current_session, calibration_session_free);
}

} // namespace

gboolean check_session(GError **error)
{
    // A null error is allowed for callers that don't want the reason. One that already holds an
    // error is a programming mistake and is turned away.
    g_return_val_if_fail(!error || !*error, FALSE);
    if (current_session)
        return TRUE;
    return fail(error, API_ERROR_NO_ACTIVE_CALIBRATION, "No active calibration");
}

gboolean manual_calibration_is_active(void)
{
    return current_session != nullptr;
}

// A running session refuses a second start, whatever its camera. Failures before the session is
// created leave nothing behind.
gboolean manual_calibration_start(GError **error, guint camera, gint width, gint height)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    if (current_session)
        return fail(error, API_ERROR_ONGOING_CALIBRATION, "Ongoing calibration");
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;
    current_session = calibration_session_new();
    if (!current_session)
        return fail(error, API_ERROR_SESSION, "Calibration session could not be loaded");
    calibration_session_reset(current_session);
    // The session keeps the number counted from 1; camera 1 goes to the agent as 0.
    current_session->camera = camera;
    current_session->width = static_cast<guint>(width);
    current_session->height = static_cast<guint>(height);
    /* The record as it is goes back should the calibration end without a new centre. */
    record_keeping_remember(camera);
    /* The session stays when this fails: the calibration counts as running until it is aborted. */
    if (set_calibration_data(camera - 1, CALIBRATION_STATUS_IN_PROGRESS, CALIBRATION_TYPE_MANUAL,
                             0.0, 0.0) != 0)
        return fail(error, API_ERROR_SESSION, "Error setting calibration status for start");
    return TRUE;
}

// Succeeds when no calibration runs, though it still needs a connection first. When the earlier
// record can't be written back, the session stays, so the abort can be repeated.
gboolean manual_calibration_abort(GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;
    if (!current_session)
        return TRUE;
    /* The record from before the calibration, or none known: not calibrated. */
    const guint camera = current_session->camera;
    // Negative is a failure. 0 means that nothing was put back, so the camera is marked as not
    // calibrated. Above 0 nothing more has to be written.
    const gint put_back = record_keeping_put_back(camera);
    if (put_back < 0 ||
        (put_back == 0 && set_calibration_data(camera - 1, CALIBRATION_STATUS_NOT_CALIBRATED,
                                               CALIBRATION_TYPE_MANUAL, 0.0, 0.0) != 0))
        return fail(error, API_ERROR_SESSION, "Error saving calibration status for abort");
    end_session();
    return TRUE;
}

// A failure to solve or to write the centre returns before anything is discarded, so the operator
// can go on with the same session.
gboolean manual_calibration_save(GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    if (!check_session(error))
        return FALSE;
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;
    lens_record lens = {};
    // A solve that fails on an outlier has dropped the last data point, so a second save works on
    // a smaller set.
    if (!calibration_session_solve_lens(current_session, &lens, sensor_nominal_pan,
                                        sensor_nominal_tilt))
        return fail(error, API_ERROR_CALCULATION, "Error calculating calibration");
    const gfloat pan = static_cast<gfloat>(lens.model.pan),
                 tilt = static_cast<gfloat>(lens.model.tilt);
    const guint camera = current_session->camera;
    if (set_calibration_data(camera - 1, CALIBRATION_STATUS_CALIBRATED, CALIBRATION_TYPE_MANUAL,
                             pan, tilt) != 0)
        return fail(error, API_ERROR_SESSION, "Error saving calibrated center");
    if (debug_categories() & DEBUG_MANUAL_CALIBRATION)
        syslog(LOG_DEBUG, "save calibration: camera:%d, pan:%0.2f, tilt:%0.2f",
               static_cast<gint>(camera) - 1, pan, tilt);
    // Must come after the centre is written: until then an abort still needs the remembered
    // record.
    record_keeping_forget(camera);
    store_lens(camera, &lens, pan, tilt);
    send_manual_event(static_cast<gint>(camera));
    end_session();
    return TRUE;
}

gboolean manual_calibration_select_target(GError **error, gdouble x, gdouble y, gdouble *pan,
                                          gdouble *tilt)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(pan);
    g_assert(tilt);
    if (!check_session(error))
        return FALSE;
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;

    calibration_session *session = current_session;
    /* The target is open from here on, whatever happens next. */
    calibration_session_set_target(session, static_cast<gfloat>(x), static_cast<gfloat>(y));
    // The first target has no earlier points to predict from, so this counts as success without a
    // direction.
    if (session->count == 0)
        return TRUE;

    lens_record lens = {};
    // A failure here leaves the new target open; the operator can still aim at it by hand and
    // confirm it.
    if (!calibration_session_solve_lens(session, &lens, sensor_nominal_pan, sensor_nominal_tilt))
        return fail(error, API_ERROR_SESSION, "Error calculating approximate pan/tilt for target");

    /* The picked pixel as the sensor's lens fitted so far sees it, the one the centre is found
     * with. */
    if (!lens_model_pixel_direction(&lens.model, x, y, pan, tilt))
        return fail(error, API_ERROR_SESSION, "Error trying to get fov of sensor");

    if (debug_categories() & DEBUG_MANUAL_CALIBRATION)
        syslog(LOG_DEBUG, "select target: camera:%d, x:%0.2f, y:%0.2f -> pan:%0.2f, tilt:%0.2f",
               static_cast<gint>(session->camera) - 1, x, y, *pan, *tilt);
    return TRUE;
}

// Confirms the open target: reads where the PTZ camera points, attaches that to the target, tries
// a fit that includes it, and commits the point if the fit holds.
gboolean manual_calibration_on_target(GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    if (!check_session(error))
        return FALSE;
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;

    // The channel is needed just for the position query, and both ways out of that query close it.
    if (ptz_channel_open() < 0) {
        syslog(LOG_ERR, "Open RemoteCameraControl channel failed");
        return fail(error, API_ERROR_CONNECT, "Could not connect to remote camera");
    }
    gdouble pan = 0, tilt = 0;
    // Any non-zero result is reported as a moving camera.
    if (dbus_connection_ptz_position(&pan, &tilt) != 0) {
        ptz_channel_close();
        return fail(error, API_ERROR_CAMERA_MOVING, "Remote camera is moving");
    }
    ptz_channel_close();

    calibration_session *session = current_session;
    if (!calibration_session_set_ptz_position(session, static_cast<gfloat>(pan),
                                              static_cast<gfloat>(tilt)))
        return fail(error, API_ERROR_NO_ACTIVE_CENTER,
                    "There is no active center to assign target to");
    // A trial fit: its centre isn't wanted, so both outputs are null. After a failure, on_target
    // tells whether the point is still pending and has to be dropped here.
    if (!calibration_session_solve(session, nullptr, nullptr, sensor_nominal_pan,
                                   sensor_nominal_tilt)) {
        /* An outlier was dropped by the solver; any other failure leaves the point pending. */
        if (session->on_target)
            calibration_session_drop_last(session);
        return fail(error, API_ERROR_BAD_DATA_POINT, "Data point makes calibration bad");
    }
    if (!calibration_session_commit(session))
        return fail(error, API_ERROR_NO_ACTIVE_CENTER,
                    "There is no active center to assign target to");
    return TRUE;
}

// Refused while a session runs, even one for another camera.
gboolean manual_calibration_skip(GError **error, guint camera)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    if (current_session)
        return fail(error, API_ERROR_ONGOING_CALIBRATION, "Ongoing calibration");
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;
    if (set_calibration_data(camera - 1, CALIBRATION_STATUS_SKIPPED, CALIBRATION_TYPE_MANUAL, 0.0,
                             0.0) != 0)
        return fail(error, API_ERROR_SESSION, "Error setting camera to skipped");
    /* The operator's own choice: no earlier record comes back over it. */
    record_keeping_forget(camera);
    send_manual_event(static_cast<gint>(camera));
    return TRUE;
}

// The outputs are written once an open target is found; on failure they keep the caller's values.
gboolean manual_calibration_get_information(GError **error, guint *camera, gdouble *x, gdouble *y)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(camera);
    g_assert(x);
    g_assert(y);
    if (!check_session(error))
        return FALSE;
    gfloat target_x = 0, target_y = 0;
    if (!calibration_session_get_target(current_session, &target_x, &target_y))
        return fail(error, API_ERROR_SESSION, "Error no open datapoint");
    *camera = current_session->camera;
    *x = target_x;
    *y = target_y;
    return TRUE;
}

gboolean calibration_get_status(GError **error, guint *status, gboolean *type)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    connection c;
    if (!connect_or_fail(c, error))
        return FALSE;

    guint **entries = get_all_calibration_data(camera_count);
    gint read = 0;
    // With a null list or a null output array the loop doesn't run, read stays 0 and the count
    // check below fails.
    for (gint i = 0; entries && status && type && i < camera_count; i++) {
        if (!entries[i])
            break;
        // The running session outranks the stored status. Index 0 is camera 1, hence i + 1.
        const gboolean in_session = current_session &&
                                    current_session->camera == static_cast<guint>(i + 1);
        status[i] = in_session ? static_cast<guint>(CALIBRATION_STATUS_IN_PROGRESS) : entries[i][0];
        type[i] = static_cast<gboolean>(entries[i][1]);
        read++;
    }
    calibration_data_list_free(entries, camera_count);
    // A list that ends early is an error, although the entries before the gap are already in the
    // caller's arrays.
    if (read != camera_count)
        return fail(error, API_ERROR_SESSION, "Error reading calibration data");
    return TRUE;
}
