/*
 * Reads and replaces key files, with state_file_change joining the two into one update under the
 * caller's lock. Reading never fails outright, so a change to a missing or damaged file starts
 * from an empty one.
 */
#include "calibration_common/state_file.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <math.h>
#include <syslog.h>

#include "rewrite_temporaries.h"

gchar *state_file_path(const gchar *variable, const gchar *default_path)
{
    const gchar *configured = g_getenv(variable);
    return g_strdup(configured && *configured ? configured : default_path);
}

GKeyFile *state_file_read(const gchar *path)
{
    GKeyFile *file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, nullptr)) {
        // A fresh object ensures that nothing of a failed load is kept.
        g_key_file_free(file);
        file = g_key_file_new();
    }
    return file;
}

gboolean state_file_write(GKeyFile *file, const gchar *path, GError **error)
{
    return g_key_file_save_to_file(file, path, error);
}

gboolean state_file_change(GMutex *lock, const gchar *path,
                           const std::function<gboolean(GKeyFile *)> &change, GError **error)
{
    // Held from read to write, so that two changes under the same lock cannot overwrite each
    // other's result.
    g_mutex_lock(lock);
    g_autoptr(GKeyFile) file = state_file_read(path);
    // When change returns FALSE nothing is written and the result is still TRUE.
    const gboolean saved = !change(file) || state_file_write(file, path, error);
    g_mutex_unlock(lock);
    return saved;
}

void state_file_remove_temporaries(const gchar *path)
{
    g_autoptr(GPtrArray) temporaries = rewrite_temporaries_find(path, nullptr);
    for (guint i = 0; temporaries && i < temporaries->len; i++) {
        const gchar *temporary = static_cast<const gchar *>(temporaries->pdata[i]);
        if (g_unlink(temporary) != 0)
            syslog(LOG_WARNING, "Failed to remove the temporary file %s of an unfinished save: %s",
                   temporary, g_strerror(errno));
    }
}

gboolean state_file_get_double(GKeyFile *file, const gchar *group, const gchar *key, gdouble *out)
{
    g_autoptr(GError) error = nullptr;
    *out = g_key_file_get_double(file, group, key, &error);
    // The number parser accepts texts such as "inf" and "nan", so a parse without error is not
    // enough.
    return !error && isfinite(*out);
}

gboolean state_file_get_count(GKeyFile *file, const gchar *group, const gchar *key, guint *out)
{
    g_autoptr(GError) error = nullptr;
    const gint value = g_key_file_get_integer(file, group, key, &error);
    *out = value >= 0 ? static_cast<guint>(value) : 0;
    return !error && value >= 0;
}
