/*
 * One simulated D-Bus service: a connection of its own to the system bus, one
 * well-known name and the objects it serves.
 *
 * The objects are described by introspection XML, so GDBus itself answers
 * org.freedesktop.DBus.Error.InvalidArgs to a call whose arguments do not
 * match the declared in-arguments.  Every accepted call is recorded in the
 * call log (when the service has one) and passes the fault registry (when
 * the service has one, under the target "SERVICE-ID/KEY.Method" of its
 * object when the object has a key, then "SERVICE-ID.Method") before its
 * handler runs.
 *
 * An object whose interface declares properties also serves
 * org.freedesktop.DBus.Properties, itself declared by introspection data so
 * that arguments of another signature are refused with InvalidArgs as well:
 * Get of a property is recorded as the call "Get" with the members
 * "interface", "property" and, once answered, "value", and passes the fault
 * registry under the property's name in place of the method's; GetAll
 * answers every property and takes no faults; Set answers PropertyReadOnly.
 *
 * A service can be made absent at run time and present again, as if its
 * process went away and came back: going absent releases the name and closes
 * the connection (calls still in progress are left unanswered, so their
 * callers see org.freedesktop.DBus.Error.NoReply), coming back opens a new
 * connection, registers the objects and owns the name again.
 */
#pragma once

#include <gio/gio.h>
#include <jansson.h>

#include "call_log.h"
#include "fault_registry.h"

struct bus_service;

/* One method call being answered.  The handler (or whoever it hands the call
 * to) ends it with exactly one of bus_call_return or bus_call_return_error. */
struct bus_call;

typedef void (*bus_method_handler)(bus_call *call, GVariant *parameters, void *user_data);

/* Adds the decoded form of a call's arguments to its record, before any fault
 * applies: a refused call shows what was sent as well. */
typedef void (*bus_call_describer)(const char *method, GVariant *parameters, json_t *record,
                                   void *user_data);

struct bus_method {
    const char *name;
    bus_method_handler handler;
    /* Fault actions beside the generic ones that this handler carries out
     * (NULL-terminated, declared as in fault_registry.h), or NULL. */
    const char *const *custom_fault_actions;
};

/* The value of PROPERTY now (may be floating).  CALL is the Get or GetAll
 * being answered: bus_call_get_fault tells a custom fault of a Get. */
typedef GVariant *(*bus_property_getter)(bus_call *call, const char *property, void *user_data);

struct bus_property {
    const char *name;
    bus_property_getter getter;
    const char *const *custom_fault_actions;
};

struct bus_object_info {
    const char *path;
    /* Names the object in per-object fault targets ("3" gives
     * "SERVICE-ID/3.Method"), or NULL for service-wide targets only. */
    const char *key;
    const char *introspection_xml;
    const char *interface_name;
    /* Ends with an entry whose name is NULL; covers every method. */
    const bus_method *methods;
    /* Ends with an entry whose name is NULL; covers every readable property;
     * NULL for an interface without properties. */
    const bus_property *properties;
    bus_call_describer describer; /* or NULL */
    void *user_data;
};

/* ID names the service in fault targets and in the control interface
 * ("event-producer").  LOG and FAULTS may be NULL: the service then records
 * nothing or takes no faults.  Both must outlive the service. */
bus_service *bus_service_new(const char *id, const char *bus_name, call_log *log,
                             fault_registry *faults);
void bus_service_free(bus_service *service);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(bus_service, bus_service_free)

/* Adds an object serving INFO's interface as declared in its introspection
 * XML.  Only while the service is absent. */
gboolean bus_service_add(bus_service *service, const bus_object_info *info, GError **error);

/* The same for an object without key or properties. */
gboolean bus_service_add_object(bus_service *service, const char *object_path,
                                const char *introspection_xml, const char *interface_name,
                                const bus_method *methods, bus_call_describer describer,
                                void *user_data, GError **error);

/* Connects, registers the objects and owns the name; within TIMEOUT_MS. */
void bus_service_start(bus_service *service, guint timeout_ms, GAsyncReadyCallback callback,
                       gpointer user_data);
gboolean bus_service_start_finish(GAsyncResult *result, GError **error);

/* Releases the name and closes the connection; within TIMEOUT_MS. */
void bus_service_stop(bus_service *service, guint timeout_ms, GAsyncReadyCallback callback,
                      gpointer user_data);
gboolean bus_service_stop_finish(GAsyncResult *result, GError **error);

const char *bus_service_get_id(const bus_service *service);
const char *bus_service_get_bus_name(const bus_service *service);
gboolean bus_service_is_present(const bus_service *service);

/* Called when the bus closes the connection of a present service, with why
 * (NULL when GIO gives no reason); the handler logs it.  Without a handler
 * the service logs it itself. */
typedef void (*bus_service_lost_handler)(bus_service *service, const GError *error,
                                         void *user_data);
void bus_service_set_lost_handler(bus_service *service, bus_service_lost_handler handler,
                                  void *user_data);

/* The call's record (borrowed), for the handler to add members to; NULL when
 * the service keeps no log. */
json_t *bus_call_get_record(bus_call *call);
/* A fault with a custom action that applies to this call, or NULL. */
const fault *bus_call_get_fault(const bus_call *call);
const char *bus_call_get_sender(const bus_call *call);
const char *bus_call_get_object_path(const bus_call *call);

/* Answers with REPLY (a tuple; floating references are sunk; NULL for no
 * out-arguments), records the call and frees CALL. */
void bus_call_return(bus_call *call, GVariant *reply);
/* The same, with a REPLY that need not match the declared out-arguments
 * (GDBus would turn such a reply into an error): for faults whose point is
 * a malformed answer, such as the empty tuple "()". */
void bus_call_return_unchecked(bus_call *call, GVariant *reply);
/* Answers the D-Bus error ERROR_NAME, records the call and frees CALL. */
void bus_call_return_error(bus_call *call, const char *error_name, const char *format, ...)
    G_GNUC_PRINTF(3, 4);
