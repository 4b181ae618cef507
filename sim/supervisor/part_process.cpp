/*
 * Runs each part as a GSubprocess child and records its life in a pid file, an exit file and a
 * log. A start registers on_exit, which stores the exit status once the main context dispatches
 * it; the running test, the waits and the stop all go by that stored status. An end is therefore
 * noticed only while somebody iterates the context, which main_context_wait_until does in short
 * ticks. The orphan path has no GSubprocess to ask, so it works from a pid file and /proc and
 * sleeps between looks.
 */
#include "part_process.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

#include "camera_settings.h"
#include "report_channel.h"

/* How often a wait looks again, and how much of a log a failure shows. */
#define WAIT_TICK_MS 20
#define LOG_TAIL_LINES 20

// PROCESS and exit_status together give the state: no process means never started or a failed
// spawn, a process with -1 means running, and a process with 0 or more means ended. A start resets
// both, so one object serves many runs, one after the other.
struct part_process {
    std::string name;
    std::string pid_file, exit_file, log_file;
    GSubprocess *process = NULL;
    // Kept after the run has ended, so messages can still name it; 0 when the child was gone
    // before its identifier could be read.
    int pid = 0;
    int exit_status = -1;
    gboolean stop_asked = FALSE; /* part_process_stop is ending this run */
    part_end_func end = NULL;
    gpointer end_data = NULL;
};

namespace {

std::string number_line(int number)
{
    return std::to_string(number) + "\n";
}

void write_number(const std::string &path, int number)
{
    g_autoptr(GError) error = NULL;
    // GLib writes a temporary file and renames it, so a reader finds a whole number or no new
    // file, not half of one. A failure is only a warning and the part runs on.
    if (!g_file_set_contents(path.c_str(), number_line(number).c_str(), -1, &error))
        report_warn("%s", error->message);
}

/* In the child between fork and exec: end with the supervisor, and have SIGPIPE's default
 * action (the supervisor ignores it). Only async-signal-safe calls here. */
void child_setup(gpointer data)
{
    // The pid was taken before the fork; asking for it here would give the child's own.
    pid_t supervisor = GPOINTER_TO_INT(data);
    // Set before the parent check: a supervisor that dies earlier shows in getppid, one that dies
    // later triggers the signal. In the other order a death between the two would go unnoticed.
    // Linux ties the signal to the thread that forked, so start parts from a thread that lives as
    // long as the supervisor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor)
        _exit(127); /* the supervisor died before the line above */
    // An ignored signal stays ignored across exec, so without this the part would inherit the
    // supervisor's setting.
    signal(SIGPIPE, SIG_DFL);
}

void on_exit(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *part = static_cast<part_process *>(data);
    GSubprocess *process = G_SUBPROCESS(source);
    g_autoptr(GError) error = NULL;
    if (!g_subprocess_wait_finish(process, result, &error)) {
        report_warn("waiting for %s: %s", part->name.c_str(), error->message);
        return;
    }
    // Asked first because GLib gives an exit status only for a normal exit. A part ended by
    // SIGTERM (15) gets 143, one ended by SIGKILL (9) gets 137.
    if (g_subprocess_get_if_signaled(process))
        part->exit_status = 128 + g_subprocess_get_term_sig(process);
    else
        part->exit_status = g_subprocess_get_exit_status(process);
    write_number(part->exit_file, part->exit_status);
    fprintf(stderr, "simcam: %s (pid %d) ended, exit status %d\n", part->name.c_str(), part->pid,
            part->exit_status);
    // Comes last, with the status and its file settled and nothing touching PART afterwards, so
    // the handler may start the part again.
    if (part->end)
        part->end(part, part->stop_asked, part->end_data);
}

gboolean has_ended(gpointer data)
{
    return !part_process_running(static_cast<part_process *>(data));
}

/* Waits up to SECONDS for PART to end. */
gboolean wait_ended(part_process *part, double seconds)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)(seconds * G_TIME_SPAN_SECOND);
    // Has to iterate the context rather than sleep: the end counts only once on_exit has been
    // dispatched.
    return main_context_wait_until(deadline, has_ended, part);
}

// Gives 0 for a missing file or text without a leading number, which the caller's test for a pid
// above 0 turns away.
int read_pid_file(const std::string &path)
{
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return 0;
    return atoi(text);
}

/* TRUE while PID runs as PROGRAM, so a pid file of an earlier run never names another process. */
gboolean runs_as(int pid, const char *program)
{
    if (!process_alive(pid))
        return FALSE;
    g_autofree char *path = g_strdup_printf("/proc/%d/comm", pid);
    g_autofree char *comm = NULL;
    if (!g_file_get_contents(path, &comm, NULL, NULL))
        return FALSE;
    // The kernel ends comm with a line feed; left in, it would make "nginx" differ from the name
    // read.
    g_strchomp(comm);
    /* The kernel keeps 15 characters of a program's name. */
    return strncmp(comm, program, 15) == 0;
}

/* Polls up to SECONDS for PID to end. */
gboolean poll_gone(int pid, double seconds)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)(seconds * G_TIME_SPAN_SECOND);
    while (process_alive(pid)) {
        if (g_get_monotonic_time() >= deadline)
            return FALSE;
        g_usleep(WAIT_TICK_MS * 1000);
    }
    return TRUE;
}

} // namespace

part_process *part_process_new(const char *dir, const char *name)
{
    auto *part = new part_process;
    part->name = name;
    std::string base = std::string(dir) + "/" + name;
    part->pid_file = base + ".pid";
    part->exit_file = base + ".exit";
    part->log_file = base + ".log";
    return part;
}

void part_process_free(part_process *part)
{
    if (!part)
        return;
    // on_exit holds a bare pointer to PART, so the stop iterates the context to let it run before
    // the delete. The end handler can therefore still be called from here.
    part_process_stop(part);
    g_clear_object(&part->process);
    delete part;
}

// There is one handler at a time: a second call replaces the first, and a NULL END switches it
// off. DATA is stored as it is and must stay valid as long as the handler is set.
void part_process_set_end_handler(part_process *part, part_end_func end, gpointer data)
{
    part->end = end;
    part->end_data = data;
}

const char *part_process_name(const part_process *part)
{
    return part->name.c_str();
}

std::string part_process_log(const part_process *part)
{
    return part->log_file;
}

gboolean part_process_start(part_process *part, const char *const *argv,
                            const char *const *environment, gboolean truncate_log, GError **error)
{
    if (part_process_running(part)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s (pid %d) still runs",
                    part->name.c_str(), part->pid);
        return FALSE;
    }
    // Removed before the spawn, so that neither file can be taken for the new run's while it is
    // starting.
    g_unlink(part->pid_file.c_str());
    g_unlink(part->exit_file.c_str());
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate_log ? O_TRUNC : O_APPEND);
    int log = g_open(part->log_file.c_str(), flags, 0644);
    if (log < 0) {
        int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "opening %s: %s",
                    part->log_file.c_str(), g_strerror(code));
        return FALSE;
    }
    // The launcher takes ownership of each descriptor it is given, so standard error needs its
    // own. A dup shares the file offset, so the two streams do not overwrite each other even when
    // the log was opened without O_APPEND.
    int log_copy = dup(log);
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_environ(launcher, const_cast<char **>(environment));
    g_subprocess_launcher_take_stdout_fd(launcher, log);
    if (log_copy >= 0)
        g_subprocess_launcher_take_stderr_fd(launcher, log_copy);
    g_subprocess_launcher_set_child_setup(launcher, child_setup, GINT_TO_POINTER(getpid()), NULL);

    // Reset before the spawn: if that fails, process stays NULL and the part counts as not
    // running, whatever the last run left.
    g_clear_object(&part->process);
    part->exit_status = -1;
    part->pid = 0;
    part->stop_asked = FALSE;
    part->process = g_subprocess_launcher_spawnv(launcher, argv, error);
    g_subprocess_launcher_close(launcher);
    if (!part->process) {
        g_prefix_error(error, "starting %s: ", part->name.c_str());
        return FALSE;
    }
    /* GLib reaps its children on a thread of its own: a part that ends at once may be gone, its
     * identifier with it, before this line.  Its end is reported all the same, and there is
     * nothing left to name in a pid file. */
    const char *identifier = g_subprocess_get_identifier(part->process);
    part->pid = identifier ? atoi(identifier) : 0;
    if (part->pid > 0)
        write_number(part->pid_file, part->pid);
    // The callback comes through the main context even if the child is already dead, so such a
    // part still counts as running until the context is next iterated.
    g_subprocess_wait_async(part->process, NULL, on_exit, part);
    if (part->pid > 0)
        report_step("%s started (pid %d)", part->name.c_str(), part->pid);
    else
        report_step("%s started and ended at once", part->name.c_str());
    return TRUE;
}

gboolean part_process_running(const part_process *part)
{
    return part->process && part->exit_status < 0;
}

int part_process_pid(const part_process *part)
{
    return part->pid;
}

int part_process_exit_status(const part_process *part)
{
    return part->exit_status;
}

gboolean part_process_wait_until(part_process *part, const char *what, double seconds,
                                 part_ready_func ready, gpointer data, GError **error)
{
    struct watch {
        part_process *part;
        part_ready_func ready;
        gpointer data;
    } state = { part, ready, data };
    // Watching for the end as well saves waiting out the full time for a part that has crashed.
    // The lambda captures nothing, because it must convert to a plain function pointer; its state
    // travels in the struct.
    auto ready_or_ended = [](gpointer watched) -> gboolean {
        auto *w = static_cast<watch *>(watched);
        return !part_process_running(w->part) || w->ready(w->data);
    };
    gint64 deadline = g_get_monotonic_time() + (gint64)(seconds * G_TIME_SPAN_SECOND);
    // READY is called again below after it has returned TRUE here, so it must not use up what it
    // tests.
    gboolean done = main_context_wait_until(deadline, ready_or_ended, &state);
    /* Ready wins: a part may serve and end right after. */
    if (done && ready(data))
        return TRUE;
    // On a timeout the part is left running; stopping it is up to the caller.
    if (!done) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no %s after %g s (see %s)", what,
                    seconds, part->log_file.c_str());
        return FALSE;
    }
    std::string tail = file_tail(part->log_file, LOG_TAIL_LINES);
    std::string log = tail.empty() ? "nothing in " + part->log_file
                                   : "the end of " + part->log_file + ":\n" + tail;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s ended before %s (exit status %d); %s",
                part->name.c_str(), what, part->exit_status, log.c_str());
    return FALSE;
}

void part_process_stop(part_process *part)
{
    if (part_process_running(part)) {
        // Set before the signal, since on_exit runs inside wait_ended and passes this flag to the
        // end handler.
        part->stop_asked = TRUE;
        g_subprocess_send_signal(part->process, SIGTERM);
        if (!wait_ended(part, CAMERA_STOP_SECONDS)) {
            report_warn("%s (pid %d) ignored SIGTERM for %g s, killing it", part->name.c_str(),
                        part->pid, CAMERA_STOP_SECONDS);
            g_subprocess_force_exit(part->process);
            if (!wait_ended(part, CAMERA_STOP_SECONDS))
                report_warn("%s (pid %d) is still there", part->name.c_str(), part->pid);
        }
        report_step("%s stopped", part->name.c_str());
    }
    // A part never started here keeps its pid file, which may name a process that
    // part_process_stop_orphan still has to find.
    if (part->process)
        g_unlink(part->pid_file.c_str());
}

// Leaves stop_asked alone, so unless a stop is under way the end handler hears of this end as it
// would of a crash, once the context is iterated.
void part_process_kill(part_process *part)
{
    if (part_process_running(part))
        g_subprocess_force_exit(part->process);
}

void part_process_stop_orphan(const char *dir, const char *name, const char *program)
{
    std::string pid_file = std::string(dir) + "/" + name + ".pid";
    int pid = read_pid_file(pid_file);
    if (pid > 0 && runs_as(pid, program)) {
        kill(pid, SIGTERM);
        if (!poll_gone(pid, CAMERA_STOP_SECONDS)) {
            fprintf(stderr, "simcam: %s (pid %d) ignored SIGTERM for %g s, killing it\n", name, pid,
                    CAMERA_STOP_SECONDS);
            kill(pid, SIGKILL);
            if (!poll_gone(pid, CAMERA_STOP_SECONDS))
                fprintf(stderr, "simcam: %s (pid %d) is still there\n", name, pid);
        }
    }
    // Goes even when the pid was stale or belonged to another program, so it is not looked at
    // again.
    g_unlink(pid_file.c_str());
}

gboolean main_context_wait_until(gint64 deadline, part_ready_func done, gpointer data)
{
    // The callback does nothing; the timer only wakes the blocking iteration below every 20 ms.
    // Without it a quiet context could block far past the deadline.
    g_autoptr(GSource) tick = g_timeout_source_new(WAIT_TICK_MS);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, NULL, NULL);
    g_source_attach(tick, g_main_context_get_thread_default());
    gboolean reached = FALSE;
    // DONE is asked before the clock, so it gets one look even when the deadline has already
    // passed. Other sources on the context are dispatched in here too, so callbacks can run in the
    // middle of a wait.
    while (!(reached = done(data)) && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
        report_keepalive();
    }
    // Dropping the reference alone would leave the timer attached to the context and ticking.
    g_source_destroy(tick);
    return reached;
}

gboolean process_alive(int pid)
{
    // Signal 0 only tests for the process. The pid must be positive, because kill takes 0 and
    // negative numbers as groups of processes.
    if (pid <= 0 || kill(pid, 0) != 0)
        return FALSE;
    g_autofree char *path = g_strdup_printf("/proc/%d/stat", pid);
    g_autofree char *stat = NULL;
    if (!g_file_get_contents(path, &stat, NULL, NULL))
        return FALSE;
    // The name in parentheses may itself contain spaces and brackets, so the state is looked for
    // after the last one: "42 (a) b) S 1" gives S, alive, and "42 (nginx) Z 1" gives Z, not alive.
    const char *state = strrchr(stat, ')');
    return state && state[1] == ' ' && state[2] != 'Z';
}

std::string file_tail(const std::string &path, int lines)
{
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return "";
    g_strchomp(text);
    g_auto(GStrv) all = g_strsplit(text, "\n", -1);
    guint count = g_strv_length(all);
    std::string tail;
    for (guint i = count > (guint)lines ? count - lines : 0; i < count; i++) {
        if (!tail.empty())
            tail += "\n";
        tail += std::string("    ") + all[i];
    }
    return *text ? tail : "";
}
