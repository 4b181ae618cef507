/*
 * aimcal: the PTZ calibration service.  Started by the web server as a FastCGI responder; answers
 * the calibration API on its intake thread and runs until SIGINT or SIGTERM, or until the system
 * bus connection is lost: then it stops the same way and ends with status 1, so that the service
 * manager starts it again on the new bus.
 */
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

#include "backends/events/events.h"
#include "backends/remote/record_keeping.h"
#include "backends/system_bus.h"
#include "api/api_version.h"
#include "intake/fcgi_intake.h"
#include "calibration_common/lens_store.h"
#include "program_version.h"
#include "service_manager.h"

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

static gboolean bus_lost = FALSE;

/* Emitted on the main context, which made the shared connection (events_init). */
static void bus_closed_cb(GDBusConnection *, gboolean, GError *, gpointer user_data)
{
    if (bus_lost)
        return;
    bus_lost = TRUE;
    syslog(LOG_ERR, "Lost the system bus connection");
    g_main_loop_quit(static_cast<GMainLoop *>(user_data));
}

int main(int argc, char **argv)
{
    if (program_version_requested(argc, argv, "aimcal"))
        return 0;
    int exit_status = 1;
    GMainLoop *main_loop = nullptr;

    /* The request thread, each run's calibration thread and the image library's workers would
     * otherwise each take an allocator arena of their own as they contend, up to eight a
     * processor, and every new arena keeps its pages resident once freed.  Two arenas hold what
     * the service does at once. */
    mallopt(M_ARENA_MAX, 2);
    /* A run's images and scale spaces are megabytes each. Left to itself the allocator raises its
     * trim threshold to twice the largest block freed so far, and the free top of the calibration
     * thread's arena, which malloc_trim does not reach, stays resident up to that size, so the
     * idle level after a run would wander. Fixed thresholds keep such blocks in the arenas for
     * reuse (mapping each afresh costs page faults on every run) and give an arena's free top
     * back as soon as it passes 128 KiB. */
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    quit_requested = 0;
    install_signal_handlers();
    lens_store_remove_temporaries();
    main_loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(1, quit_check_cb, main_loop);

    gboolean intake_started = FALSE;
    g_autoptr(GDBusConnection) bus = nullptr;
    gulong closed_handler = 0;
    const gboolean events_ready = events_init();
    /* Records that attempts which never ended (the process died) left changed go back before the
     * first request can see them. */
    if (events_ready)
        record_keeping_restore();
    if (!events_ready) {
        syslog(LOG_ERR, "Failed to init events");
    } else if (!fcgi_init()) {
        syslog(LOG_ERR, "Failed to init cgi");
    } else {
        intake_started = TRUE;
        /* The connection events_init made; a bus already gone counts as lost. */
        g_autoptr(GError) error = nullptr;
        bus = system_bus_get(&error);
        if (bus)
            closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(bus_closed_cb), main_loop);
        if (!bus || g_dbus_connection_is_closed(bus))
            bus_closed_cb(bus, TRUE, nullptr, main_loop);
        else {
            /* The socket is bound and the bus up: requests are answered from here on. */
            service_manager_ready();
            g_main_loop_run(main_loop);
        }
        exit_status = bus_lost ? 1 : 0;
        service_manager_stopping();
    }

    /* No request may be inside the version list or the event proxy while they are released. */
    if (intake_started)
        fcgi_stop_intake();
    if (closed_handler)
        g_signal_handler_disconnect(bus, closed_handler);
    json_free_supported_api_versions();
    events_cleanup();
    /* The socket is ours once the intake made it; nobody must find it after we are gone. */
    if (intake_started)
        (void)unlink(getenv("FCGI_SOCKET_NAME"));
    g_clear_pointer(&main_loop, g_main_loop_unref);
    return exit_status;
}
