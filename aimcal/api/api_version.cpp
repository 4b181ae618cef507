#include "api/api_version.h"

#include "calibration_common/api_error.h"

GList *supported_api_versions = nullptr;

static gint api_version_compare(gconstpointer a, gconstpointer b)
{
    const auto *x = static_cast<const api_version *>(a);
    const auto *y = static_cast<const api_version *>(b);
    if (x->major != y->major)
        return x->major > y->major ? -1 : 1;
    if (x->minor != y->minor)
        return x->minor > y->minor ? -1 : 1;
    return 0;
}

void json_add_supported_api_version(gint32 major, gint32 minor)
{
    auto *version = g_new0(api_version, 1);
    version->major = major;
    version->minor = minor;
    /* Goes before the first entry that is lower than or equal to it. */
    GList *at = supported_api_versions;
    while (at && api_version_compare(at->data, version) < 0)
        at = at->next;
    supported_api_versions = g_list_insert_before(supported_api_versions, at, version);
}

void json_free_supported_api_versions(void)
{
    g_list_free_full(supported_api_versions, g_free);
    supported_api_versions = nullptr;
}

gchar *api_version_to_string(const api_version *version)
{
    if (!version)
        return g_strdup("");
    return g_strdup_printf("%d.%d", version->major, version->minor);
}

gboolean json_find_highest_supported_api_version(const api_version *requested,
                                                 const api_version **out, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(out);

    const api_version *found = nullptr;
    if (requested) {
        for (GList *l = supported_api_versions; l; l = l->next) {
            const auto *entry = static_cast<const api_version *>(l->data);
            if (entry->major == requested->major) {
                found = entry;
                break;
            }
        }
    }
    if (found) {
        *out = found;
        if (found->minor >= requested->minor)
            return TRUE;
    } else {
        *out = supported_api_versions
                   ? static_cast<const api_version *>(supported_api_versions->data)
                   : nullptr;
    }
    g_set_error_literal(error, API_ERROR, API_ERROR_UNSUPPORTED_VERSION,
                        "The requested API version is not supported by this implementation.");
    return FALSE;
}
