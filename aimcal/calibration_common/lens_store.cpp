#include "calibration_common/lens_store.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <math.h>
#include <syslog.h>

#include "rewrite_temporaries.h"

namespace {

/* One change of the file at a time, from read to rename. */
GMutex store_lock;

const gchar *const source_names[] = { "automatic", "manual" };

gchar *group_of(guint camera)
{
    return g_strdup_printf("sensor%u", camera);
}

/* The file as it stands: empty when it is missing or damaged. */
GKeyFile *read_file(const gchar *path)
{
    GKeyFile *file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(file);
        file = g_key_file_new();
    }
    return file;
}

/* The file with CHANGE made to it, written in place of the old one. */
template <typename Change>
gboolean rewrite(Change change, GError **error)
{
    g_autofree gchar *path = lens_store_path();
    g_mutex_lock(&store_lock);
    g_autoptr(GKeyFile) file = read_file(path);
    change(file);
    const gboolean saved = g_key_file_save_to_file(file, path, error);
    g_mutex_unlock(&store_lock);
    return saved;
}

gboolean read_double(GKeyFile *file, const gchar *group, const gchar *key, gdouble *out)
{
    g_autoptr(GError) error = nullptr;
    *out = g_key_file_get_double(file, group, key, &error);
    return !error && isfinite(*out);
}

gboolean read_count(GKeyFile *file, const gchar *group, const gchar *key, guint *out)
{
    g_autoptr(GError) error = nullptr;
    const gint value = g_key_file_get_integer(file, group, key, &error);
    *out = value >= 0 ? static_cast<guint>(value) : 0;
    return !error && value >= 0;
}

} // namespace

gchar *lens_store_path(void)
{
    const gchar *configured = g_getenv(LENS_STORE_PATH_VARIABLE);
    return g_strdup(configured && *configured ? configured : LENS_STORE_DEFAULT_PATH);
}

void lens_store_remove_temporaries(void)
{
    g_autofree gchar *path = lens_store_path();
    g_autoptr(GPtrArray) temporaries = rewrite_temporaries_find(path, nullptr);
    for (guint i = 0; temporaries && i < temporaries->len; i++) {
        const gchar *temporary = static_cast<const gchar *>(temporaries->pdata[i]);
        if (g_unlink(temporary) != 0)
            syslog(LOG_WARNING, "Failed to remove the temporary file %s of an unfinished save: %s",
                   temporary, g_strerror(errno));
    }
}

gboolean lens_store_save(guint camera, const lens_record *record, GError **error)
{
    g_assert(record);
    g_autofree gchar *group = group_of(camera);
    g_autofree gchar *fitted = lens_fit_parameters_text(record->fitted);
    return rewrite(
        [&](GKeyFile *file) {
            g_key_file_remove_group(file, group, nullptr);
            const lens_model &m = record->model;
            g_key_file_set_double(file, group, "pan", m.pan);
            g_key_file_set_double(file, group, "tilt", m.tilt);
            g_key_file_set_double(file, group, "roll", m.roll);
            g_key_file_set_double(file, group, "hfov", m.hfov);
            g_key_file_set_double(file, group, "vfov", m.vfov);
            g_key_file_set_double(file, group, "k1", m.k1);
            g_key_file_set_string(file, group, "fitted", fitted);
            g_key_file_set_double(file, group, "roll_error", record->roll_error);
            g_key_file_set_double(file, group, "hfov_error", record->hfov_error);
            g_key_file_set_double(file, group, "k1_error", record->k1_error);
            g_key_file_set_double(file, group, "rms_pixels", record->rms_pixels);
            g_key_file_set_integer(file, group, "pairs", static_cast<gint>(record->pairs));
            g_key_file_set_integer(file, group, "positions", static_cast<gint>(record->positions));
            g_key_file_set_string(file, group, "source", source_names[record->source]);
        },
        error);
}

gboolean lens_store_forget(guint camera, GError **error)
{
    g_autofree gchar *group = group_of(camera);
    g_autofree gchar *path = lens_store_path();
    /* Nothing to forget leaves the file, or its absence, as it is. */
    {
        g_mutex_lock(&store_lock);
        g_autoptr(GKeyFile) file = read_file(path);
        const gboolean has = g_key_file_has_group(file, group);
        g_mutex_unlock(&store_lock);
        if (!has)
            return TRUE;
    }
    return rewrite([&](GKeyFile *file) { g_key_file_remove_group(file, group, nullptr); }, error);
}

gboolean lens_store_load(guint camera, lens_record *record)
{
    g_assert(record);
    g_autofree gchar *group = group_of(camera);
    g_autofree gchar *path = lens_store_path();
    g_mutex_lock(&store_lock);
    g_autoptr(GKeyFile) file = read_file(path);
    g_mutex_unlock(&store_lock);
    if (!g_key_file_has_group(file, group))
        return FALSE;

    lens_record r = {};
    gsize count = 0;
    g_auto(GStrv) fitted = g_key_file_get_string_list(file, group, "fitted", &count, nullptr);
    g_autofree gchar *source = g_key_file_get_string(file, group, "source", nullptr);
    if (!read_double(file, group, "pan", &r.model.pan) ||
        !read_double(file, group, "tilt", &r.model.tilt) ||
        !read_double(file, group, "roll", &r.model.roll) ||
        !read_double(file, group, "hfov", &r.model.hfov) ||
        !read_double(file, group, "vfov", &r.model.vfov) ||
        !read_double(file, group, "k1", &r.model.k1) ||
        !read_double(file, group, "rms_pixels", &r.rms_pixels) ||
        !read_count(file, group, "pairs", &r.pairs) ||
        !read_count(file, group, "positions", &r.positions) || !source)
        return FALSE;
    if (!(r.model.hfov > 0 && r.model.hfov < 180 && r.model.vfov > 0 && r.model.vfov < 180 &&
          fabs(r.model.tilt) <= 90))
        return FALSE;
    if (g_str_equal(source, source_names[LENS_SOURCE_AUTOMATIC]))
        r.source = LENS_SOURCE_AUTOMATIC;
    else if (g_str_equal(source, source_names[LENS_SOURCE_MANUAL]))
        r.source = LENS_SOURCE_MANUAL;
    else
        return FALSE;
    r.fitted = lens_fit_parameters_parse(fitted, count);
    const gchar *const error_keys[] = { "roll_error", "hfov_error", "k1_error" };
    gdouble *errors[] = { &r.roll_error, &r.hfov_error, &r.k1_error };
    for (gsize i = 0; i < G_N_ELEMENTS(error_keys); i++)
        if (!read_double(file, group, error_keys[i], errors[i]) || *errors[i] < 0)
            *errors[i] = 0.0;
    *record = r;
    return TRUE;
}
