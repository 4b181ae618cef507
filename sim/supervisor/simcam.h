/*
 * The simulated camera in a folder DIR: a private system bus, the firmware's services (camsim),
 * the calibration service (aimcal), the view-mode service (viewpick) and the web server in front
 * of them (nginx), brought up, restarted and down from C++.  sim/simcam (the command line) and
 * the tests (tests/support/sim_env) both go through here.
 *
 *   g_autoptr(GError) error = NULL;
 *   simcam_options options = {};
 *   options.aimcal = options.viewpick = options.nginx = TRUE;
 *   if (!simcam_up("/tmp/cam", &options, NULL, NULL, NULL, &error)) ...
 *   ... source /tmp/cam/env, talk to the camera ...
 *   simcam_down("/tmp/cam", NULL, NULL, &error);
 *
 * simcam_up starts a supervisor, the simcam program as "simcam supervise DIR ...", in a session
 * of its own.  It owns every part as its child process: it starts them in order, waits for each
 * to serve, writes DIR/PART.pid, DIR/PART.log and, whenever a part ends, DIR/PART.exit with its
 * exit status (128 + N for signal N).  Once the camera is up, it starts the bus, camsim, aimcal
 * or viewpick again when one ends without being asked (a failure status or a signal), as a
 * service manager would: after 1 s, the bus before the parts on it, at most 5 times in 30 s.
 * It answers simcam_down and simcam_restart_viewpick on the socket DIR/simcam.sock, keeps its own log in DIR/simcam.log and holds a lock on DIR while it
 * runs, so a folder is only ever up once.  With a watched pid it brings the camera down itself
 * once that process has ended; SIGTERM to the supervisor does the same.  Should the supervisor
 * itself die, every part gets SIGTERM from the kernel.
 *
 * Settings come from ENVIRONMENT (NULL: the process's own), which is also the environment of
 * the supervisor and so of every part, but for SIMCAM_HTTP_PASSWORD, which stays with the
 * supervisor:
 *   SIMCAM_BIN_DIR        programs (default: the supervisor's own folder, the build's bin)
 *   SIMCAM_LIB_DIR        libsimsyslog.so (default: lib beside that folder)
 *   SIMCAM_NSS_WRAPPER    libnss_wrapper.so (default: the installed one; empty: none)
 *   SIMCAM_HTTP_PORT      port on 127.0.0.1 (default: a free one)
 *   SIMCAM_HTTP_USER      account of the calibration API (default: operator)
 *   SIMCAM_HTTP_PASSWORD  its password, also that of the view-mode API's accounts (default:
 *                         generated, reported once)
 *   SIMCAM_WAIT_SECONDS   how long each part may take to come up (default 10)
 *   SIMCAM_SCENE          scene file when options->scene is NULL (default:
 *                         sim/scenes/default.scene, else camsim's built-in one)
 *   SIMCAM_STATE_FILE     calibration records file (default DIR/ptz-agent.state)
 *   SIMCAM_WATCH_LIMIT_SECONDS  longest a watch lasts (default 7200)
 *
 * Errors are G_IO_ERROR: G_IO_ERROR_EXISTS when DIR is up already, G_IO_ERROR_NOT_CONNECTED
 * when it is not up, G_IO_ERROR_NOT_FOUND for a missing program or a camera without viewpick,
 * G_IO_ERROR_TIMED_OUT for a part that did not come up in time or a supervisor that went
 * silent, G_IO_ERROR_INVALID_ARGUMENT for a setting that is no number, G_IO_ERROR_FAILED else.
 * A part that ends while it comes up fails with the end of its log in the message.
 */
#pragma once

#include <gio/gio.h>

struct simcam_options {
    gboolean aimcal;     /* start aimcal */
    gboolean viewpick;   /* start viewpick (when the program is there) */
    gboolean nginx;      /* start nginx */
    const char *scene;   /* scene file; NULL: SIMCAM_SCENE, else the default scene */
    int watch_pid;       /* > 0: the camera goes down once this process has ended */
    const char *program; /* the simcam program that supervises; NULL: this build's */
};

/* What the supervisor says along the way ("web server at URL, account USER", the generated
 * password, "up in DIR (source DIR/env)", "viewpick restarted in DIR") and its warnings. */
typedef void (*simcam_message_func)(gboolean warning, const char *text, gpointer data);

/* Brings the camera up in DIR (absolute; made when missing) and returns once every part
 * serves, leaving the supervisor running. On failure whatever came up is down again. */
gboolean simcam_up(const char *dir, const simcam_options *options, const char *const *environment,
                   simcam_message_func message, gpointer data, GError **error);

/* Brings the camera in DIR down, in the order aimcal, viewpick, nginx, camsim, bus (each:
 * SIGTERM, up to 5 s, then SIGKILL), and returns once the supervisor has ended. The DIR/PART.exit
 * files stay. A folder that is not up (or does not exist) is left as it is; parts that a dead
 * supervisor left behind are stopped by their pid files. */
gboolean simcam_down(const char *dir, simcam_message_func message, gpointer data, GError **error);

/* Stops viewpick and starts it again as at up; returns once it serves again. */
gboolean simcam_restart_viewpick(const char *dir, simcam_message_func message, gpointer data,
                                 GError **error);
