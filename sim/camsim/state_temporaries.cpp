// Deletes temporary files that an interrupted rewrite of a given path left next to it. It goes
// through the path's folder and takes as leftovers the regular files whose name is the base name,
// a dot and six ASCII letters or digits. Failures are logged and not returned. A temporary file
// still in use looks the same, so no rewrite of the path may be under way during the call.
#define G_LOG_DOMAIN "camsim-state"

#include "state_temporaries.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

/* The length of the part g_mkstemp fills in. */
#define TEMPORARY_SUFFIX_LENGTH 6

// For the base "state.json", "state.json.Ab12Cd" matches, while "state.json" and "state.json.bak"
// do not.
static gboolean is_temporary_name(const char *name, const char *base)
{
    size_t base_length = strlen(base);
    if (strncmp(name, base, base_length) != 0 || name[base_length] != '.')
        return FALSE;
    const char *suffix = name + base_length + 1;
    if (strlen(suffix) != TEMPORARY_SUFFIX_LENGTH)
        return FALSE;
    for (const char *c = suffix; *c; c++)
        if (!g_ascii_isalnum(*c))
            return FALSE;
    return TRUE;
}

void state_temporaries_remove(const char *path)
{
    g_return_if_fail(path);
    g_autofree char *folder = g_path_get_dirname(path);
    g_autofree char *base = g_path_get_basename(path);
    g_autoptr(GError) error = NULL;
    g_autoptr(GDir) dir = g_dir_open(folder, 0, &error);
    if (!dir) {
        // No folder means no leftovers, so that case stays silent.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_warning("%s: cannot look for temporary files left behind: %s", path, error->message);
        return;
    }
    for (const char *name; (name = g_dir_read_name(dir));) {
        if (!is_temporary_name(name, base))
            continue;
        g_autofree char *temporary = g_build_filename(folder, name, NULL);
        GStatBuf st;
        // lstat does not follow links, so a symbolic link is skipped just as a directory is.
        if (g_lstat(temporary, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (g_unlink(temporary) != 0)
            g_warning("%s: cannot remove the temporary file %s: %s", path, temporary,
                      g_strerror(errno));
        else
            g_message("%s: removed the temporary file %s of a rewrite that never finished", path,
                      temporary);
    }
}
