#define G_LOG_DOMAIN "camsim-log"

#include "call_log.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <stdio.h>

struct call_log {
    json_t *records;
    json_int_t next_seq;
    FILE *file;
    char *path;
    gboolean write_failed; /* warned once already */
};

call_log *call_log_new(const char *path, GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    FILE *file = NULL;
    if (path) {
        file = g_fopen(path, "we");
        if (!file) {
            int saved_errno = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                        "cannot open call log %s: %s", path, g_strerror(saved_errno));
            return NULL;
        }
    }
    call_log *log = g_new0(call_log, 1);
    log->records = json_array();
    log->next_seq = 1;
    log->file = file;
    log->path = g_strdup(path);
    return log;
}

void call_log_free(call_log *log)
{
    if (!log)
        return;
    if (log->file && fclose(log->file) != 0)
        g_warning("closing call log %s: %s", log->path, g_strerror(errno));
    json_decref(log->records);
    g_free(log->path);
    g_free(log);
}

static void write_line(call_log *log, const json_t *record)
{
    g_autofree char *line = json_dumps(record, JSON_COMPACT);
    if (!line)
        return;
    if ((fputs(line, log->file) < 0 || fputc('\n', log->file) == EOF || fflush(log->file) != 0) &&
        !log->write_failed) {
        log->write_failed = TRUE;
        g_warning("writing call log %s: %s", log->path, g_strerror(errno));
    }
}

void call_log_append(call_log *log, json_t *record)
{
    g_return_if_fail(log && json_is_object(record));
    json_object_set_new(record, "seq", json_integer(log->next_seq++));
    if (log->file)
        write_line(log, record);
    json_array_append_new(log->records, record);
}

json_t *call_log_get_records(const call_log *log)
{
    g_return_val_if_fail(log, NULL);
    return json_incref(log->records);
}

void call_log_clear(call_log *log)
{
    g_return_if_fail(log);
    json_array_clear(log->records);
}
