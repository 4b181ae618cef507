/*
 * Puts the test program's simulated camera back to a fixed starting state and reads its state for
 * checks. The reset uses the sim_env calls for faults, service presence and records, and named
 * control calls with GVariant arguments for the video info and the parameter. live_video_info asks
 * the camera again at each call, so it shows what the pipeline holds at that moment.
 */
#include "platform_camera.h"

#include <gtest/gtest.h>

#include "api/camsim_api.h"
#include "program_camera.h"

// A failed ASSERT ends only this function, so a caller that depends on the reset has to check
// HasFailure() afterwards.
void reset_platform_camera(void)
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_clear_faults(camera, &error)) << error->message;
    for (const char *service : { CAMSIM_SERVICE_PARAMETERS, CAMSIM_SERVICE_VIDEO })
        ASSERT_TRUE(sim_env_set_service_absent(camera, service, FALSE, &error))
            << error->message;
    g_autoptr(GVariant) info = program_camera_control("GetVideoInfo", NULL, "(a{ss})");
    ASSERT_NE(info, nullptr);
    g_autoptr(GVariantIter) entries = NULL;
    g_variant_get(info, "(a{ss})", &entries);
    const char *key = NULL;
    // "&s" lends the key from info instead of copying it, so info has to outlive the loop.
    while (g_variant_iter_next(entries, "{&s&s}", &key, NULL)) {
        if (!g_str_equal(key, CAMSIM_VIDEO_KEY_MODE) &&
            !g_str_equal(key, CAMSIM_VIDEO_KEY_AVAILABLE)) {
            program_camera_command("RemoveVideoInfo", g_variant_new("(s)", key));
        }
    }
    program_camera_command("SetVideoInfo",
                           g_variant_new("(ss)", CAMSIM_VIDEO_KEY_MODE, "single"));
    program_camera_command("SetVideoInfo",
                           g_variant_new("(ss)", CAMSIM_VIDEO_KEY_AVAILABLE, "single,quad"));
    program_camera_command("SetParameter", g_variant_new("(ss)", "root.Image.I4.Enabled", "no"));
    // Cleared last, so that records of the steps above go too.
    ASSERT_TRUE(sim_env_clear_records(camera, &error)) << error->message;
}

std::string live_video_info(const char *key)
{
    g_autoptr(GVariant) reply = program_camera_control("GetVideoInfo", NULL, "(a{ss})");
    if (!reply)
        return "";
    g_autoptr(GVariant) info = g_variant_get_child_value(reply, 0);
    const char *value = NULL;
    // value points into info; the returned string copies it before info is released.
    return g_variant_lookup(info, key, "&s", &value) ? value : "";
}

std::string json_text(const json_t *value)
{
    // Sorted keys make the text independent of insertion order, and JSON_ENCODE_ANY admits a bare
    // string or number as well as objects and arrays.
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
    return text ? text : "(null)";
}
