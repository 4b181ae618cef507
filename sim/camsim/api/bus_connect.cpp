// Makes GIO's asynchronous bus connection look like a blocking call with a time limit. A timer and
// the connection attempt share a private main context, which is run until the attempt has
// finished; the timer only cancels the attempt, and the cancelled attempt then delivers its result
// like any other.
#define G_LOG_DOMAIN "camsim-client"

#include "bus_connect.h"

struct connect_state {
    GAsyncResult *result;
};

static void on_connected(GObject *, GAsyncResult *result, gpointer data)
{
    // GIO lends the result only for the duration of the callback; this reference is released after
    // the finish call.
    static_cast<connect_state *>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

static gboolean on_timeout(gpointer data)
{
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

GDBusConnection *bus_connect(const char *address, guint timeout_ms, GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    g_autofree char *system_address = NULL;
    if (!address) {
        system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, error);
        if (!system_address)
            return NULL;
        address = system_address;
    }

    g_autoptr(GMainContext) context = g_main_context_new();
    // GIO delivers the callback to the context that is the thread's default when the attempt
    // starts, so this has to precede it.
    g_main_context_push_thread_default(context);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_autoptr(GSource) timeout = g_timeout_source_new(timeout_ms);
    g_source_set_callback(timeout, on_timeout, cancellable, NULL);
    g_source_attach(timeout, context);

    connect_state state = { NULL };
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        NULL, cancellable, on_connected, &state);
    // Leaving on the timeout itself would let the late callback write to a state no longer on the
    // stack.
    while (!state.result)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_main_context_pop_thread_default(context);

    GDBusConnection *connection = g_dbus_connection_new_for_address_finish(state.result, error);
    g_object_unref(state.result);
    if (!connection) {
        if (g_cancellable_is_cancelled(cancellable)) {
            // Only the timer cancels, so the generic "cancelled" error is replaced by a timeout.
            g_clear_error(error);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %u ms",
                        timeout_ms);
        }
        g_prefix_error(error, "connecting to %s: ", address);
    }
    return connection;
}
