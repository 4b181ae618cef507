/*
 * One part of the camera (the bus, camsim, aimcal, viewpick, nginx) as a child process of the
 * supervisor: its output appended to DIR/PART.log, its pid in DIR/PART.pid while it runs, and
 * its exit status in DIR/PART.exit as soon as it ends, by itself or stopped (128 + N when signal
 * N ended it, as a shell counts), which an end handler then hears of, asked for or not.  Every
 * part gets SIGTERM from the kernel when the supervisor dies, so a killed supervisor leaves
 * nothing running.
 *
 * Ends are noticed on the thread-default main context, which the waits below iterate (each wait
 * keeps the supervisor's caller informed, see report_channel.h).
 */
#pragma once

#include <gio/gio.h>

#include <string>

struct part_process;

typedef gboolean (*part_ready_func)(gpointer data);
/* Called once a run of PART has ended (its DIR/PART.exit written); ASKED when part_process_stop
 * ended it. */
typedef void (*part_end_func)(part_process *part, gboolean asked, gpointer data);

/* The part NAME of the camera in DIR, not started. */
part_process *part_process_new(const char *dir, const char *name);
/* Stops the part if it still runs. */
void part_process_free(part_process *part);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(part_process, part_process_free)

/* END is called whenever a run of PART ends, from then on. */
void part_process_set_end_handler(part_process *part, part_end_func end, gpointer data);

const char *part_process_name(const part_process *part);
std::string part_process_log(const part_process *part);

/* Starts ARGV with ENVIRONMENT as its whole environment (G_IO_ERROR_EXISTS while an earlier
 * start still runs); TRUNCATE_LOG empties DIR/PART.log first. The earlier run's DIR/PART.exit
 * goes. */
gboolean part_process_start(part_process *part, const char *const *argv,
                            const char *const *environment, gboolean truncate_log, GError **error);
gboolean part_process_running(const part_process *part);
/* The pid of the latest run, 0 before the first. */
int part_process_pid(const part_process *part);
/* The exit status once it has ended, -1 before. */
int part_process_exit_status(const part_process *part);

/* Waits up to SECONDS until READY(DATA) is TRUE while the part runs. Fails with
 * G_IO_ERROR_FAILED "PART ended before WHAT (exit status N); ..." and the end of its log when it
 * ends first, with G_IO_ERROR_TIMED_OUT "no WHAT after N s (see LOG)" when time runs out. */
gboolean part_process_wait_until(part_process *part, const char *what, double seconds,
                                 part_ready_func ready, gpointer data, GError **error);

/* Stops the part if it runs: SIGTERM, up to CAMERA_STOP_SECONDS, then SIGKILL and as long again
 * (with a warning), and removes DIR/PART.pid. */
void part_process_stop(part_process *part);

/* Kills the part (SIGKILL) if it runs, without waiting: an end that was not asked for. */
void part_process_kill(part_process *part);

/* Stops what DIR/NAME.pid names if that is still a running PROGRAM: for parts that a supervisor
 * which died left behind. Polls, so it needs no main context. */
void part_process_stop_orphan(const char *dir, const char *name, const char *program);

/* Iterates the thread-default main context until DONE(DATA) or DEADLINE (monotonic time);
 * TRUE when DONE came true. */
gboolean main_context_wait_until(gint64 deadline, part_ready_func done, gpointer data);

/* TRUE while PID is a process that is not a zombie. */
gboolean process_alive(int pid);

/* The last LINES lines of the file at PATH, each indented; "" when it is empty or missing. */
std::string file_tail(const std::string &path, int lines);
