/*
 * Starts the processes of one simulated camera in the order bus, camsim, aimcal, viewpick, nginx,
 * and stops them in the order of stop_ids. During camera_parts_up the start_ functions launch a
 * part and wait until it serves, and go_on lets a signal or a vanished caller end the bring-up
 * between steps. Once all is up, keep_parts turns on restarts: on_part_end sees a part end,
 * schedule_restart plans its return, and a timer tick moves it on through the launch_ functions,
 * which do not wait. The camera_parts struct holds the state that these steps, the tick and the
 * callbacks share, so it must outlive them.
 */
#include "camera_parts.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "env_file.h"
#include "part_files.h"
#include "part_process.h"
#include "report_channel.h"

/* The longest wait camsimctl wait-ready takes. */
#define CHECK_LIMIT_S 3600.0
/* How long nginx may take to answer one look, in seconds. */
#define HTTP_CHECK_TIMEOUT_S 1
/* Ports tried when none is given and the one picked turns out taken. */
#define PORT_TRIES 5

// Runs parallel to stop_ids: entry i here names the part whose id is stop_ids[i], so a change to
// one table needs the same change in the other.
const camera_part_name camera_stop_order[CAMERA_PART_COUNT] = {
    { "aimcal", "aimcal" }, { "viewpick", "viewpick" }, { "nginx", "nginx" },
    { "camsim", "camsim" }, { "dbus", "dbus-daemon" },
};

/* Restarts of a part that ended by itself, as a service manager's Restart=on-failure: after a
 * pause, and at most RESTART_LIMIT times within RESTART_WINDOW_S. */
#define RESTART_PAUSE_MS 1000
#define RESTART_LIMIT 5
#define RESTART_WINDOW_S 30
/* How often a pending restart looks at the parts it waits for. */
#define RESTART_TICK_MS 50

// The values index the parts and keep arrays, and parts_before_serve compares them, so the bus
// must stay lowest and camsim next, ahead of the parts that need both.
enum part_id { BUS, CAMSIM, AIMCAL, VIEWPICK, NGINX };

/* Where a part stands for the restarts. */
enum keep_state {
    KEEP_OFF,      /* not kept: not part of this camera, ended with status 0, or down */
    KEEP_SERVING,  /* runs, or ran until its end that was just seen */
    KEEP_WAITING,  /* ended by itself; started again once due and the parts before it serve */
    KEEP_STARTING, /* started again, not serving yet */
    KEEP_GIVEN_UP, /* ended once more after RESTART_LIMIT restarts within the window */
};

// The restart record of one part. A default-constructed one means "not kept, no history", which is
// how stop_keeping and camera_parts_restart_viewpick reset it.
struct part_keeping {
    keep_state state = KEEP_OFF;
    gint64 due = 0;               /* KEEP_WAITING: not started before this */
    // keep_part sets this to G_MAXINT64 once it has killed the part, so that later ticks do not
    // kill it again.
    gint64 deadline = 0;          /* KEEP_STARTING: killed unless it serves by then */
    // Oldest first: start_again appends and schedule_restart drops expired entries from the front.
    // Attempts that failed to launch are in here too.
    std::vector<gint64> restarts; /* when it was started again, within the window */
};

// The paths and settings are borrowed and must outlive this object; the options struct is copied,
// but strings it points to are not.
struct camera_parts {
    const camera_paths *paths;
    const camera_settings *settings;
    camera_parts_options options;
    // The scene stays empty until resolve_scene finds one, and launch_camsim then leaves out
    // --scene.
    std::string scene, state_file, preload;
    int worker_group;
    GStrv environment; /* every part's: the supervisor's own on the camera's bus, less the
                          HTTP password */
    part_process *parts[CAMERA_PART_COUNT];
    // Set just before the first start of viewpick. It goes into the nginx configuration, and
    // camera_parts_restart_viewpick refuses to work without it.
    gboolean viewpick_started;
    // Only recorded by camera_parts_interrupt; go_on turns it into an error at the next step of
    // the bring-up.
    gboolean interrupted;
    gboolean keeping; /* between a successful up and down: parts that end are started again */
    part_keeping keep[CAMERA_PART_COUNT];
    // The id of the one timer that serves all pending restarts, 0 when none is installed.
    guint restart_tick;
    GSubprocess *camsim_check; /* after a restart of camsim, until it serves */
    GCancellable *camsim_check_cancel;
    gboolean camsim_serves;
};

namespace {

/* camera_stop_order's parts by their id. */
const part_id stop_ids[CAMERA_PART_COUNT] = { AIMCAL, VIEWPICK, NGINX, CAMSIM, BUS };
/* The parts that are started again when they end by themselves, in the order they come up. */
const part_id kept_ids[] = { BUS, CAMSIM, AIMCAL, VIEWPICK };

std::string program(const camera_parts *cam, const char *name)
{
    return std::string(cam->settings->bin_dir) + "/" + name;
}

gboolean is_program(const std::string &path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE);
}

/* The parts' environment with NAME=VALUE pairs added; a new array. */
GStrv part_environment(const camera_parts *cam,
                       std::initializer_list<std::pair<const char *, std::string>> settings)
{
    // Works on a copy, because g_environ_setenv consumes the array it gets and returns a possibly
    // moved one; the shared environment must stay valid for other parts. The caller frees the
    // result.
    GStrv environment = g_strdupv(cam->environment);
    for (const auto &setting : settings)
        environment = g_environ_setenv(environment, setting.first, setting.second.c_str(), TRUE);
    /* The preloaded system log is built without the sanitizers the service may have. */
    const char *asan = g_environ_getenv(environment, "ASAN_OPTIONS");
    // Copies the old value before the variable is replaced, since asan points into the array.
    // Options already set are kept in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : "";
    return g_environ_setenv(environment, "ASAN_OPTIONS",
                            (asan_options + "verify_asan_link_order=0").c_str(), TRUE);
}

// Takes argv without its closing NULL, which is added here. A NULL environment selects the one
// shared by the parts.
gboolean start_part(camera_parts *cam, part_id id, std::initializer_list<const char *> argv,
                    const char *const *environment, gboolean truncate_log, GError **error)
{
    std::vector<const char *> args(argv);
    args.push_back(NULL);
    return part_process_start(cam->parts[id], args.data(),
                              environment ? environment : cam->environment, truncate_log, error);
}

// Takes a gpointer so that it can be the condition of part_process_wait_until. It looks only at
// the file, not at who listens, so a socket left by an earlier run would count as well; that is
// why the launch functions unlink theirs before the start.
gboolean socket_exists(gpointer path)
{
    GStatBuf info;
    return g_stat(static_cast<const char *>(path), &info) == 0 && S_ISSOCK(info.st_mode);
}

/* Creates FILE if missing, keeping what it holds. */
gboolean touch(const std::string &path, GError **error)
{
    int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, since the calls that build the message may change errno.
        int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "creating %s: %s", path.c_str(),
                    g_strerror(code));
        return FALSE;
    }
    close(fd);
    return TRUE;
}

gboolean wait_for_socket(camera_parts *cam, part_id id, const char *what, const std::string &path,
                         GError **error)
{
    // The const_cast only fits the path to the gpointer argument; socket_exists reads it and
    // changes nothing.
    return part_process_wait_until(cam->parts[id], what, cam->settings->wait_seconds, socket_exists,
                                   const_cast<char *>(path.c_str()), error);
}

/* --- the bus and camsim ------------------------------------------------------------------- */

gboolean launch_bus(camera_parts *cam, GError **error)
{
    g_unlink(cam->paths->bus_socket.c_str());
    if (!part_files_write_bus_config(*cam->paths, error))
        return FALSE;
    std::string config = "--config-file=" + cam->paths->bus_config;
    // With --nofork the daemon stays the process that was started here, so its end can be noticed
    // and it can be stopped; a forked daemon would leave only a finished parent to watch.
    return start_part(cam, BUS, { "dbus-daemon", config.c_str(), "--nofork", "--print-address" },
                      NULL, FALSE, error);
}

gboolean start_bus(camera_parts *cam, GError **error)
{
    return launch_bus(cam, error) &&
           wait_for_socket(cam, BUS, "bus socket", cam->paths->bus_socket, error);
}

/* camsim serves once "camsimctl wait-ready" has seen every one of its bus names owned; the
 * check's outcome is kept on the check itself, which its own wait keeps alive. */
void on_camsim_check(GObject *source, GAsyncResult *result, gpointer)
{
    // TRUE only for exit status 0. The error is dropped, so a check that failed and one still
    // running look alike to camsim_checked_ready: both read as not ready.
    gboolean ready = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, NULL);
    g_object_set_data(source, "ready", GINT_TO_POINTER(ready));
}

gboolean camsim_checked_ready(gpointer check)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(check), "ready"));
}

gboolean launch_camsim(camera_parts *cam, GError **error)
{
    // camsimctl is required as well, because check_camsim runs it right after the launch; finding
    // out here avoids starting a camsim that could not be checked.
    for (const char *name : { "camsim", "camsimctl" })
        if (!is_program(program(cam, name))) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s in %s (build it first)",
                        name, cam->settings->bin_dir);
            return FALSE;
        }
    /* camsim makes its HTTP socket there, for nginx's workers. */
    if (!part_files_socket_dir(cam->paths->camera_dir, cam->worker_group, error))
        return FALSE;
    // Kept in a variable because argv stores only the pointer, which must stay valid until
    // part_process_start has been called.
    std::string camsim = program(cam, "camsim");
    std::vector<const char *> argv = { camsim.c_str(), "--verbose", "--event-log",
                                       cam->paths->event_log.c_str() };
    if (!cam->scene.empty()) {
        argv.push_back("--scene");
        argv.push_back(cam->scene.c_str());
    }
    const camera_paths *paths = cam->paths;
    for (const char *arg : { "--state-file", cam->state_file.c_str(), "--parameter-file",
                             paths->parameter_file.c_str(), "--video-state",
                             paths->video_state.c_str(), "--run-dir", paths->dir.c_str() })
        argv.push_back(arg);
    // This vector goes to part_process_start directly, not through start_part, so it has to bring
    // its own closing NULL.
    argv.push_back(NULL);
    return part_process_start(cam->parts[CAMSIM], argv.data(), cam->environment, FALSE, error);
}

/* "camsimctl wait-ready", which ends successfully once every one of camsim's bus names is
 * owned, within SIMCAM_WAIT_SECONDS. */
GSubprocess *check_camsim(const camera_parts *cam, GError **error)
{
    std::string camsimctl = program(cam, "camsimctl");
    char timeout[G_ASCII_DTOSTR_BUF_SIZE];
    // g_ascii_dtostr writes a decimal point in every locale, where printf could write a comma. The
    // limit caps long waits: 2.5 gives "2.5", 5000 gives "3600".
    g_ascii_dtostr(timeout, sizeof timeout, MIN(cam->settings->wait_seconds, CHECK_LIMIT_S));
    const char *check_argv[] = { camsimctl.c_str(), "wait-ready", "--timeout", timeout, NULL };
    g_autoptr(GSubprocessLauncher)
        launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
            G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // Carries DBUS_SYSTEM_BUS_ADDRESS, so the check looks at this camera's bus and not at the one
    // of the host.
    g_subprocess_launcher_set_environ(launcher, cam->environment);
    return g_subprocess_launcher_spawnv(launcher, check_argv, error);
}

// The bring-up variant: it blocks until the bus names are owned. A camsim started again goes
// through launch_part instead, which runs the same check in the background. On failure camsim may
// still be running and is left to camera_parts_down.
gboolean start_camsim(camera_parts *cam, GError **error)
{
    if (!launch_camsim(cam, error))
        return FALSE;
    g_autoptr(GSubprocess) check = check_camsim(cam, error);
    if (!check)
        return FALSE;
    // The pending operation holds its own reference to the check, so a callback that runs after
    // this function has returned still finds a live object. It gets no pointer to this frame.
    g_subprocess_wait_check_async(check, NULL, on_camsim_check, NULL);
    gboolean ready = part_process_wait_until(cam->parts[CAMSIM], "camsim's bus names",
                                             cam->settings->wait_seconds, camsim_checked_ready,
                                             check, error);
    g_subprocess_force_exit(check); /* when camsim ended first */
    return ready;
}

/* --- the services ------------------------------------------------------------------------- */

gboolean check_preload(const camera_parts *cam, GError **error)
{
    // Tested before the start because the dynamic linker only warns about a preload it cannot find
    // and runs the program without it; the service would then come up without the replaced system
    // log.
    if (g_file_test(cam->preload.c_str(), G_FILE_TEST_IS_REGULAR))
        return TRUE;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no libsimsyslog.so in %s",
                cam->settings->lib_dir);
    return FALSE;
}

gboolean launch_aimcal(camera_parts *cam, GError **error)
{
    std::string aimcal = program(cam, "aimcal");
    if (!is_program(aimcal)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                    "no aimcal in %s (build it, or use --no-aimcal)", cam->settings->bin_dir);
        return FALSE;
    }
    if (!check_preload(cam, error))
        return FALSE;
    g_unlink(cam->paths->fcgi_socket.c_str());
    // part_environment returns a new array, freed here when the function returns; the shared
    // environment never gets these service settings.
    g_auto(GStrv)
        environment = part_environment(cam, {
                                                { "FCGI_SOCKET_NAME", cam->paths->fcgi_socket },
                                                { "AIMCAL_LENS_FILE", cam->paths->lens_file },
                                                { "AIMCAL_PENDING_FILE", cam->paths->pending_file },
                                                { "LD_PRELOAD", cam->preload },
                                                { "SIMCAM_SYSLOG_FILE", cam->paths->syslog_file },
                                            });
    return start_part(cam, AIMCAL, { aimcal.c_str() }, environment, FALSE, error);
}

gboolean start_aimcal(camera_parts *cam, GError **error)
{
    return launch_aimcal(cam, error) &&
           wait_for_socket(cam, AIMCAL, "FastCGI socket", cam->paths->fcgi_socket, error);
}

gboolean launch_viewpick(camera_parts *cam, GError **error)
{
    if (!check_preload(cam, error))
        return FALSE;
    // NULL when no wrapper library is found. That is not an error: viewpick then starts with a
    // warning and without the NSS_WRAPPER variables.
    g_autofree char *nss_wrapper = part_files_find_nss_wrapper(cam->settings);
    std::string preload = cam->preload;
    std::string passwd, group;
    if (nss_wrapper) {
        // LD_PRELOAD takes a colon-separated list and symbols are looked up from left to right, so
        // the wrapper comes before the system log library.
        preload = std::string(nss_wrapper) + ":" + preload;
        passwd = cam->paths->users_dir + "/passwd";
        group = cam->paths->users_dir + "/group";
    } else {
        report_warn("no libnss_wrapper.so: viewpick looks its callers up in the system's own "
                    "users and groups");
    }
    if (!touch(cam->paths->viewpick_syslog, error))
        return FALSE;
    g_unlink(cam->paths->viewpick_socket.c_str());
    g_auto(GStrv) environment = part_environment(
        cam, {
                 { "OV_HTTP_SOCKET", cam->paths->viewpick_socket },
                 { "VIEWPICK_CONFIG_FILE", cam->paths->viewpick_config },
                 { "LD_PRELOAD", preload },
                 { "SIMCAM_SYSLOG_FILE", cam->paths->viewpick_syslog },
             });
    // Runs after part_environment so that both variables land in viewpick's own array. Each call
    // may move the array, so its result has to be stored back.
    if (nss_wrapper) {
        environment = g_environ_setenv(environment, "NSS_WRAPPER_PASSWD", passwd.c_str(), TRUE);
        environment = g_environ_setenv(environment, "NSS_WRAPPER_GROUP", group.c_str(), TRUE);
    }
    std::string viewpick = program(cam, "viewpick");
    return start_part(cam, VIEWPICK, { viewpick.c_str() }, environment, FALSE, error);
}

/* Starts viewpick and waits until it listens: it restores its view mode before it makes its
 * socket. */
gboolean start_viewpick(camera_parts *cam, GError **error)
{
    return launch_viewpick(cam, error) &&
           wait_for_socket(cam, VIEWPICK, "view-mode socket", cam->paths->viewpick_socket, error);
}

gboolean start_services(camera_parts *cam, GError **error)
{
    // The directory and the log are prepared before aimcal starts, and the HTTP directory and the
    // users before viewpick does; keep this order when adding a service.
    if (!part_files_socket_dir(cam->paths->fcgi_dir, cam->worker_group, error) ||
        !touch(cam->paths->syslog_file, error))
        return FALSE;
    if (cam->options.aimcal && !start_aimcal(cam, error))
        return FALSE;
    if (!part_files_socket_dir(cam->paths->http_dir, cam->worker_group, error) ||
        !part_files_write_users(*cam->paths, error))
        return FALSE;
    if (!cam->options.viewpick)
        return TRUE;
    // A missing viewpick is only a warning, unlike a missing aimcal, which fails the bring-up.
    // viewpick_started stays FALSE on this path, so nginx is configured without it.
    if (!is_program(program(cam, "viewpick"))) {
        report_warn("no viewpick in %s: the camera comes up without it", cam->settings->bin_dir);
        return TRUE;
    }
    cam->viewpick_started = TRUE;
    return start_viewpick(cam, error);
}

/* --- the web server ----------------------------------------------------------------------- */

int free_port(GError **error)
{
    // Binding to port 0 makes the kernel pick a free port, which is then read back. The socket
    // closes on return, so another process can take the port before nginx binds it;
    // start_web_server therefore tries again. The result 0 means failure, as a bound socket never
    // has that port.
    g_autoptr(GSocket) socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
                                             G_SOCKET_PROTOCOL_TCP, error);
    if (!socket)
        return 0;
    g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) any_port = g_inet_socket_address_new(loopback, 0);
    if (!g_socket_bind(socket, any_port, FALSE, error))
        return 0;
    g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket, error);
    return bound ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)) : 0;
}

/* TRUE when an HTTP answer comes from PORT on the loopback (a worker accepts). */
gboolean http_answers(int port)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    // This look blocks its caller, so the timeout keeps a server that accepts but never answers
    // from using up the whole wait of start_nginx in one call.
    g_socket_client_set_timeout(client, HTTP_CHECK_TIMEOUT_S);
    g_autoptr(GSocketConnection)
        connection = g_socket_client_connect_to_host(client, "127.0.0.1", port, NULL, NULL);
    if (!connection)
        return FALSE;
    static const char request[] = "GET / HTTP/1.0\r\n\r\n";
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // sizeof counts the closing NUL, which must not be sent: 19 bytes less 1 leaves the 18
    // characters of the request. HTTP/1.0 needs no Host header.
    if (!g_output_stream_write_all(out, request, sizeof request - 1, NULL, NULL, NULL))
        return FALSE;
    char answer[16];
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    // One byte is enough, whatever the status, so an answer such as 401 counts too. End of stream
    // gives 0 and an error gives -1; both read as no answer.
    return g_input_stream_read(in, answer, sizeof answer, NULL, NULL) > 0;
}

struct nginx_start {
    camera_parts *cam;
    int port;
};

// Ends the wait in two cases, nginx answering or nginx gone, so a failed start is seen at once and
// not only at the deadline. start_nginx tells the cases apart afterwards by asking whether it
// still runs.
gboolean nginx_answers_or_ended(gpointer data)
{
    auto *start = static_cast<nginx_start *>(data);
    return !part_process_running(start->cam->parts[NGINX]) || http_answers(start->port);
}

// Returns an empty string when the file cannot be read or has become shorter than the offset, for
// example 100 bytes long with an offset of 120. The length test also keeps the subtraction below
// from wrapping.
std::string file_from(const std::string &path, goffset offset)
{
    g_autofree char *text = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, NULL) || (gsize)offset > length)
        return "";
    return std::string(text + offset, length - offset);
}

// A missing file counts as size 0, so that file_from later reads a log created in between from its
// beginning.
goffset file_size(const std::string &path)
{
    GStatBuf info;
    return g_stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

/* Starts nginx on PORT; FALSE without ERROR when the port turned out to be taken. */
gboolean start_nginx(camera_parts *cam, const char *nginx, int port, GError **error)
{
    if (!part_files_write_nginx_config(*cam->paths, port, cam->viewpick_started, cam->worker_group,
                                       error))
        return FALSE;
    std::string error_log = cam->paths->nginx_dir + "/error.log";
    // The error log is not truncated between tries, so its size is noted first. If an earlier try
    // left 300 bytes that mention a taken port, only what follows byte 300 is searched for this
    // try.
    goffset error_log_start = file_size(error_log);
    if (!start_part(cam, NGINX,
                    { nginx, "-c", cam->paths->nginx_config.c_str(), "-p",
                      cam->paths->nginx_dir.c_str(), "-e", error_log.c_str() },
                    NULL, TRUE, error))
        return FALSE;
    nginx_start start = { cam, port };
    // Monotonic time is in microseconds: a wait of 2.5 seconds adds 2500000. The product is taken
    // in floating point before the cast, which keeps fractions of a second.
    gint64 deadline = g_get_monotonic_time() +
                      (gint64)(cam->settings->wait_seconds * G_TIME_SPAN_SECOND);
    if (!main_context_wait_until(deadline, nginx_answers_or_ended, &start)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "nginx does not answer on port %d",
                    port);
        return FALSE;
    }
    if (part_process_running(cam->parts[NGINX]))
        return TRUE;
    // The part's own log is read from offset 0 because start_part was told to truncate it. Both
    // logs are searched, so the message is found in whichever one nginx wrote it to.
    std::string log = part_process_log(cam->parts[NGINX]);
    std::string said = file_from(error_log, error_log_start) + file_from(log, 0);
    // The one failure that leaves the error unset. The caller takes it as a sign to try another
    // port, so any other failure path added here must set the error.
    if (said.find("Address already in use") != std::string::npos)
        return FALSE;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                "nginx ended at start (exit status %d); the end of %s:\n%s\nand of %s:\n%s",
                part_process_exit_status(cam->parts[NGINX]), error_log.c_str(),
                file_tail(error_log, 20).c_str(), log.c_str(), file_tail(log, 20).c_str());
    return FALSE;
}

gboolean start_web_server(camera_parts *cam, std::string *url, GError **error)
{
    g_autofree char *found = g_find_program_in_path("nginx");
    // /usr/sbin is often missing from the PATH of ordinary users, hence the fixed second choice.
    const char *nginx = found ? found : "/usr/sbin/nginx";
    if (!is_program(nginx)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "nginx is not installed");
        return FALSE;
    }
    if (!part_files_nginx_dirs(*cam->paths, cam->worker_group, error) ||
        !part_files_copy_web(*cam->paths, cam->worker_group, error))
        return FALSE;
    const char *user = cam->settings->http_user;
    g_autofree char *generated = NULL;
    const char *password = cam->settings->http_password;
    // A new password is made only when none is configured. The variable generated owns it and
    // stays NULL otherwise, which later decides whether the password is printed.
    if (!password && !(password = generated = part_files_new_password(error)))
        return FALSE;
    const char *calibration_users[] = { user, NULL };
    if (!part_files_write_htpasswd(cam->paths->nginx_dir + "/htpasswd", password, calibration_users,
                                   cam->worker_group, error) ||
        !part_files_write_htpasswd(cam->paths->nginx_dir + "/viewpick.htpasswd", password,
                                   part_files_viewpick_accounts(), cam->worker_group, error))
        return FALSE;

    int port = cam->settings->http_port;
    // With a configured port there is one try. Without one, each round picks a fresh port, and
    // after the fifth that turns out taken the loop ends with the address-in-use error.
    for (int tries = 1;; tries++) {
        if (!cam->settings->http_port && !(port = free_port(error))) {
            g_prefix_error(error, "no free port found: ");
            return FALSE;
        }
        if (start_nginx(cam, nginx, port, error))
            break;
        // Tells a real failure from a taken port, so the caller must pass a non-NULL error; a NULL
        // one would be dereferenced here.
        if (*error)
            return FALSE;
        if (cam->settings->http_port || tries >= PORT_TRIES) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "port %d is in use", port);
            return FALSE;
        }
    }
    *url = "http://127.0.0.1:" + std::to_string(port);
    report_say("web server at %s, account %s", url->c_str(), user);
    if (generated)
        report_say("password of %s (shown once): %s", user, generated);
    return TRUE;
}

/* --- restarts ------------------------------------------------------------------------------ */

void forget_camsim_check(camera_parts *cam)
{
    // Cleared even when no check is pending, since after the first bring-up camsim counts as
    // serving without one.
    cam->camsim_serves = FALSE;
    if (!cam->camsim_check)
        return;
    // Cancelled before the process is killed, so that the callback sees the cancellation and
    // leaves the camera alone instead of storing the outcome of a dead check.
    g_cancellable_cancel(cam->camsim_check_cancel);
    g_subprocess_force_exit(cam->camsim_check);
    g_clear_object(&cam->camsim_check);
    g_clear_object(&cam->camsim_check_cancel);
}

/* The end of the check of a camsim started again; a cancelled one belongs to a camsim (or a
 * camera) that has gone, so DATA is not touched then. */
void on_restarted_camsim_check(GObject *source, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = NULL;
    gboolean ready = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    auto *cam = static_cast<camera_parts *>(data);
    // A failed check is not repeated. camsim_serves then stays FALSE, the part remains in
    // KEEP_STARTING, and keep_part kills it at its deadline, which leads to the next try.
    cam->camsim_serves = ready;
    g_clear_object(&cam->camsim_check);
    g_clear_object(&cam->camsim_check_cancel);
}

/* Starts part ID without waiting for it to serve. */
gboolean launch_part(camera_parts *cam, part_id id, GError **error)
{
    switch (id) {
    case BUS:
        return launch_bus(cam, error);
    case CAMSIM:
        if (!launch_camsim(cam, error))
            return FALSE;
        // Overwrites the pointer without releasing it; the check of an earlier run was already
        // dropped by on_part_end when that camsim ended.
        cam->camsim_check = check_camsim(cam, error);
        if (!cam->camsim_check) {
            // Without a check this camsim could never be seen to serve. Its state is still
            // KEEP_WAITING, so on_part_end ignores this end and start_again alone plans the next
            // try.
            part_process_kill(cam->parts[CAMSIM]);
            return FALSE;
        }
        cam->camsim_check_cancel = g_cancellable_new();
        g_subprocess_wait_check_async(cam->camsim_check, cam->camsim_check_cancel,
                                      on_restarted_camsim_check, cam);
        return TRUE;
    case AIMCAL:
        return launch_aimcal(cam, error);
    case VIEWPICK:
        return launch_viewpick(cam, error);
    case NGINX:
        break;
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "%s is not started again",
                part_process_name(cam->parts[id]));
    return FALSE;
}

/* TRUE once part ID serves as at up: the bus's, aimcal's and viewpick's sockets are there,
 * every one of camsim's bus names is owned. */
gboolean part_serves(camera_parts *cam, part_id id)
{
    // Asked first because a socket file can outlast its process: a killed part may leave one
    // behind that would look like a serving part.
    if (!part_process_running(cam->parts[id]))
        return FALSE;
    switch (id) {
    case BUS:
        return socket_exists(const_cast<char *>(cam->paths->bus_socket.c_str()));
    case CAMSIM:
        return cam->camsim_serves;
    case AIMCAL:
        return socket_exists(const_cast<char *>(cam->paths->fcgi_socket.c_str()));
    case VIEWPICK:
        return socket_exists(const_cast<char *>(cam->paths->viewpick_socket.c_str()));
    case NGINX:
        break;
    }
    return TRUE;
}

/* TRUE when none of the parts that come up before ID on the bus (the bus, then camsim) is still
 * on its way back; one that was given up is not waited for (ID then fails by itself). */
gboolean parts_before_serve(const camera_parts *cam, part_id id)
{
    for (part_id before : { BUS, CAMSIM }) {
        // Relies on the order of part_id. For BUS the loop stops at once, for CAMSIM only the bus
        // is looked at, and for AIMCAL and VIEWPICK both are.
        if (before >= id)
            break;
        keep_state state = cam->keep[before].state;
        if (state == KEEP_WAITING || state == KEEP_STARTING)
            return FALSE;
    }
    return TRUE;
}

// Declared early because of a cycle: schedule_restart installs the tick, and the tick can reach
// schedule_restart again through keep_part and start_again.
gboolean on_restart_tick(gpointer data);

void schedule_restart(camera_parts *cam, part_id id)
{
    part_keeping &keep = cam->keep[id];
    const char *name = part_process_name(cam->parts[id]);
    gint64 now = g_get_monotonic_time();
    // Only restarts of the last 30 seconds count. After restarts at 0, 2, 4, 6 and 8 s, an end at
    // 10 s finds five and gives up; an end at 31 s has dropped the one at 0, finds four and plans
    // another.
    gint64 window_start = now - RESTART_WINDOW_S * G_TIME_SPAN_SECOND;
    while (!keep.restarts.empty() && keep.restarts.front() < window_start)
        keep.restarts.erase(keep.restarts.begin());
    if (keep.restarts.size() >= RESTART_LIMIT) {
        // The tick never leaves this state, and on_part_end ignores it. For viewpick,
        // camera_parts_restart_viewpick begins a new count.
        keep.state = KEEP_GIVEN_UP;
        fprintf(stderr,
                "simcam: %s was started again %d times within %d s: given up, it stays down\n",
                name, RESTART_LIMIT, RESTART_WINDOW_S);
        return;
    }
    keep.state = KEEP_WAITING;
    keep.due = now + RESTART_PAUSE_MS * G_TIME_SPAN_MILLISECOND;
    fprintf(stderr, "simcam: %s ended by itself: starting it again in %g s\n", name,
            RESTART_PAUSE_MS / 1000.0);
    // One timer is enough for several parts. When this runs inside the tick the id is still set,
    // so no second timer is added, and the tick sees the new KEEP_WAITING and goes on.
    if (!cam->restart_tick)
        cam->restart_tick = g_timeout_add(RESTART_TICK_MS, on_restart_tick, cam);
}

void start_again(camera_parts *cam, part_id id)
{
    part_keeping &keep = cam->keep[id];
    part_process *part = cam->parts[id];
    gint64 now = g_get_monotonic_time();
    // Recorded before the launch, so that a launch that fails counts towards the limit too;
    // otherwise a part whose program has gone would be tried forever.
    keep.restarts.push_back(now);
    g_autoptr(GError) error = NULL;
    if (!launch_part(cam, id, &error)) {
        fprintf(stderr, "simcam: starting %s again: %s\n", part_process_name(part), error->message);
        schedule_restart(cam, id);
        return;
    }
    // Set only after the launch succeeded. From here on an end of the part makes on_part_end plan
    // a restart, which it does not do in KEEP_WAITING.
    keep.state = KEEP_STARTING;
    keep.deadline = now + (gint64)(cam->settings->wait_seconds * G_TIME_SPAN_SECOND);
    fprintf(stderr, "simcam: %s started again (pid %d), restart %zu of at most %d within %d s\n",
            part_process_name(part), part_process_pid(part), keep.restarts.size(), RESTART_LIMIT,
            RESTART_WINDOW_S);
}

/* One look at part ID on its way back. */
void keep_part(camera_parts *cam, part_id id)
{
    part_keeping &keep = cam->keep[id];
    part_process *part = cam->parts[id];
    gint64 now = g_get_monotonic_time();
    if (keep.state == KEEP_WAITING && now >= keep.due && parts_before_serve(cam, id)) {
        start_again(cam, id);
    } else if (keep.state == KEEP_STARTING && part_serves(cam, id)) {
        keep.state = KEEP_SERVING;
        fprintf(stderr, "simcam: %s serves again\n", part_process_name(part));
    } else if (keep.state == KEEP_STARTING && now >= keep.deadline) {
        fprintf(stderr, "simcam: %s does not serve %g s after its start: killing it\n",
                part_process_name(part), cam->settings->wait_seconds);
        // The state stays KEEP_STARTING so that on_part_end acts on the coming end; moving the
        // deadline out of reach stops the ticks until then from killing again.
        keep.deadline = G_MAXINT64;
        part_process_kill(part); /* its end brings the next try */
    }
}

gboolean on_restart_tick(gpointer data)
{
    auto *cam = static_cast<camera_parts *>(data);
    gboolean pending = FALSE;
    // kept_ids puts the bus first, so when the bus and camsim are due in the same tick, the bus is
    // started and camsim already finds it in KEEP_STARTING and waits.
    for (part_id id : kept_ids) {
        if (!cam->keeping)
            break;
        keep_part(cam, id);
        // Read after keep_part, so that a restart that just failed and was planned anew keeps the
        // timer alive.
        keep_state state = cam->keep[id].state;
        pending = pending || state == KEEP_WAITING || state == KEEP_STARTING;
    }
    if (cam->keeping && pending)
        return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE destroys the timer, so its id must be cleared: schedule_restart
    // would otherwise install no new one, and stop_keeping would remove an id that no longer
    // exists.
    cam->restart_tick = 0;
    return G_SOURCE_REMOVE;
}

part_id id_of(const camera_parts *cam, const part_process *part)
{
    for (part_id id : kept_ids)
        if (cam->parts[id] == part)
            return id;
    // nginx is the one part outside kept_ids. Its record is never moved out of KEEP_OFF, so
    // on_part_end does nothing more for it.
    return NGINX;
}

/* A run of a part ended: one that ended by itself with a failure status or a signal while the
 * camera is up is started again. */
void on_part_end(part_process *part, gboolean asked, gpointer data)
{
    auto *cam = static_cast<camera_parts *>(data);
    part_id id = id_of(cam, part);
    // Done before the tests below, so it also happens for a stop that was asked for: a check must
    // not outlive the camsim it watches.
    if (id == CAMSIM)
        forget_camsim_check(cam);
    part_keeping &keep = cam->keep[id];
    // Acts only on a part that was serving or starting. In KEEP_WAITING a restart is already
    // planned, and a second one would push its time back.
    if (!cam->keeping || asked || (keep.state != KEEP_SERVING && keep.state != KEEP_STARTING))
        return;
    if (part_process_exit_status(part) == 0) {
        keep.state = KEEP_OFF;
        fprintf(stderr, "simcam: %s ended by itself with exit status 0: not started again\n",
                part_process_name(part));
        return;
    }
    schedule_restart(cam, id);
}

/* From now on parts that end by themselves are started again. */
void keep_parts(camera_parts *cam)
{
    cam->keeping = TRUE;
    cam->camsim_serves = TRUE;
    // Catches up on parts that ended during the bring-up, when on_part_end returned early because
    // keeping was off. Parts that do not run and have no positive exit status, such as an aimcal
    // that was not wanted, stay KEEP_OFF.
    for (part_id id : kept_ids) {
        part_process *part = cam->parts[id];
        if (part_process_running(part)) {
            cam->keep[id].state = KEEP_SERVING;
        } else if (part_process_exit_status(part) > 0) {
            /* It served, and ended before this. */
            cam->keep[id].state = KEEP_SERVING;
            schedule_restart(cam, id);
        }
    }
}

void stop_keeping(camera_parts *cam)
{
    // Cleared before anything else, so that the parts ended next by camera_parts_down are not
    // planned for a restart.
    cam->keeping = FALSE;
    if (cam->restart_tick)
        g_source_remove(cam->restart_tick);
    cam->restart_tick = 0;
    // The callback of a pending check holds a plain pointer to the camera, which may be deleted
    // soon after; cancelling keeps it from being used.
    forget_camsim_check(cam);
    for (part_keeping &keep : cam->keep)
        keep = part_keeping();
}

/* --- up and down -------------------------------------------------------------------------- */

gboolean write_env_file(const camera_parts *cam, const std::string &url, GError **error)
{
    const camera_paths &p = *cam->paths;
    env_file_entries entries = {
        { "DBUS_SYSTEM_BUS_ADDRESS", p.bus_address },
        { "SIMCAM_DIR", p.dir },
        { "FCGI_SOCKET_NAME", p.fcgi_socket },
        { "AIMCAL_LENS_FILE", p.lens_file },
        { "AIMCAL_PENDING_FILE", p.pending_file },
        { "SIMCAM_SYSLOG_FILE", p.syslog_file },
        { "SIMCAM_SYSLOG_PRELOAD", cam->preload },
        { "SIMCAM_EVENT_LOG", p.event_log },
        { "SIMCAM_SCENE", cam->scene },
        { "SIMCAM_STATE_FILE", cam->state_file },
        { "SIMCAM_PARAMETER_FILE", p.parameter_file },
        { "SIMCAM_VIDEO_STATE", p.video_state },
        { "VIEWPICK_SOCKET", p.viewpick_socket },
        { "VIEWPICK_CONFIG_FILE", p.viewpick_config },
        { "SIMCAM_VIEWPICK_SYSLOG_FILE", p.viewpick_syslog },
    };
    // The URL is empty when the camera runs without nginx, and the web entries are then left out
    // instead of written empty. The password is not among the entries.
    if (!url.empty()) {
        entries.push_back({ "SIMCAM_HTTP_URL", url });
        entries.push_back({ "SIMCAM_HTTP_USER", cam->settings->http_user });
        entries.push_back({ "SIMCAM_VIEWPICK_URL", url + "/local/viewpick/viewpick.cgi" });
        entries.push_back({ "SIMCAM_CAMERA_URL", url + "/camera" });
        entries.push_back({ "SIMCAM_PAGE_URL", url + "/local/aimcal/" });
    }
    return env_file_write(p.env_file, entries, error);
}

/* FALSE with ERROR when the bring-up must stop: "up" went away, or a signal came. */
gboolean go_on(const camera_parts *cam, GError **error)
{
    if (report_caller_gone()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "up went away");
        return FALSE;
    }
    if (cam->interrupted) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "stopped by a signal");
        return FALSE;
    }
    return TRUE;
}

gboolean resolve_scene(camera_parts *cam, GError **error)
{
    // The option wins over the setting even when it is an empty string, so an empty option runs
    // camsim without the configured scene.
    const char *scene = cam->options.scene ? cam->options.scene : cam->settings->scene;
    if (!scene || !*scene)
        return TRUE;
    if (!g_file_test(scene, G_FILE_TEST_IS_REGULAR)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no scene file %s", scene);
        return FALSE;
    }
    g_autofree char *absolute = g_canonicalize_filename(scene, NULL);
    // Resolves symbolic links. If that fails, the absolute path is used, so camsim gets a path
    // that does not depend on its working directory either way.
    g_autofree char *real = realpath(absolute, NULL);
    cam->scene = real ? real : absolute;
    return TRUE;
}

} // namespace

camera_parts *camera_parts_new(const camera_paths *paths, const camera_settings *settings,
                               const camera_parts_options *options)
{
    // The parentheses zero the plain members, so the flags, pointers and timer id start as FALSE,
    // NULL and 0. Nothing is started here.
    auto *cam = new camera_parts();
    cam->paths = paths;
    cam->settings = settings;
    cam->options = *options;
    cam->state_file = settings->state_file ? settings->state_file : paths->dir + "/ptz-agent.state";
    cam->preload = std::string(settings->lib_dir) + "/libsimsyslog.so";
    cam->worker_group = part_files_worker_group();
    /* The password reaches only the account files, as hashes: no part holds it. */
    cam->environment = g_environ_unsetenv(g_get_environ(), "SIMCAM_HTTP_PASSWORD");
    cam->environment = g_environ_setenv(cam->environment, "DBUS_SYSTEM_BUS_ADDRESS",
                                        paths->bus_address.c_str(), TRUE);
    for (int i = 0; i < CAMERA_PART_COUNT; i++) {
        // Takes the name by stop position and stores the part by id: at i = 3 the name "camsim"
        // goes to parts[CAMSIM], which is index 1.
        part_process *part = part_process_new(paths->dir.c_str(), camera_stop_order[i].name);
        part_process_set_end_handler(part, on_part_end, cam);
        cam->parts[stop_ids[i]] = part;
    }
    return cam;
}

void camera_parts_free(camera_parts *cam)
{
    if (!cam)
        return;
    // Goes first because the end handler of each part uses the camera; the parts are stopped and
    // freed while it still exists.
    camera_parts_down(cam);
    for (part_process *&part : cam->parts)
        g_clear_pointer(&part, part_process_free);
    g_strfreev(cam->environment);
    delete cam;
}

// Sets a flag and does nothing more, so the bring-up ends at the next go_on and not in the middle
// of a step.
void camera_parts_interrupt(camera_parts *cam)
{
    cam->interrupted = TRUE;
}

// Each step needs the ones before it, and the chain stops at the first failure. Parts already
// started are then still running, so the caller must follow up with camera_parts_down or
// camera_parts_free.
gboolean camera_parts_up(camera_parts *cam, GError **error)
{
    if (!start_bus(cam, error) || !go_on(cam, error) || !resolve_scene(cam, error) ||
        !start_camsim(cam, error) || !go_on(cam, error) || !start_services(cam, error) ||
        !go_on(cam, error))
        return FALSE;
    std::string url;
    if (cam->options.nginx && (!start_web_server(cam, &url, error) || !go_on(cam, error)))
        return FALSE;
    // Written after the last part serves, because it needs the final URL with the port that was
    // actually chosen.
    if (!write_env_file(cam, url, error))
        return FALSE;
    // Turned on last, so a part that ends during the bring-up makes that fail or is picked up
    // here, and is not restarted underneath a waiting step.
    keep_parts(cam);
    report_say("up in %s (source %s)", cam->paths->dir.c_str(), cam->paths->env_file.c_str());
    return TRUE;
}

void camera_parts_down(camera_parts *cam)
{
    // Must come before the stops, or a restart that falls due could bring a part back while the
    // others go down.
    stop_keeping(cam);
    for (int i = 0; i < CAMERA_PART_COUNT; i++) {
        // camera_parts_free calls this after a failed bring-up as well, so it also reaches parts
        // that were never started. The bus goes last, as camsim and the services are its clients.
        part_process_stop(cam->parts[stop_ids[i]]);
        if (stop_ids[i] == VIEWPICK)
            g_unlink(cam->paths->viewpick_socket.c_str());
    }
    g_unlink(cam->paths->bus_socket.c_str());
}

gboolean camera_parts_restart_viewpick(camera_parts *cam, GError **error)
{
    if (!cam->viewpick_started) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s runs without viewpick",
                    cam->paths->dir.c_str());
        return FALSE;
    }
    // Tested before the stop, so that a missing program leaves the running viewpick untouched.
    if (!is_program(program(cam, "viewpick"))) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no viewpick in %s",
                    cam->settings->bin_dir);
        return FALSE;
    }
    part_process_stop(cam->parts[VIEWPICK]);
    /* Started by hand: a restart that was due is done, and the count starts anew. */
    if (cam->keeping) {
        cam->keep[VIEWPICK] = part_keeping();
        // Replaces a planned restart, which the tick would otherwise carry out as a second start.
        // Set before the start so that viewpick ending by itself during the wait is already
        // handled by on_part_end.
        cam->keep[VIEWPICK].state = KEEP_SERVING;
    }
    if (!start_viewpick(cam, error))
        return FALSE;
    report_say("viewpick restarted in %s", cam->paths->dir.c_str());
    return TRUE;
}
