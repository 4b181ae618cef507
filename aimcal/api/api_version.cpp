#include "api/api_version.h"

#include "calibration_common/api_error.h"

GList *supported_api_versions = nullptr;

// Negative means a is the higher version: 2.0 against 1.9 gives -1 and sorts first.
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
    // Adding 1.5 to 2.0, 1.3 passes 2.0 and stops at 1.3; if the end is reached, at is NULL and
    // the entry is appended.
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

namespace {

/* The lowest entry of MAJOR (the list is highest first), or NULL. */
const api_version *lowest_of_major(gint32 major)
{
    const api_version *lowest = nullptr;
    for (GList *l = supported_api_versions; l; l = l->next) {
        const auto *entry = static_cast<const api_version *>(l->data);
        if (entry->major == major)
            lowest = entry;
    }
    return lowest;
}

} // namespace

gboolean json_find_highest_supported_api_version(const api_version *requested,
                                                 const api_version **out, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(out);

    /* A minor version only adds to the one below it, so a request is answered in the version it
     * asks for, or the next one above that is served: a client of an older minor version gets
     * exactly the answers it always got. */
    const api_version *answer = nullptr;
    if (requested) {
        for (GList *l = supported_api_versions; l; l = l->next) {
            const auto *entry = static_cast<const api_version *>(l->data);
            if (entry->major == requested->major && entry->minor >= requested->minor)
                answer = entry;
        }
    }
    if (answer) {
        *out = answer;
        return TRUE;
    }
    /* Refused: the answer names the version every client of the major speaks, the lowest of the
     * requested major or else of the highest one served. */
    const api_version *highest = supported_api_versions ? static_cast<const api_version *>(
                                                              supported_api_versions->data)
                                                        : nullptr;
    *out = requested ? lowest_of_major(requested->major) : nullptr;
    if (!*out)
        *out = highest ? lowest_of_major(highest->major) : nullptr;
    g_set_error_literal(error, API_ERROR, API_ERROR_UNSUPPORTED_VERSION,
                        "The requested API version is not supported by this implementation.");
    return FALSE;
}

gboolean api_version_at_least(const api_version *version, gint32 major, gint32 minor)
{
    return version &&
           (version->major > major || (version->major == major && version->minor >= minor));
}
