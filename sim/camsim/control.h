/*
 * The simulator's control interface, org.camsim.Control1: lets tests and
 * people read what the simulated services received, inject faults and make
 * services go away and come back.
 *
 *   GetRecords() -> s                 JSON array of every call record
 *   GetDeclarations() -> s            JSON array of the event declarations
 *   ClearRecords()                    empties the records (not the log file)
 *   SetFault(s target, s mode)        see fault_registry.h
 *   ClearFaults()
 *   GetFaults() -> s                  {"active": {target: mode}, "targets": [...]}
 *   SetServiceAbsent(s service, b absent)
 *
 * Bad arguments answer org.freedesktop.DBus.Error.InvalidArgs; a service
 * that fails to go or come back answers org.camsim.Error.Failed.  The
 * control service itself takes no faults and records nothing.
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "event_producer.h"
#include "fault_registry.h"

struct control;

/* SERVICES (NULL-terminated) are the services that SetServiceAbsent may take
 * away; all arguments must outlive the control service. */
control *control_new(call_log *log, fault_registry *faults, event_producer *producer,
                     bus_service *const *services, GError **error);
void control_free(control *control);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(control, control_free)

bus_service *control_get_service(control *control);
