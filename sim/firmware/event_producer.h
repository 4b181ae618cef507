/*
 * The firmware's event producer, com.orvo.EventProducerd1: services declare
 * events, send their values under the id they were given, and withdraw them.
 *
 * Every call is recorded in the call log.  Records carry, beside the members
 * every call has (seq, service, call, sender, gvariant):
 *   DeclareEvent    "id" (the id handed out; null when the call was refused),
 *                   "declaration" (the eight arguments decoded) and "topic"
 *   SendEvent       "id", "topic" (when the id was ever declared), "values"
 *                   and "time_us"
 *   UndeclareEvent  "id" and "topic" (when the id was ever declared)
 * and a refused call "error" (its D-Bus error name), "error_message" and, for
 * an injected fault, "fault".
 *
 * Ids start at 1 and are never handed out twice; a withdrawn declaration is
 * kept, marked as no longer declared.  Declarations survive the service going
 * absent and coming back.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"

struct event_producer;

event_producer *event_producer_new(call_log *log, fault_registry *faults, GError **error);
void event_producer_free(event_producer *producer);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(event_producer, event_producer_free)

bus_service *event_producer_get_service(event_producer *producer);

/* What a SendEvent carried, told to the listener once the call has been answered and recorded:
 * SEQ is the call record's number (0 when the producer keeps no log), TOPIC the declaration's
 * "topic0/topic1" (NULL when it names none) and VALUES the values as decoded in the record. */
struct event_producer_sent {
    json_int_t seq;
    const char *topic;
    const json_t *values;
    gint64 time_us;
};
typedef void (*event_producer_listener)(const event_producer_sent *sent, void *user_data);

/* LISTENER (NULL: none) hears of every SendEvent accepted from now on. */
void event_producer_set_listener(event_producer *producer, event_producer_listener listener,
                                 void *user_data);

/* Array of every declaration in id order: objects with "id", "topic" (when
 * the declaration names one), "declared", "sender" and "declaration". */
json_t *event_producer_declarations_to_json(const event_producer *producer);
