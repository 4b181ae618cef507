// Numbers JSON records from 1 and keeps the newest as compact text in a fixed ring, while an
// optional file gets each of them as a line. An append takes the next number, writes the line and
// then replaces the slot that the number falls on. What the ring holds is not stored but derived
// from next_seq, cleared_seq and capacity, and both the readers and the clear go by that. Clearing
// frees the texts and moves cleared_seq; the numbering goes on.
#define G_LOG_DOMAIN "camsim-log"

#include "call_log.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <stdio.h>

#include "json_autoptr.h"

G_DEFINE_QUARK(camsim_call_log_error, call_log_error)

struct call_log {
    /* The window: a ring of record texts, the record numbered SEQ at
     * SEQ % capacity; it holds the records numbered first_held() to
     * next_seq - 1. */
    char **texts;
    // At least 1, as call_log_new demands: text_of divides by it.
    guint capacity;
    json_int_t next_seq;
    json_int_t cleared_seq; /* the last number before the last clear; 0: none */
    FILE *file;
    char *path;
    gboolean write_failed; /* warned once already */
};

call_log *call_log_new(const char *path, guint window, GError **error)
{
    g_return_val_if_fail(window >= 1, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    FILE *file = NULL;
    if (path) {
        // "w" empties an existing file; "e" keeps programs started later from inheriting the
        // descriptor.
        file = g_fopen(path, "we");
        if (!file) {
            int saved_errno = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                        "cannot open call log %s: %s", path, g_strerror(saved_errno));
            return NULL;
        }
    }
    call_log *log = g_new0(call_log, 1);
    log->texts = g_new0(char *, window);
    log->capacity = window;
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
    for (guint i = 0; i < log->capacity; i++)
        g_free(log->texts[i]);
    g_free(log->texts);
    g_free(log->path);
    g_free(log);
}

static json_int_t since_clear(const call_log *log)
{
    return log->next_seq - 1 - log->cleared_seq;
}

static json_int_t held(const call_log *log)
{
    return MIN(since_clear(log), (json_int_t)log->capacity);
}

// With capacity 3, next_seq 8 and cleared_seq 3, since_clear is 4 and held is 3, so the window is
// 5 to 7. Right after a clear this equals next_seq, and loops over the window do nothing.
static json_int_t first_held(const call_log *log)
{
    return log->next_seq - held(log);
}

// Numbers a multiple of the capacity apart share a slot (5 and 8 with capacity 3), so a reader
// must first check that SEQ is in the window.
static char *&text_of(const call_log *log, json_int_t seq)
{
    return log->texts[seq % log->capacity];
}

// A failure is warned about once per log, but later lines are still tried.
static void write_line(call_log *log, const char *line)
{
    if ((fputs(line, log->file) < 0 || fputc('\n', log->file) == EOF || fflush(log->file) != 0) &&
        !log->write_failed) {
        log->write_failed = TRUE;
        g_warning("writing call log %s: %s", log->path, g_strerror(errno));
    }
}

void call_log_append(call_log *log, json_t *record)
{
    g_return_if_fail(log && json_is_object(record));
    g_autoptr(json_t) owned = record;
    json_int_t seq = log->next_seq++;
    json_object_set_new(owned, "seq", json_integer(seq));
    char *text = json_dumps(owned, JSON_COMPACT);
    if (!text) /* out of memory inside Jansson: keep the number at least */
        text = g_strdup_printf("{\"seq\":%" JSON_INTEGER_FORMAT "}", seq);
    if (log->file)
        write_line(log, text);
    // The slot holds record seq - capacity, or NULL if it was cleared or not yet used; g_free
    // takes both.
    char *&slot = text_of(log, seq);
    g_free(slot);
    slot = text;
}

// Joins the stored texts without parsing them. Cleared records are skipped silently, but records
// pushed out of the ring are an error: with the window 5 to 7 and cleared_seq 3, AFTER 4 gives 5
// to 7, AFTER 3 fails because 4 is gone, and AFTER 7 gives "[]". The caller frees the result with
// g_free.
char *call_log_records_text(const call_log *log, json_int_t after, GError **error)
{
    g_return_val_if_fail(log, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    json_int_t from = MAX(after, log->cleared_seq) + 1;
    if (from < first_held(log)) {
        g_set_error(error, CALL_LOG_ERROR, CALL_LOG_ERROR_DROPPED,
                    "records %" JSON_INTEGER_FORMAT " to %" JSON_INTEGER_FORMAT
                    " have left the %u kept in memory; %s%s",
                    from, first_held(log) - 1, log->capacity,
                    log->path ? "the whole log is in " : "no file keeps them",
                    log->path ? log->path : "");
        return NULL;
    }
    g_autoptr(GString) text = g_string_new("[");
    for (json_int_t seq = from; seq < log->next_seq; seq++) {
        if (seq > from)
            g_string_append_c(text, ',');
        g_string_append(text, text_of(log, seq));
    }
    g_string_append_c(text, ']');
    return g_string_free(static_cast<GString *>(g_steal_pointer(&text)), FALSE);
}

json_t *call_log_window_to_json(const call_log *log)
{
    g_return_val_if_fail(log, NULL);
    json_t *window = json_object();
    json_object_set_new(window, "window", json_integer(log->capacity));
    json_object_set_new(window, "held", json_integer(held(log)));
    json_object_set_new(window, "since_clear", json_integer(since_clear(log)));
    json_object_set_new(window, "last_seq", json_integer(log->next_seq - 1));
    json_object_set_new(window, "file", log->path ? json_string(log->path) : json_null());
    return window;
}

void call_log_clear(call_log *log)
{
    g_return_if_fail(log);
    // first_held depends on cleared_seq, so that may move only after this loop; moved earlier, the
    // window would be empty and nothing freed.
    for (json_int_t seq = first_held(log); seq < log->next_seq; seq++) {
        char *&slot = text_of(log, seq);
        g_free(slot);
        slot = NULL;
    }
    log->cleared_seq = log->next_seq - 1;
}
