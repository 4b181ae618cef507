/*
 * Bus connections and proxies within a time limit: the process's shared system bus connection, a
 * private connection to a bus at an address and a proxy; a thread's deadline for all its bus work;
 * and the GIO error code of a failed bus call.
 *
 * g_bus_get_sync has no time limit of its own while it connects and authenticates: a bus daemon
 * that accepts the connection and then says nothing would hold the caller for ever.  Nor has
 * g_dbus_proxy_new_sync: its own calls (StartServiceByName or GetNameOwner to the bus, GetAll of
 * the properties to the service) each wait GDBus's default 25 s.
 *
 * A deadline bounds the sum of many calls: a thread that serves a request sets one as the request
 * starts, and from then on each bounded connect, proxy and call of that thread (the functions here,
 * and every caller that takes its timeout from bounded_bus_timeout) waits at most until then, and
 * one past it fails at once as timed out.  Each thread has its own; a thread without one (the
 * default) has each wait bounded by its own limit only.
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

/* Sets the calling thread's deadline for bus work: DEADLINE on g_get_monotonic_time()'s clock, 0
 * for none. */
void bounded_bus_set_deadline(gint64 deadline);

/* The timeout for one wait of the calling thread that its own limit bounds to BOUND_MS: BOUND_MS,
 * or what is left until the thread's deadline when that is less (at least 1 ms).  0 with ERROR,
 * G_IO_ERROR_TIMED_OUT, once the deadline has passed. */
guint bounded_bus_timeout(guint bound_ms, GError **error);

/* g_dbus_connection_call_sync on BUS (no flags) within BOUND_MS and the thread's deadline; past
 * the deadline NULL with ERROR at once, PARAMETERS sunk. */
GVariant *bounded_bus_call(GDBusConnection *bus, const gchar *destination, const gchar *path,
                           const gchar *interface, const gchar *method, GVariant *parameters,
                           const GVariantType *reply_type, guint bound_ms, GError **error);

/* g_dbus_proxy_new_sync on BUS (no interface information) within TIMEOUT_MS and the thread's
 * deadline; NULL with ERROR when it fails, G_IO_ERROR_TIMED_OUT when its calls did not end in time.
 * Signals, when FLAGS subscribe to them, come on the caller's thread-default main context as with
 * g_dbus_proxy_new_sync. */
GDBusProxy *bounded_bus_new_proxy(GDBusConnection *bus, GDBusProxyFlags flags, const gchar *name,
                                  const gchar *path, const gchar *interface, guint timeout_ms,
                                  GError **error);

/* The GIO error code for a failed call's ERROR, whose remote D-Bus error name is REMOTE_NAME (NULL
 * for a local failure): G_IO_ERROR_NOT_CONNECTED when the service is not on the bus,
 * G_IO_ERROR_TIMED_OUT when it did not answer, G_IO_ERROR_INVALID_ARGUMENT when it refused the
 * arguments, a local GIO error's own code, and G_IO_ERROR_FAILED for anything else. */
gint bounded_bus_io_code(const GError *error, const gchar *remote_name);

G_END_DECLS
