#define G_LOG_DOMAIN "camsim-video"

#include "video_pipeline.h"

#include <gio/gio.h>

#include <string.h>

#include "api/camsim_api.h"
#include "state_temporaries.h"

#define STATE_GROUP "video"
#define STATE_KEY_MODE "view_mode"
#define DEFAULT_MODE "single"
#define DEFAULT_AVAILABLE "single,quad"
#define INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.Lumo1.Mode">
    <method name="GetInfo">
      <arg name="info" type="a{ss}" direction="out"/>
    </method>
    <method name="Apply">
      <arg name="settings" type="a{ss}" direction="in"/>
    </method>
  </interface>
</node>
)";

struct video_pipeline {
    bus_service *service;
    char *state_path;
    GHashTable *info; /* key -> value, both owned */
};

/* The live mode of the state file, or NULL (newly allocated). */
static char *load_mode(const char *path)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = NULL;
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_info("%s: no video state yet, live mode " DEFAULT_MODE, path);
        else
            g_warning("%s: ignoring the broken video state, live mode " DEFAULT_MODE ": %s", path,
                      error->message);
        return NULL;
    }
    g_autofree char *mode = g_key_file_get_string(file, STATE_GROUP, STATE_KEY_MODE, &error);
    if (!mode || !*mode) {
        g_warning("%s: ignoring the video state without a live mode, live mode " DEFAULT_MODE
                  "%s%s",
                  path, error ? ": " : "", error ? error->message : "");
        return NULL;
    }
    g_info("%s: live mode %s", path, mode);
    return static_cast<char *>(g_steal_pointer(&mode));
}

static gboolean write_mode(const char *path, const char *mode, GError **error)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_string(file, STATE_GROUP, STATE_KEY_MODE, mode);
    gsize length = 0;
    g_autofree char *text = g_key_file_to_data(file, &length, NULL);
    if (!g_file_set_contents_full(path, text, (gssize)length, G_FILE_SET_CONTENTS_CONSISTENT, 0644,
                                  error)) {
        g_prefix_error(error, "writing the video state: ");
        return FALSE;
    }
    return TRUE;
}

GVariant *video_pipeline_get_info(const video_pipeline *video)
{
    g_return_val_if_fail(video, NULL);
    g_autofree gpointer *keys = g_hash_table_get_keys_as_array(video->info, NULL);
    guint count = g_hash_table_size(video->info);
    qsort(keys, count, sizeof *keys, [](const void *a, const void *b) {
        return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
    });
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (guint i = 0; i < count; i++)
        g_variant_builder_add(&builder, "{ss}", static_cast<const char *>(keys[i]),
                              static_cast<const char *>(g_hash_table_lookup(video->info, keys[i])));
    return g_variant_builder_end(&builder);
}

gboolean video_pipeline_set_key(video_pipeline *video, const char *key, const char *value,
                                GError **error)
{
    g_return_val_if_fail(video && key && value, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    if (g_str_equal(key, CAMSIM_VIDEO_KEY_MODE) && video->state_path &&
        !write_mode(video->state_path, value, error))
        return FALSE;
    g_info("%s = \"%s\"", key, value);
    g_hash_table_replace(video->info, g_strdup(key), g_strdup(value));
    return TRUE;
}

gboolean video_pipeline_remove_key(video_pipeline *video, const char *key)
{
    g_return_val_if_fail(video && key, FALSE);
    g_info("%s removed", key);
    return g_hash_table_remove(video->info, key);
}

static gboolean is_available(const video_pipeline *video, const char *mode)
{
    const char *list = static_cast<const char *>(
        g_hash_table_lookup(video->info, CAMSIM_VIDEO_KEY_AVAILABLE));
    g_auto(GStrv) modes = g_strsplit(list ? list : "", ",", -1);
    return *mode && g_strv_contains(modes, mode);
}

static json_t *map_to_json(GVariant *map)
{
    json_t *object = json_object();
    GVariantIter iter;
    const char *key = NULL, *value = NULL;
    g_variant_iter_init(&iter, map);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
        json_object_set_new(object, key, json_string(value));
    return object;
}

static void describe_call(const char *method, GVariant *parameters, json_t *record, void *)
{
    if (!g_str_equal(method, "Apply"))
        return;
    g_autoptr(GVariant) settings = g_variant_get_child_value(parameters, 0);
    json_object_set_new(record, "settings", map_to_json(settings));
}

static void handle_get_info(bus_call *call, GVariant *, void *user_data)
{
    const video_pipeline *video = static_cast<const video_pipeline *>(user_data);
    g_autoptr(GVariant) info = g_variant_ref_sink(video_pipeline_get_info(video));
    json_t *record = bus_call_get_record(call);
    if (record)
        json_object_set_new(record, "info", map_to_json(info));
    bus_call_return(call, g_variant_new("(@a{ss})", info));
}

static void handle_apply(bus_call *call, GVariant *parameters, void *user_data)
{
    video_pipeline *video = static_cast<video_pipeline *>(user_data);
    g_autoptr(GVariant) settings = g_variant_get_child_value(parameters, 0);
    const char *mode = NULL;
    if (!g_variant_lookup(settings, CAMSIM_VIDEO_KEY_MODE, "&s", &mode)) {
        bus_call_return_error(call, INVALID_ARGS, "the settings name no " CAMSIM_VIDEO_KEY_MODE);
        return;
    }
    if (!is_available(video, mode)) {
        const char *list = static_cast<const char *>(
            g_hash_table_lookup(video->info, CAMSIM_VIDEO_KEY_AVAILABLE));
        bus_call_return_error(call, INVALID_ARGS, "view mode \"%s\" is not available (%s%s)", mode,
                              list ? "available: " : "no modes available", list ? list : "");
        return;
    }
    g_autoptr(GError) error = NULL;
    if (!video_pipeline_set_key(video, CAMSIM_VIDEO_KEY_MODE, mode, &error)) {
        bus_call_return_error(call, "org.freedesktop.DBus.Error.IOError", "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

static const bus_method video_methods[] = {
    { "GetInfo", handle_get_info, NULL },
    { "Apply", handle_apply, NULL },
    { NULL, NULL, NULL },
};

video_pipeline *video_pipeline_new(const char *state_path, call_log *log, fault_registry *faults,
                                   GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(video_pipeline) video = g_new0(video_pipeline, 1);
    video->state_path = g_strdup(state_path);
    video->info = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    if (state_path)
        state_temporaries_remove(state_path);
    char *mode = state_path ? load_mode(state_path) : NULL;
    g_hash_table_replace(video->info, g_strdup(CAMSIM_VIDEO_KEY_MODE),
                         mode ? mode : g_strdup(DEFAULT_MODE));
    g_hash_table_replace(video->info, g_strdup(CAMSIM_VIDEO_KEY_AVAILABLE),
                         g_strdup(DEFAULT_AVAILABLE));
    video->service = bus_service_new(CAMSIM_SERVICE_VIDEO, CAMSIM_VIDEO_BUS_NAME, log, faults);
    if (!bus_service_add_object(video->service, CAMSIM_VIDEO_OBJECT_PATH, introspection_xml,
                                CAMSIM_VIDEO_INTERFACE, video_methods, describe_call, video,
                                error)) {
        g_prefix_error(error, "video pipeline: ");
        return NULL;
    }
    return static_cast<video_pipeline *>(g_steal_pointer(&video));
}

void video_pipeline_free(video_pipeline *video)
{
    if (!video)
        return;
    g_clear_pointer(&video->service, bus_service_free);
    g_clear_pointer(&video->info, g_hash_table_unref);
    g_free(video->state_path);
    g_free(video);
}

bus_service *video_pipeline_get_service(video_pipeline *video)
{
    g_return_val_if_fail(video, NULL);
    return video->service;
}
