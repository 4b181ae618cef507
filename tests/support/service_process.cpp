/*
 * Runs one program as a child process with a library preloaded, and watches it by polling. start()
 * fills process_, the waiting and signalling methods use it, and kill(), also called by the
 * destructor, ends the program and drops it. The exit status and end signal can be asked for only
 * between the program's end and kill(), which forgets them.
 */
#include "service_process.h"

#include <sys/stat.h>

#define POLL_INTERVAL_US (10 * G_TIME_SPAN_MILLISECOND)

GStrv environ_with_preload(GStrv environment, const char *library)
{
    const char *old = g_environ_getenv(environment, "LD_PRELOAD");
    // An earlier value is kept behind the library: "/a.so" with "/b.so" already set gives
    // "/a.so:/b.so". The string is built before the variable is replaced, as old points into the
    // environment.
    g_autofree char *preload = old && *old ? g_strdup_printf("%s:%s", library, old)
                                           : g_strdup(library);
    environment = g_environ_setenv(environment, "LD_PRELOAD", preload, TRUE);
    const char *asan = g_environ_getenv(environment, "ASAN_OPTIONS");
    g_autofree char *options = asan && *asan ? g_strdup_printf("%s:verify_asan_link_order=0", asan)
                                             : g_strdup("verify_asan_link_order=0");
    return g_environ_setenv(environment, "ASAN_OPTIONS", options, TRUE);
}

service_process::~service_process()
{
    kill();
}

bool service_process::start(const char *program, GStrv environment, const char *simsyslog,
                            GError **error)
{
    g_auto(GStrv) preloaded = environ_with_preload(environment, simsyslog);
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    // The launcher keeps its own copy, so the local vector can be freed on return.
    g_subprocess_launcher_set_environ(launcher, preloaded);
    process_ = g_subprocess_launcher_spawn(launcher, error, program, nullptr);
    return process_ != nullptr;
}

bool service_process::running() const
{
    // GLib gives no identifier once the child has ended and been reaped, which its own worker
    // thread does; no main loop is needed here.
    return process_ && g_subprocess_get_identifier(process_);
}

bool service_process::wait_for_socket(const std::string &path, double timeout_s) const
{
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    struct stat st;
    while (g_get_monotonic_time() < deadline) {
        // Any other kind of file at the path does not count. With an empty path the loop just runs
        // until the program ends or the time is up.
        if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return true;
        if (!running())
            return false;
        g_usleep(POLL_INTERVAL_US);
    }
    return false;
}

void service_process::send_signal(int signal) const
{
    if (process_)
        g_subprocess_send_signal(process_, signal);
}

bool service_process::wait_end(double timeout_s)
{
    if (!process_)
        return false;
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    // Leaves as soon as the program ends; the check below tells that from a passed deadline.
    while (running() && g_get_monotonic_time() < deadline)
        g_usleep(POLL_INTERVAL_US);
    if (running())
        return false;
    g_subprocess_wait(process_, nullptr, nullptr); /* reaped already: returns at once */
    return true;
}

int service_process::exit_status() const
{
    // GLib accepts this question only after the process has ended, so wait_end() must have
    // returned TRUE first.
    return process_ && g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_)
                                                            : -1;
}

int service_process::end_signal() const
{
    return process_ && g_subprocess_get_if_signaled(process_) ? g_subprocess_get_term_sig(process_)
                                                              : 0;
}

void service_process::kill()
{
    if (!process_)
        return;
    if (running()) {
        // The forced exit is only a request to the system; waiting for it makes sure that nothing
        // of the program still runs when kill() returns.
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
    }
    g_clear_object(&process_);
}
