/*
 * The firmware's auto rotation service on the system bus: one object per host sensor
 * (PIK_DBUS_ROTATION_PATH_PREFIX "0" to "3"), each answering GetAutoRotation with how many
 * degrees the sensor's image is turned.  90 and 270 mean the sensor is mounted rotated.
 *
 * One process-wide bus connection, set up at start and released at shutdown; main thread only.
 * Connecting and each call are bounded by PIK_DBUS_TIMEOUT_MS, and each function returns only once
 * its calls have ended.  A request's bus
 * work as a whole (these calls and the video and parameter libraries') is bounded too: between
 * pik_dbus_begin_request and pik_dbus_end_request each of them waits at most until
 * PIK_REQUEST_BUS_TIMEOUT_MS after the start, and one past it fails at once.  The connection is
 * the process's shared system bus connection, which the video and parameter libraries use too; it
 * does not end the process when the bus goes away (see pik_dbus_watch_closed).
 */
#pragma once

#include <glib.h>

#define PIK_DBUS_ROTATION_SERVICE "com.orvo.Positioning.AutoRotation"
#define PIK_DBUS_ROTATION_INTERFACE "com.orvo.Positioning.AutoRotation"
#define PIK_DBUS_ROTATION_PATH_PREFIX "/com/orvo/Positioning/AutoRotation/"
#define PIK_DBUS_ROTATION_METHOD "GetAutoRotation"
#define PIK_DBUS_SENSOR_COUNT 4

/* Bound of connecting to the bus and of each call. */
#define PIK_DBUS_TIMEOUT_MS 5000
/* Bound of all the bus work of one request: a firmware that stops answering costs a request this
 * long, and the requests queued behind it get their answers well inside the web server's 60 s. */
#define PIK_REQUEST_BUS_TIMEOUT_MS 8000

/* A request starts now: its bus work ends within PIK_REQUEST_BUS_TIMEOUT_MS from here. */
void pik_dbus_begin_request(void);
/* The request is answered: bus work has no total any more. */
void pik_dbus_end_request(void);

/* Connects to the system bus (logged when it cannot); does nothing when connected already. */
void pik_dbus_init(void);
/* Also drops the watch of pik_dbus_watch_closed. */
void pik_dbus_free(void);

/* Has ON_CLOSED called with DATA, once, when the bus connection closes (the bus daemon ended or
 * dropped the service), from the main context the connection was made on: the default one, run by
 * the service's main loop.  Set before that context first runs, no close goes unseen.  A later
 * call replaces the watch.  FALSE, and no watch, without a bus connection. */
gboolean pik_dbus_watch_closed(void (*on_closed)(gpointer data), gpointer data);

/* The rotation of the sensor object at PATH; FALSE (logged) when the call fails or its answer
 * holds no rotation, and FALSE without a bus connection. */
gboolean pik_dbus_get_auto_rotation(const char *path, gint32 *rotation);

/* Asks the four sensors at once, each call bounded as one of pik_dbus_get_auto_rotation; FALSE
 * when one does not answer, the first in sensor order deciding (and alone logged) as if they were
 * asked one after the other.  *ROTATED says whether any is turned by 90 or 270 degrees. */
gboolean pik_dbus_is_rotated(gboolean *rotated);
