#pragma once
/*
 * Calibration events through the camera's event producer: the automatic-calibration state event
 * and the manual-calibration event, declared at start and withdrawn at shutdown.  The proxy is made
 * on the shared system bus connection and every call through it is bounded (system_bus.h).
 */
#include <gio/gio.h>

#include "workflow/auto/calibration_sensors.h"

#define EVENT_PRODUCER_NAME "com.orvo.EventProducerd1"
#define EVENT_PRODUCER_PATH "/com/orvo/EventProducerd1"
#define EVENT_PRODUCER_INTERFACE "com.orvo.EventProducerd1"

extern gint32 state_event_id;
extern gint32 manual_event_id;

/* FALSE only when the proxy cannot be created (a bus not reached in time included); failed
 * declarations are logged and leave id 0. */
gboolean events_init(void);
/* Withdraws both events and releases the proxy; harmless after a failed events_init. */
void events_cleanup(void);

gboolean declare_state_event(void);
gboolean declare_manual_event(void);
void undeclare_state_event(void);
void undeclare_manual_event(void);

/* state: -1 "ERROR", 0 "STOPPED", 1 "STARTED", anything else "RUNNING". */
void send_state_event(gint state, const gint32 sensor_values[4], gint progress,
                      const calibration_sensors *sensors, gint error_code);
void send_manual_event(gint camera);
