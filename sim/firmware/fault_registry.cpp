// Keeps the faults armed against named targets, at most one per target. fault_registry_set parses
// a mode such as "delay:250,count:3" into an armed_fault that replaces the target's earlier one;
// fault_registry_take hands out copies of it and counts down its uses until none are left. A
// target must be added before a fault can be set on it, and the actions it declares help decide
// which modes it accepts. The JSON functions report armed faults, accepted actions and targets,
// going through the targets in name order.
#define G_LOG_DOMAIN "camsim-faults"

#include "fault_registry.h"

#include <gio/gio.h>

#include <string.h>

/* Longest delay a mode may ask for; keeps a mistyped mode from parking a
 * caller for hours. */
#define FAULT_MAX_DELAY_MS 600000

// A fault in force on a target. remaining is either at least 1 or exactly -1; it never rests at 0,
// because fault_registry_take frees the armed fault on its last use.
struct armed_fault {
    fault *spec;
    gint64 remaining; /* uses left, or -1 for every call */
};

struct fault_target {
    GStrv custom_actions;
    // TRUE refuses the generic actions unless the target declares them itself.
    gboolean own_actions_only;
    armed_fault *armed; /* NULL when no fault is set */
};

struct fault_registry {
    GHashTable *targets; /* target name -> fault_target */
};

void fault_free(fault *fault)
{
    if (!fault)
        return;
    g_free(fault->name);
    g_free(fault->argument);
    g_free(fault->mode);
    g_free(fault);
}

// Copies the strings too, so that a fault handed out by fault_registry_take outlives the armed
// one, which a last use, a new mode or a clear may free.
static fault *fault_copy(const fault *source)
{
    fault *copy = g_new0(fault, 1);
    copy->action = source->action;
    copy->name = g_strdup(source->name);
    copy->argument = g_strdup(source->argument);
    copy->delay_ms = source->delay_ms;
    copy->number = source->number;
    copy->mode = g_strdup(source->mode);
    return copy;
}

static void armed_fault_free(armed_fault *armed)
{
    if (!armed)
        return;
    fault_free(armed->spec);
    g_free(armed);
}

static void fault_target_free(gpointer data)
{
    fault_target *target = static_cast<fault_target *>(data);
    g_strfreev(target->custom_actions);
    armed_fault_free(target->armed);
    g_free(target);
}

fault_registry *fault_registry_new(void)
{
    fault_registry *registry = g_new0(fault_registry, 1);
    registry->targets = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, fault_target_free);
    return registry;
}

void fault_registry_free(fault_registry *registry)
{
    if (!registry)
        return;
    g_hash_table_unref(registry->targets);
    g_free(registry);
}

static void add_target(fault_registry *registry, const char *target,
                       const char *const *custom_actions, gboolean own_actions_only)
{
    g_return_if_fail(registry && target);
    fault_target *entry = g_new0(fault_target, 1);
    entry->custom_actions = g_strdupv(const_cast<char **>(custom_actions));
    entry->own_actions_only = own_actions_only;
    // Adding a name a second time replaces its entry and so drops any fault armed on it.
    g_hash_table_replace(registry->targets, g_strdup(target), entry);
}

void fault_registry_add_target(fault_registry *registry, const char *target,
                               const char *const *custom_actions)
{
    add_target(registry, target, custom_actions, FALSE);
}

void fault_registry_add_own_target(fault_registry *registry, const char *target,
                                   const char *const *actions)
{
    g_return_if_fail(actions);
    add_target(registry, target, actions, TRUE);
}

/* The declaration of action NAME ("NAME" or "NAME:KIND") on TARGET, or NULL. */
static const char *find_declared(const fault_target *target, const char *name)
{
    for (char **declared = target->custom_actions; declared && *declared; declared++) {
        const char *colon = strchr(*declared, ':');
        // Only the part before the colon is compared, and its length must match: for a declared
        // "drop:N" the length is 4, so "drop" matches while "dro" and "drops" do not. The result
        // points into the target's own strings and must not be freed.
        gsize length = colon ? (gsize)(colon - *declared) : strlen(*declared);
        if (strlen(name) == length && strncmp(*declared, name, length) == 0)
            return *declared;
    }
    return NULL;
}

/* Reads the argument of a custom action as its declaration's KIND asks. */
static gboolean parse_custom_argument(const char *declared, fault *out, GError **error)
{
    const char *colon = strchr(declared, ':');
    const char *kind = colon ? colon + 1 : NULL;
    // No kind means no argument, not even an empty one: a term that ends in its colon has the
    // argument "", not NULL, and is refused.
    if (!kind) {
        if (!out->argument)
            return TRUE;
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                    "action \"%s\" takes no argument", out->name);
        return FALSE;
    }
    // N takes digits only, from 0 to 2147483647. Any other kind goes on to the decimal reading
    // below, so "2.5" is refused for N but accepted there.
    if (g_str_equal(kind, "N")) {
        guint64 number = 0;
        if (out->argument &&
            g_ascii_string_to_unsigned(out->argument, 10, 0, G_MAXINT32, &number, NULL)) {
            out->number = (double)number;
            return TRUE;
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                    "action \"%s\" needs a whole number, as %s", out->name, declared);
        return FALSE;
    }
    char *end = NULL;
    // An empty argument has to be caught first, since g_ascii_strtod would leave end at its
    // terminator and it would pass as 0. The test of the character at end refuses trailing text,
    // as in "5ms".
    if (out->argument && *out->argument) {
        out->number = g_ascii_strtod(out->argument, &end);
        if (*end == '\0')
            return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                "action \"%s\" needs a number, as %s", out->name, declared);
    return FALSE;
}

// Fills out from the first term of a mode, cut at its first colon: "delay:250" gives the name
// "delay" and the argument "250". On failure out may be partly filled, and the caller still has to
// free it.
static gboolean parse_action(const fault_target *target, const char *term, fault *out,
                             GError **error)
{
    const char *colon = strchr(term, ':');
    out->name = colon ? g_strndup(term, (gsize)(colon - term)) : g_strdup(term);
    out->argument = colon ? g_strdup(colon + 1) : NULL;
    const char *declared = find_declared(target, out->name);

    if (target->own_actions_only && !declared) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown action \"%s\"",
                    out->name);
        return FALSE;
    }
    // The generic names are tried before the declared ones, so a target that declares "error" or
    // "delay" itself still gets the generic action with its argument rules.
    if (g_str_equal(out->name, "error") || g_str_equal(out->name, "service-unknown")) {
        out->action = g_str_equal(out->name, "error") ? FAULT_ACTION_ERROR
                                                      : FAULT_ACTION_SERVICE_UNKNOWN;
        if (out->argument) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "action \"%s\" takes no argument", out->name);
            return FALSE;
        }
        return TRUE;
    }
    if (g_str_equal(out->name, "delay")) {
        guint64 ms = 0;
        out->action = FAULT_ACTION_DELAY;
        if (!out->argument ||
            !g_ascii_string_to_unsigned(out->argument, 10, 0, FAULT_MAX_DELAY_MS, &ms, NULL)) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "action \"delay\" needs milliseconds from 0 to %d, as delay:MS",
                        FAULT_MAX_DELAY_MS);
            return FALSE;
        }
        out->delay_ms = (guint)ms;
        return TRUE;
    }
    if (declared) {
        out->action = FAULT_ACTION_CUSTOM;
        return parse_custom_argument(declared, out, error);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown action \"%s\"", out->name);
    return FALSE;
}

// Leaves remaining untouched on failure. A count of 0 is refused, so a stored count can't be
// mistaken for a used-up fault.
static gboolean parse_count(const char *term, gint64 *remaining, GError **error)
{
    guint64 count = 0;
    if (!g_str_has_prefix(term, "count:") ||
        !g_ascii_string_to_unsigned(term + strlen("count:"), 10, 1, G_MAXINT32, &count, NULL)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                    "\"%s\" is not count:N with N of at least 1", term);
        return FALSE;
    }
    *remaining = (gint64)count;
    return TRUE;
}

static armed_fault *parse_mode(const fault_target *target, const char *mode, GError **error)
{
    g_auto(GStrv) terms = g_strsplit(mode, ",", -1);
    // An empty mode splits into no terms at all, and one that begins with a comma into an empty
    // first term; both are refused here.
    if (!terms[0] || !*terms[0]) {
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "empty mode");
        return NULL;
    }
    g_autoptr(fault) parsed = g_new0(fault, 1);
    if (!parse_action(target, terms[0], parsed, error))
        return NULL;
    gint64 remaining = -1;
    for (guint i = 1; terms[i]; i++) {
        // parse_count stores at least 1, so anything but -1 means that an earlier term gave the
        // count. "error,count:2,count:3" fails here on its third term, while "error," fails in
        // parse_count on its empty second one.
        if (remaining != -1) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "count given twice");
            return NULL;
        }
        if (!parse_count(terms[i], &remaining, error))
            return NULL;
    }
    parsed->mode = g_strdup(mode);
    armed_fault *armed = g_new0(armed_fault, 1);
    armed->spec = static_cast<fault *>(g_steal_pointer(&parsed));
    armed->remaining = remaining;
    return armed;
}

gboolean fault_registry_set(fault_registry *registry, const char *target, const char *mode,
                            GError **error)
{
    g_return_val_if_fail(registry && target && mode, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);

    fault_target *entry = static_cast<fault_target *>(
        g_hash_table_lookup(registry->targets, target));
    if (!entry) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown fault target \"%s\"",
                    target);
        return FALSE;
    }
    if (g_str_equal(mode, "none")) {
        g_clear_pointer(&entry->armed, armed_fault_free);
        g_debug("%s: fault cleared", target);
        return TRUE;
    }
    // Parsed before the old fault is freed, so a mode that is refused leaves the target as it was.
    armed_fault *armed = parse_mode(entry, mode, error);
    if (!armed) {
        g_prefix_error(error, "fault mode \"%s\" for %s: ", mode, target);
        return FALSE;
    }
    armed_fault_free(entry->armed);
    entry->armed = armed;
    g_debug("%s: fault set to %s", target, mode);
    return TRUE;
}

void fault_registry_clear(fault_registry *registry)
{
    g_return_if_fail(registry);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, registry->targets);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        fault_target *entry = static_cast<fault_target *>(value);
        // Only the armed fault goes; the target itself stays known to fault_registry_set.
        g_clear_pointer(&entry->armed, armed_fault_free);
    }
}

// Uses up one count of the target's fault. The caller owns the returned copy and frees it with
// fault_free; NULL means an unknown target or no armed fault.
fault *fault_registry_take(fault_registry *registry, const char *target)
{
    g_return_val_if_fail(registry && target, NULL);
    fault_target *entry = static_cast<fault_target *>(
        g_hash_table_lookup(registry->targets, target));
    if (!entry || !entry->armed)
        return NULL;
    fault *taken = fault_copy(entry->armed->spec);
    // The copy is made above because this may free the original. With "count:2" the first call
    // leaves 1, the second reaches 0 and frees the fault, and the third finds none; -1 fails the
    // test and is never counted down.
    if (entry->armed->remaining > 0 && --entry->armed->remaining == 0)
        g_clear_pointer(&entry->armed, armed_fault_free);
    return taken;
}

static gint compare_strings(gconstpointer a, gconstpointer b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

json_t *fault_registry_to_json(const fault_registry *registry)
{
    g_return_val_if_fail(registry, NULL);
    json_t *faults = json_object();
    g_autoptr(GList) names = g_hash_table_get_keys(registry->targets);
    names = g_list_sort(names, compare_strings);
    for (GList *l = names; l; l = l->next) {
        const char *name = static_cast<const char *>(l->data);
        const fault_target *entry = static_cast<const fault_target *>(
            g_hash_table_lookup(registry->targets, name));
        if (!entry->armed)
            continue;
        g_autofree char *action = g_strdup(entry->armed->spec->mode);
        // The stored mode holds the count as first given, so it is cut off and the uses left take
        // its place: "error,count:3" reads "error,count:2" after one take.
        char *comma = strchr(action, ',');
        if (comma)
            *comma = '\0';
        g_autofree char *mode = entry->armed->remaining < 0
                                    ? g_strdup(action)
                                    : g_strdup_printf("%s,count:%" G_GINT64_FORMAT, action,
                                                      entry->armed->remaining);
        json_object_set_new(faults, name, json_string(mode));
    }
    return faults;
}

json_t *fault_registry_actions_to_json(const fault_registry *registry)
{
    g_return_val_if_fail(registry, NULL);
    static const char *const generic[] = { "error", "service-unknown", "delay:MS" };
    json_t *actions = json_object();
    g_autoptr(GList) names = g_hash_table_get_keys(registry->targets);
    names = g_list_sort(names, compare_strings);
    for (GList *l = names; l; l = l->next) {
        const char *name = static_cast<const char *>(l->data);
        const fault_target *entry = static_cast<const fault_target *>(
            g_hash_table_lookup(registry->targets, name));
        json_t *list = json_array();
        // Targets limited to their own actions skip the generic list, since parse_action accepts
        // only declared names for them.
        if (!entry->own_actions_only)
            for (const char *action : generic)
                json_array_append_new(list, json_string(action));
        for (char **declared = entry->custom_actions; declared && *declared; declared++)
            json_array_append_new(list, json_string(*declared));
        json_object_set_new(actions, name, list);
    }
    return actions;
}

json_t *fault_registry_targets_to_json(const fault_registry *registry)
{
    g_return_val_if_fail(registry, NULL);
    json_t *targets = json_array();
    g_autoptr(GList) names = g_hash_table_get_keys(registry->targets);
    names = g_list_sort(names, compare_strings);
    for (GList *l = names; l; l = l->next)
        json_array_append_new(targets, json_string(static_cast<const char *>(l->data)));
    return targets;
}
