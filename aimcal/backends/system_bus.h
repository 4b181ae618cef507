#pragma once
/*
 * The service's one way onto the system bus, for every back end.
 *
 * Every proxy is made on the process's shared system bus connection, got with system_bus_get:
 * connecting and authenticating have no time limit of their own, so the connect gives up after
 * AIMCAL_BUS_CONNECT_TIMEOUT_MS.  Every call goes through system_bus_call and waits at most
 * AIMCAL_DBUS_TIMEOUT_MS for its reply, well inside the 10 s the web server gives a request, so
 * no call outlives the request it serves.
 */
#include <gio/gio.h>

#define AIMCAL_BUS_CONNECT_TIMEOUT_MS 5000
#define AIMCAL_DBUS_TIMEOUT_MS 5000

/* The shared system bus connection (a new reference), or NULL with ERROR, G_IO_ERROR_TIMED_OUT
 * when the bus does not answer in time. */
GDBusConnection *system_bus_get(GError **error);

/*
 * One synchronous call on PROXY (no flags, AIMCAL_DBUS_TIMEOUT_MS, floating PARAMETERS sunk).
 * A reply that is not of REPLY_TYPE (NULL: any) counts as a failed call, with an error saying so,
 * so that readers never take apart a value of the wrong shape.
 */
GVariant *system_bus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                          const GVariantType *reply_type, GError **error);
