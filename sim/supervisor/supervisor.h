/*
 * The supervisor of one camera, "simcam supervise DIR ...": the process that owns the camera's
 * parts as its children for as long as the camera is up.
 *
 * It takes a lock on DIR (a second supervisor for the same folder gives up at once), brings the
 * parts up in order (bus, camsim, aimcal, viewpick, nginx; each within SIMCAM_WAIT_SECONDS),
 * writes DIR/env and reports to the "up" that started it on REPORT_FD, which it closes once the
 * camera is up.  Then it serves "down" and "restart-viewpick" requests on DIR/simcam.sock one at
 * a time, starts again the parts that end by themselves (camera_parts.h), watches the watched pid
 * twice a second and takes SIGTERM, SIGINT and SIGHUP as a down.
 * After a down, or a failed up (which first brings down whatever came up), it removes its
 * socket and pid file and ends.  Its own log is DIR/simcam.log.
 */
#pragma once

#include <glib.h>

#include "camera_parts.h"

struct supervisor_options {
    const char *dir;            /* absolute, without a trailing slash */
    camera_parts_options parts; /* what comes up */
    int watch_pid;              /* > 0: down once that process has ended */
    int report_fd;              /* where "up" waits; -1: nobody */
    const char *self;           /* the running simcam program */
};

/* Runs the supervisor with the process's own environment; its exit status (0 after a down, 1
 * when the camera did not come up). */
int supervisor_run(const supervisor_options *options);
