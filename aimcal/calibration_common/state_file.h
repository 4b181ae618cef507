#pragma once
/*
 * aimcal's own small files (GLib key files): where one is, reading it as it stands, replacing it
 * atomically (a temporary file renamed over it) and removing the temporaries that replacements
 * which never finished left beside it.
 */
#include <glib.h>

#include <functional>

/* The file named by VARIABLE when that is set and not empty, else DEFAULT_PATH (g_free it). */
gchar *state_file_path(const gchar *variable, const gchar *default_path);
/* The file at PATH as it stands: empty when it is missing or damaged. */
GKeyFile *state_file_read(const gchar *path);
/* FILE written in place of PATH: FALSE with ERROR when it cannot be. */
gboolean state_file_write(GKeyFile *file, const gchar *path, GError **error);
/* The file at PATH read and CHANGEd under LOCK and, when CHANGE says it changed it, written in place
 * of the old one before the lock is let go: FALSE with ERROR when it cannot be written. */
gboolean state_file_change(GMutex *lock, const gchar *path,
                           const std::function<gboolean(GKeyFile *)> &change, GError **error);
/* Removes the temporaries left beside PATH (each failure logged). */
void state_file_remove_temporaries(const gchar *path);
/* KEY of GROUP as a finite number: FALSE when it is missing or not one. */
gboolean state_file_get_double(GKeyFile *file, const gchar *group, const gchar *key, gdouble *out);
/* KEY of GROUP as a count (0 or more): FALSE when it is missing or not one (*OUT then 0). */
gboolean state_file_get_count(GKeyFile *file, const gchar *group, const gchar *key, guint *out);
