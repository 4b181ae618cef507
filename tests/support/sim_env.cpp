// Brings a simulated camera up in a temporary folder, takes it down again and talks to it in
// between. sim_env_up() has simcam start the parts and then reads the env file simcam leaves in
// the folder; the addresses and paths the other functions use come from that table. Control calls
// share one bus connection, made at the first need, while the logs are read straight from their
// files. sim_env_free() undoes everything, also after a start that failed half-way.
#define G_LOG_DOMAIN "sim-env"

#include "sim_env.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <filesystem>
#include <string.h>

#include "bounded_bus.h"
#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "simcam.h"

#define CALL_TIMEOUT_MS 5000

// Owns all its members. dir stays NULL when the folder could not be made, http_password is set
// only with nginx, and bus is NULL until sim_env_bus() connects. up means that simcam_down() is
// still owed, not that every part is running.
struct sim_env {
    char *dir;
    char *bin_dir;
    char *http_password;
    GStrv spawn_env;    /* environment of simcam */
    GHashTable *values; /* DIR/env */
    GDBusConnection *bus;
    gboolean up;
};

// A variable set to nothing counts as unset. The result is borrowed, from the process environment
// or from the caller's fallback.
static const char *setting(const char *name, const char *fallback)
{
    const char *value = g_getenv(name);
    return value && *value ? value : fallback;
}

const char *sim_env_simcam_script(void)
{
    return setting("SIMCAM_SCRIPT", SIM_ENV_SIMCAM_SCRIPT);
}

// Works on a copy of this process's environment, which the caller must free; the process itself is
// left unchanged.
GStrv sim_env_simcam_environment(void)
{
    GStrv environment = g_get_environ();
    environment = g_environ_setenv(environment, "SIMCAM_BIN_DIR",
                                   setting("SIMCAM_BIN_DIR", SIM_ENV_BIN_DIR), TRUE);
    return g_environ_setenv(environment, "SIMCAM_LIB_DIR",
                            setting("SIMCAM_LIB_DIR", SIM_ENV_LIB_DIR), TRUE);
}

/* simcam's warnings in the test's output (its other messages are of no use here). */
static void print_warning(gboolean warning, const char *text, gpointer)
{
    if (warning)
        g_printerr("simcam: %s\n", text);
}

/* "simcam COMMAND DIR: " before a failure's message. */
static gboolean simcam_done(const sim_env *env, const char *command, gboolean done, GError **error)
{
    if (!done)
        g_prefix_error(error, "simcam %s %s: ", command, env->dir);
    return done;
}

// Fills values from lines of the form NAME=VALUE with VALUE quoted as for a shell. The cut is at
// the first equals sign, so A='b=c d' gives the name A and the value "b=c d". Lines without an
// equals sign are skipped; bad quoting fails the whole load.
static gboolean load_env_file(sim_env *env, GError **error)
{
    g_autofree char *path = g_build_filename(env->dir, "env", NULL);
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path, &text, NULL, error))
        return FALSE;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (char **line = lines; *line; line++) {
        char *equals = strchr(*line, '=');
        if (!**line || !equals)
            continue;
        *equals = '\0';
        char *value = g_shell_unquote(equals + 1, error);
        if (!value) {
            g_prefix_error(error, "%s: %s: ", path, *line);
            return FALSE;
        }
        // The table takes over both strings, and a name that appears twice keeps its last value.
        g_hash_table_replace(env->values, g_strdup(*line), value);
    }
    return TRUE;
}

static char *random_password(void)
{
    // Leaves out l, I, O, 0 and 1, which are easily misread. The upper bound of g_random_int_range
    // is exclusive, so sizeof minus 1 reaches the last character but not the terminating zero.
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    GString *password = g_string_new(NULL);
    for (int i = 0; i < 20; i++)
        g_string_append_c(password, alphabet[g_random_int_range(0, sizeof alphabet - 1)]);
    return g_string_free(password, FALSE);
}

sim_env *sim_env_up(const sim_env_options *options, GError **error)
{
    g_return_val_if_fail(options, NULL);
    g_return_val_if_fail(!error || !*error, NULL);

    // Every early return below frees env through sim_env_free(), which copes with members not yet
    // filled in and calls simcam_down() only once up is set.
    g_autoptr(sim_env) env = g_new0(sim_env, 1);
    env->values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    env->bin_dir = g_strdup(setting("SIMCAM_BIN_DIR", SIM_ENV_BIN_DIR));
    env->dir = g_dir_make_tmp("simcam-XXXXXX", error);
    if (!env->dir) {
        g_prefix_error(error, "making the camera's folder: ");
        return NULL;
    }

    env->spawn_env = sim_env_simcam_environment();
    if (options->nginx) {
        // The password is kept in env as well as passed on, so that sim_env_http_password() can
        // give it to clients.
        env->http_password = options->http_password ? g_strdup(options->http_password)
                                                    : random_password();
        env->spawn_env = g_environ_setenv(env->spawn_env, "SIMCAM_HTTP_PASSWORD",
                                          env->http_password, TRUE);
    }
    for (const char *const *pair = options->env; pair && *pair; pair++) {
        // At most two parts, so "A=b=c" sets A to "b=c". These pairs come after the settings above
        // and win over them.
        g_auto(GStrv) parts = g_strsplit(*pair, "=", 2);
        g_return_val_if_fail(parts[0] && parts[1], NULL);
        env->spawn_env = g_environ_setenv(env->spawn_env, parts[0], parts[1], TRUE);
    }

    simcam_options simcam = {};
    simcam.aimcal = options->aimcal;
    simcam.viewpick = options->viewpick;
    simcam.nginx = options->nginx;
    simcam.watch_pid = getpid();

    env->up = TRUE; /* from here on, bring down whatever came up */
    // The env file is read only after simcam_up() has succeeded. If the reading fails, the camera
    // is taken down again on return.
    if (!simcam_done(env, "up",
                     simcam_up(env->dir, &simcam, env->spawn_env, print_warning, NULL, error),
                     error) ||
        !load_env_file(env, error))
        return NULL;
    // Stealing the pointer keeps the automatic cleanup from taking down the camera just started.
    return static_cast<sim_env *>(g_steal_pointer(&env));
}

gboolean sim_env_down(sim_env *env, GError **error)
{
    g_return_val_if_fail(env, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    // The connection is closed while its bus is still there. sim_env_bus() would make a new one if
    // asked later.
    if (env->bus) {
        g_dbus_connection_close_sync(env->bus, NULL, NULL);
        g_clear_object(&env->bus);
    }
    if (!env->up)
        return TRUE;
    // Cleared before the attempt, so a failed shutdown is reported once and not tried again by
    // sim_env_free(). A second call finds nothing to do and returns TRUE.
    env->up = FALSE;
    return simcam_done(env, "down", simcam_down(env->dir, print_warning, NULL, error), error);
}

gboolean sim_env_restart_viewpick(sim_env *env, GError **error)
{
    g_return_val_if_fail(env, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    if (!env->up) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "restarting viewpick: the camera is down");
        return FALSE;
    }
    return simcam_done(env, "restart-viewpick",
                       simcam_restart_viewpick(env->dir, print_warning, NULL, error), error);
}

void sim_env_free(sim_env *env)
{
    if (!env)
        return;
    g_autoptr(GError) error = NULL;
    // There is no caller to hand an error to, so a failed shutdown is only a warning and the
    // cleanup goes on.
    if (!sim_env_down(env, &error))
        g_warning("%s", error->message);
    if (env->dir) {
        // With SIM_ENV_KEEP set to any value, even an empty one, the folder stays for inspection
        // after the run.
        if (g_getenv("SIM_ENV_KEEP")) {
            g_message("keeping %s", env->dir);
        } else {
            // With an error code remove_all reports a failure there instead of throwing a
            // filesystem error.
            std::error_code failure;
            std::filesystem::remove_all(env->dir, failure);
            if (failure)
                g_warning("removing %s: %s", env->dir, failure.message().c_str());
        }
    }
    // The strings returned by sim_env_get(), sim_env_dir() and sim_env_http_password() belong to
    // env and end with it.
    g_free(env->dir);
    g_free(env->bin_dir);
    g_free(env->http_password);
    g_strfreev(env->spawn_env);
    g_clear_pointer(&env->values, g_hash_table_unref);
    g_free(env);
}

// The value is borrowed, and NULL when the env file has no such name.
const char *sim_env_get(const sim_env *env, const char *key)
{
    g_return_val_if_fail(env && key, NULL);
    return static_cast<const char *>(g_hash_table_lookup(env->values, key));
}

const char *sim_env_dir(const sim_env *env)
{
    g_return_val_if_fail(env, NULL);
    return env->dir;
}

const char *sim_env_http_password(const sim_env *env)
{
    g_return_val_if_fail(env, NULL);
    return env->http_password;
}

char *sim_env_program(const sim_env *env, const char *name)
{
    g_return_val_if_fail(env && name, NULL);
    return g_build_filename(env->bin_dir, name, NULL);
}

// Starts from the environment simcam was given and lays the env file's values over it, so the file
// wins where both have a name. The result is a new vector that the caller owns.
GStrv sim_env_child_environment(const sim_env *env)
{
    g_return_val_if_fail(env, NULL);
    GStrv child = g_strdupv(env->spawn_env);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, env->values);
    while (g_hash_table_iter_next(&iter, &key, &value))
        child = g_environ_setenv(child, static_cast<const char *>(key),
                                 static_cast<const char *>(value), TRUE);
    return child;
}

// Connects at the first call and returns the same connection afterwards. It stays owned by env, so
// callers must not unref it. A failed attempt leaves bus NULL, and the next call tries again.
GDBusConnection *sim_env_bus(sim_env *env, GError **error)
{
    g_return_val_if_fail(env, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    if (!env->bus) {
        const char *address = sim_env_get(env, "DBUS_SYSTEM_BUS_ADDRESS");
        if (!address) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                "no DBUS_SYSTEM_BUS_ADDRESS in the env file");
            return NULL;
        }
        env->bus = bounded_bus_connect(address, CALL_TIMEOUT_MS, error);
    }
    return env->bus;
}

GVariant *sim_env_control_call(sim_env *env, const char *method, GVariant *parameters,
                               const char *reply_type, GError **error)
{
    g_return_val_if_fail(env && method, NULL);
    // Sinking a floating variant here makes this function its owner, so it is released also when
    // there is no bus to send it on.
    g_autoptr(GVariant) owned = parameters ? g_variant_ref_sink(parameters) : NULL;
    GDBusConnection *bus = sim_env_bus(env, error);
    if (!bus)
        return NULL;
    // Without auto-start, a missing control service is an error instead of a reason for the bus to
    // launch it. A reply of another type than reply_type also counts as an error.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, CAMSIM_CONTROL_BUS_NAME, CAMSIM_CONTROL_OBJECT_PATH, CAMSIM_CONTROL_INTERFACE, method,
        owned, reply_type ? G_VARIANT_TYPE(reply_type) : NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        CALL_TIMEOUT_MS, NULL, error);
    if (!reply)
        g_prefix_error(error, "%s: ", method);
    return reply;
}

static json_t *control_json(sim_env *env, const char *method, GError **error)
{
    g_autoptr(GVariant) reply = sim_env_control_call(env, method, NULL, "(s)", error);
    if (!reply)
        return NULL;
    const char *text = NULL;
    // The text is borrowed from reply and stays valid until this function returns; the parsed JSON
    // does not depend on it afterwards.
    g_variant_get(reply, "(&s)", &text);
    json_error_t failure;
    json_t *json = json_loads(text, 0, &failure);
    if (!json)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s answered no JSON: %s", method,
                    failure.text);
    return json;
}

// For methods that answer with nothing: success is the arrival of an empty reply.
static gboolean control_action(sim_env *env, const char *method, GVariant *parameters,
                               GError **error)
{
    g_autoptr(GVariant) reply = sim_env_control_call(env, method, parameters, "()", error);
    return reply != NULL;
}

json_t *sim_env_get_records(sim_env *env, GError **error)
{
    return control_json(env, "GetRecords", error);
}

json_t *sim_env_get_declarations(sim_env *env, GError **error)
{
    return control_json(env, "GetDeclarations", error);
}

json_t *sim_env_get_truth(sim_env *env, GError **error)
{
    return control_json(env, "GetTruth", error);
}

gboolean sim_env_clear_records(sim_env *env, GError **error)
{
    return control_action(env, "ClearRecords", NULL, error);
}

gboolean sim_env_set_fault(sim_env *env, const char *target, const char *mode, GError **error)
{
    // The new variant is floating and sim_env_control_call() takes it over, so nothing has to be
    // released here.
    return control_action(env, "SetFault", g_variant_new("(ss)", target, mode), error);
}

gboolean sim_env_clear_faults(sim_env *env, GError **error)
{
    return control_action(env, "ClearFaults", NULL, error);
}

gboolean sim_env_set_service_absent(sim_env *env, const char *service, gboolean absent,
                                    GError **error)
{
    return control_action(env, "SetServiceAbsent", g_variant_new("(sb)", service, absent), error);
}

GStrv sim_env_read_log_file(const char *path)
{
    g_autofree char *text = NULL;
    // A missing, unreadable or empty file gives a vector holding only its closing NULL, so callers
    // can loop over the result without a check.
    if (!path || !g_file_get_contents(path, &text, NULL, NULL) || !*text)
        return g_new0(char *, 1);
    size_t length = strlen(text);
    // Drops one final newline, so "a\nb\n" gives "a" and "b" without an empty third line. Empty
    // lines elsewhere are kept.
    if (text[length - 1] == '\n')
        text[length - 1] = '\0';
    return g_strsplit(text, "\n", -1);
}

GStrv sim_env_read_syslog(const sim_env *env)
{
    g_return_val_if_fail(env, NULL);
    return sim_env_read_log_file(sim_env_get(env, "SIMCAM_SYSLOG_FILE"));
}

json_t *sim_env_read_event_log(const sim_env *env, GError **error)
{
    g_return_val_if_fail(env, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    const char *path = sim_env_get(env, "SIMCAM_EVENT_LOG");
    g_autofree char *text = NULL;
    // When reading fails GLib has filled in the error; only the missing name needs one made here.
    if (!path || !g_file_get_contents(path, &text, NULL, error)) {
        if (!path)
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                "no SIMCAM_EVENT_LOG in the env file");
        return NULL;
    }
    g_autoptr(json_t) records = json_array();
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (guint i = 0; lines[i]; i++) {
        // "{}\n" splits into "{}" and "", and that last empty piece is no record. An empty line
        // further up does not stop the loop and fails as invalid JSON.
        if (!lines[i][0] && !lines[i + 1])
            break; /* after the last newline */
        json_error_t failure;
        json_t *record = json_loads(lines[i], 0, &failure);
        // Covers both text that does not parse, where record is NULL, and valid JSON of another
        // kind. One bad line discards the records gathered so far.
        if (!json_is_object(record)) {
            json_decref(record);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "%s line %u is no JSON object: %s", path, i + 1,
                        record ? "other JSON" : failure.text);
            return NULL;
        }
        // The array takes over the reference, so record needs no release of its own.
        json_array_append_new(records, record);
    }
    return static_cast<json_t *>(g_steal_pointer(&records));
}
