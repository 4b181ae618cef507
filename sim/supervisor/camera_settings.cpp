/*
 * Turns the supervisor's environment into a camera_settings and a camera folder into the paths of
 * what lives there. Loading takes each variable in turn, falls back to a default when it is unset
 * or empty, and stops at the first value it can't read. The strings in the settings are copies
 * owned by the struct, which camera_settings_clear frees. The path functions only join strings and
 * touch no file.
 */
#include "camera_settings.h"

#include <gio/gio.h>
#include <stdlib.h>

#define DEFAULT_WAIT_SECONDS 10.0
/* Longest a watch may last: no test run takes this long. */
#define DEFAULT_WATCH_LIMIT_SECONDS 7200.0

namespace {

/* The value of NAME, NULL when unset or empty. */
const char *given(const char *const *environment, const char *name)
{
    // The cast is there because GLib's parameter isn't const; the lookup changes nothing. The
    // result points into the environment, so settings that keep it copy it.
    const char *value = g_environ_getenv(const_cast<char **>(environment), name);
    return value && *value ? value : NULL;
}

// The fallback is stored first, so SECONDS is set even when the text is refused.
gboolean read_seconds(const char *const *environment, const char *name, double fallback,
                      double *seconds, GError **error)
{
    const char *text = given(environment, name);
    *seconds = fallback;
    if (!text)
        return TRUE;
    char *end = NULL;
    double value = g_ascii_strtod(text, &end);
    // Text left after the number is refused, so "10s" fails at the s. Writing the test as !(value
    // > 0) turns away NaN along with zero and negative numbers.
    if (*end || !(value > 0)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s=%s is no number of seconds",
                    name, text);
        return FALSE;
    }
    *seconds = value;
    return TRUE;
}

} // namespace

// SETTINGS is overwritten without being freed, so it must be new or cleared. After a failure it
// holds what was read so far and still needs camera_settings_clear.
gboolean camera_settings_load(camera_settings *settings, const char *const *environment,
                              const char *self_program, GError **error)
{
    *settings = {};
    g_autofree char *own_bin = g_path_get_dirname(self_program);
    const char *bin = given(environment, "SIMCAM_BIN_DIR");
    settings->bin_dir = g_strdup(bin ? bin : own_bin);
    const char *lib = given(environment, "SIMCAM_LIB_DIR");
    // For /opt/cam/bin/simcam this gives /opt/cam/bin/../lib, which is then shortened to
    // /opt/cam/lib. A given SIMCAM_LIB_DIR is taken as it stands.
    g_autofree char *own_lib = g_build_filename(own_bin, "..", "lib", NULL);
    settings->lib_dir = lib ? g_strdup(lib) : g_canonicalize_filename(own_lib, NULL);

    // Read without given(), which would make an empty value look like an unset one.
    const char *nss_wrapper = g_environ_getenv(const_cast<char **>(environment),
                                               "SIMCAM_NSS_WRAPPER");
    settings->nss_wrapper_given = nss_wrapper != NULL;
    settings->nss_wrapper = g_strdup(nss_wrapper);

    const char *port = given(environment, "SIMCAM_HTTP_PORT");
    if (port) {
        guint64 number = 0;
        // Port 0 is refused here; only leaving the variable out keeps http_port at 0.
        if (!g_ascii_string_to_unsigned(port, 10, 1, 65535, &number, NULL)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "SIMCAM_HTTP_PORT=%s is no port", port);
            return FALSE;
        }
        settings->http_port = (int)number;
    }
    const char *user = given(environment, "SIMCAM_HTTP_USER");
    settings->http_user = g_strdup(user ? user : "operator");
    settings->http_password = g_strdup(given(environment, "SIMCAM_HTTP_PASSWORD"));

    const char *scene = given(environment, "SIMCAM_SCENE");
    // A missing default scene is no error and leaves scene NULL, while a path from SIMCAM_SCENE
    // isn't checked here.
    std::string default_scene = camera_source_file("sim/scenes/default.scene");
    if (scene)
        settings->scene = g_strdup(scene);
    else if (g_file_test(default_scene.c_str(), G_FILE_TEST_IS_REGULAR))
        settings->scene = g_strdup(default_scene.c_str());
    settings->state_file = g_strdup(given(environment, "SIMCAM_STATE_FILE"));

    return read_seconds(environment, "SIMCAM_WAIT_SECONDS", DEFAULT_WAIT_SECONDS,
                        &settings->wait_seconds, error) &&
           read_seconds(environment, "SIMCAM_WATCH_LIMIT_SECONDS", DEFAULT_WATCH_LIMIT_SECONDS,
                        &settings->watch_limit_seconds, error);
}

// Ends with all fields zeroed, so clearing twice does no harm.
void camera_settings_clear(camera_settings *settings)
{
    g_free(settings->bin_dir);
    g_free(settings->lib_dir);
    g_free(settings->nss_wrapper);
    g_free(settings->http_user);
    g_free(settings->http_password);
    g_free(settings->scene);
    g_free(settings->state_file);
    *settings = {};
}

std::string camera_source_file(const char *relative)
{
    // The source folder is fixed when the program is built, so that tree must still be in place
    // when it runs.
    return std::string(SIMCAM_SOURCE_DIR "/") + relative;
}

std::string camera_control_socket(const char *dir)
{
    return std::string(dir) + "/simcam.sock";
}

// DIR is used as given: /tmp/cam yields the bus address unix:path=/tmp/cam/system_bus_socket.
camera_paths camera_paths_of(const char *dir)
{
    std::string d = dir;
    camera_paths paths;
    paths.dir = d;
    paths.bus_socket = d + "/system_bus_socket";
    paths.bus_address = "unix:path=" + paths.bus_socket;
    paths.bus_config = d + "/system-bus.conf";
    paths.control_socket = camera_control_socket(dir);
    paths.supervisor_pid = d + "/simcam.pid";
    paths.supervisor_log = d + "/simcam.log";
    paths.fcgi_dir = d + "/fcgi";
    paths.fcgi_socket = d + "/fcgi/aimcal.sock";
    paths.syslog_file = d + "/syslog.log";
    paths.event_log = d + "/camsim-events.jsonl";
    paths.parameter_file = d + "/parameters.state";
    paths.video_state = d + "/video.state";
    paths.http_dir = d + "/http";
    paths.viewpick_socket = d + "/http/viewpick.sock";
    paths.viewpick_config = d + "/viewpick.conf";
    paths.lens_file = d + "/lens-models.conf";
    paths.pending_file = d + "/earlier-records.conf";
    paths.viewpick_syslog = d + "/viewpick.syslog";
    paths.users_dir = d + "/users";
    paths.camera_dir = d + "/camera";
    paths.camera_socket = d + "/camera/http.sock";
    paths.web_dir = d + "/web";
    paths.nginx_dir = d + "/nginx";
    paths.nginx_config = d + "/nginx.conf";
    paths.env_file = d + "/env";
    return paths;
}
