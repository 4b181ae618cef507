#pragma once
/*
 * A sensor's calibration kept until a new one replaces it: before an attempt changes a sensor's
 * record at the PTZ agent, the record and the sensor's lens model are kept in aimcal's file of
 * earlier records (earlier_records.h); an attempt that ends without a new centre puts them back,
 * one that stores a centre (or the operator's skip) forgets them, and a service that starts and
 * finds records of attempts that never ended puts those back.  Cameras are numbered 1 to 4.
 *
 * The calls go through the calling thread's proxies (dbus_proxies.h), bounded as every call.
 */
#include <glib.h>

/* Keeps CAMERA's record and lens model as they are now, unless a record of an attempt that never
 * ended is kept already: 1 kept, 0 one was kept already, -1 (logged) when the record cannot be
 * read or kept.  A record that reads "in progress" is kept as not calibrated: no attempt of this
 * service is running then. */
gint record_keeping_remember(guint camera);
/* CAMERA's attempt gave it a record of its own: the kept one goes (a failure is logged). */
void record_keeping_forget(guint camera);
/* Writes CAMERA's kept record back, puts its lens model back (or removes the model when it had
 * none) and forgets them, with one line logged: 1; 0 when nothing is kept; -1 when the record
 * cannot be written (it stays kept). */
gint record_keeping_put_back(guint camera);
/* At start, once the bus is there: puts back every kept record with this thread's own proxies;
 * those that cannot be written stay kept for the next start or attempt (logged once). */
void record_keeping_restore(void);
