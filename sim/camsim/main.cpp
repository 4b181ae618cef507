/*
 * camsim: the simulated camera's firmware services on the system bus.
 *
 *   camsim [--event-log FILE] [--verbose]
 *
 * Runs until SIGTERM or SIGINT and then exits 0; exits 1 when a service
 * cannot start or the bus goes away.
 */
#define G_LOG_DOMAIN "camsim"

#include <glib-unix.h>
#include <glib.h>

#include <signal.h>

#include "bus_service.h"
#include "call_log.h"
#include "control.h"
#include "event_producer.h"
#include "fault_registry.h"

/* How long connecting, owning or releasing a name may take. */
#define SERVICE_TIMEOUT_MS 10000

// Shared by the signal, start, stop and connection-loss callbacks. It lives on main's stack, so
// the sources and services that hold its address must not call back after main returns.
struct camsim {
    GMainLoop *loop;
    GPtrArray *services; /* of bus_service, borrowed: all that run */
    guint pending;       /* starts or stops not yet finished */
    int exit_status;
    gboolean stopping;
};

// The source stays installed because main removes it by id at the end. It therefore works during
// stop_services too, where a second signal ends the wait for the stops.
static gboolean on_quit_signal(gpointer data)
{
    camsim *sim = static_cast<camsim *>(data);
    g_info("signal received, stopping");
    g_main_loop_quit(sim->loop);
    return G_SOURCE_CONTINUE;
}

// Once stop_services has begun, a lost connection is part of the shutdown; before that it ends the
// run with status 1.
static void on_service_lost(bus_service *service, void *data)
{
    camsim *sim = static_cast<camsim *>(data);
    if (sim->stopping)
        return;
    g_warning("%s lost its bus connection, stopping", bus_service_get_id(service));
    sim->exit_status = 1;
    g_main_loop_quit(sim->loop);
}

static void on_service_started(GObject *, GAsyncResult *result, gpointer data)
{
    camsim *sim = static_cast<camsim *>(data);
    g_autoptr(GError) error = NULL;
    // A failed start is finished too, so the count drops before the result is looked at.
    sim->pending--;
    if (!bus_service_start_finish(result, &error)) {
        g_printerr("camsim: %s\n", error->message);
        sim->exit_status = 1;
        g_main_loop_quit(sim->loop);
    } else if (sim->stopping && sim->pending == 0) {
        // A start still under way when stop_services began can be the last operation to finish;
        // without this nothing would end the second run of the loop.
        g_main_loop_quit(sim->loop);
    }
}

// A failed stop is only warned about and leaves the exit status as it was, but it counts as
// finished, so the loop can still end.
static void on_service_stopped(GObject *, GAsyncResult *result, gpointer data)
{
    camsim *sim = static_cast<camsim *>(data);
    g_autoptr(GError) error = NULL;
    sim->pending--;
    if (!bus_service_stop_finish(result, &error))
        g_warning("%s", error->message);
    if (sim->pending == 0)
        g_main_loop_quit(sim->loop);
}

// Called after the main loop has quit; runs the same loop again until the stops are done. The
// count may not start at 0: if one of two starts fails, the other can still be pending here and is
// waited for as well.
static void stop_services(camsim *sim)
{
    sim->stopping = TRUE;
    for (guint i = 0; i < sim->services->len; i++) {
        bus_service *service = static_cast<bus_service *>(g_ptr_array_index(sim->services, i));
        // A service that SetServiceAbsent has taken away has nothing to stop.
        if (bus_service_is_present(service)) {
            sim->pending++;
            bus_service_stop(service, SERVICE_TIMEOUT_MS, on_service_stopped, sim);
        }
    }
    /* Every stop ends within its timeout. */
    if (sim->pending > 0)
        g_main_loop_run(sim->loop);
}

static gboolean parse_options(int argc, char **argv, char **event_log, GError **error)
{
    gboolean verbose = FALSE;
    GOptionEntry entries[] = {
        { "event-log", 0, 0, G_OPTION_ARG_FILENAME, event_log,
          "Write every call record to FILE as JSON lines", "FILE" },
        { "verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Log every call", NULL },
        { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
    };
    g_autoptr(GOptionContext) context = g_option_context_new(NULL);
    g_option_context_set_summary(context, "The simulated camera's firmware services.");
    g_option_context_add_main_entries(context, entries, NULL);
    if (!g_option_context_parse(context, &argc, &argv, error))
        return FALSE;
    // Parsing removes the options it knows, so anything after argv[0] is a stray word: "camsim
    // --verbose x" leaves argc 2 and "x" in argv[1].
    if (argc > 1) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument %s",
                    argv[1]);
        return FALSE;
    }
    // Lets GLib's default log writer print debug and info messages without G_MESSAGES_DEBUG being
    // set.
    if (verbose)
        g_log_set_debug_enabled(TRUE);
    return TRUE;
}

int main(int argc, char **argv)
{
    g_autofree char *event_log = NULL;
    g_autoptr(GError) error = NULL;
    if (!parse_options(argc, argv, &event_log, &error)) {
        g_printerr("camsim: %s\n", error->message);
        // 2 marks a bad command line; failures after this point exit with 1.
        return 2;
    }
    /* A client gone mid-reply must not kill the simulator. */
    signal(SIGPIPE, SIG_IGN);

    // The order of these variables matters: they are released in reverse, so the control goes
    // before the producer, the faults and the log that it borrows.
    g_autoptr(call_log) log = call_log_new(event_log, &error);
    if (!log) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }
    g_autoptr(fault_registry) faults = fault_registry_new();
    g_autoptr(event_producer) producer = event_producer_new(log, faults, &error);
    if (!producer) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }
    // The control service is left out, so a client cannot take away the interface it would need to
    // bring it back.
    bus_service *absentable[] = { event_producer_get_service(producer), NULL };
    g_autoptr(control) ctl = control_new(log, faults, producer, absentable, &error);
    if (!ctl) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }

    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    g_autoptr(GPtrArray) services = g_ptr_array_new();
    g_ptr_array_add(services, control_get_service(ctl));
    g_ptr_array_add(services, event_producer_get_service(producer));
    camsim sim = { loop, services, 0, 0, FALSE };

    // GLib runs these callbacks from the main loop and not in signal context, so they may log and
    // quit the loop.
    guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, &sim);
    guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, &sim);
    for (guint i = 0; i < services->len; i++) {
        bus_service *service = static_cast<bus_service *>(g_ptr_array_index(services, i));
        // Set before the start, so that a connection lost right after it is made is noticed.
        bus_service_set_lost_handler(service, on_service_lost, &sim);
        sim.pending++;
        bus_service_start(service, SERVICE_TIMEOUT_MS, on_service_started, &sim);
    }

    // Returns on a signal, a failed start or a lost connection; exit_status tells the first from
    // the other two.
    g_main_loop_run(loop);
    stop_services(&sim);

    g_source_remove(sigterm);
    g_source_remove(sigint);
    return sim.exit_status;
}
