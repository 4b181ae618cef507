#pragma once
/*
 * What a service tells the service manager that started it: that it is ready (its socket bound,
 * the bus up), that it is alive (the watchdog, fed from the default main context so that a main
 * loop that hangs goes unfed and gets the service restarted), and that it is stopping.  Each is
 * nothing when no service manager asked for it (no NOTIFY_SOCKET, no WATCHDOG_USEC).
 */
#include <glib.h>

/* Ready: once the service serves.  Also starts feeding the watchdog, at half the interval the
 * service manager asked for, from a source of the default main context. */
void service_manager_ready(void);
/* Stopping: before an orderly stop, so that the end is not taken for a failure.  Stops feeding
 * the watchdog. */
void service_manager_stopping(void);
