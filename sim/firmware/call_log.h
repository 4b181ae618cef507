/*
 * The log of method calls that the simulated services received.
 *
 * Each record is a JSON object; the log numbers it ("seq", from 1, never
 * reused) and, when a file is open, writes it there as one line, flushed at
 * once: the file holds the whole run, and every run before it on the same
 * file, numbered on.  Memory keeps a window of the latest
 * records only, as their compact JSON text, so that a long run costs the
 * simulator no more memory than a short one.  Clearing empties the memory
 * only.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

/* How many of the latest records memory keeps unless told otherwise. */
#define CALL_LOG_DEFAULT_WINDOW 10000

#define CALL_LOG_ERROR (call_log_error_quark())
GQuark call_log_error_quark(void);

enum call_log_error {
    /* Records asked for are no longer in memory (only in the file). */
    CALL_LOG_ERROR_DROPPED,
};

struct call_log;

/* PATH may be NULL for a log kept in memory only.  Records are appended to
 * the file, numbered on from the last record it holds; a last line without
 * its line feed (a writer that died in the middle of it) is cut off first.
 * Memory starts empty, as after a clear.  WINDOW (at least 1) is how many of
 * the latest records memory keeps. */
call_log *call_log_new(const char *path, guint window, GError **error);
void call_log_free(call_log *log);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(call_log, call_log_free)

/* Appends RECORD (a JSON object; the log takes the reference) after setting
 * its "seq" member.  A record built with a "seq" member first keeps that
 * position. */
void call_log_append(call_log *log, json_t *record);

/* The records since the last clear that are numbered after AFTER, in order,
 * as the text of one JSON array (newly allocated); NULL with
 * CALL_LOG_ERROR_DROPPED, naming the records and the file that still holds
 * them, when some of them have left the window. */
char *call_log_records_text(const call_log *log, json_int_t after, GError **error);

/* {"window": records memory keeps at most, "held": records in memory now,
 * "since_clear": records since the last clear (held and dropped), "last_seq":
 * the highest number so far (0: none), "file": the file's path or null}. */
json_t *call_log_window_to_json(const call_log *log);

void call_log_clear(call_log *log);
