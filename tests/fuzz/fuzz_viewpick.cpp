/*
 * Fuzz target over the view-mode service's request path: the framework's envelope, version and
 * access rules, the method table and both view-mode handlers down to the back ends, with the
 * service's own tables.
 *
 * Input: the first byte picks the HTTP method ('G' GET, 'D' DELETE, '0' none, 'N' POST without a
 * body, anything else POST), the second the caller ('a' admin, 'v' viewer, 'g' guest,
 * 'n' anonymous, 'd' deputy, 'u' an unknown user, '0' none, '_' the empty name, anything else
 * operator); the rest is the body (cut at a NUL byte, as the HTTP handler library cuts it).
 *
 * The callers resolve through nss_wrapper: LLVMFuzzerInitialize runs the program again with the
 * test users (tests/viewpick/nss_users.h).  The simulated camera (camsim on a private system bus)
 * comes up there as well, so "setViewMode" reaches the video pipeline, the parameter store and the
 * auto rotation service; without it the back ends fail as the service's do without a bus.  The
 * configuration file lives in a fresh folder; after every input it must still hold "single" or
 * "quad".  The service's log goes through simsyslog to /dev/null.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "backends/pik_dbus.h"
#include "backends/pik_lumo.h"
#include "backends/pik_persistent.h"
#include "api/ovcgijson.h"
#include "api/pik_cgi_methods.h"
#include "nss_users.h"
#include "ovlog.h"
#include "sim_env.h"

namespace {

sim_env *camera = nullptr;
char *config_dir = nullptr;
char *config_path = nullptr;

void tear_down()
{
    pik_lumo_free();
    pik_dbus_free();
    pik_persistent_free();
    g_clear_pointer(&camera, sim_env_free);
    if (config_dir) {
        std::error_code failure;
        std::filesystem::remove_all(config_dir, failure);
    }
    g_clear_pointer(&config_dir, g_free);
    g_clear_pointer(&config_path, g_free);
}

const char *http_method_of(char selector)
{
    switch (selector) {
    case 'G':
        return "GET";
    case 'D':
        return "DELETE";
    case '0':
        return nullptr;
    default:
        return "POST";
    }
}

const char *caller_of(char selector)
{
    switch (selector) {
    case 'a':
        return "admin";
    case 'v':
        return "viewer";
    case 'g':
        return "guest";
    case 'n':
        return "anonymous";
    case 'd':
        return NSS_USER_DEPUTY;
    case 'u':
        return "nobody-here";
    case '0':
        return nullptr;
    case '_':
        return "";
    default:
        return "operator";
    }
}

/* The stored mode must stay a mode the service knows, whatever the requests were. */
void check_config_file()
{
    g_autoptr(GKeyFile) keys = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(keys, config_path, G_KEY_FILE_NONE, &error)) {
        fprintf(stderr, "the configuration file does not parse: %s\n", error->message);
        abort();
    }
    g_autofree char *mode = g_key_file_get_string(keys, "general", "view_mode", &error);
    if (!mode || (strcmp(mode, "single") != 0 && strcmp(mode, "quad") != 0)) {
        fprintf(stderr, "the configuration file holds no known mode: %s\n",
                mode ? mode : error->message);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    nss_users_activate(*argv);
    g_setenv("SIMCAM_SYSLOG_FILE", "/dev/null", TRUE);
    ov_log_syslog();

    g_autoptr(GError) error = nullptr;
    config_dir = g_dir_make_tmp("fuzz-viewpick-XXXXXX", &error);
    if (!config_dir) {
        fprintf(stderr, "fuzz_viewpick: %s\n", error->message);
        abort();
    }
    config_path = g_build_filename(config_dir, "viewpick.conf", nullptr);
    if (!g_file_set_contents(config_path, "[general]\nview_mode=single\n", -1, &error)) {
        fprintf(stderr, "fuzz_viewpick: %s\n", error->message);
        abort();
    }
    g_setenv("VIEWPICK_CONFIG_FILE", config_path, TRUE);
    pik_persistent_init();

    sim_env_options options = {};
    camera = sim_env_up(&options, &error);
    if (camera) {
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
        pik_dbus_init();
        pik_lumo_init();
    } else {
        /* The video library's set-up would fail with a critical message: left out. */
        fprintf(stderr, "fuzz_viewpick: no simulated camera, fuzzing without a bus: %s\n",
                error->message);
    }
    atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    char method_selector = size > 0 ? text[0] : 'N';
    char caller_selector = size > 1 ? text[1] : 'o';
    std::string body(size > 2 ? text + 2 : "", size > 2 ? size - 2 : 0);

    g_autofree char *response = nullptr;
    const ovcgi_request_headers headers = { OVCGI_CONTENT_TYPE, nullptr, nullptr };
    ovcgi_handle_request(version_list, method_list, http_method_of(method_selector), &headers,
                         method_selector == 'N' ? nullptr : body.c_str(),
                         caller_of(caller_selector), &response);
    if (!response || (strncmp(response, "Status: 200 OK\r\n", 16) != 0 &&
                      strcmp(response, "Status: 500 Internal Server Error\r\n\r\n") != 0)) {
        fprintf(stderr, "unexpected response: %s\n", response ? response : "(none)");
        abort();
    }
    check_config_file();
    return 0;
}
