/*
 * Keeps one lens record per camera as a group of a key file, so that a fit outlasts the process.
 * Saving and forgetting hand a small edit to one helper, which applies it to the file under a
 * lock, and loading reads the file under the same lock. Turning a record into a group and back
 * works on any key file the caller holds and takes no lock itself.
 */
#include "calibration_common/lens_store.h"

#include <math.h>

#include "calibration_common/state_file.h"

namespace {

/* One change of the file at a time, from read to rename. */
GMutex store_lock;

// Indexed by a record's source when writing and compared when reading, so the order must match the
// LENS_SOURCE values. A changed string would make groups already on file unreadable.
const gchar *const source_names[] = { "automatic", "manual" };

// The caller frees the name; camera 2 gives "sensor2".
gchar *group_of(guint camera)
{
    return g_strdup_printf("sensor%u", camera);
}

/* CHANGE made to the file under the lock and, when it says the file changed, written. */
gboolean change_file(const std::function<gboolean(GKeyFile *)> &change, GError **error)
{
    g_autofree gchar *path = lens_store_path();
    return state_file_change(&store_lock, path, change, error);
}

} // namespace

// Whole seconds of the wall clock, so the value can jump when the system time is set.
gint64 lens_store_now(void)
{
    return g_get_real_time() / G_USEC_PER_SEC;
}

gchar *lens_store_path(void)
{
    return state_file_path(LENS_STORE_PATH_VARIABLE, LENS_STORE_DEFAULT_PATH);
}

void lens_store_remove_temporaries(void)
{
    g_autofree gchar *path = lens_store_path();
    state_file_remove_temporaries(path);
}

// The old group goes first, so no key of an earlier record survives: a stale "made" would
// otherwise stay beside a record whose time is unknown. The source must be a valid index into
// source_names. The fitted names are joined by semicolons, GKeyFile's default list separator,
// which lets the reader take them back as a list.
void lens_store_write_group(GKeyFile *file, const gchar *group, const lens_record *record)
{
    g_assert(file && group && record);
    g_autofree gchar *fitted = lens_fit_parameters_text(record->fitted);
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
    /* An unknown time is left out, as a file from before the key was kept has it. */
    if (record->made > 0)
        g_key_file_set_int64(file, group, "made", record->made);
}

gboolean lens_store_save(guint camera, const lens_record *record, GError **error)
{
    g_assert(record);
    g_autofree gchar *group = group_of(camera);
    return change_file(
        [&](GKeyFile *file) -> gboolean {
            lens_store_write_group(file, group, record);
            return TRUE;
        },
        error);
}

gboolean lens_store_forget(guint camera, GError **error)
{
    g_autofree gchar *group = group_of(camera);
    /* Nothing to forget leaves the file, or its absence, as it is. */
    return change_file(
        [&](GKeyFile *file) { return g_key_file_remove_group(file, group, nullptr); }, error);
}

gboolean lens_store_load(guint camera, lens_record *record)
{
    g_assert(record);
    g_autofree gchar *group = group_of(camera);
    g_autofree gchar *path = lens_store_path();
    // The lock covers just the read; parsing works on this call's own copy, outside it.
    g_mutex_lock(&store_lock);
    g_autoptr(GKeyFile) file = state_file_read(path);
    g_mutex_unlock(&store_lock);
    return lens_store_read_group(file, group, record);
}

gboolean lens_store_read_group(GKeyFile *file, const gchar *group, lens_record *record)
{
    g_assert(file && group && record);
    if (!g_key_file_has_group(file, group))
        return FALSE;

    // Filled locally and copied out at the end, so a group that is refused leaves *RECORD
    // untouched.
    lens_record r = {};
    gsize count = 0;
    g_auto(GStrv) fitted = g_key_file_get_string_list(file, group, "fitted", &count, nullptr);
    g_autofree gchar *source = g_key_file_get_string(file, group, "source", nullptr);
    // Any of these missing refuses the whole group. An absent "fitted" does not: it reads as no
    // fitted parameters.
    if (!state_file_get_double(file, group, "pan", &r.model.pan) ||
        !state_file_get_double(file, group, "tilt", &r.model.tilt) ||
        !state_file_get_double(file, group, "roll", &r.model.roll) ||
        !state_file_get_double(file, group, "hfov", &r.model.hfov) ||
        !state_file_get_double(file, group, "vfov", &r.model.vfov) ||
        !state_file_get_double(file, group, "k1", &r.model.k1) ||
        !state_file_get_double(file, group, "rms_pixels", &r.rms_pixels) ||
        !state_file_get_count(file, group, "pairs", &r.pairs) ||
        !state_file_get_count(file, group, "positions", &r.positions) || !source)
        return FALSE;
    // The field of view bounds are those the lens functions accept, so a loaded model is not
    // refused there. Being negated, the test also turns away NaN.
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
    // A missing or negative error becomes 0, the value of a parameter that was not fitted, and
    // does not refuse the group.
    for (gsize i = 0; i < G_N_ELEMENTS(error_keys); i++)
        if (!state_file_get_double(file, group, error_keys[i], errors[i]) || *errors[i] < 0)
            *errors[i] = 0.0;
    // A missing, malformed or negative time becomes 0, which lens_store_write_group leaves out
    // again.
    g_autoptr(GError) made_error = nullptr;
    r.made = g_key_file_get_int64(file, group, "made", &made_error);
    if (made_error || r.made < 0)
        r.made = 0;
    *record = r;
    return TRUE;
}
