// Keeps named text parameters in a hash table, answers the D-Bus calls Set and Get from it, and
// mirrors the table to a key file when a path was given. At the start the built-in defaults fill
// the table, the file's entries go over them, and only then is the bus object registered, so a
// call finds the table filled. A Set goes through parameter_store_set, which checks the name,
// changes the table and rewrites the whole file. A Get reads the table alone.
#define G_LOG_DOMAIN "camsim-parameters"

#include "parameter_store.h"

#include <gio/gio.h>

#include <string.h>

#include "api/camsim_api.h"
#include "state_temporaries.h"

#define PARAMETER_GROUP "parameters"
#define INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.ParamStore1">
    <method name="Set">
      <arg name="app" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="s" direction="in"/>
      <arg name="sync" type="b" direction="in"/>
    </method>
    <method name="Get">
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="s" direction="out"/>
    </method>
  </interface>
</node>
)";

/* What the camera holds before anything is set. */
static const char *const defaults[][2] = {
    { "root.Image.I4.Enabled", "no" },
};

struct parameter_store {
    bus_service *service;
    char *path;
    GHashTable *values; /* name -> value, both owned */
};

// Key files do not escape key names, so a name the format would read differently is refused before
// it reaches the file: "=" would end the key early, and spaces at either end would be stripped on
// loading. "a b" passes, " a" does not. Testing *name first keeps strlen(name) - 1 from wrapping
// round on an empty string.
static gboolean is_keepable_name(const char *name)
{
    return *name && !strpbrk(name, "=[]\n\r") && !g_ascii_isspace(name[0]) &&
           !g_ascii_isspace(name[strlen(name) - 1]);
}

// Lays the file's entries over what the table already holds, so a parameter missing from the file
// keeps its default.
static void load(parameter_store *store)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = NULL;
    if (!g_key_file_load_from_file(file, store->path, G_KEY_FILE_NONE, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_info("%s: no parameter file yet, starting from the defaults", store->path);
        else
            g_warning("%s: ignoring the broken parameter file, starting from the defaults: %s",
                      store->path, error->message);
        return;
    }
    g_auto(GStrv) names = g_key_file_get_keys(file, PARAMETER_GROUP, NULL, NULL);
    guint count = 0;
    // names is NULL when the file lacks the group; nothing is read then and the count stays 0.
    for (char **name = names; name && *name; name++) {
        g_autoptr(GError) value_error = NULL;
        g_autofree char *value = g_key_file_get_string(file, PARAMETER_GROUP, *name, &value_error);
        // One value that cannot be read, such as one that is not valid UTF-8, costs only that
        // parameter.
        if (!value) {
            g_warning("%s: ignoring %s: %s", store->path, *name, value_error->message);
            continue;
        }
        g_hash_table_replace(store->values, g_strdup(*name), g_steal_pointer(&value));
        count++;
    }
    g_info("%s: %u parameters read", store->path, count);
}

static gboolean write_file(const char *path, GHashTable *values, GError **error)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autofree gpointer *names = g_hash_table_get_keys_as_array(values, NULL);
    guint count = g_hash_table_size(values);
    // Hash table order is arbitrary; sorting by name gives the same file text for the same
    // contents. The comparator gets pointers to array slots, hence the extra dereference.
    qsort(names, count, sizeof *names, [](const void *a, const void *b) {
        return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
    });
    for (guint i = 0; i < count; i++) {
        const char *name = static_cast<const char *>(names[i]);
        // The value is escaped here and unescaped by g_key_file_get_string in load, so one with a
        // line break comes back unchanged.
        g_key_file_set_string(file, PARAMETER_GROUP, name,
                              static_cast<const char *>(g_hash_table_lookup(values, name)));
    }
    gsize length = 0;
    g_autofree char *text = g_key_file_to_data(file, &length, NULL);
    return g_file_set_contents_full(path, text, (gssize)length, G_FILE_SET_CONTENTS_CONSISTENT,
                                    0644, error);
}

// The string is the table's own and is freed when the same name is set again, so copy it to keep
// it longer.
const char *parameter_store_get(const parameter_store *store, const char *name)
{
    g_return_val_if_fail(store && name, NULL);
    return static_cast<const char *>(g_hash_table_lookup(store->values, name));
}

// The table is changed first because write_file saves the table as a whole; a failed write then
// has to be undone by hand. With a NULL path the change holds in memory only.
gboolean parameter_store_set(parameter_store *store, const char *app, const char *name,
                             const char *value, GError **error)
{
    g_return_val_if_fail(store && app && name && value, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    if (!is_keepable_name(name)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "\"%s\" is no parameter name (empty, with \"=\", brackets, a line break or "
                    "surrounding spaces)",
                    name);
        return FALSE;
    }
    const char *old = parameter_store_get(store, name);
    // g_hash_table_replace frees the old value, so it is copied while it still exists; NULL marks
    // a name that is new.
    char *old_copy = old ? g_strdup(old) : NULL;
    g_hash_table_replace(store->values, g_strdup(name), g_strdup(value));
    if (store->path && !write_file(store->path, store->values, error)) {
        // An old value returns, with the table taking over old_copy, while a new name is removed
        // again, so a later Get does not find it.
        if (old_copy)
            g_hash_table_replace(store->values, g_strdup(name), old_copy);
        else
            g_hash_table_remove(store->values, name);
        g_prefix_error(error, "writing the parameter file: ");
        return FALSE;
    }
    g_free(old_copy);
    g_info("%s set %s = \"%s\"", app, name, value);
    return TRUE;
}

// The interface has just two methods, so whatever is not Get is unpacked as Set. "&s" lends
// strings owned by parameters; json_string makes its own copies.
static void describe_call(const char *method, GVariant *parameters, json_t *record, void *)
{
    if (g_str_equal(method, "Get")) {
        const char *name = NULL;
        g_variant_get(parameters, "(&s)", &name);
        json_object_set_new(record, "name", json_string(name));
        return;
    }
    const char *app = NULL, *name = NULL, *value = NULL;
    gboolean sync = FALSE;
    g_variant_get(parameters, "(&s&s&sb)", &app, &name, &value, &sync);
    json_object_set_new(record, "app", json_string(app));
    json_object_set_new(record, "name", json_string(name));
    json_object_set_new(record, "value", json_string(value));
    json_object_set_new(record, "sync", json_boolean(sync));
}

static void handle_set(bus_call *call, GVariant *parameters, void *user_data)
{
    parameter_store *store = static_cast<parameter_store *>(user_data);
    const char *app = NULL, *name = NULL, *value = NULL;
    // NULL skips sync: whatever it says, parameter_store_set has finished before the reply goes
    // out.
    g_variant_get(parameters, "(&s&s&sb)", &app, &name, &value, NULL);
    g_autoptr(GError) error = NULL;
    if (!parameter_store_set(store, app, name, value, &error)) {
        // A name that cannot be kept is the caller's mistake; a failure of the file write is
        // answered as IOError.
        bus_call_return_error(call,
                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)
                                  ? INVALID_ARGS
                                  : "org.freedesktop.DBus.Error.IOError",
                              "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

static void handle_get(bus_call *call, GVariant *parameters, void *user_data)
{
    const parameter_store *store = static_cast<const parameter_store *>(user_data);
    const char *name = NULL;
    g_variant_get(parameters, "(&s)", &name);
    const char *value = parameter_store_get(store, name);
    if (!value) {
        bus_call_return_error(call, CAMSIM_PARAMETERS_ERROR_NOT_FOUND, "no parameter %s", name);
        return;
    }
    json_t *record = bus_call_get_record(call);
    if (record)
        json_object_set_new(record, "value", json_string(value));
    bus_call_return(call, g_variant_new("(s)", value));
}

static const bus_method parameter_methods[] = {
    { "Set", handle_set, NULL },
    { "Get", handle_get, NULL },
    { NULL, NULL, NULL },
};

// When registration fails, g_autoptr frees the half-built store through parameter_store_free; only
// the steal at the end hands it to the caller.
parameter_store *parameter_store_new(const char *path, call_log *log, fault_registry *faults,
                                     GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(parameter_store) store = g_new0(parameter_store, 1);
    store->path = g_strdup(path);
    store->values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto &pair : defaults)
        g_hash_table_replace(store->values, g_strdup(pair[0]), g_strdup(pair[1]));
    if (path) {
        state_temporaries_remove(path);
        load(store);
    }
    store->service = bus_service_new(CAMSIM_SERVICE_PARAMETERS, CAMSIM_PARAMETERS_BUS_NAME, log,
                                     faults);
    if (!bus_service_add_object(store->service, CAMSIM_PARAMETERS_OBJECT_PATH, introspection_xml,
                                CAMSIM_PARAMETERS_INTERFACE, parameter_methods, describe_call,
                                store, error)) {
        g_prefix_error(error, "parameter store: ");
        return NULL;
    }
    return static_cast<parameter_store *>(g_steal_pointer(&store));
}

void parameter_store_free(parameter_store *store)
{
    if (!store)
        return;
    // The service goes first, as its handlers were given the store and read its table.
    g_clear_pointer(&store->service, bus_service_free);
    g_clear_pointer(&store->values, g_hash_table_unref);
    g_free(store->path);
    g_free(store);
}

bus_service *parameter_store_get_service(parameter_store *store)
{
    g_return_val_if_fail(store, NULL);
    return store->service;
}
