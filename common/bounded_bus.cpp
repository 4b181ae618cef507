/*
 * Holds blocking GIO bus work to two limits at once, the caller's own and a deadline kept per
 * thread. Connecting and proxy creation shorten their limit through bounded_bus_timeout and then
 * run beside a watchdog thread, because those GIO functions take a cancellable but no timeout; a
 * plain method call hands the shortened limit to GDBus itself. A timeout of 0 from a passed
 * deadline comes with the error already set, so the functions here then return NULL without
 * starting the operation.
 */
#include "bounded_bus.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

/* The calling thread's deadline for bus work (g_get_monotonic_time()'s clock; 0: none). */
thread_local gint64 thread_deadline = 0;

/* Runs WORK (a blocking GIO operation that honours its cancellable and returns a new object or
 * NULL) beside a watchdog thread that cancels it after TIMEOUT_MS, so that it works the same on
 * any thread and whatever main context the caller has; a cancelled attempt fails with
 * G_IO_ERROR_TIMED_OUT.  The watchdog waits on standard C++ primitives, which thread checkers see
 * (GLib's futex-based locks they do not). */
template <typename Result, typename Work>
Result *within(guint timeout_ms, Work work, GError **error)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        // The predicate is checked before sleeping and after each wakeup, so work that ends before
        // this thread starts waiting, or a spurious wakeup, does not lead to a cancel. It yields
        // false only when the time is up and the work is still running.
        if (!done_changed.wait_for(held, std::chrono::milliseconds(timeout_ms),
                                   [&] { return done; }))
            g_cancellable_cancel(cancellable);
    });

    g_autoptr(GError) work_error = NULL;
    Result *result = work(cancellable, &work_error);
    {
        // Changed under the lock so that the watchdog cannot test the flag, miss the notification
        // and then sleep out the whole limit, which would hold up the join below.
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    done_changed.notify_one();
    // The watchdog uses this function's locals by reference, so it must end before they go;
    // destroying a thread not yet joined would also terminate the process. After the join the
    // cancellable's state is final.
    watchdog.join();

    // The result decides, not the cancellable: work that succeeds just as the watchdog fires still
    // returns its object, with no error set.
    if (!result) {
        if (g_cancellable_is_cancelled(cancellable))
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %u ms",
                        timeout_ms);
        else
            g_propagate_error(error, g_steal_pointer(&work_error));
    }
    return result;
}

} // namespace

// Stays in force until the same thread sets another, so a thread that serves several requests must
// set or clear it for each.
void bounded_bus_set_deadline(gint64 deadline)
{
    thread_deadline = deadline;
}

guint bounded_bus_timeout(guint bound_ms, GError **error)
{
    if (!thread_deadline)
        return bound_ms;
    gint64 left_us = thread_deadline - g_get_monotonic_time();
    if (left_us <= 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                            "the request's time for bus calls has run out");
        return 0;
    }
    // Rounded up, since 0 would read as a passed deadline: 1 us left gives 1 ms, 1500 us give 2
    // ms.
    gint64 left_ms = (left_us + 999) / 1000;
    return left_ms < bound_ms ? static_cast<guint>(left_ms) : bound_ms;
}

GDBusConnection *bounded_bus_get_system(guint timeout_ms, GError **error)
{
    timeout_ms = bounded_bus_timeout(timeout_ms, error);
    if (!timeout_ms)
        return NULL;
    GDBusConnection *bus = within<GDBusConnection>(
        timeout_ms,
        [](GCancellable *cancellable, GError **connect_error) {
            return g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, connect_error);
        },
        error);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

GDBusConnection *bounded_bus_connect(const char *address, guint timeout_ms, GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    g_autofree char *system_address = NULL;
    if (!address) {
        system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, error);
        if (!system_address)
            return NULL;
        address = system_address;
    }
    // Taken after the address lookup, so that time spent there already counts against the thread's
    // deadline.
    timeout_ms = bounded_bus_timeout(timeout_ms, error);
    if (!timeout_ms)
        return NULL;
    GDBusConnection *bus = within<GDBusConnection>(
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

GVariant *bounded_bus_call(GDBusConnection *bus, const gchar *destination, const gchar *path,
                           const gchar *interface, const gchar *method, GVariant *parameters,
                           const GVariantType *reply_type, guint bound_ms, GError **error)
{
    guint timeout_ms = bounded_bus_timeout(bound_ms, error);
    if (!timeout_ms) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return NULL;
    }
    return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                       reply_type, G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<gint>(timeout_ms), NULL, error);
}

GDBusProxy *bounded_bus_new_proxy(GDBusConnection *bus, GDBusProxyFlags flags, const gchar *name,
                                  const gchar *path, const gchar *interface, guint timeout_ms,
                                  GError **error)
{
    g_return_val_if_fail(G_IS_DBUS_CONNECTION(bus), NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    timeout_ms = bounded_bus_timeout(timeout_ms, error);
    if (!timeout_ms)
        return NULL;
    return within<GDBusProxy>(
        timeout_ms,
        [=](GCancellable *cancellable, GError **proxy_error) {
            return g_dbus_proxy_new_sync(bus, flags, NULL, name, path, interface, cancellable,
                                         proxy_error);
        },
        error);
}

gint bounded_bus_io_code(const GError *error, const gchar *remote_name)
{
    // A service's own error can also arrive in the G_IO_ERROR domain; its code would then pass for
    // a local failure, so with a remote name it becomes the general one.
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
