#include "backends/remote/dbus_proxies.h"

#include "backends/remote/ptz_channel.h"

thread_local GDBusProxy *ptz_channel_proxy = nullptr;
thread_local GDBusProxy *ptz_proxy[camera_count] = {};
thread_local GDBusProxy *lens_proxy[camera_count] = {};

/* The control proxy and the lens proxies neither cache properties nor listen to signals. */
static const GDBusProxyFlags quiet_proxy_flags =
    static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

namespace {

/* Releases a thread's channel and proxies when the thread ends without having done so itself. */
struct thread_release {
    ~thread_release()
    {
        ptz_channel_close();
        dbus_proxies_free();
    }
};

} // namespace

static void release_at_thread_exit(void)
{
    static thread_local thread_release release;
    (void)release;
}

static GDBusProxy *new_proxy(GDBusProxyFlags flags, const gchar *name, const gchar *path, const gchar *interface)
{
    /* The reason is of no use to the callers, which report the failure in their own words. */
    return g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, flags, nullptr, name, path, interface, nullptr, nullptr);
}

static GDBusProxy *new_channel_proxy(GDBusProxyFlags flags, const gchar *name, const gchar *prefix, gint number,
                                     const gchar *interface)
{
    gchar path[80];
    g_snprintf(path, sizeof path, "%s%d", prefix, number);
    return new_proxy(flags, name, path, interface);
}

gboolean dbus_proxies_init(void)
{
    release_at_thread_exit();
    ptz_channel_close();
    dbus_proxies_free();

    ptz_channel_proxy = new_proxy(quiet_proxy_flags, PTZ_CONTROL_BUS_NAME, PTZ_CONTROL_OBJECT_PATH,
                                  PTZ_CONTROL_INTERFACE);
    if (!ptz_channel_proxy)
        return FALSE;
    ptz_channel_socket = -1;

    for (gint i = 0; i < camera_count; i++) {
        ptz_proxy[i] = new_channel_proxy(G_DBUS_PROXY_FLAGS_NONE, PTZ_AGENT_BUS_NAME, PTZ_AGENT_OBJECT_PREFIX, i + 1,
                                         PTZ_AGENT_INTERFACE);
        if (!ptz_proxy[i]) {
            dbus_proxies_free();
            return FALSE;
        }
        lens_proxy[i] = new_channel_proxy(quiet_proxy_flags, LENS_BUS_NAME, LENS_OBJECT_PREFIX, i,
                                          "org.freedesktop.DBus.Properties");
        if (!lens_proxy[i]) {
            dbus_proxies_free();
            return FALSE;
        }
    }
    return TRUE;
}

void dbus_proxies_free(void)
{
    g_clear_object(&ptz_channel_proxy);
    for (gint i = 0; i < camera_count; i++) {
        g_clear_object(&ptz_proxy[i]);
        g_clear_object(&lens_proxy[i]);
    }
}

GVariant *remote_dbus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                           const GVariantType *reply_type, GError **error)
{
    GVariant *reply = g_dbus_proxy_call_sync(proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE,
                                             REMOTE_DBUS_TIMEOUT_MS, nullptr, error);
    if (reply && reply_type && !g_variant_is_of_type(reply, reply_type)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Method '%s' returned type '%s', but expected '%.*s'",
                    method, g_variant_get_type_string(reply), static_cast<int>(g_variant_type_get_string_length(reply_type)),
                    g_variant_type_peek_string(reply_type));
        g_clear_pointer(&reply, g_variant_unref);
    }
    return reply;
}

GVariant *remote_dbus_property_value(GVariant *reply, const GVariantType *type, GError **error)
{
    g_autoptr(GVariant) boxed = g_variant_get_child_value(reply, 0);
    GVariant *value = g_variant_get_variant(boxed);
    if (!g_variant_is_of_type(value, type)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Property has type '%s', but expected '%.*s'",
                    g_variant_get_type_string(value), static_cast<int>(g_variant_type_get_string_length(type)),
                    g_variant_type_peek_string(type));
        g_clear_pointer(&value, g_variant_unref);
    }
    return value;
}
