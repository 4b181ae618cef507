/*
 * What a camera is brought up with: the settings of the supervisor's environment (listed in
 * simcam.h) with their defaults, and the paths of everything in the camera's folder.
 */
#pragma once

#include <glib.h>

#include <string>

/* How long a part has to end after SIGTERM, and again after SIGKILL. */
#define CAMERA_STOP_SECONDS 5.0

struct camera_settings {
    char *bin_dir;
    char *lib_dir;
    char *nss_wrapper;          /* SIMCAM_NSS_WRAPPER's value, when given */
    gboolean nss_wrapper_given; /* given, even empty (which means: none) */
    int http_port;              /* 0: a free one */
    char *http_user;
    char *http_password; /* NULL: generate one */
    double wait_seconds;
    char *scene;      /* NULL: camsim's built-in scene */
    char *state_file; /* NULL: DIR/ptz-agent.state */
    double watch_limit_seconds;
};

/* Reads the settings of ENVIRONMENT; the defaults for the programs and libsimsyslog.so are found
 * from SELF_PROGRAM, the running simcam program. */
gboolean camera_settings_load(camera_settings *settings, const char *const *environment,
                              const char *self_program, GError **error);
void camera_settings_clear(camera_settings *settings);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(camera_settings, camera_settings_clear)

/* The source tree's files the camera is made from. */
std::string camera_source_file(const char *relative);

/* Where everything of the camera in DIR lives. */
struct camera_paths {
    std::string dir;
    std::string bus_socket, bus_address, bus_config;
    std::string control_socket, supervisor_pid, supervisor_log;
    std::string fcgi_dir, fcgi_socket, syslog_file;
    std::string event_log, parameter_file, video_state;
    std::string http_dir, viewpick_socket, viewpick_config, viewpick_syslog;
    std::string lens_file;    /* aimcal's fitted lens models */
    std::string pending_file; /* aimcal's records of attempts that have not ended */
    std::string users_dir;
    std::string camera_dir, camera_socket, web_dir;
    std::string nginx_dir, nginx_config;
    std::string env_file;
};

camera_paths camera_paths_of(const char *dir);

/* The control socket of the camera in DIR (what simcam_down and simcam_restart_viewpick reach). */
std::string camera_control_socket(const char *dir);
