#include "calibration_common/earlier_records.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <errno.h>

#include "calibration_common/state_file.h"

namespace {

/* One change of the file at a time, from read to rename. */
GMutex records_lock;

gchar *record_group(guint camera)
{
    return g_strdup_printf("sensor%u", camera);
}

gchar *lens_group(guint camera)
{
    return g_strdup_printf("lens%u", camera);
}

/* CHANGE made to the file under the lock and, when it says the file changed, written. */
gboolean change_file(const std::function<gboolean(GKeyFile *)> &change, GError **error)
{
    g_autofree gchar *path = earlier_records_path();
    return state_file_change(&records_lock, path, change, error);
}

} // namespace

gchar *earlier_records_path(void)
{
    return state_file_path(EARLIER_RECORDS_PATH_VARIABLE, EARLIER_RECORDS_DEFAULT_PATH);
}

void earlier_records_remove_temporaries(void)
{
    g_autofree gchar *path = earlier_records_path();
    state_file_remove_temporaries(path);
}

gboolean earlier_records_keep(guint camera, const earlier_record *record, gboolean *kept,
                              GError **error)
{
    g_assert(record && kept);
    g_autofree gchar *group = record_group(camera);
    g_autofree gchar *lens = lens_group(camera);
    *kept = FALSE;
    return change_file(
        [&](GKeyFile *file) -> gboolean {
            if (g_key_file_has_group(file, group))
                return FALSE;
            g_key_file_set_double(file, group, "pan", record->pan);
            g_key_file_set_double(file, group, "tilt", record->tilt);
            g_key_file_set_integer(file, group, "status", static_cast<gint>(record->status));
            g_key_file_set_integer(file, group, "type", static_cast<gint>(record->type));
            g_key_file_remove_group(file, lens, nullptr);
            if (record->has_lens)
                lens_store_write_group(file, lens, &record->lens);
            return *kept = TRUE;
        },
        error);
}

gboolean earlier_records_load(guint camera, earlier_record *record)
{
    g_assert(record);
    g_autofree gchar *group = record_group(camera);
    g_autofree gchar *lens = lens_group(camera);
    g_autofree gchar *path = earlier_records_path();
    g_mutex_lock(&records_lock);
    g_autoptr(GKeyFile) file = state_file_read(path);
    g_mutex_unlock(&records_lock);
    earlier_record r = {};
    if (!g_key_file_has_group(file, group) || !state_file_get_double(file, group, "pan", &r.pan) ||
        !state_file_get_double(file, group, "tilt", &r.tilt) ||
        !state_file_get_count(file, group, "status", &r.status) ||
        !state_file_get_count(file, group, "type", &r.type))
        return FALSE;
    r.has_lens = lens_store_read_group(file, lens, &r.lens);
    *record = r;
    return TRUE;
}

gboolean earlier_records_drop(guint camera, GError **error)
{
    g_autofree gchar *group = record_group(camera);
    g_autofree gchar *lens = lens_group(camera);
    return change_file(
        [&](GKeyFile *file) -> gboolean {
            if (!g_key_file_has_group(file, group) && !g_key_file_has_group(file, lens))
                return FALSE;
            g_key_file_remove_group(file, group, nullptr);
            g_key_file_remove_group(file, lens, nullptr);
            return TRUE;
        },
        error);
}

gboolean earlier_records_clear(GError **error)
{
    g_autofree gchar *path = earlier_records_path();
    g_mutex_lock(&records_lock);
    const int failure = g_unlink(path) == 0 ? 0 : errno;
    g_mutex_unlock(&records_lock);
    if (failure == 0 || failure == ENOENT)
        return TRUE;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(failure), "%s: %s", path,
                g_strerror(failure));
    return FALSE;
}
