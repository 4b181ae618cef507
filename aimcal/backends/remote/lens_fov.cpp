/*
 * Reads lens properties over D-Bus for the calling thread, which must have run dbus_proxies_init
 * first; get_sensors_fov makes two separate calls through lens_get_property, so one angle can be
 * valid while the other is -1.0.
 */
#include "backends/remote/lens_fov.h"

#include <syslog.h>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/remote_state.h"

gdouble lens_get_property(guint channel, const gchar *name)
{
    g_assert(name);
    if (channel >= static_cast<guint>(camera_count)) {
        syslog(LOG_ERR, "Failed get property %s, faulty channel %u", name, channel);
        return -1.0;
    }
    if (!lens_proxy[channel]) {
        syslog(LOG_ERR, "lens_proxy for channel=%d is NULL", static_cast<gint>(channel));
        return -1.0;
    }
    g_autoptr(GError) error = nullptr;
    // The proxy is bound to the Properties interface, so the method is plain Get and the lens's
    // own interface travels as its first argument.
    g_autoptr(GVariant) reply = remote_dbus_call(lens_proxy[channel], "Get",
                                                 g_variant_new("(ss)", LENS_INTERFACE, name),
                                                 G_VARIANT_TYPE("(v)"), &error);
    g_autoptr(GVariant)
        value = reply ? remote_dbus_property_value(reply, G_VARIANT_TYPE_DOUBLE, &error) : nullptr;
    // A property holding another type than double also ends here.
    if (!value) {
        syslog(LOG_ERR, "Failed to get property %s for channel %d (%s)", name,
               static_cast<gint>(channel), error->message);
        return -1.0;
    }
    return g_variant_get_double(value);
}

sensor_fov get_sensors_fov(guint channel)
{
    sensor_fov fov;
    fov.horizontal = lens_get_property(channel, "OpticsWideHFoV");
    fov.vertical = lens_get_property(channel, "OpticsWideVFoV");
    return fov;
}
