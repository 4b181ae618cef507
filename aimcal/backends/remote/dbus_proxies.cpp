#include "backends/remote/dbus_proxies.h"

#include "backends/system_bus.h"

/* No proxy caches properties or listens to signals: PtzReady and the lenses' fields of view are
 * read with bounded calls of their own, and nothing here waits for a signal. */
static GDBusProxy *new_proxy(GDBusConnection *bus, const gchar *name, const gchar *path,
                             const gchar *interface)
{
    /* The reason is of no use to the callers, which report the failure in their own words. */
    return system_bus_new_proxy(bus, name, path, interface, nullptr);
}

static GDBusProxy *new_channel_proxy(GDBusConnection *bus, const gchar *name, const gchar *prefix,
                                     gint number, const gchar *interface)
{
    gchar path[80];
    g_snprintf(path, sizeof path, "%s%d", prefix, number);
    return new_proxy(bus, name, path, interface);
}

gboolean dbus_proxies_init(void)
{
    remote_state_release_at_thread_exit();
    remote_state_close_channel();
    remote_state_free_proxies();

    /* Not reaching the bus fails where the first proxy would, and as silently. */
    g_autoptr(GDBusConnection) bus = system_bus_get(nullptr);
    if (!bus)
        return FALSE;
    ptz_channel_proxy = new_proxy(bus, PTZ_CONTROL_BUS_NAME, PTZ_CONTROL_OBJECT_PATH,
                                  PTZ_CONTROL_INTERFACE);
    if (!ptz_channel_proxy)
        return FALSE;

    for (gint i = 0; i < camera_count; i++) {
        ptz_proxy[i] = new_channel_proxy(bus, PTZ_AGENT_BUS_NAME, PTZ_AGENT_OBJECT_PREFIX, i + 1,
                                         PTZ_AGENT_INTERFACE);
        if (!ptz_proxy[i]) {
            remote_state_free_proxies();
            return FALSE;
        }
        lens_proxy[i] = new_channel_proxy(bus, LENS_BUS_NAME, LENS_OBJECT_PREFIX, i,
                                          "org.freedesktop.DBus.Properties");
        if (!lens_proxy[i]) {
            remote_state_free_proxies();
            return FALSE;
        }
    }
    return TRUE;
}

void dbus_proxies_free(void)
{
    remote_state_free_proxies();
}

GVariant *remote_dbus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                           const GVariantType *reply_type, GError **error)
{
    return system_bus_call(proxy, method, parameters, reply_type, error);
}

// The caller owns the returned value and still owns reply, which must be a "(v)" tuple.
GVariant *remote_dbus_property_value(GVariant *reply, const GVariantType *type, GError **error)
{
    g_autoptr(GVariant) boxed = g_variant_get_child_value(reply, 0);
    GVariant *value = g_variant_get_variant(boxed);
    if (!g_variant_is_of_type(value, type)) {
        // A GVariantType string need not end in a zero byte, hence the explicit length.
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "Property has type '%s', but expected '%.*s'", g_variant_get_type_string(value),
                    static_cast<int>(g_variant_type_get_string_length(type)),
                    g_variant_type_peek_string(type));
        // Released only after the message has used its type string.
        g_clear_pointer(&value, g_variant_unref);
    }
    return value;
}
