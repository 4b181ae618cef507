#pragma once
/* API versions: the record, its text form and the registry of supported versions. */
#include <glib.h>

struct api_version {
    gint32 major;
    gint32 minor;
};

/* Highest first.  Filled before the first request, emptied at shutdown, read without a lock. */
extern GList *supported_api_versions;

void json_add_supported_api_version(gint32 major, gint32 minor);
void json_free_supported_api_versions(void);

/* "major.minor", or the empty text for none.  The caller frees the result. */
gchar *api_version_to_string(const api_version *version);

/*
 * Picks the supported version that answers `requested` (may be NULL): the lowest entry of its
 * major whose minor is at least the requested one.  *out always points at a registry entry
 * afterwards (when nothing answers, the lowest entry of the requested major, else the lowest of
 * the highest major), or NULL while the registry is empty; it is borrowed from the registry.
 * FALSE with error 7000 when the request is not served.
 */
gboolean json_find_highest_supported_api_version(const api_version *requested,
                                                 const api_version **out, GError **error);

/* Whether VERSION (may be NULL: no) is MAJOR.MINOR or a later minor version of MAJOR, or a later
 * major. */
gboolean api_version_at_least(const api_version *version, gint32 major, gint32 minor);
