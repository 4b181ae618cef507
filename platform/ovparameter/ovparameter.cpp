#define G_LOG_DOMAIN "ovparameter"

#include "ovparameter.h"

#define PARAMETER_BUS_NAME "com.orvo.ParamStore1"
#define PARAMETER_OBJECT_PATH "/com/orvo/ParamStore1"
#define PARAMETER_INTERFACE "com.orvo.ParamStore1"
#define PARAMETER_ERROR_NOT_FOUND "com.orvo.ParamStore1.Error.NotFound"
#define PARAMETER_TIMEOUT_MS 5000

struct _OvParameter {
    GDBusConnection *bus;
    gchar *app_name;
};

/* --- the system bus, within PARAMETER_TIMEOUT_MS ---
 *
 * g_bus_get_sync has no time limit of its own while it authenticates; a watchdog thread cancels
 * it when the bus does not answer in time. */

struct bus_watchdog {
    GMutex lock;
    GCond done_changed;
    gboolean done;
    GCancellable *cancellable;
};

static gpointer watch_bus_get(gpointer data)
{
    bus_watchdog *watchdog = static_cast<bus_watchdog *>(data);
    gint64 deadline = g_get_monotonic_time() + PARAMETER_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&watchdog->lock);
    while (!watchdog->done) {
        if (!g_cond_wait_until(&watchdog->done_changed, &watchdog->lock, deadline)) {
            g_cancellable_cancel(watchdog->cancellable);
            break;
        }
    }
    g_mutex_unlock(&watchdog->lock);
    return NULL;
}

static GDBusConnection *system_bus_get(GError **error)
{
    bus_watchdog watchdog = {};
    g_mutex_init(&watchdog.lock);
    g_cond_init(&watchdog.done_changed);
    watchdog.cancellable = g_cancellable_new();
    GThread *thread = g_thread_new("ovparameter bus", watch_bus_get, &watchdog);

    GError *bus_error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, watchdog.cancellable, &bus_error);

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
        if (timed_out) {
            g_clear_error(&bus_error);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %d ms",
                        PARAMETER_TIMEOUT_MS);
        } else {
            g_propagate_error(error, bus_error);
        }
        return NULL;
    }
    g_clear_error(&bus_error);
    /* The process goes on when the bus goes away; the calls then fail. */
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

/* --- calls --- */

/* The GIO error code for a failed call's error. */
static int io_code_of(const GError *error, const gchar *remote_name)
{
    if (remote_name && g_str_equal(remote_name, PARAMETER_ERROR_NOT_FOUND))
        return G_IO_ERROR_NOT_FOUND;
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

/* Hands on a failed call's ERROR (taken) as a GIO error with the service's own message,
 * prefixed with what was being done. */
static void propagate_call_error(GError **dest, GError *error, const gchar *what,
                                 const gchar *name)
{
    g_autoptr(GError) call_error = error;
    g_autofree gchar *remote_name = g_dbus_error_get_remote_error(call_error);
    int code = io_code_of(call_error, remote_name);
    g_dbus_error_strip_remote_error(call_error);
    g_set_error(dest, G_IO_ERROR, code, "%s %s: %s", what, name, call_error->message);
}

static GVariant *call(OvParameter *handle, const gchar *method, GVariant *parameters,
                      const gchar *reply_type, GError **error)
{
    return g_dbus_connection_call_sync(handle->bus, PARAMETER_BUS_NAME, PARAMETER_OBJECT_PATH,
                                       PARAMETER_INTERFACE, method, parameters,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                       PARAMETER_TIMEOUT_MS, NULL, error);
}

/* TRUE when the parameter service is on BUS; FALSE with ERROR otherwise. */
static gboolean service_present(GDBusConnection *bus, GError **error)
{
    GError *call_error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", PARAMETER_BUS_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, PARAMETER_TIMEOUT_MS, NULL, &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "looking for", PARAMETER_BUS_NAME);
        return FALSE;
    }
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    if (!present)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                    "the parameter service %s is not on the bus", PARAMETER_BUS_NAME);
    return present;
}

OvParameter *ov_parameter_new(const gchar *app_name, GError **error)
{
    g_return_val_if_fail(app_name, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(GDBusConnection) bus = system_bus_get(error);
    if (!bus) {
        g_prefix_error(error, "connecting to the system bus: ");
        return NULL;
    }
    if (!service_present(bus, error))
        return NULL;
    OvParameter *handle = g_new0(OvParameter, 1);
    handle->bus = static_cast<GDBusConnection *>(g_steal_pointer(&bus));
    handle->app_name = g_strdup(app_name);
    return handle;
}

void ov_parameter_free(OvParameter *handle)
{
    if (!handle)
        return;
    g_clear_object(&handle->bus);
    g_free(handle->app_name);
    g_free(handle);
}

gboolean ov_parameter_set(OvParameter *handle, const gchar *name, const gchar *value,
                          gboolean do_sync, GError **error)
{
    g_return_val_if_fail(handle && name && value, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    GError *call_error = NULL;
    g_autoptr(GVariant) reply =
        call(handle, "Set", g_variant_new("(sssb)", handle->app_name, name, value, do_sync),
             "()", &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "setting", name);
        return FALSE;
    }
    return TRUE;
}

gchar *ov_parameter_get(OvParameter *handle, const gchar *name, GError **error)
{
    g_return_val_if_fail(handle && name, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    GError *call_error = NULL;
    g_autoptr(GVariant) reply = call(handle, "Get", g_variant_new("(s)", name), "(s)",
                                     &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "reading", name);
        return NULL;
    }
    gchar *value = NULL;
    g_variant_get(reply, "(s)", &value);
    return value;
}
