#include "backends/system_bus.h"

#include "bounded_bus.h"

GDBusConnection *system_bus_get(GError **error)
{
    return bounded_bus_get_system(AIMCAL_BUS_CONNECT_TIMEOUT_MS, error);
}

GDBusProxy *system_bus_new_proxy(GDBusConnection *bus, const gchar *name, const gchar *path,
                                 const gchar *interface, GError **error)
{
    return bounded_bus_new_proxy(
        bus,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        name, path, interface, AIMCAL_DBUS_TIMEOUT_MS, error);
}

void system_bus_begin_request(void)
{
    bounded_bus_set_deadline(g_get_monotonic_time() +
                             AIMCAL_REQUEST_BUS_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND);
}

void system_bus_end_request(void)
{
    bounded_bus_set_deadline(0);
}

GVariant *system_bus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                          const GVariantType *reply_type, GError **error)
{
    guint timeout_ms = bounded_bus_timeout(AIMCAL_DBUS_TIMEOUT_MS, error);
    if (!timeout_ms) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GVariant *reply = g_dbus_proxy_call_sync(proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE,
                                             static_cast<gint>(timeout_ms), nullptr, error);
    if (reply && reply_type && !g_variant_is_of_type(reply, reply_type)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "Method '%s' returned type '%s', but expected '%.*s'", method,
                    g_variant_get_type_string(reply),
                    static_cast<int>(g_variant_type_get_string_length(reply_type)),
                    g_variant_type_peek_string(reply_type));
        g_clear_pointer(&reply, g_variant_unref);
    }
    return reply;
}
