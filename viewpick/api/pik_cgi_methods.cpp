// Connects the request framework to the view-mode back ends. The framework finds a handler through
// the method table and a lookup by major version; the handler checks its parameters and either
// leaves data or an error object for the envelope. Reading combines the stored mode with the modes
// that the sensors' rotation permits now. Setting runs name lookup, rotation check and then the
// back ends in order, and reports the outcome to the sync module, which may later apply a mode
// again.
#define G_LOG_DOMAIN "viewpick-methods"

#include "api/pik_cgi_methods.h"

#include "api/pik_view_sync.h"

#include <string.h>

#include "backends/pik_dbus.h"
#include "backends/pik_lumo.h"
#include "backends/pik_param.h"
#include "backends/pik_persistent.h"
#include "json_autoptr.h"
#include "log/pik_log.h"

const pik_view_mode pik_view_mode_table[PIK_VIEW_MODE_COUNT] = {
    { "single", TRUE },
    { "quad", FALSE },
};

const pik_error pik_error_table[PIK_ERROR_COUNT] = {
    { 1000, "Invalid parameter value." },
    { 2000, "Failed to allocate memory." },
    { 4001, "Mandatory input parameter was not found in the input." },
    { 4002, "The type of a provided JSON parameter was incorrect." },
    { 8000, "Internal error, could not complete request." },
    { 8002, "Generic error." },
};

namespace {

/* Every method of the service needs an operator. */
constexpr guint32 required_level = 3;

const ovcgi_version version_1_0 = { 1, 0 };

const ovcgi_method_desc supported_versions_desc = { required_level, NULL };
const ovcgi_method_desc get_view_mode_desc = { required_level, pik_cgi_methods_get_view_mode };
const ovcgi_method_desc set_view_mode_desc = { required_level, pik_cgi_methods_set_view_mode };

// Answers for any major version, so a client can ask which versions exist before it knows one; the
// NULL handler in the descriptor leaves the answer to the framework.
const ovcgi_method_desc *supported_versions_lookup(guint32)
{
    return &supported_versions_desc;
}

// Major 2, for example, gets NULL: the method does not exist there.
const ovcgi_method_desc *get_view_mode_lookup(guint32 major)
{
    return major == 1 ? &get_view_mode_desc : NULL;
}

const ovcgi_method_desc *set_view_mode_lookup(guint32 major)
{
    return major == 1 ? &set_view_mode_desc : NULL;
}

const ovcgi_method supported_versions_method = { OVCGI_GET_SUPPORTED_VERSIONS,
                                                 supported_versions_lookup };
const ovcgi_method get_view_mode_method = { "getViewModeInfo", get_view_mode_lookup };
const ovcgi_method set_view_mode_method = { "setViewMode", set_view_mode_lookup };

json_t *table_error(guint index)
{
    return ovcgi_error_new(pik_error_table[index].code, pik_error_table[index].message);
}

} // namespace

const ovcgi_version *const version_list[] = { &version_1_0, NULL };

const ovcgi_method *const method_list[] = {
    &supported_versions_method,
    &get_view_mode_method,
    &set_view_mode_method,
    NULL,
};

json_t *create_json_error(guint index)
{
    g_return_val_if_fail(index == ERROR_INTERNAL_ERROR, NULL);
    return table_error(index);
}

gboolean pik_view_mode_from_string(const char *text, guint *index)
{
    g_return_val_if_fail(index, FALSE);
    if (!text)
        return FALSE;
    for (guint i = 0; i < PIK_VIEW_MODE_COUNT; i++) {
        if (strcmp(text, pik_view_mode_table[i].name) == 0) {
            *index = i;
            return TRUE;
        }
    }
    return FALSE;
}

gboolean pik_view_mode_name(guint index, const char **name)
{
    g_return_val_if_fail(name, FALSE);
    if (index >= PIK_VIEW_MODE_COUNT)
        return FALSE;
    *name = pik_view_mode_table[index].name;
    return TRUE;
}

gboolean pik_view_mode_allowed_rotated(guint index)
{
    return index < PIK_VIEW_MODE_COUNT && pik_view_mode_table[index].allowed_rotated;
}

gboolean pik_view_mode_is_allowed(guint index)
{
    gboolean rotated = FALSE;
    if (!pik_dbus_is_rotated(&rotated))
        return FALSE;
    // With a sensor rotated, index 0 passes and index 1 does not; with none rotated both pass.
    return !rotated || pik_view_mode_allowed_rotated(index);
}

char **pik_get_view_modes(void)
{
    gboolean rotated = FALSE;
    if (!pik_dbus_is_rotated(&rotated))
        return NULL;
    GPtrArray *modes = g_ptr_array_new();
    // Each name is copied because the caller releases the list with g_strfreev, which frees every
    // string. A rotated sensor leaves {"single", NULL}, otherwise the list is {"single", "quad",
    // NULL}.
    for (guint i = 0; i < PIK_VIEW_MODE_COUNT; i++)
        if (!rotated || pik_view_mode_allowed_rotated(i))
            g_ptr_array_add(modes, g_strdup_printf("%s", pik_view_mode_table[i].name));
    g_ptr_array_add(modes, NULL);
    // Frees only the array wrapper; the terminated pointer block passes to the caller.
    return reinterpret_cast<char **>(g_ptr_array_free(modes, FALSE));
}

char *pik_get_view_mode(void)
{
    return pik_persistent_get_view_mode();
}

// The stored setting comes last, so a failure in the pipeline or the parameter leaves the old mode
// stored, and getViewModeInfo keeps reporting it. Each exit after the index check tells
// pik_view_sync_note the outcome.
gboolean pik_set_view_mode(guint index)
{
    const char *name = NULL;
    if (!pik_view_mode_name(index, &name))
        return FALSE;
    if (!pik_lumo_set_view_mode(name)) {
        pik_log_error("%sFailed pik_lumo_set_view_mode");
        pik_view_sync_note(FALSE);
        return FALSE;
    }
    // Separate from the call's return value: the call can succeed with this still FALSE, and then
    // the request succeeds while a later try is scheduled.
    gboolean mirrored = FALSE;
    if (!pik_param_set_view_mode(index, &mirrored)) {
        pik_log_error("%sFailed pik_param_set_view_mode");
        pik_view_sync_note(FALSE);
        return FALSE;
    }
    if (!pik_persistent_set_view_mode(name)) {
        pik_log_error("%sFailed pik_persistent_set_view_mode");
        pik_view_sync_note(FALSE);
        return FALSE;
    }
    /* A refused mirror does not fail the change, but leaves the parameter behind. */
    pik_view_sync_note(mirrored);
    return TRUE;
}

gboolean pik_cgi_methods_get_view_mode(json_t *, json_t **response)
{
    if (!response)
        return FALSE;
    g_return_val_if_fail(!*response, FALSE);

    g_autoptr(json_t) data = json_object();
    g_autoptr(json_t) modes = json_array();
    g_autofree char *current = pik_get_view_mode();
    if (!current) {
        pik_log_error("%sFailed to get view mode");
        *response = create_json_error(ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    g_auto(GStrv) offered = pik_get_view_modes();
    if (!offered) {
        pik_log_error("%sFailed to get view modes");
        *response = create_json_error(ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    // Returning FALSE with no error object makes the framework answer with the 500 text.
    if (!data || !modes)
        return FALSE;
    for (char **mode = offered; *mode; mode++)
        json_array_append_new(modes, json_string(*mode));
    json_object_set_new(data, "current", json_string(current));
    // This call takes its own reference to the array, so the automatic release of modes stays
    // balanced; data is stolen afterwards so that its cleanup does not free the response.
    json_object_set(data, "viewModes", modes);
    *response = static_cast<json_t *>(g_steal_pointer(&data));
    return TRUE;
}

gboolean pik_cgi_methods_set_view_mode(json_t *params, json_t **response)
{
    if (!response)
        return FALSE;
    g_return_val_if_fail(!*response, FALSE);

    json_t *value = params ? json_object_get(params, "value") : NULL;
    if (!value) {
        *response = table_error(ERROR_MISSING_PARAMETER);
        return FALSE;
    }
    if (!json_is_string(value)) {
        *response = table_error(ERROR_PARAMETER_TYPE);
        return FALSE;
    }
    guint index = 0;
    // The name is checked first, so an unknown one such as "Quad" is refused without asking the
    // sensors. "quad" with a sensor at 90 degrees gets the same error 1000, as does any mode when
    // the rotation cannot be read.
    if (!pik_view_mode_from_string(json_string_value(value), &index) ||
        !pik_view_mode_is_allowed(index)) {
        *response = table_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pik_set_view_mode(index)) {
        *response = create_json_error(ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    // *response stays NULL, which the framework turns into an empty data object.
    return TRUE;
}
