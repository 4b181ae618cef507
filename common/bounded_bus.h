/*
 * Bus connections within a time limit: the process's shared system bus connection, and a private
 * connection to a bus at an address; and the GIO error code of a failed bus call.
 *
 * g_bus_get_sync has no time limit of its own while it connects and authenticates: a bus daemon
 * that accepts the connection and then says nothing would hold the caller for ever.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* The shared system bus connection (g_bus_get_sync's), with its exit-on-close turned off so the
 * process goes on when the bus goes away. NULL with ERROR when it cannot be had, or with
 * G_IO_ERROR_TIMED_OUT ("no answer within TIMEOUT_MS ms") when the bus does not answer in time. */
GDBusConnection *bounded_bus_get_system(guint timeout_ms, GError **error);

/* A new private connection to the message bus at ADDRESS (NULL: the system bus, from
 * DBUS_SYSTEM_BUS_ADDRESS), registered with it; NULL with ERROR prefixed "connecting to ADDRESS: "
 * when it fails, G_IO_ERROR_TIMED_OUT when the bus does not answer within TIMEOUT_MS. Works on any
 * thread, whatever its main context. */
GDBusConnection *bounded_bus_connect(const char *address, guint timeout_ms, GError **error);

/* The GIO error code for a failed call's ERROR, whose remote D-Bus error name is REMOTE_NAME (NULL
 * for a local failure): G_IO_ERROR_NOT_CONNECTED when the service is not on the bus,
 * G_IO_ERROR_TIMED_OUT when it did not answer, G_IO_ERROR_INVALID_ARGUMENT when it refused the
 * arguments, a local GIO error's own code, and G_IO_ERROR_FAILED for anything else. */
gint bounded_bus_io_code(const GError *error, const gchar *remote_name);

G_END_DECLS
