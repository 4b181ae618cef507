#define G_LOG_DOMAIN "viewpick-dbus"

#include "backends/pik_dbus.h"

#include <gio/gio.h>

#include "bounded_bus.h"
#include "log/pik_log.h"

namespace {

GDBusConnection *bus = NULL;
/* Where the sensors' replies come while pik_dbus_is_rotated waits for them: one for the process,
 * since the bus library may hold a call's context a while after its reply. */
GMainContext *rotation_context = NULL;

struct closed_watch {
    gulong handler;
    void (*on_closed)(gpointer data);
    gpointer data;
};

closed_watch watch = {};

void on_bus_closed(GDBusConnection *, gboolean, GError *, gpointer)
{
    /* The connection closes only once; the watch goes with it. */
    g_clear_signal_handler(&watch.handler, bus);
    watch.on_closed(watch.data);
}

} // namespace

void pik_dbus_begin_request(void)
{
    bounded_bus_set_deadline(g_get_monotonic_time() +
                             PIK_REQUEST_BUS_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND);
}

void pik_dbus_end_request(void)
{
    bounded_bus_set_deadline(0);
}

void pik_dbus_init(void)
{
    if (bus)
        return;
    g_autoptr(GError) error = NULL;
    bus = bounded_bus_get_system(PIK_DBUS_TIMEOUT_MS, &error);
    if (error)
        pik_log_error("%sFailed to create dbus connection[%s]", error->message);
    if (!bus)
        pik_log_error("%sFailed to connect to bus");
    /* Made with the connection, so that what the service holds idle is what it holds after its
     * first requests. */
    if (!rotation_context)
        rotation_context = g_main_context_new();
}

void pik_dbus_free(void)
{
    if (bus)
        g_clear_signal_handler(&watch.handler, bus);
    watch = {};
    g_clear_object(&bus);
    g_clear_pointer(&rotation_context, g_main_context_unref);
}

gboolean pik_dbus_watch_closed(void (*on_closed)(gpointer data), gpointer data)
{
    g_return_val_if_fail(on_closed, FALSE);
    if (!bus)
        return FALSE;
    // An earlier watch is disconnected first, so one close cannot call back twice; a handler id of
    // 0 is left alone.
    g_clear_signal_handler(&watch.handler, bus);
    watch.on_closed = on_closed;
    watch.data = data;
    watch.handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), NULL);
    return TRUE;
}

namespace {

/* The rotation a GetAutoRotation REPLY holds; FALSE when it holds none (a first member of another
 * type holds no rotation either). */
gboolean rotation_of(GVariant *reply, gint32 *rotation)
{
    g_autoptr(GVariant)
        value = g_variant_n_children(reply) > 0 ? g_variant_get_child_value(reply, 0) : NULL;
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
        return FALSE;
    *rotation = g_variant_get_int32(value);
    return TRUE;
}

/* The outcome of one call: REPLY, or NULL with ERROR; logged when it gives no rotation. */
gboolean read_rotation(GVariant *reply, const GError *error, gint32 *rotation)
{
    if (!reply) {
        pik_log_error("%sFailed to call dbus method %s (%s)", PIK_DBUS_ROTATION_METHOD,
                      error->message);
        return FALSE;
    }
    if (!rotation_of(reply, rotation)) {
        pik_log_error("%sFailed to call dbus method %s, dbus result value is null",
                      PIK_DBUS_ROTATION_METHOD);
        return FALSE;
    }
    return TRUE;
}

/* One sensor's call, from its start to its reply. */
struct rotation_call {
    GVariant *reply;
    GError *error;
    gboolean done;
};

void on_rotation_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    rotation_call *call = static_cast<rotation_call *>(data);
    call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call->error);
    call->done = TRUE;
}

/* Whether the calls' outcome is known: every call up to the first that fails has ended. */
gboolean rotation_calls_decided(const rotation_call *calls)
{
    for (int sensor = 0; sensor < PIK_DBUS_SENSOR_COUNT; sensor++) {
        const rotation_call *call = &calls[sensor];
        gint32 degrees = 0;
        if (!call->done)
            return FALSE;
        if (!call->reply || !rotation_of(call->reply, &degrees))
            return TRUE;
    }
    return TRUE;
}

gboolean rotation_calls_ended(const rotation_call *calls)
{
    for (int sensor = 0; sensor < PIK_DBUS_SENSOR_COUNT; sensor++)
        if (!calls[sensor].done)
            return FALSE;
    return TRUE;
}

/* Asks the four sensors at once, each call bounded by TIMEOUT_MS, and waits on a main context of
 * their own (the service's main loop does not run meanwhile, as with a synchronous call) until
 * their outcome is known; the calls still open then are cancelled and waited for, so that none
 * outlives CALLS. */
void ask_sensors(guint timeout_ms, rotation_call *calls)
{
    if (!rotation_context)
        rotation_context = g_main_context_new();
    GMainContext *context = rotation_context;
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_main_context_push_thread_default(context);
    for (int sensor = 0; sensor < PIK_DBUS_SENSOR_COUNT; sensor++) {
        g_autofree char *path = g_strdup_printf("%s%d", PIK_DBUS_ROTATION_PATH_PREFIX, sensor);
        g_dbus_connection_call(bus, PIK_DBUS_ROTATION_SERVICE, path, PIK_DBUS_ROTATION_INTERFACE,
                               PIK_DBUS_ROTATION_METHOD, g_variant_new("()"), NULL,
                               G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_ms), cancellable,
                               on_rotation_reply, &calls[sensor]);
    }
    while (!rotation_calls_decided(calls))
        g_main_context_iteration(context, TRUE);
    g_cancellable_cancel(cancellable);
    while (!rotation_calls_ended(calls))
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
}

} // namespace

gboolean pik_dbus_get_auto_rotation(const char *path, gint32 *rotation)
{
    g_return_val_if_fail(path && rotation, FALSE);
    if (!bus)
        return FALSE;
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = bounded_bus_call(
        bus, PIK_DBUS_ROTATION_SERVICE, path, PIK_DBUS_ROTATION_INTERFACE, PIK_DBUS_ROTATION_METHOD,
        g_variant_new("()"), NULL, PIK_DBUS_TIMEOUT_MS, &error);
    return read_rotation(reply, error, rotation);
}

gboolean pik_dbus_is_rotated(gboolean *rotated)
{
    g_return_val_if_fail(rotated, FALSE);
    if (!bus)
        return FALSE;
    g_autoptr(GError) error = NULL;
    guint timeout_ms = bounded_bus_timeout(PIK_DBUS_TIMEOUT_MS, &error);
    if (!timeout_ms)
        return read_rotation(NULL, error, NULL);

    rotation_call calls[PIK_DBUS_SENSOR_COUNT] = {};
    ask_sensors(timeout_ms, calls);
    /* The first sensor in order that gives no rotation decides, as if they had been asked one
     * after the other. */
    gboolean answered = TRUE, any = FALSE;
    for (int sensor = 0; sensor < PIK_DBUS_SENSOR_COUNT && answered; sensor++) {
        gint32 degrees = 0;
        answered = read_rotation(calls[sensor].reply, calls[sensor].error, &degrees);
        if (answered && (degrees == 90 || degrees == 270))
            any = TRUE;
    }
    for (rotation_call &call : calls) {
        g_clear_pointer(&call.reply, g_variant_unref);
        g_clear_error(&call.error);
    }
    if (answered)
        *rotated = any;
    return answered;
}
