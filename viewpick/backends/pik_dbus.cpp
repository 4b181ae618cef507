#define G_LOG_DOMAIN "viewpick-dbus"

#include "backends/pik_dbus.h"

#include <gio/gio.h>

#include "bounded_bus.h"
#include "log/pik_log.h"

namespace {

GDBusConnection *bus = NULL;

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
}

void pik_dbus_free(void)
{
    if (bus)
        g_clear_signal_handler(&watch.handler, bus);
    watch = {};
    g_clear_object(&bus);
}

gboolean pik_dbus_watch_closed(void (*on_closed)(gpointer data), gpointer data)
{
    g_return_val_if_fail(on_closed, FALSE);
    if (!bus)
        return FALSE;
    g_clear_signal_handler(&watch.handler, bus);
    watch.on_closed = on_closed;
    watch.data = data;
    watch.handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), NULL);
    return TRUE;
}

gboolean pik_dbus_get_auto_rotation(const char *path, gint32 *rotation)
{
    g_return_val_if_fail(path && rotation, FALSE);
    if (!bus)
        return FALSE;
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = bounded_bus_call(
        bus, PIK_DBUS_ROTATION_SERVICE, path, PIK_DBUS_ROTATION_INTERFACE, PIK_DBUS_ROTATION_METHOD,
        g_variant_new("()"), NULL, PIK_DBUS_TIMEOUT_MS, &error);
    if (!reply) {
        pik_log_error("%sFailed to call dbus method %s (%s)", PIK_DBUS_ROTATION_METHOD,
                      error->message);
        return FALSE;
    }
    /* A first member of another type holds no rotation either. */
    g_autoptr(GVariant)
        value = g_variant_n_children(reply) > 0 ? g_variant_get_child_value(reply, 0) : NULL;
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        pik_log_error("%sFailed to call dbus method %s, dbus result value is null",
                      PIK_DBUS_ROTATION_METHOD);
        return FALSE;
    }
    *rotation = g_variant_get_int32(value);
    return TRUE;
}

gboolean pik_dbus_is_rotated(gboolean *rotated)
{
    g_return_val_if_fail(rotated, FALSE);
    gboolean any = FALSE;
    for (int sensor = 0; sensor < PIK_DBUS_SENSOR_COUNT; sensor++) {
        g_autofree char *path = g_strdup_printf("%s%d", PIK_DBUS_ROTATION_PATH_PREFIX, sensor);
        gint32 degrees = 0;
        if (!pik_dbus_get_auto_rotation(path, &degrees))
            return FALSE;
        if (degrees == 90 || degrees == 270)
            any = TRUE;
    }
    *rotated = any;
    return TRUE;
}
