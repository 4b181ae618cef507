/*
 * aimcal: the PTZ calibration service.  Started by the web server as a FastCGI responder; answers
 * the calibration API on its intake thread and runs until SIGINT or SIGTERM.
 */
#include <signal.h>
#include <syslog.h>

#include <glib.h>

#include "backends/events/events.h"
#include "api/api_version.h"
#include "intake/fcgi_intake.h"

static volatile sig_atomic_t quit_requested = 0;

static void signal_handler(int signal)
{
    if (signal == SIGINT || signal == SIGTERM)
        quit_requested = 1;
}

static void install_signal_handlers(void)
{
    struct sigaction action = {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

static gboolean quit_check_cb(gpointer user_data)
{
    if (!quit_requested)
        return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<GMainLoop *>(user_data));
    return G_SOURCE_REMOVE;
}

int main(void)
{
    int exit_status = 1;
    GMainLoop *main_loop = nullptr;

    quit_requested = 0;
    install_signal_handlers();
    main_loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(1, quit_check_cb, main_loop);

    gboolean intake_started = FALSE;
    if (!events_init()) {
        syslog(LOG_ERR, "Failed to init events");
    } else if (!fcgi_init()) {
        syslog(LOG_ERR, "Failed to init cgi");
    } else {
        intake_started = TRUE;
        g_main_loop_run(main_loop);
        g_clear_pointer(&main_loop, g_main_loop_unref);
        exit_status = 0;
    }

    /* No request may be inside the version list or the event proxy while they are released. */
    if (intake_started)
        fcgi_stop_intake();
    json_free_supported_api_versions();
    events_cleanup();
    g_clear_pointer(&main_loop, g_main_loop_unref);
    return exit_status;
}
