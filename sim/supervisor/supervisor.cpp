#include "supervisor.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "camera_parts.h"
#include "camera_settings.h"
#include "part_process.h"
#include "report_channel.h"

#define WATCH_INTERVAL_MS 500
/* How long a caller on the control socket may take to say what it wants. */
#define REQUEST_TIMEOUT_S 5.0

namespace {

struct supervisor {
    const supervisor_options *options;
    camera_settings settings;
    camera_paths paths;
    camera_parts *parts;
    GSocketService *control;
    GMainLoop *loop;
    gboolean busy; /* bringing up or serving a request: a down waits for its end */
    gboolean down_wanted;
    gint64 watch_deadline;
    guint watch;
    int lock_fd;
};

/* A down from inside: the watched process ended, or a signal came. Waits for the work in
 * progress, if any, to end. */
void want_down(supervisor *self)
{
    self->down_wanted = TRUE;
    if (self->parts)
        camera_parts_interrupt(self->parts);
    if (self->busy)
        return;
    self->busy = TRUE;
    g_socket_service_stop(self->control);
    camera_parts_down(self->parts);
    g_main_loop_quit(self->loop);
}

gboolean on_signal(gpointer data)
{
    fprintf(stderr, "simcam: a signal: the camera goes down\n");
    want_down(static_cast<supervisor *>(data));
    return G_SOURCE_CONTINUE;
}

gboolean on_watch(gpointer data)
{
    auto *self = static_cast<supervisor *>(data);
    int pid = self->options->watch_pid;
    gboolean alive = process_alive(pid);
    if (alive && g_get_monotonic_time() < self->watch_deadline)
        return G_SOURCE_CONTINUE;
    if (alive)
        fprintf(stderr, "simcam: watched process %d still runs after %g s: the camera goes down\n",
                pid, self->settings.watch_limit_seconds);
    else
        fprintf(stderr, "simcam: watched process %d has ended: the camera goes down\n", pid);
    self->watch = 0;
    want_down(self);
    return G_SOURCE_REMOVE;
}

gboolean on_request(GSocketService *service, GSocketConnection *connection, GObject *,
                    gpointer data)
{
    auto *self = static_cast<supervisor *>(data);
    /* One request at a time: the next waits in the socket's backlog. */
    g_socket_service_stop(service);
    self->busy = TRUE;
    int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
    report_to(fd);
    g_autoptr(GError) error = NULL;
    g_autofree char *request = report_read_line(fd, REQUEST_TIMEOUT_S, &error);
    if (!request) {
        fprintf(stderr, "simcam: a control request: %s\n", error->message);
    } else if (g_str_equal(request, "down")) {
        self->down_wanted = TRUE;
        camera_parts_down(self->parts);
        report_done(NULL);
    } else if (g_str_equal(request, "restart-viewpick")) {
        report_done(camera_parts_restart_viewpick(self->parts, &error) ? NULL : error);
    } else {
        g_set_error(&error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "unknown request \"%s\"",
                    request);
        report_done(error);
    }
    report_to(-1);
    self->busy = FALSE;
    if (self->down_wanted) {
        /* A down that came during the request; after a "down" there is nothing left to stop. */
        camera_parts_down(self->parts);
        g_main_loop_quit(self->loop);
    } else {
        g_socket_service_start(service);
    }
    return TRUE;
}

gboolean fail_errno(GError **error, const char *what, const std::string &path)
{
    int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s %s: %s", what, path.c_str(),
                g_strerror(code));
    return FALSE;
}

/* The lock on DIR that makes this its one supervisor; released when the process ends. */
gboolean lock_dir(supervisor *self, GError **error)
{
    const std::string &dir = self->paths.dir;
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
        return fail_errno(error, "making", dir);
    self->lock_fd = g_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (self->lock_fd < 0)
        return fail_errno(error, "opening", dir);
    if (flock(self->lock_fd, LOCK_EX | LOCK_NB) == 0)
        return TRUE;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s is up already (simcam down %s first)",
                dir.c_str(), dir.c_str());
    return FALSE;
}

/* Standard output and error to DIR/simcam.log, and the pid file. */
gboolean start_log(supervisor *self, GError **error)
{
    const std::string &log = self->paths.supervisor_log;
    int fd = g_open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail_errno(error, "opening", log);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    setvbuf(stderr, NULL, _IOLBF, 0);
    fprintf(stderr, "simcam: supervising %s (pid %d)\n", self->paths.dir.c_str(), (int)getpid());
    std::string pid = std::to_string(getpid()) + "\n";
    return g_file_set_contents(self->paths.supervisor_pid.c_str(), pid.c_str(), -1, error);
}

/* The control socket, listening but not served yet: requests wait until the camera is up. */
gboolean open_control(supervisor *self, GError **error)
{
    const char *path = self->paths.control_socket.c_str();
    g_unlink(path); /* whoever made it has let go of the lock */
    self->control = g_socket_service_new();
    g_socket_service_stop(self->control);
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(self->control), address,
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, NULL, NULL,
                                       error)) {
        g_prefix_error(error, "listening on %s: ", path);
        return FALSE;
    }
    g_chmod(path, 0600);
    g_signal_connect(self->control, "incoming", G_CALLBACK(on_request), self);
    return TRUE;
}

void supervisor_clear(supervisor *self)
{
    g_clear_pointer(&self->parts, camera_parts_free);
    if (self->control) {
        g_socket_service_stop(self->control);
        g_socket_listener_close(G_SOCKET_LISTENER(self->control));
        g_unlink(self->paths.control_socket.c_str());
        g_unlink(self->paths.supervisor_pid.c_str());
        g_clear_object(&self->control);
    }
    g_clear_pointer(&self->loop, g_main_loop_unref);
    camera_settings_clear(&self->settings);
    if (self->lock_fd >= 0)
        close(self->lock_fd);
}

/* Everything before the parts; FALSE with ERROR when this supervisor cannot have DIR. */
gboolean prepare(supervisor *self, GError **error)
{
    g_auto(GStrv) own = g_get_environ();
    if (!camera_settings_load(&self->settings, own, self->options->self, error) ||
        !lock_dir(self, error) || !start_log(self, error) || !open_control(self, error))
        return FALSE;
    self->parts = camera_parts_new(&self->paths, &self->settings, &self->options->parts);
    return TRUE;
}

/* Serves requests until a down, from a caller or from inside. */
void serve(supervisor *self)
{
    if (self->options->watch_pid > 0) {
        self->watch_deadline = g_get_monotonic_time() +
                               (gint64)(self->settings.watch_limit_seconds * G_TIME_SPAN_SECOND);
        self->watch = g_timeout_add(WATCH_INTERVAL_MS, on_watch, self);
    }
    self->busy = FALSE;
    if (self->down_wanted) {
        camera_parts_down(self->parts);
        return;
    }
    g_socket_service_start(self->control);
    g_main_loop_run(self->loop);
    if (self->watch)
        g_source_remove(self->watch);
}

} // namespace

int supervisor_run(const supervisor_options *options)
{
    /* Out of the caller's session, so its terminal's signals and hangup stay with the caller. */
    setsid();
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    report_to(options->report_fd);

    supervisor self = {};
    self.options = options;
    self.paths = camera_paths_of(options->dir);
    self.lock_fd = -1;
    self.loop = g_main_loop_new(NULL, FALSE);
    self.busy = TRUE;
    g_autoptr(GError) error = NULL;
    if (!prepare(&self, &error)) {
        report_done(error);
        supervisor_clear(&self);
        return 1;
    }
    guint signals[] = { g_unix_signal_add(SIGTERM, on_signal, &self),
                        g_unix_signal_add(SIGINT, on_signal, &self),
                        g_unix_signal_add(SIGHUP, on_signal, &self) };

    int status = 0;
    if (camera_parts_up(self.parts, &error)) {
        report_done(NULL);
        report_to(-1);
        if (options->report_fd >= 0)
            close(options->report_fd);
        serve(&self);
    } else {
        camera_parts_down(self.parts);
        report_done(error);
        status = 1;
    }
    for (guint id : signals)
        g_source_remove(id);
    fprintf(stderr, "simcam: %s is down\n", self.paths.dir.c_str());
    supervisor_clear(&self);
    return status;
}
