#pragma once
/*
 * Calibration events through the camera's event producer: the automatic-calibration state event
 * and the manual-calibration event, declared at start and withdrawn at shutdown.  The proxy is made
 * on the shared system bus connection and every call through it is bounded (system_bus.h).
 *
 * The producer's bus name is watched on the main context of the thread that calls events_init:
 * while it has no owner, events are dropped (each send logs its failure), and a new owner (a
 * producer that restarted) gets both declarations again before any event is sent to it.
 */
#include <gio/gio.h>

#include "calibration_common/calibration_sensors.h"

#define EVENT_PRODUCER_NAME "com.orvo.EventProducerd1"
#define EVENT_PRODUCER_PATH "/com/orvo/EventProducerd1"
#define EVENT_PRODUCER_INTERFACE "com.orvo.EventProducerd1"

/* The ids the producer handed out, 0 when undeclared; read them with g_atomic_int_get. */
extern gint32 state_event_id;
extern gint32 manual_event_id;

/* FALSE only when the proxy cannot be created (a bus not reached in time included); failed
 * declarations are logged and leave id 0.  Starts the watch on the producer's name. */
gboolean events_init(void);
/* Ends the watch, withdraws both events (unless the producer or the bus is gone, which took the
 * declarations along) and releases the proxy; harmless after a failed events_init. */
void events_cleanup(void);

/* Through the current proxy; FALSE (logged, id 0) when the producer refused or was not reached. */
gboolean declare_state_event(void);
gboolean declare_manual_event(void);
void undeclare_state_event(void);
void undeclare_manual_event(void);

/* state: -1 "ERROR", 0 "STOPPED", 1 "STARTED", anything else "RUNNING". */
void send_state_event(gint state, const gint32 sensor_values[4], gint progress,
                      const calibration_sensors *sensors, gint error_code);
void send_manual_event(gint camera);
