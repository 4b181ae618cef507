/*
 * Bounds the wait for the bus connection and for each reply, and turns a mistyped reply into NULL
 * with an error.
 */
#include "backends/system_bus.h"

#include "bounded_bus.h"

GDBusConnection *system_bus_get(GError **error)
{
    return bounded_bus_get_system(AIMCAL_BUS_CONNECT_TIMEOUT_MS, error);
}

GVariant *system_bus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                          const GVariantType *reply_type, GError **error)
{
    GVariant *reply = g_dbus_proxy_call_sync(proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE,
                                             AIMCAL_DBUS_TIMEOUT_MS, nullptr, error);
    // Replies are tuples: one string arrives as "(s)", so REPLY_TYPE "s" would reject it.
    if (reply && reply_type && !g_variant_is_of_type(reply, reply_type)) {
        // A GVariantType string need not be NUL-terminated, hence the explicit length.
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "Method '%s' returned type '%s', but expected '%.*s'", method,
                    g_variant_get_type_string(reply),
                    static_cast<int>(g_variant_type_get_string_length(reply_type)),
                    g_variant_type_peek_string(reply_type));
        g_clear_pointer(&reply, g_variant_unref);
    }
    return reply;
}
