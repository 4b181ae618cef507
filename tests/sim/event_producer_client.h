/*
 * A simulated camera of its own for every test (camera_fixture.h), and calls to its event
 * producer the way a client on the camera makes them.
 */
#pragma once

#include <gio/gio.h>

#include <string>

#include "api/camsim_api.h"
#include "camera_fixture.h"

class CamsimTest : public CameraTest {
protected:
    /* Calls METHOD of the event producer with PARAMETERS (floating), as a
     * proxy made without flags does: may auto-start, so a name without owner
     * answers ServiceUnknown. */
    GVariant *call_producer(const char *method, GVariant *parameters, GError **error)
    {
        return g_dbus_connection_call_sync(bus, CAMSIM_EVENT_PRODUCER_BUS_NAME,
                                           CAMSIM_EVENT_PRODUCER_OBJECT_PATH,
                                           CAMSIM_EVENT_PRODUCER_INTERFACE, method, parameters,
                                           NULL, G_DBUS_CALL_FLAGS_NONE, 5000, NULL, error);
    }

    /* Declares an event with the given topic; returns its id or 0. */
    gint32 declare(const char *topic1)
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant)
            reply = call_producer("DeclareEvent", minimal_declaration(topic1), &error);
        EXPECT_NE(reply, nullptr) << error->message;
        gint32 id = 0;
        if (reply)
            g_variant_get(reply, "(i)", &id);
        return id;
    }

    static GVariant *minimal_declaration(const char *topic1)
    {
        return g_variant_new_parsed(
            "(false, {'topic0': 'VALUE_TYPE_STRING', 'topic1': 'VALUE_TYPE_STRING'},"
            " {'topic0': <'PositioningCalibration'>, 'topic1': <%s>}, @a{ss} {}, @a{ss} {},"
            " {'topic0': 'tnsorvo', 'topic1': 'tnsorvo'}, @a{sv} {}, '')",
            topic1);
    }

    std::string unique_name() const { return g_dbus_connection_get_unique_name(bus); }
};

/* The D-Bus error name of a failed call, or "" for another kind of error. */
inline std::string remote_error_name(const GError *error)
{
    g_autofree char *name = error ? g_dbus_error_get_remote_error(error) : NULL;
    return name ? name : "";
}
