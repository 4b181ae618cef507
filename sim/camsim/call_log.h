/*
 * The log of method calls that the simulated services received.
 *
 * Each record is a JSON object; the log numbers it ("seq", from 1, never
 * reused), keeps it in memory and, when a file is open, writes it there as
 * one line, flushed at once.  Clearing empties the memory only: the file
 * keeps the whole run.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

struct call_log;

/* PATH may be NULL for a log kept in memory only.  The file is truncated. */
call_log *call_log_new(const char *path, GError **error);
void call_log_free(call_log *log);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(call_log, call_log_free)

/* Appends RECORD (a JSON object; the log takes the reference) after setting
 * its "seq" member.  A record built with a "seq" member first keeps that
 * position. */
void call_log_append(call_log *log, json_t *record);

/* The records in order (a new reference to the log's array: do not change). */
json_t *call_log_get_records(const call_log *log);

void call_log_clear(call_log *log);
