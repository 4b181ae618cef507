/*
 * Names under which the camera simulator's control interface is reached, and
 * the D-Bus errors of its own that the simulated services answer with.
 * Shared by camsim, camsimctl and the tests.
 */
#pragma once

#define CAMSIM_CONTROL_BUS_NAME "org.camsim.Control1"
#define CAMSIM_CONTROL_OBJECT_PATH "/org/camsim/Control1"
#define CAMSIM_CONTROL_INTERFACE "org.camsim.Control1"

/* Answer of a method call failed on purpose through SetFault (mode "error"). */
#define CAMSIM_ERROR_INJECTED "org.camsim.Error.Injected"

#define CAMSIM_EVENT_PRODUCER_BUS_NAME "com.orvo.EventProducerd1"
#define CAMSIM_EVENT_PRODUCER_OBJECT_PATH "/com/orvo/EventProducerd1"
#define CAMSIM_EVENT_PRODUCER_INTERFACE "com.orvo.EventProducerd1"
/* SendEvent or UndeclareEvent named an id that is not declared. */
#define CAMSIM_EVENT_PRODUCER_ERROR_UNKNOWN_EVENT "com.orvo.EventProducerd1.Error.UnknownEvent"

/* Service names taken by SetServiceAbsent and used in fault targets. */
#define CAMSIM_SERVICE_EVENT_PRODUCER "event-producer"
#define CAMSIM_SERVICE_CONTROL "control"
