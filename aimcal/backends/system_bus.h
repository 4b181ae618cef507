#pragma once
/*
 * The service's one way onto the system bus, for every back end.
 *
 * Every proxy is made on the process's shared system bus connection, got with system_bus_get:
 * connecting and authenticating have no time limit of their own, so the connect gives up after
 * AIMCAL_BUS_CONNECT_TIMEOUT_MS.  Every proxy is made with system_bus_new_proxy and every call
 * goes through system_bus_call, each waiting at most AIMCAL_DBUS_TIMEOUT_MS.
 *
 * A request's bus work as a whole is bounded too: the dispatcher opens a request's bus time with
 * system_bus_begin_request, and until system_bus_end_request every connect, proxy and call of that
 * thread waits at most until AIMCAL_REQUEST_BUS_TIMEOUT_MS after the start, and one past it fails
 * at once as timed out.  So a firmware that stops answering costs a request 8 s, whatever its
 * number of calls, and the requests queued behind it (one request at a time) get their answers
 * well inside the web server's 60 s.  The calibration thread has no such total: each of its calls
 * is bounded on its own.
 */
#include <gio/gio.h>

#define AIMCAL_BUS_CONNECT_TIMEOUT_MS 5000
#define AIMCAL_DBUS_TIMEOUT_MS 5000
#define AIMCAL_REQUEST_BUS_TIMEOUT_MS 8000

/* The shared system bus connection (a new reference), or NULL with ERROR, G_IO_ERROR_TIMED_OUT
 * when the bus does not answer in time. */
GDBusConnection *system_bus_get(GError **error);

/* A proxy on BUS that neither caches properties nor listens to signals, made within
 * AIMCAL_DBUS_TIMEOUT_MS and the request's bus time; NULL with ERROR when it cannot be made. */
GDBusProxy *system_bus_new_proxy(GDBusConnection *bus, const gchar *name, const gchar *path,
                                 const gchar *interface, GError **error);

/* The calling thread's request starts now: its bus work ends within AIMCAL_REQUEST_BUS_TIMEOUT_MS
 * from here. */
void system_bus_begin_request(void);
/* The request is answered: the thread's bus work has no total any more. */
void system_bus_end_request(void);

/*
 * One synchronous call on PROXY (no flags, AIMCAL_DBUS_TIMEOUT_MS or what is left of the request's
 * bus time, floating PARAMETERS sunk).
 * A reply that is not of REPLY_TYPE (NULL: any) counts as a failed call, with an error saying so,
 * so that readers never take apart a value of the wrong shape.
 */
GVariant *system_bus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                          const GVariantType *reply_type, GError **error);
