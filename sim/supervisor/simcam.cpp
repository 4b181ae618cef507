/* The callers' side of simcam.h: starting a supervisor and asking one for down or a restart. */

#include "simcam.h"

#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "camera_settings.h"
#include "part_process.h"
#include "report_channel.h"
#include "camera_parts.h"

/* The supervisor's end of the pipe that "up" reads. */
#define REPORT_FD 3
/* How long a supervisor may take to end after its last word. */
#define SUPERVISOR_END_SECONDS 5.0
#define CONNECT_TIMEOUT_S 5

namespace {

/* DIR without trailing slashes; FALSE with ERROR when it is not absolute. */
gboolean clean_dir(const char *dir, std::string *clean, GError **error)
{
    if (!dir || !g_path_is_absolute(dir)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "%s: the camera's folder must be an absolute path", dir ? dir : "(none)");
        return FALSE;
    }
    *clean = dir;
    // The size test keeps the root folder as "/"; "/tmp/cam//" becomes "/tmp/cam".
    while (clean->size() > 1 && clean->back() == '/')
        clean->pop_back();
    return TRUE;
}

/* A connection to the supervisor of the camera in DIR, or NULL when none answers. */
GSocket *connect_supervisor(const std::string &dir, GError **error)
{
    std::string path = camera_control_socket(dir.c_str());
    g_autoptr(GSocket) socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                             G_SOCKET_PROTOCOL_DEFAULT, error);
    if (!socket)
        return NULL;
    // Limits the connect only. Later traffic uses the bare descriptor, with the deadlines of the
    // report functions.
    g_socket_set_timeout(socket, CONNECT_TIMEOUT_S);
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
    if (!g_socket_connect(socket, address, NULL, error))
        return NULL;
    return static_cast<GSocket *>(g_steal_pointer(&socket));
}

/* Sends REQUEST to the supervisor on SOCKET and reads its records up to the outcome. */
gboolean ask(GSocket *socket, const char *request, simcam_message_func message, gpointer data,
             GError **error)
{
    // The descriptor still belongs to SOCKET and must not be closed here. GSocket keeps it
    // non-blocking, which the report functions handle by polling.
    int fd = g_socket_get_fd(socket);
    std::string line = std::string(request) + "\n";
    if (!report_write_all(fd, line.c_str(), CONNECT_TIMEOUT_S, error)) {
        g_prefix_error(error, "asking the supervisor: ");
        return FALSE;
    }
    return report_receive(fd, message, data, error);
}

// Gives 0 when there is no file; process_alive takes that as not alive, so wait_gone returns at
// once.
int read_pid(const std::string &path)
{
    g_autofree char *text = NULL;
    return g_file_get_contents(path.c_str(), &text, NULL, NULL) ? atoi(text) : 0;
}

/* Waits up to SECONDS for PID to end. */
gboolean wait_gone(int pid, double seconds)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)(seconds * G_TIME_SPAN_SECOND);
    // Polls because the supervisor need not be a child of this process. A zombie counts as gone,
    // so an ended supervisor that its parent has not yet reaped does not hold this up.
    while (process_alive(pid)) {
        if (g_get_monotonic_time() >= deadline)
            return FALSE;
        g_usleep(10 * 1000);
    }
    return TRUE;
}

/* A camera whose supervisor is gone: whatever its pid files still name goes. */
void stop_orphans(const std::string &dir)
{
    for (const camera_part_name &part : camera_stop_order)
        part_process_stop_orphan(dir.c_str(), part.name, part.program);
    camera_paths paths = camera_paths_of(dir.c_str());
    // Socket files outlast the processes that bound them, so they are removed by hand, after the
    // parts have been stopped. A path that does not exist is passed over.
    for (const std::string *path : { &paths.viewpick_socket, &paths.bus_socket,
                                     &paths.control_socket, &paths.supervisor_pid })
        g_unlink(path->c_str());
}

} // namespace

gboolean simcam_up(const char *dir, const simcam_options *options, const char *const *environment,
                   simcam_message_func message, gpointer data, GError **error)
{
    g_return_val_if_fail(options, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    std::string clean;
    if (!clean_dir(dir, &clean, error))
        return FALSE;

    // These strings must live until the spawn, since argv only points into them.
    std::string watch = std::to_string(options->watch_pid);
    std::string report_fd = std::to_string(REPORT_FD);
    std::vector<const char *> argv = { options->program ? options->program : SIMCAM_PROGRAM,
                                       "supervise", clean.c_str(), "--report-fd",
                                       report_fd.c_str() };
    if (options->scene) {
        argv.push_back("--scene");
        argv.push_back(options->scene);
    }
    // Only what is switched off is passed on; without these flags the supervisor is asked for
    // every part.
    if (!options->aimcal)
        argv.push_back("--no-aimcal");
    if (!options->viewpick)
        argv.push_back("--no-viewpick");
    if (!options->nginx)
        argv.push_back("--no-nginx");
    if (options->watch_pid > 0) {
        argv.push_back("--watch-pid");
        argv.push_back(watch.c_str());
    }
    argv.push_back(NULL);

    int report[2];
    // Close-on-exec keeps both ends out of other programs this process starts. A stray copy of the
    // write end would hide the supervisor's end from report_receive.
    if (!g_unix_open_pipe(report, FD_CLOEXEC, error)) {
        g_prefix_error(error, "simcam up %s: ", clean.c_str());
        return FALSE;
    }
    /* The supervisor outlives this call: it must hold none of the caller's output. */
    g_autoptr(GSubprocessLauncher)
        launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
            G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // Without ENVIRONMENT the supervisor inherits the caller's.
    if (environment)
        g_subprocess_launcher_set_environ(launcher, const_cast<char **>(environment));
    // The launcher now owns the write end, so only the read end is left to close in this function.
    g_subprocess_launcher_take_fd(launcher, report[1], REPORT_FD);
    g_autoptr(GSubprocess) supervisor = g_subprocess_launcher_spawnv(launcher, argv.data(), error);
    // Closes the write end on this side. While it stayed open, a supervisor that died without an
    // answer would not show as the end of the stream, and the read below would wait out the full
    // 15 s.
    g_subprocess_launcher_close(launcher);
    if (!supervisor) {
        close(report[0]);
        g_prefix_error(error, "starting the supervisor of %s: ", clean.c_str());
        return FALSE;
    }
    // Blocks until the outcome arrives; MESSAGE is called from inside, on this thread.
    gboolean up = report_receive(report[0], message, data, error);
    if (!up) {
        if (g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            g_subprocess_force_exit(supervisor); /* its parts go with it */
        /* After a failed up nothing runs any more once the supervisor has ended. */
        report_wait_closed(report[0], SUPERVISOR_END_SECONDS);
    }
    // Closing the pipe and dropping the GSubprocess reference do not end the process, so after a
    // success the supervisor runs on by itself.
    close(report[0]);
    return up;
}

gboolean simcam_down(const char *dir, simcam_message_func message, gpointer data, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    std::string clean;
    if (!clean_dir(dir, &clean, error))
        return FALSE;
    // No folder means no camera, so there is nothing to stop and the call succeeds.
    if (!g_file_test(clean.c_str(), G_FILE_TEST_IS_DIR))
        return TRUE;
    // The connect error is not wanted: no answer is a normal state here. Whatever a dead
    // supervisor left is cleared and the call succeeds, so calling down twice does no harm.
    g_autoptr(GSocket) socket = connect_supervisor(clean, NULL);
    if (!socket) {
        stop_orphans(clean);
        return TRUE;
    }
    // Read before the request, while the supervisor is still there. Afterwards the file may be
    // gone, and a pid of 0 would make wait_gone succeed without waiting.
    int supervisor = read_pid(camera_paths_of(clean.c_str()).supervisor_pid);
    if (!ask(socket, "down", message, data, error)) {
        g_prefix_error(error, "simcam down %s: ", clean.c_str());
        // Parts still named by pid files are stopped even though the request failed; the caller
        // still gets FALSE with the error from ask.
        stop_orphans(clean);
        return FALSE;
    }
    // A closed connection does not yet prove that the process has ended, so both are waited for,
    // one after the other, each for up to 5 s: 10 s at worst.
    if (!report_wait_closed(g_socket_get_fd(socket), SUPERVISOR_END_SECONDS) ||
        !wait_gone(supervisor, SUPERVISOR_END_SECONDS)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "simcam down %s: the supervisor (pid %d) did not end within %g s",
                    clean.c_str(), supervisor, SUPERVISOR_END_SECONDS);
        return FALSE;
    }
    return TRUE;
}

gboolean simcam_restart_viewpick(const char *dir, simcam_message_func message, gpointer data,
                                 GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    std::string clean;
    if (!clean_dir(dir, &clean, error))
        return FALSE;
    g_autoptr(GSocket) socket = connect_supervisor(clean, NULL);
    // Unlike in simcam_down this is an error, because only a running supervisor can restart a
    // part.
    if (!socket) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "%s is not up", clean.c_str());
        return FALSE;
    }
    // Returns the supervisor's own outcome; it is not waited for afterwards, since it goes on
    // running. The socket closes as this function returns, after the last record has been read.
    return ask(socket, "restart-viewpick", message, data, error);
}
