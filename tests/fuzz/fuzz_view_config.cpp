/*
 * Fuzz target over the view-mode service's stored mode as it starts: the configuration file
 * loaded (pik_persistent_init), the stored mode read from it, and the start-up restore that
 * brings the video pipeline, the camera parameter and the file into line.  The restore is the
 * service's own, from viewpick/main.cpp, compiled in here with its main renamed.
 *
 * Input: byte 0 is the camera's state as the service starts: bits 0 and 1 the pipeline's live
 * mode (0 and 3 "single", 1 "quad", 2 "panorama", a mode the service does not know), bit 2 sensor
 * 3 mounted rotated (90 degrees), bit 3 no configuration file at all; every byte after it is the
 * file.
 *
 * The simulated camera (camsim on a private system bus) comes up in LLVMFuzzerInitialize, so the
 * restore reaches the video pipeline, the parameter store and the auto rotation service.  After
 * every input the mode the service reads from the file when it starts next must be "single" or
 * "quad", the pipeline must be in that mode, and the parameter "root.Image.I4.Enabled" must say
 * whether it is "quad".  The service's log goes
 * through simsyslog to /dev/null.
 */
/* First, so that its log domain holds for everything it includes. */
#define main viewpick_main
#include "../../viewpick/main.cpp" // NOLINT(bugprone-suspicious-include): the program, its main renamed
#undef main

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "backends/pik_param.h"
#include "sim_env.h"

namespace {

sim_env *camera = nullptr;
char *config_dir = nullptr;
char *config_path = nullptr;

/* What the camera was last set to, so that only a change costs bus calls. */
int live_now = -1;
int rotated_now = -1;

const char *const live_modes[] = { "single", "quad", "panorama", "single" };

[[noreturn]] void fail(const char *what, const char *detail)
{
    fprintf(stderr, "fuzz_view_config: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    abort();
}

GVariant *control(const char *method, GVariant *parameters, const char *reply_type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = sim_env_control_call(camera, method, parameters, reply_type, &error);
    if (!reply)
        fail(method, error->message);
    return reply;
}

void control_call(const char *method, GVariant *parameters)
{
    g_variant_unref(control(method, parameters, nullptr));
}

void set_camera(int live, int rotated)
{
    if (live != live_now) {
        const char *mode = live_modes[live];
        control_call("SetVideoInfo", g_variant_new("(ss)", PIK_LUMO_KEY_VIEW_MODE, mode));
        control_call("SetParameter", g_variant_new("(ss)", PIK_PARAM_VIEW_MODE,
                                                   strcmp(mode, "quad") == 0 ? "yes" : "no"));
        live_now = live;
    }
    if (rotated != rotated_now) {
        control_call("SetAutoRotation", g_variant_new("(ii)", 2, rotated ? 90 : 0));
        rotated_now = rotated;
    }
}

char *pipeline_mode()
{
    g_autoptr(GVariant) reply = control("GetVideoInfo", nullptr, "(a{ss})");
    g_autoptr(GVariant) info = g_variant_get_child_value(reply, 0);
    char *mode = nullptr;
    if (!g_variant_lookup(info, PIK_LUMO_KEY_VIEW_MODE, "s", &mode))
        fail("the pipeline has no mode", nullptr);
    return mode;
}

char *parameter()
{
    g_autoptr(GVariant)
        reply = control("GetParameter", g_variant_new("(s)", PIK_PARAM_VIEW_MODE), "(s)");
    char *value = nullptr;
    g_variant_get(reply, "(s)", &value);
    return value;
}

/* What the service reads as its stored mode when it starts next. */
char *stored_mode()
{
    pik_persistent_free();
    pik_persistent_init();
    return pik_persistent_get_view_mode();
}

void check_camera()
{
    g_autofree char *stored = stored_mode();
    if (strcmp(stored, "single") != 0 && strcmp(stored, "quad") != 0)
        fail("the stored mode is unknown", stored);
    g_autofree char *live = pipeline_mode();
    if (strcmp(live, stored) != 0)
        fail("the pipeline is in another mode than the one stored", live);
    g_autofree char *enabled = parameter();
    if (strcmp(enabled, strcmp(stored, "quad") == 0 ? "yes" : "no") != 0)
        fail("the parameter disagrees with the mode", enabled);
    live_now = strcmp(live, "quad") == 0 ? 1 : 0;
}

/* The input's file, written plainly: the service's own saves are what is under test. */
void write_file(const uint8_t *data, size_t size)
{
    FILE *file = fopen(config_path, "wb");
    if (!file || (size > 0 && fwrite(data, 1, size, file) != size))
        fail("the file cannot be written", g_strerror(errno));
    /* fail() does not return. */
    // cppcheck-suppress nullPointerRedundantCheck
    if (fclose(file) != 0)
        fail("the file cannot be written", g_strerror(errno));
}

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_setenv("SIMCAM_SYSLOG_FILE", "/dev/null", TRUE);
    ov_log_syslog();

    g_autoptr(GError) error = nullptr;
    config_dir = g_dir_make_tmp("fuzz-view-config-XXXXXX", &error);
    if (!config_dir)
        fail("no folder", error->message);
    config_path = g_build_filename(config_dir, "viewpick.conf", nullptr);
    g_setenv("VIEWPICK_CONFIG_FILE", config_path, TRUE);

    sim_env_options options = {};
    camera = sim_env_up(&options, &error);
    if (!camera)
        fail("no simulated camera", error->message);
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
    pik_dbus_init();
    pik_lumo_init();
    atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t state = size > 0 ? data[0] : 0;
    set_camera(state & 3, (state >> 2) & 1);
    if (state & 8) {
        if (g_unlink(config_path) != 0 && errno != ENOENT)
            fail("the file stays", g_strerror(errno));
    } else {
        write_file(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    }

    /* As the service starts: the file, the live mode, the stored mode, the restore. */
    pik_persistent_free();
    pik_persistent_init();
    g_autofree char *live = pik_lumo_get_view_mode();
    g_autofree char *stored = pik_persistent_get_view_mode();
    restore_view_mode(stored, live);

    check_camera();
    return 0;
}
