/*
 * Connecting to a message bus within a time limit, for the clients of the
 * simulator (camsimctl, the tests).
 */
#pragma once

#include <gio/gio.h>

/* Connects to the bus at ADDRESS (NULL: the system bus, from
 * DBUS_SYSTEM_BUS_ADDRESS) and registers with it; gives up with
 * G_IO_ERROR_TIMED_OUT after TIMEOUT_MS.  Runs a private main context, so it
 * may be called from any thread. */
GDBusConnection *bus_connect(const char *address, guint timeout_ms, GError **error);
