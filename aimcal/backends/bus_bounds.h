#pragma once
/*
 * The time limits of the service's system bus use, for every back end.
 *
 * Every proxy is made on the process's shared system bus connection, got through
 * bounded_bus_get_system with AIMCAL_BUS_CONNECT_TIMEOUT_MS: connecting and authenticating have no
 * limit of their own.  Every call through those proxies waits at most AIMCAL_DBUS_TIMEOUT_MS for
 * its reply, well inside the 10 s the web server gives a request, so no call outlives the request
 * it serves.
 */

#define AIMCAL_BUS_CONNECT_TIMEOUT_MS 5000
#define AIMCAL_DBUS_TIMEOUT_MS 5000
