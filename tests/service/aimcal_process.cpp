/*
 * Runs aimcal as a child process in the simulated camera's environment, polls for its socket,
 * signals it and collects its exit status. start() sets process and socket_path, on which the
 * later calls depend. wait_exit() drops process once the child has ended, so the destructor kills
 * and reaps only a child that is still held.
 */
#include "aimcal_process.h"

#include <signal.h>
#include <sys/stat.h>

aimcal_process::~aimcal_process()
{
    if (process) {
        g_subprocess_force_exit(process);
        g_subprocess_wait(process, nullptr, nullptr);
        g_object_unref(process);
    }
}

bool aimcal_process::start(sim_env *env, const std::vector<change> &changes, GError **error)
{
    // g_environ_setenv and g_environ_unsetenv consume the array they are given and may return
    // another, hence the reassignment at each step.
    g_auto(GStrv) environment = sim_env_child_environment(env);
    environment = g_environ_setenv(environment, "LD_PRELOAD", sim_env_get(env, "SIMCAM_SYSLOG_PRELOAD"), TRUE);
    /* A preloaded library comes before a sanitizer runtime; that is intended here. */
    const char *asan = g_environ_getenv(environment, "ASAN_OPTIONS");
    // Appends to options already set: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0". When unset or empty, no leading colon is written.
    g_autofree gchar *asan_options =
        g_strconcat(asan ? asan : "", asan && *asan ? ":" : "", "verify_asan_link_order=0", nullptr);
    environment = g_environ_setenv(environment, "ASAN_OPTIONS", asan_options, TRUE);
    // A test's changes go last, so they can override even the preload and sanitizer settings
    // above.
    for (const auto &c : changes) {
        if (c.unset)
            environment = g_environ_unsetenv(environment, c.name.c_str());
        else
            environment = g_environ_setenv(environment, c.name.c_str(), c.value.c_str(), TRUE);
    }
    // Read after the changes, so the path polled later is the one the child was given; "" when a
    // test removed the variable.
    const char *socket = g_environ_getenv(environment, "FCGI_SOCKET_NAME");
    socket_path = socket ? socket : "";

    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_environ(launcher, environment);
    g_autofree char *program = sim_env_program(env, "aimcal");
    process = g_subprocess_launcher_spawn(launcher, error, program, nullptr);
    return process != nullptr;
}

bool aimcal_process::wait_for_socket(double timeout_s) const
{
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_s * G_USEC_PER_SEC);
    struct stat st;
    while (g_get_monotonic_time() < deadline) {
        if (!socket_path.empty() && stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return true;
        if (!g_subprocess_get_identifier(process)) /* ended already */
            return false;
        g_usleep(20000);
    }
    return false;
}

void aimcal_process::send_signal(int signal) const
{
    g_subprocess_send_signal(process, signal);
}

int aimcal_process::wait_exit(double timeout_s)
{
    if (!process)
        return -1;
    // The wait reports to the thread's default context. A private one lets this loop run without
    // dispatching sources of the global context.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool ended = false;
    bool expired = false;
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject *, GAsyncResult *, gpointer flag) { *static_cast<bool *>(flag) = true; }, &ended);
    GSource *timer = g_timeout_source_new(static_cast<guint>(timeout_s * 1000));
    g_source_set_callback(
        timer, [](gpointer flag) -> gboolean { *static_cast<bool *>(flag) = true; return G_SOURCE_REMOVE; },
        &expired, nullptr);
    g_source_attach(timer, context);
    // Each iteration blocks until a source is ready; the timer guarantees a wake-up, after 500 ms
    // for a timeout_s of 0.5.
    while (!ended && !expired)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    if (!ended)
        return -1;
    // A child ended by a signal also gives -1, as a timeout does, but here process is released, so
    // a further call returns -1 at once.
    int status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    g_clear_object(&process);
    return status;
}
