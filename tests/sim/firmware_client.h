/*
 * The simulated camera's firmware services as a client on the camera sees
 * them, on a camera of the test's own (camera_fixture.h): calls to the PTZ
 * agent, the lens service and the remote camera control, and the channel
 * behind it (channel_socket.h).
 */
#pragma once

#include <gio/gio.h>

#include <string>

#include "api/camsim_api.h"
#include "camera_fixture.h"
#include "channel_socket.h"
#include "event_producer_client.h"

inline std::string channel_path(int number)
{
    return CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(number);
}

inline std::string lens_path(int number)
{
    return CAMSIM_LENS_PATH_PREFIX + std::to_string(number);
}

/* The canonical move to (PAN, TILT) in space 2, as the calibration service
 * sends it. */
inline GVariant *absolute_move(double pan, double tilt)
{
    return g_variant_new("((u(bd)(bd))(udd)(u(bd))(ud))", 2u, TRUE, pan, TRUE, tilt, 1u, 1.0, 1.0,
                         1u, TRUE, 0.0, 0u, 1.0);
}

class FirmwareTest : public CameraTest {
protected:
    GVariant *call_agent(int channel, const char *method, GVariant *parameters, GError **error)
    {
        return camera_bus_call(env, CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(channel),
                               CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, method, parameters, error);
    }

    /* The value of a property, read with Properties.Get as the calibration
     * service does (unboxed), or NULL with ERROR. */
    GVariant *get_property(const char *bus_name, const std::string &path, const char *interface,
                           const char *name, GError **error)
    {
        g_autoptr(GVariant)
            reply = camera_bus_call(env, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, name), error);
        if (!reply)
            return NULL;
        GVariant *value = NULL;
        g_variant_get(reply, "(v)", &value);
        return value;
    }

    guint32 ptz_ready(int channel, GError **error)
    {
        g_autoptr(GVariant)
            value = get_property(CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(channel),
                                 CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "PtzReady", error);
        return value ? g_variant_get_uint32(value) : G_MAXUINT32;
    }

    /* The socket path that OpenChannel(0) answers. */
    std::string open_channel()
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) reply = camera_bus_call(
            env, CAMSIM_REMOTE_CONTROL_BUS_NAME, CAMSIM_REMOTE_CONTROL_OBJECT_PATH,
            CAMSIM_REMOTE_CONTROL_INTERFACE, "OpenChannel", g_variant_new("(u)", 0u), &error);
        EXPECT_NE(reply, nullptr) << error->message;
        const char *path = "";
        if (reply)
            g_variant_get(reply, "(&s)", &path);
        return path;
    }
};
