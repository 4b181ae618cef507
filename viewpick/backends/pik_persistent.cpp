// Keeps the view mode in a key file that is loaded once and written back whole on each save. The
// key file in memory and its path are shared by the functions here. A NULL key file means there is
// no store: reads then give "single" and writes fail.
#define G_LOG_DOMAIN "viewpick-persistent"

#include "backends/pik_persistent.h"

#include <glib/gstdio.h>

#include <errno.h>

#include "log/pik_log.h"
#include "rewrite_temporaries.h"

#define GROUP "general"
#define KEY "view_mode"
#define DEFAULT_MODE "single"

namespace {

GKeyFile *key_file = NULL;
char *path = NULL;

// Needs both key_file and path set; the callers check or create them first.
gboolean save(GError **error)
{
    return g_key_file_save_to_file(key_file, path, error);
}

/* A save writes a temporary file beside the file and renames it over the file; a process that
 * ended in between left it behind.  Those of this file are removed, nothing else. */
void remove_temporaries(void)
{
    g_autoptr(GPtrArray) temporaries = rewrite_temporaries_find(path, NULL);
    if (!temporaries)
        return; /* then the file cannot be made either, which init logs */
    for (guint i = 0; i < temporaries->len; i++) {
        const char *temporary = static_cast<const char *>(temporaries->pdata[i]);
        // A file that cannot be removed is logged and the loop goes on, so it does not keep the
        // service from starting.
        if (g_unlink(temporary) != 0)
            g_warning("Failed to remove the temporary file %s of an unfinished save: %s", temporary,
                      g_strerror(errno));
        else
            g_message("Removed the temporary file %s of an unfinished save", temporary);
    }
}

} // namespace

void pik_persistent_init(void)
{
    if (key_file)
        return;
    // After a failed creation the path is still set while key_file is NULL, so a second init has
    // an old string to free.
    g_free(path);
    const char *configured = g_getenv(PIK_PERSISTENT_PATH_VARIABLE);
    path = g_strdup(configured && *configured ? configured : PIK_PERSISTENT_DEFAULT_PATH);

    // Runs before this process saves for the first time, so it cannot hit a temporary file of its
    // own.
    remove_temporaries();
    key_file = g_key_file_new();
    g_autoptr(GError) error = NULL;
    if (g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, &error))
        return;
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        /* Unreadable or malformed: nothing of it is kept, the next store rewrites it whole. */
        g_key_file_free(key_file);
        key_file = g_key_file_new();
        // The file on disk is left alone here. The empty key file has no group, so the next read
        // falls into the default branch of pik_persistent_get_view_mode and writes "single".
        return;
    }

    g_clear_error(&error);
    // Writing the empty file at once shows at start whether the place is writable.
    if (!save(&error)) {
        pik_log_error("%sFailed to write configuration to file, path: %s, error: %s", path,
                      error->message);
        g_clear_pointer(&key_file, g_key_file_free);
    }
}

void pik_persistent_free(void)
{
    g_clear_pointer(&key_file, g_key_file_free);
    g_clear_pointer(&path, g_free);
}

const char *pik_persistent_path(void)
{
    return path;
}

// The text is returned as found, without a check against the known modes, so callers must expect a
// hand-edited name.
char *pik_persistent_get_view_mode(void)
{
    if (!key_file) {
        // Logs the critical message of a failed precondition but carries on, so the caller still
        // gets a string it can free.
        g_return_if_fail_warning(G_LOG_DOMAIN, "get_string", "key_file");
        return g_strdup(DEFAULT_MODE);
    }
    g_autoptr(GError) error = NULL;
    char *mode = g_key_file_get_string(key_file, GROUP, KEY, &error);
    if (mode)
        return mode;
    if (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
        g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)) {
        // The default is written out so that the file shows it. The result of the save is ignored,
        // since the answer is "single" either way.
        g_key_file_set_string(key_file, GROUP, KEY, DEFAULT_MODE);
        save(NULL);
    } else {
        pik_log_error("%s%s %s, error(%d): %s", "Failed to read view mode from file", path,
                      error->code, error->message);
    }
    return g_strdup(DEFAULT_MODE);
}

gboolean pik_persistent_set_view_mode(const char *mode)
{
    if (!key_file) {
        g_return_if_fail_warning(G_LOG_DOMAIN, "set_string", "key_file");
        return FALSE;
    }
    // The mode changes in memory first, because save writes out whatever the key file holds.
    g_key_file_set_string(key_file, GROUP, KEY, mode);
    g_autoptr(GError) error = NULL;
    gboolean saved = save(&error);
    if (!saved) {
        pik_log_error("%s%s", "Failed to write view mode to file");
        if (error)
            pik_log_error("%serror: %s", error->message);
    }
    return saved;
}
