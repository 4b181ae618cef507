/*
 * Puts a deadline on GIO's blocking bus connects and reduces a failed call's error to a single GIO
 * code. Both connect functions pass a lambda to one template, which runs it on the calling thread
 * while a second thread waits to cancel it. The two threads share a cancellable and a flag guarded
 * by a mutex, and the second has always ended before the template returns.
 */
#include "bounded_bus.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

/* Runs CONNECT (a blocking GIO connect that honours its cancellable) beside a watchdog thread that
 * cancels it after TIMEOUT_MS, so that it works the same on any thread and whatever main context
 * the caller has; a cancelled attempt fails with G_IO_ERROR_TIMED_OUT.  The watchdog waits on
 * standard C++ primitives, which thread checkers see (GLib's futex-based locks they do not). */
template <typename Connect>
GDBusConnection *connect_within(guint timeout_ms, Connect connect, GError **error)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        // The predicate matters when the connect finishes before this thread starts waiting: the
        // notification is then lost, but done is already true and the wait returns at once. Only a
        // wait that runs out with done still false cancels.
        if (!done_changed.wait_for(held, std::chrono::milliseconds(timeout_ms),
                                   [&] { return done; }))
            g_cancellable_cancel(cancellable);
    });

    g_autoptr(GError) connect_error = NULL;
    GDBusConnection *bus = connect(cancellable, &connect_error);
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    done_changed.notify_one();
    // The watchdog uses this frame's locals by reference, so it must end before they go. Joining
    // here also settles whether the cancellable was cancelled before it is read below.
    watchdog.join();

    // The result decides, not the timer: a connection made just as the time ran out is still
    // returned.
    if (!bus) {
        if (g_cancellable_is_cancelled(cancellable))
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %u ms",
                        timeout_ms);
        else
            g_propagate_error(error, g_steal_pointer(&connect_error));
    }
    return bus;
}

} // namespace

GDBusConnection *bounded_bus_get_system(guint timeout_ms, GError **error)
{
    GDBusConnection *bus = connect_within(
        timeout_ms,
        [](GCancellable *cancellable, GError **connect_error) {
            return g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, connect_error);
        },
        error);
    // The connection is shared, so this setting holds for its other users in the process too.
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

GDBusConnection *bounded_bus_connect(const char *address, guint timeout_ms, GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    g_autofree char *system_address = NULL;
    if (!address) {
        // This lookup runs before the watchdog exists, so TIMEOUT_MS does not cover it, and its
        // error goes back without the "connecting to" prefix.
        system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, error);
        if (!system_address)
            return NULL;
        address = system_address;
    }
    GDBusConnection *bus = connect_within(
        timeout_ms,
        [address](GCancellable *cancellable, GError **connect_error) {
            return g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                NULL, cancellable, connect_error);
        },
        error);
    if (!bus)
        g_prefix_error(error, "connecting to %s: ", address);
    return bus;
}

gint bounded_bus_io_code(const GError *error, const gchar *remote_name)
{
    // With a remote name the code came from the other side and says nothing about this end:
    // G_IO_ERROR_TIMED_OUT stays as it is for a local failure but becomes G_IO_ERROR_FAILED when
    // REMOTE_NAME is set.
    if (error->domain == G_IO_ERROR)
        return remote_name ? G_IO_ERROR_FAILED : error->code;
    if (error->domain != G_DBUS_ERROR)
        return G_IO_ERROR_FAILED;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        return G_IO_ERROR_NOT_CONNECTED;
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
        return G_IO_ERROR_TIMED_OUT;
    case G_DBUS_ERROR_INVALID_ARGS:
        return G_IO_ERROR_INVALID_ARGUMENT;
    default:
        return G_IO_ERROR_FAILED;
    }
}
