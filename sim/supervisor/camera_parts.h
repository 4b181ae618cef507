/*
 * The camera's parts and the order they come in: the private bus (up once its socket exists),
 * camsim (once every one of its bus names is owned), aimcal (once its FastCGI socket exists),
 * viewpick (once its HTTP socket exists, which is after its start-up restore) and nginx (once
 * it answers HTTP on its port), each within SIMCAM_WAIT_SECONDS; then DIR/env.  Down stops them
 * in camera_stop_order.
 *
 * Between a successful up and down, the bus, camsim, aimcal and viewpick are started again when
 * they end without being asked with a failure status or by a signal, as systemd's
 * Restart=on-failure does on the camera: 1 s after the end, with the same environment, addresses
 * and paths; a part on the bus waits until the bus (and, for the services, camsim) serves again,
 * and one that does not serve within SIMCAM_WAIT_SECONDS of its start is killed and tried again.
 * After 5 restarts within 30 s the next end is final.  An end with status 0 is final too, and so
 * is any end of nginx.  Every step goes to the supervisor's log.  The parts' environment is the
 * supervisor's without SIMCAM_HTTP_PASSWORD: the password reaches nginx only as the hashes of
 * its account files.
 *
 * Runs on the thread-default main context, which every wait iterates.
 */
#pragma once

#include <glib.h>

#include "camera_settings.h"

struct camera_parts_options {
    const char *scene; /* NULL: the settings' */
    gboolean aimcal;
    gboolean viewpick; /* when the program is there */
    gboolean nginx;
};

struct camera_parts;

/* The parts of the camera in PATHS.dir with SETTINGS; both must outlive them. None started. */
camera_parts *camera_parts_new(const camera_paths *paths, const camera_settings *settings,
                               const camera_parts_options *options);
/* Stops whatever still runs. */
void camera_parts_free(camera_parts *parts);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(camera_parts, camera_parts_free)

/* Brings the parts up in order and writes DIR/env; FALSE with ERROR at the first that fails
 * (those up stay up), when the caller of up went away, or after camera_parts_interrupt. */
gboolean camera_parts_up(camera_parts *parts, GError **error);
/* Makes camera_parts_up stop at its next step (a signal came while it works). */
void camera_parts_interrupt(camera_parts *parts);
/* Stops every part that runs, in camera_stop_order, and removes the sockets they leave. */
void camera_parts_down(camera_parts *parts);
/* Stops viewpick and starts it again as up did (a restart of it that was due is then done, and
 * its count of restarts starts anew); G_IO_ERROR_NOT_FOUND when the camera runs without
 * viewpick. */
gboolean camera_parts_restart_viewpick(camera_parts *parts, GError **error);

/* The parts in the order down stops them: the name of their DIR/NAME.pid, .log and .exit, and
 * the program that runs as that part. */
struct camera_part_name {
    const char *name;
    const char *program;
};
#define CAMERA_PART_COUNT 5
extern const camera_part_name camera_stop_order[CAMERA_PART_COUNT];
