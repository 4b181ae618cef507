/*
 * A simulated camera with camsim only, and helpers to call its event
 * producer the way a client on the camera would.
 */
#pragma once

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <jansson.h>

#include <string>

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "sim_env.h"

class CamsimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = NULL;
        sim_env_options options = {};
        env = sim_env_up(&options, &error);
        ASSERT_NE(env, nullptr) << error->message;
        bus = sim_env_bus(env, &error);
        ASSERT_NE(bus, nullptr) << error->message;
    }

    void TearDown() override { g_clear_pointer(&env, sim_env_free); }

    /* Calls METHOD of the event producer with PARAMETERS (floating), as a
     * proxy made without flags does: may auto-start, so a name without owner
     * answers ServiceUnknown. */
    GVariant *call_producer(const char *method, GVariant *parameters, GError **error)
    {
        return g_dbus_connection_call_sync(
            bus, CAMSIM_EVENT_PRODUCER_BUS_NAME, CAMSIM_EVENT_PRODUCER_OBJECT_PATH,
            CAMSIM_EVENT_PRODUCER_INTERFACE, method, parameters, NULL, G_DBUS_CALL_FLAGS_NONE,
            5000, NULL, error);
    }

    /* Declares an event with the given topic; returns its id or 0. */
    gint32 declare(const char *topic1)
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) reply = call_producer("DeclareEvent", minimal_declaration(topic1),
                                                  &error);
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

    json_t *records()
    {
        g_autoptr(GError) error = NULL;
        json_t *records = sim_env_get_records(env, &error);
        EXPECT_NE(records, nullptr) << error->message;
        return records;
    }

    std::string unique_name() const { return g_dbus_connection_get_unique_name(bus); }

    sim_env *env = nullptr;
    GDBusConnection *bus = nullptr; /* borrowed from env */
};

/* The D-Bus error name of a failed call, or "" for another kind of error. */
inline std::string remote_error_name(const GError *error)
{
    g_autofree char *name = error ? g_dbus_error_get_remote_error(error) : NULL;
    return name ? name : "";
}

/* JSON text in member order, for comparisons where order matters. */
inline std::string dump(const json_t *json)
{
    g_autofree char *text = json_dumps(json, JSON_COMPACT | JSON_ENCODE_ANY);
    return text ? text : "(null)";
}
