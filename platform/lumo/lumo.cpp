// Reads and changes a remote view mode over D-Bus, with a table of strings as the data carried
// both ways. lumo_mode_new ties a LumoMode to a bus connection; lumo_mode_get_info turns the
// service's dictionary reply into a new LumoMap, and lumo_mode_apply turns a LumoMap back into
// such a dictionary. Both go through call and report a failed exchange through
// propagate_call_error. A map holds its own copies of its texts, so it stays usable after the
// reply or the mode is gone.
#define G_LOG_DOMAIN "lumo"

#include "lumo.h"

#include "bounded_bus.h"
#include "platform_bus.h"

#include <stdlib.h>
#include <string.h>

#define VIDEO_BUS_NAME "com.orvo.Lumo1"
#define VIDEO_OBJECT_PATH "/com/orvo/Lumo1/Mode"
#define VIDEO_INTERFACE "com.orvo.Lumo1.Mode"

struct _LumoMode {
    GObject parent_instance;
    GDBusConnection *bus;
};

G_DEFINE_FINAL_TYPE(LumoMode, lumo_mode, G_TYPE_OBJECT)

struct _LumoMap {
    GObject parent_instance;
    GHashTable *values; /* key -> value, both owned */
};

G_DEFINE_FINAL_TYPE(LumoMap, lumo_map, G_TYPE_OBJECT)

/* --- calls --- */

/* Hands on a failed call's ERROR (taken) as a GIO error with the service's own message,
 * prefixed with what was being done. */
static void propagate_call_error(GError **dest, GError *error, const gchar *what)
{
    g_autoptr(GError) call_error = error;
    // The remote name and the code are worked out first: the strip below removes the
    // "GDBus.Error:NAME: " part of the message, which is where the name of an unregistered error
    // is found.
    g_autofree gchar *remote_name = g_dbus_error_get_remote_error(call_error);
    int code = bounded_bus_io_code(call_error, remote_name);
    g_dbus_error_strip_remote_error(call_error);
    g_set_error(dest, G_IO_ERROR, code, "%s: %s", what, call_error->message);
}

/* Within PLATFORM_BUS_TIMEOUT_MS and the calling thread's deadline (bounded_bus.h). */
static GVariant *call(LumoMode *mode, const gchar *method, GVariant *parameters,
                      const gchar *reply_type, GError **error)
{
    return bounded_bus_call(mode->bus, VIDEO_BUS_NAME, VIDEO_OBJECT_PATH, VIDEO_INTERFACE, method,
                            parameters, G_VARIANT_TYPE(reply_type), PLATFORM_BUS_TIMEOUT_MS, error);
}

/* --- LumoMode --- */

static void lumo_mode_finalize(GObject *object)
{
    LumoMode *mode = LUMO_MODE(object);
    g_clear_object(&mode->bus);
    G_OBJECT_CLASS(lumo_mode_parent_class)->finalize(object);
}

static void lumo_mode_class_init(LumoModeClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = lumo_mode_finalize;
}

static void lumo_mode_init(LumoMode *)
{
}

LumoMode *lumo_mode_new(GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    // The connection comes before the object, so a failure here leaves no half-built mode to
    // release.
    GDBusConnection *bus = bounded_bus_get_system(PLATFORM_BUS_TIMEOUT_MS, error);
    if (!bus) {
        g_prefix_error(error, "connecting to the system bus: ");
        return NULL;
    }
    LumoMode *mode = LUMO_MODE(g_object_new(LUMO_TYPE_MODE, NULL));
    // No extra reference is taken: the mode takes over this one, and lumo_mode_finalize drops it.
    mode->bus = bus;
    return mode;
}

LumoMap *lumo_mode_get_info(LumoMode *mode, GError **error)
{
    g_return_val_if_fail(LUMO_IS_MODE(mode), NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // A local error, because the caller's ERROR may be NULL while propagate_call_error has to read
    // the message.
    GError *call_error = NULL;
    g_autoptr(GVariant) reply = call(mode, "GetInfo", NULL, "(a{ss})", &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "reading the view mode");
        return NULL;
    }
    LumoMap *map = lumo_map_new();
    g_autoptr(GVariantIter) entries = NULL;
    g_variant_get(reply, "(a{ss})", &entries);
    const gchar *key = NULL;
    const gchar *value = NULL;
    // The & forms lend strings that live inside reply; lumo_map_set_string copies them. For a key
    // sent twice the later value stays.
    while (g_variant_iter_next(entries, "{&s&s}", &key, &value))
        lumo_map_set_string(map, key, value);
    return map;
}

gboolean lumo_mode_apply(LumoMode *mode, LumoMap *map, GError **error)
{
    g_return_val_if_fail(LUMO_IS_MODE(mode), FALSE);
    g_return_val_if_fail(LUMO_IS_MAP(map), FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    /* Keys in sorted order, so the same map always goes out the same. */
    g_autofree const gchar **keys = (const gchar **)g_hash_table_get_keys_as_array(map->values,
                                                                                   NULL);
    // The elements are pointers to strings, hence the extra dereference. Only the counted keys are
    // sorted, so the closing NULL that ends the loop below stays last; an empty map sends an empty
    // dictionary.
    qsort(keys, g_hash_table_size(map->values), sizeof *keys, [](const void *a, const void *b) {
        return strcmp(*static_cast<const gchar *const *>(a), *static_cast<const gchar *const *>(b));
    });
    GVariantBuilder settings;
    g_variant_builder_init(&settings, G_VARIANT_TYPE("a{ss}"));
    for (const gchar **key = keys; *key; key++)
        g_variant_builder_add(&settings, "{ss}", *key,
                              (const gchar *)g_hash_table_lookup(map->values, *key));
    GError *call_error = NULL;
    // g_variant_new ends and consumes the builder, so it needs no clearing on either path below.
    g_autoptr(GVariant)
        reply = call(mode, "Apply", g_variant_new("(a{ss})", &settings), "()", &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "applying the view mode");
        return FALSE;
    }
    return TRUE;
}

/* --- LumoMap --- */

static void lumo_map_finalize(GObject *object)
{
    LumoMap *map = LUMO_MAP(object);
    g_clear_pointer(&map->values, g_hash_table_unref);
    G_OBJECT_CLASS(lumo_map_parent_class)->finalize(object);
}

static void lumo_map_class_init(LumoMapClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = lumo_map_finalize;
}

static void lumo_map_init(LumoMap *map)
{
    // The table releases keys and values with g_free, so only separately allocated strings may be
    // inserted.
    map->values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

LumoMap *lumo_map_new(void)
{
    return LUMO_MAP(g_object_new(LUMO_TYPE_MAP, NULL));
}

const gchar *lumo_map_get_string(LumoMap *map, const gchar *key, const gchar *section,
                                 const gchar *default_value)
{
    g_return_val_if_fail(LUMO_IS_MAP(map), default_value);
    g_return_val_if_fail(key, default_value);
    g_return_val_if_fail(section == NULL, default_value);
    const gchar *value = static_cast<const gchar *>(g_hash_table_lookup(map->values, key));
    return value ? value : default_value;
}

void lumo_map_set_string(LumoMap *map, const gchar *key, const gchar *value)
{
    g_return_if_fail(LUMO_IS_MAP(map));
    g_return_if_fail(key && value);
    // Replacing a key's value frees the old text, which ends the life of a pointer
    // lumo_map_get_string returned for it.
    g_hash_table_insert(map->values, g_strdup(key), g_strdup(value));
}
