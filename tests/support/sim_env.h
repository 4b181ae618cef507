/*
 * The simulated camera for tests: brings it up with sim/simcam in a fresh
 * folder, reads what it recorded and brings it down again.
 *
 *   g_autoptr(GError) error = NULL;
 *   sim_env_options options = {};          // camsim only
 *   options.viewpick = true;               // ... and the view-mode service
 *   g_autoptr(sim_env) env = sim_env_up(&options, &error);
 *   ...
 *   // leaving the scope runs "simcam down" and removes the folder
 *
 * The camera goes down with the test process as well, should it die.  The
 * folder stays when SIM_ENV_KEEP is set in the environment.
 *
 * simcam, the programs and libsimsyslog.so are found through SIMCAM_SCRIPT,
 * SIMCAM_BIN_DIR and SIMCAM_LIB_DIR in the environment, else the build's own.
 *
 * The calls here answer with a GError, for programs without GoogleTest and for
 * tests of camsim's refusals themselves; GoogleTest tests drive a camera with
 * camera_control.h, and keep one for the whole program with program_camera.h
 * or one per test with camera_fixture.h.
 */
#pragma once

#include <gio/gio.h>
#include <jansson.h>

struct sim_env_options {
    bool aimcal;               /* start aimcal too */
    bool viewpick;             /* start viewpick too */
    bool nginx;                /* start nginx too */
    const char *http_password; /* nginx accounts' password; NULL: a random one */
    const char *const *env;    /* extra "NAME=VALUE" for simcam and what it
                                    starts (NULL-terminated), or NULL */
};

struct sim_env;

/* Brings the camera up; NULL with ERROR (holding simcam's messages) when it
 * did not come up, after bringing down whatever did. */
sim_env *sim_env_up(const sim_env_options *options, GError **error);

/* Runs "simcam down" (once; later calls do nothing) and closes the bus
 * connection.  The folder stays until sim_env_free, so the exit status files
 * (DIR/aimcal.exit, DIR/viewpick.exit, DIR/camsim.exit) can be read. */
gboolean sim_env_down(sim_env *env, GError **error);

/* Runs "simcam restart-viewpick": viewpick stops and starts again as at
 * "up", and serves once this returns TRUE. */
gboolean sim_env_restart_viewpick(sim_env *env, GError **error);

/* Brings the camera down if still up and removes the folder. */
void sim_env_free(sim_env *env);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(sim_env, sim_env_free)

/* A value of DIR/env (DBUS_SYSTEM_BUS_ADDRESS, SIMCAM_DIR, FCGI_SOCKET_NAME,
 * SIMCAM_SYSLOG_FILE, SIMCAM_SYSLOG_PRELOAD, SIMCAM_EVENT_LOG, SIMCAM_SCENE,
 * SIMCAM_STATE_FILE, SIMCAM_PARAMETER_FILE, SIMCAM_VIDEO_STATE,
 * VIEWPICK_SOCKET, VIEWPICK_CONFIG_FILE, SIMCAM_VIEWPICK_SYSLOG_FILE, and
 * with nginx SIMCAM_HTTP_URL, SIMCAM_HTTP_USER, SIMCAM_VIEWPICK_URL,
 * SIMCAM_CAMERA_URL and SIMCAM_PAGE_URL), or NULL. */
const char *sim_env_get(const sim_env *env, const char *key);
const char *sim_env_dir(const sim_env *env);
/* The password of the nginx accounts (the calibration API's one and the
 * view-mode API's admin, operator, viewer, guest and anonymous), or NULL
 * without nginx. */
const char *sim_env_http_password(const sim_env *env);
/* The simcam script in use (SIMCAM_SCRIPT, else the source tree's), and the
 * environment to run it with: the test's own, with SIMCAM_BIN_DIR and
 * SIMCAM_LIB_DIR filled in. */
const char *sim_env_simcam_script(void);
GStrv sim_env_simcam_environment(void);
/* Path of a program in SIMCAM_BIN_DIR (newly allocated). */
char *sim_env_program(const sim_env *env, const char *name);
/* The test's environment with DBUS_SYSTEM_BUS_ADDRESS and the rest of
 * DIR/env added, for processes a test starts itself. */
GStrv sim_env_child_environment(const sim_env *env);

/* The test's own connection to the private system bus (borrowed; made on
 * first use, closed at sim_env_down). */
GDBusConnection *sim_env_bus(sim_env *env, GError **error);

/* Calls METHOD of the control interface (5 s limit).  PARAMETERS may be
 * floating; REPLY_TYPE NULL accepts any reply. */
GVariant *sim_env_control_call(sim_env *env, const char *method, GVariant *parameters,
                               const char *reply_type, GError **error);
/* Control methods that answer JSON, parsed: a new reference. */
json_t *sim_env_get_records(sim_env *env, GError **error);
json_t *sim_env_get_declarations(sim_env *env, GError **error);
json_t *sim_env_get_truth(sim_env *env, GError **error);
gboolean sim_env_clear_records(sim_env *env, GError **error);
gboolean sim_env_set_fault(sim_env *env, const char *target, const char *mode, GError **error);
gboolean sim_env_clear_faults(sim_env *env, GError **error);
gboolean sim_env_set_service_absent(sim_env *env, const char *service, gboolean absent,
                                    GError **error);

/* Lines of the simulated system log ("<priority> <message>"); empty when
 * nothing was logged.  sim_env_read_log_file reads any such file (log_capture.h
 * reads them for the tests). */
GStrv sim_env_read_syslog(const sim_env *env);
GStrv sim_env_read_log_file(const char *path);

/* The event log file, one parsed JSON object per line, as an array; NULL
 * with ERROR when a line is no JSON object. */
json_t *sim_env_read_event_log(const sim_env *env, GError **error);
