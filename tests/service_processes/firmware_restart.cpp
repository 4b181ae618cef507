/*
 * Stops a part of the simulated camera by its pid and brings camsim back as it was started before.
 * Files in the camera's folder carry the state: NAME.pid says whom to signal, and NAME.exit
 * appearing says it has ended. restart() copies camsim's arguments and environment from /proc,
 * stops it, spawns the copy and lets camsimctl confirm that it is ready. The new process belongs
 * to the camsim_again object, whose destructor ends it.
 */
#include "firmware_restart.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <string>

#define POLL_INTERVAL_US (10 * G_TIME_SPAN_MILLISECOND)

namespace {

std::string part_file(sim_env *camera, const char *name, const char *suffix)
{
    return std::string(sim_env_dir(camera)) + "/" + name + suffix;
}

/* The NUL-separated strings of /proc/PID/WHAT, as a new string vector. */
GStrv proc_strings(int pid, const char *what, GError **error)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/%s", pid, what);
    g_autofree char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &text, &length, error))
        return nullptr;
    GPtrArray *strings = g_ptr_array_new();
    // Steps from one NUL to the next: for "camsim\0-v\0", 10 bytes long, the starts are 0 and 7,
    // and 10 ends the loop. Empty arguments are kept as empty strings.
    for (gsize start = 0; start < length; start += strlen(text + start) + 1)
        g_ptr_array_add(strings, g_strdup(text + start));
    // The null entry ends the vector, so g_strfreev can free what is returned.
    g_ptr_array_add(strings, nullptr);
    return reinterpret_cast<GStrv>(g_ptr_array_free(strings, FALSE));
}

bool wait_for_file(const std::string &path, double timeout_s)
{
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    // The file is looked for before the clock, so a timeout of 0 still finds one that already
    // exists.
    while (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(POLL_INTERVAL_US);
    }
    return true;
}

int part_pid(sim_env *camera, const char *name, GError **error)
{
    const std::string pid_file = part_file(camera, name, ".pid");
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(pid_file.c_str(), &text, nullptr, error))
        return 0;
    int pid = atoi(text);
    // atoi gives 0 for text that is no number. Zero and negative values must not reach kill(),
    // which would signal whole process groups; callers therefore stop at pid <= 0, with error set.
    if (pid <= 0)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s holds no pid",
                    pid_file.c_str());
    return pid;
}

} // namespace

bool stop_camera_part(sim_env *camera, const char *name, int signal, double timeout_s,
                      GError **error)
{
    int pid = part_pid(camera, name, error);
    if (pid <= 0)
        return false;
    if (kill(pid, signal) != 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "signalling %s (%d): %s", name,
                    pid, g_strerror(errno));
        return false;
    }
    // The end is learned from the .exit file, since the part was started by the camera's
    // supervisor and cannot be waited for here as a child.
    if (!wait_for_file(part_file(camera, name, ".exit"), timeout_s)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s (%d) did not end within %g s",
                    name, pid, timeout_s);
        return false;
    }
    return true;
}

camsim_again::~camsim_again()
{
    if (!process_)
        return;
    g_subprocess_send_signal(process_, SIGTERM);
    /* camsim ends at once on SIGTERM; should it not, it is killed. */
    const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
    while (g_subprocess_get_identifier(process_) && g_get_monotonic_time() < deadline)
        g_usleep(POLL_INTERVAL_US);
    if (g_subprocess_get_identifier(process_))
        g_subprocess_force_exit(process_);
    // Reaps the child on either path, after SIGTERM or after the forced exit.
    g_subprocess_wait(process_, nullptr, nullptr);
    g_clear_object(&process_);
}

bool camsim_again::restart(sim_env *camera, double timeout_s, GError **error)
{
    // One restart per object: a second would overwrite the process the destructor has to end. This
    // refusal leaves error unset.
    g_return_val_if_fail(!process_, false);
    int pid = part_pid(camera, "camsim", error);
    if (pid <= 0)
        return false;
    // Both are read while the old camsim still runs, because its /proc entries go away with it.
    g_auto(GStrv) argv = proc_strings(pid, "cmdline", error);
    g_auto(GStrv) environment = argv ? proc_strings(pid, "environ", error) : nullptr;
    if (!environment || !stop_camera_part(camera, "camsim", SIGTERM, timeout_s, error))
        return false;

    const std::string log = part_file(camera, "camsim-again", ".log");
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_environ(launcher, environment);
    g_subprocess_launcher_set_stdout_file_path(launcher, log.c_str());
    // Sends stderr to the same place as stdout, so the log file holds both.
    g_subprocess_launcher_set_flags(launcher, G_SUBPROCESS_FLAGS_STDERR_MERGE);
    process_ = g_subprocess_launcher_spawnv(launcher, argv, error);
    if (!process_)
        return false;

    /* camsimctl's own limit bounds the wait. */
    g_autofree char *camsimctl = sim_env_program(camera, "camsimctl");
    g_autofree char *timeout = g_strdup_printf("%g", timeout_s);
    const char *check_argv[] = { camsimctl, "wait-ready", "--timeout", timeout, nullptr };
    g_auto(GStrv) check_environment = sim_env_child_environment(camera);
    g_autoptr(GSubprocessLauncher)
        check_launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_subprocess_launcher_set_environ(check_launcher, check_environment);
    g_autoptr(GSubprocess) check = g_subprocess_launcher_spawnv(check_launcher, check_argv, error);
    // A non-zero exit of camsimctl counts as failure too. process_ stays set then, so the
    // destructor still ends the new camsim.
    if (!check || !g_subprocess_wait_check(check, nullptr, error)) {
        g_prefix_error(error, "camsim started again (see %s): ", log.c_str());
        return false;
    }
    return true;
}
