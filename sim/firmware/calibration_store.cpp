// Keeps one pan, tilt, status and type record per channel in an array and mirrors it to a key file
// when a path is given. Creating the store fills the array from the file. Reads are then served
// from the array alone, and a change goes to the file first and reaches the array only once that
// write has succeeded. The code takes no lock, so callers sharing a store between threads must
// serialise their calls.
#define G_LOG_DOMAIN "camsim-calibration"

#include "calibration_store.h"

#include <gio/gio.h>

#include <string.h>

#include "api/camsim_api.h"
#include "state_temporaries.h"

struct calibration_store {
    char *path;
    calibration_record records[CAMSIM_SENSOR_COUNT];
};

// Both load and write_file build group names here, so changing the format would make records in
// existing files look absent.
static char *group_name(guint channel)
{
    return g_strdup_printf("channel %u", channel);
}

/* Reads one record; FALSE with ERROR when a value is missing or no number. */
static gboolean read_record(GKeyFile *file, const char *group, calibration_record *record,
                            GError **error)
{
    // Values gather in a local copy, so a failure halfway leaves the caller's record untouched.
    calibration_record read = {};
    read.pan = g_key_file_get_double(file, group, "pan", error);
    // A failed lookup returns 0, which is also a valid value, so only ERROR tells them apart; the
    // caller must pass a non-NULL one.
    if (error && *error)
        return FALSE;
    read.tilt = g_key_file_get_double(file, group, "tilt", error);
    if (error && *error)
        return FALSE;
    guint64 status = g_key_file_get_uint64(file, group, "status", error);
    if (error && *error)
        return FALSE;
    guint64 type = g_key_file_get_uint64(file, group, "type", error);
    if (error && *error)
        return FALSE;
    // Checked before narrowing: 4294967296 would otherwise be stored as 0.
    if (status > G_MAXUINT32 || type > G_MAXUINT32) {
        g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                            "status or type out of range");
        return FALSE;
    }
    read.status = (guint32)status;
    read.type = (guint32)type;
    *record = read;
    return TRUE;
}

static void load(calibration_store *store)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = NULL;
    if (!g_key_file_load_from_file(file, store->path, G_KEY_FILE_NONE, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_info("%s: no calibration records yet", store->path);
        else
            g_warning("%s: ignoring the broken state file: %s", store->path, error->message);
        return;
    }
    for (guint channel = 1; channel <= CAMSIM_SENSOR_COUNT; channel++) {
        g_autofree char *group = group_name(channel);
        // A channel without a group keeps its zeros and gives no warning.
        if (!g_key_file_has_group(file, group))
            continue;
        g_autoptr(GError) record_error = NULL;
        if (!read_record(file, group, &store->records[channel - 1], &record_error))
            g_warning("%s: [%s]: ignoring the broken record: %s", store->path, group,
                      record_error->message);
    }
    g_info("%s: calibration records read", store->path);
}

calibration_store *calibration_store_new(const char *path)
{
    calibration_store *store = g_new0(calibration_store, 1);
    // A NULL path stays NULL here, which later marks the store as memory only.
    store->path = g_strdup(path);
    if (path) {
        state_temporaries_remove(path);
        load(store);
    }
    return store;
}

void calibration_store_free(calibration_store *store)
{
    if (!store)
        return;
    g_free(store->path);
    g_free(store);
}

calibration_record calibration_store_get(const calibration_store *store, guint channel)
{
    // A channel outside the range logs a critical message and yields an all-zero record.
    g_return_val_if_fail(store && channel >= 1 && channel <= CAMSIM_SENSOR_COUNT,
                         calibration_record{});
    return store->records[channel - 1];
}

static gboolean write_file(const char *path, const calibration_record *records, GError **error)
{
    // Starts from an empty key file, so channels never set are written as zeros, and a record that
    // load ignored is not preserved.
    g_autoptr(GKeyFile) file = g_key_file_new();
    for (guint channel = 1; channel <= CAMSIM_SENSOR_COUNT; channel++) {
        g_autofree char *group = group_name(channel);
        const calibration_record *record = &records[channel - 1];
        g_key_file_set_double(file, group, "pan", record->pan);
        g_key_file_set_double(file, group, "tilt", record->tilt);
        g_key_file_set_uint64(file, group, "status", record->status);
        g_key_file_set_uint64(file, group, "type", record->type);
    }
    gsize length = 0;
    g_autofree char *text = g_key_file_to_data(file, &length, NULL);
    return g_file_set_contents_full(path, text, (gssize)length, G_FILE_SET_CONTENTS_CONSISTENT,
                                    0644, error);
}

gboolean calibration_store_set(calibration_store *store, guint channel,
                               const calibration_record *record, GError **error)
{
    g_return_val_if_fail(store && record && channel >= 1 && channel <= CAMSIM_SENSOR_COUNT, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    calibration_record updated[CAMSIM_SENSOR_COUNT];
    // The change is made on a copy, so a failed write needs no rollback.
    memcpy(updated, store->records, sizeof updated);
    updated[channel - 1] = *record;
    if (store->path && !write_file(store->path, updated, error)) {
        g_prefix_error(error, "writing the calibration records: ");
        return FALSE;
    }
    memcpy(store->records, updated, sizeof updated);
    return TRUE;
}
