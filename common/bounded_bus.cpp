#include "bounded_bus.h"

namespace {

/* Cancels a connection attempt that is not done by its deadline. */
struct connect_watchdog {
    GMutex lock;
    GCond done_changed;
    gboolean done;
    gint64 deadline;
    GCancellable *cancellable;
};

gpointer watch_connect(gpointer data)
{
    auto *watchdog = static_cast<connect_watchdog *>(data);
    g_mutex_lock(&watchdog->lock);
    while (!watchdog->done) {
        if (!g_cond_wait_until(&watchdog->done_changed, &watchdog->lock, watchdog->deadline)) {
            g_cancellable_cancel(watchdog->cancellable);
            break;
        }
    }
    g_mutex_unlock(&watchdog->lock);
    return NULL;
}

/* Runs CONNECT (a blocking GIO connect that honours its cancellable) with a watchdog thread that
 * cancels it after TIMEOUT_MS, so that it works the same on any thread and whatever main context
 * the caller has; a cancelled attempt fails with G_IO_ERROR_TIMED_OUT. */
template <typename Connect>
GDBusConnection *connect_within(guint timeout_ms, Connect connect, GError **error)
{
    connect_watchdog watchdog = {};
    g_mutex_init(&watchdog.lock);
    g_cond_init(&watchdog.done_changed);
    watchdog.deadline = g_get_monotonic_time() + (gint64)timeout_ms * G_TIME_SPAN_MILLISECOND;
    watchdog.cancellable = g_cancellable_new();
    GThread *thread = g_thread_new("bus connect", watch_connect, &watchdog);

    g_autoptr(GError) connect_error = NULL;
    GDBusConnection *bus = connect(watchdog.cancellable, &connect_error);

    g_mutex_lock(&watchdog.lock);
    watchdog.done = TRUE;
    g_cond_signal(&watchdog.done_changed);
    g_mutex_unlock(&watchdog.lock);
    g_thread_join(thread);
    gboolean timed_out = g_cancellable_is_cancelled(watchdog.cancellable);
    g_object_unref(watchdog.cancellable);
    g_cond_clear(&watchdog.done_changed);
    g_mutex_clear(&watchdog.lock);

    if (!bus) {
        if (timed_out)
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
