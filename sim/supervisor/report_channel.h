/*
 * What a camera's supervisor tells whoever asked it for something: "simcam up" on the pipe the
 * supervisor was started with, "down" and "restart-viewpick" on its control socket.  One record
 * a line:
 *
 *   say TEXT        a message for the person at the command line (standard output)
 *   warn TEXT       a warning for them (standard error)
 *   step TEXT       progress (a part started or stopped, or a wait goes on); sent at least
 *                   once a second while the supervisor works, so a silent one is a stuck one
 *   ok              done
 *   fail CODE TEXT  failed; CODE is a GIOErrorEnum value
 *
 * TEXT is escaped with g_strescape, so a message of several lines stays on one.
 *
 * The supervisor side works for one caller at a time (the supervisor does one thing at a time);
 * the caller side reads with bounded waits, whatever main context the calling thread has.
 */
#pragma once

#include <gio/gio.h>

#include "simcam.h"

/* How long a caller waits for the next record before it takes the supervisor for stuck. */
#define REPORT_SILENCE_SECONDS 15.0

/* --- the supervisor's side ------------------------------------------------------------------ */

/* Sends the records from now on to FD (-1: nobody asks; warnings still go to standard error,
 * the supervisor's log). FD stays the caller's to close. */
void report_to(int fd);
/* TRUE once sending to the current caller failed: it went away. */
gboolean report_caller_gone(void);

void report_say(const char *format, ...) G_GNUC_PRINTF(1, 2);
/* A warning, for the caller and the supervisor's log. */
void report_warn(const char *format, ...) G_GNUC_PRINTF(1, 2);
void report_step(const char *format, ...) G_GNUC_PRINTF(1, 2);
/* A "step" record when nothing was sent for a second: called from every wait. */
void report_keepalive(void);
/* "ok" when FAILURE is NULL, else "fail" with its code and message (logged too). */
void report_done(const GError *failure);

/* --- the caller's side ---------------------------------------------------------------------- */

/* Reads records from FD until "ok" (TRUE) or "fail" (FALSE with that code and message), handing
 * say and warn to MESSAGE (may be NULL). Fails with G_IO_ERROR_TIMED_OUT after
 * REPORT_SILENCE_SECONDS without a record, and when FD closes first. */
gboolean report_receive(int fd, simcam_message_func message, gpointer data, GError **error);

/* Waits up to SECONDS for the far end of FD to close (the supervisor has ended), dropping
 * whatever it still sends. */
gboolean report_wait_closed(int fd, double seconds);

/* One line of at most 256 bytes from FD within SECONDS, without its line feed; NULL with ERROR
 * otherwise. */
char *report_read_line(int fd, double seconds, GError **error);

/* Writes all of TEXT to FD within SECONDS (FD may be non-blocking; no SIGPIPE). */
gboolean report_write_all(int fd, const char *text, double seconds, GError **error);
