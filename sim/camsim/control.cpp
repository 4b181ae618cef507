// Turns D-Bus calls on the control interface into operations on the call log, the fault registry,
// the event producer and the services that may be made absent. control_new gathers these in one
// control object and registers it with the method table, and the handlers get it back as their
// user data. Queries answer a JSON document packed into one string; the other methods answer an
// empty reply or an error. Only SetServiceAbsent may answer later, from a completion callback,
// once the service has stopped or started.
#define G_LOG_DOMAIN "camsim-control"

#include "control.h"

#include "api/camsim_api.h"
#include "api/json_autoptr.h"

/* How long a service may take to go away or come back. */
#define CONTROL_SERVICE_TIMEOUT_MS 5000

// For a known service that fails to stop or start; an unknown service name is answered with
// InvalidArgs, so that a client can tell the two apart.
#define CONTROL_ERROR_FAILED "org.camsim.Error.Failed"

// The argument types here must agree with the formats the handlers unpack and reply with, such as
// "(&sb)" in handle_set_service_absent, and the method names with control_methods.
static const char introspection_xml[] = R"(
<node>
  <interface name="org.camsim.Control1">
    <method name="GetRecords">
      <arg name="records" type="s" direction="out"/>
    </method>
    <method name="GetDeclarations">
      <arg name="declarations" type="s" direction="out"/>
    </method>
    <method name="ClearRecords"/>
    <method name="SetFault">
      <arg name="target" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
    </method>
    <method name="ClearFaults"/>
    <method name="GetFaults">
      <arg name="faults" type="s" direction="out"/>
    </method>
    <method name="SetServiceAbsent">
      <arg name="service" type="s" direction="in"/>
      <arg name="absent" type="b" direction="in"/>
    </method>
  </interface>
</node>
)";

// Owns its bus service and the array; the log, the faults, the producer and the services in the
// array belong to the caller of control_new.
struct control {
    bus_service *service;
    call_log *log;
    fault_registry *faults;
    event_producer *producer;
    GPtrArray *services; /* of bus_service, borrowed */
};

/* Answers a call with JSON (the reference is taken) as one string. */
static void return_json(bus_call *call, json_t *json)
{
    g_autoptr(json_t) owned = json;
    // Without JSON_ENCODE_ANY Jansson writes only arrays and objects, so JSON must be one of
    // these.
    g_autofree char *text = json_dumps(owned, JSON_COMPACT);
    bus_call_return(call, g_variant_new("(s)", text));
}

// GDBus derives the D-Bus error name from the domain and code of ERROR, so the function that set
// the error decides what name the client sees.
static void return_gerror(bus_call *call, const GError *error)
{
    g_autofree char *name = g_dbus_error_encode_gerror(error);
    bus_call_return_error(call, name, "%s", error->message);
}

static void handle_get_records(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    return_json(call, call_log_get_records(ctl->log));
}

static void handle_get_declarations(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    return_json(call, event_producer_declarations_to_json(ctl->producer));
}

static void handle_clear_records(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    call_log_clear(ctl->log);
    bus_call_return(call, NULL);
}

static void handle_set_fault(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *target = NULL;
    const char *mode = NULL;
    // "&s" borrows: both strings point into PARAMETERS and must be neither freed nor kept.
    g_variant_get(parameters, "(&s&s)", &target, &mode);
    g_autoptr(GError) error = NULL;
    if (!fault_registry_set(ctl->faults, target, mode, &error)) {
        return_gerror(call, error);
        return;
    }
    g_info("fault %s set to %s", target, mode);
    bus_call_return(call, NULL);
}

static void handle_clear_faults(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    fault_registry_clear(ctl->faults);
    g_info("faults cleared");
    bus_call_return(call, NULL);
}

static void handle_get_faults(bus_call *call, GVariant *, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    // json_object_set_new takes over each value, so releasing the outer object in return_json
    // releases all three.
    json_t *faults = json_object();
    json_object_set_new(faults, "active", fault_registry_to_json(ctl->faults));
    json_object_set_new(faults, "targets", fault_registry_targets_to_json(ctl->faults));
    return_json(call, faults);
}

// Finds only what control_new was given; NULL for any other id.
static bus_service *find_service(const control *ctl, const char *id)
{
    for (guint i = 0; i < ctl->services->len; i++) {
        bus_service *service = static_cast<bus_service *>(g_ptr_array_index(ctl->services, i));
        if (g_str_equal(bus_service_get_id(service), id))
            return service;
    }
    return NULL;
}

// Joins the ids for an error text, such as "a, b" for two services and "" for none. The caller
// frees the string.
static char *service_ids(const control *ctl)
{
    g_autoptr(GString) ids = g_string_new(NULL);
    for (guint i = 0; i < ctl->services->len; i++)
        g_string_append_printf(
            ids, "%s%s", i ? ", " : "",
            bus_service_get_id(static_cast<bus_service *>(g_ptr_array_index(ctl->services, i))));
    return g_string_free(static_cast<GString *>(g_steal_pointer(&ids)), FALSE);
}

// DATA is the call that handle_set_service_absent left unanswered; each path here answers it
// exactly once.
static void on_service_started(GObject *, GAsyncResult *result, gpointer data)
{
    bus_call *call = static_cast<bus_call *>(data);
    g_autoptr(GError) error = NULL;
    if (!bus_service_start_finish(result, &error)) {
        bus_call_return_error(call, CONTROL_ERROR_FAILED, "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

static void on_service_stopped(GObject *, GAsyncResult *result, gpointer data)
{
    bus_call *call = static_cast<bus_call *>(data);
    g_autoptr(GError) error = NULL;
    if (!bus_service_stop_finish(result, &error)) {
        bus_call_return_error(call, CONTROL_ERROR_FAILED, "%s", error->message);
        return;
    }
    bus_call_return(call, NULL);
}

// Answers at once only when the service is unknown. Otherwise the call travels as callback data to
// on_service_stopped or on_service_started, which answers it, so nothing may answer it here after
// the stop or start is issued.
static void handle_set_service_absent(bus_call *call, GVariant *parameters, void *user_data)
{
    control *ctl = static_cast<control *>(user_data);
    const char *id = NULL;
    gboolean absent = FALSE;
    g_variant_get(parameters, "(&sb)", &id, &absent);
    bus_service *service = find_service(ctl, id);
    if (!service) {
        g_autofree char *known = service_ids(ctl);
        bus_call_return_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                              "unknown service \"%s\" (known: %s)", id, known);
        return;
    }
    g_info("making %s %s", id, absent ? "absent" : "present");
    if (absent)
        bus_service_stop(service, CONTROL_SERVICE_TIMEOUT_MS, on_service_stopped, call);
    else
        bus_service_start(service, CONTROL_SERVICE_TIMEOUT_MS, on_service_started, call);
}

// The row of NULLs ends the table; a new method needs a row here and an entry in
// introspection_xml.
static const bus_method control_methods[] = {
    { "GetRecords", handle_get_records, NULL },
    { "GetDeclarations", handle_get_declarations, NULL },
    { "ClearRecords", handle_clear_records, NULL },
    { "SetFault", handle_set_fault, NULL },
    { "ClearFaults", handle_clear_faults, NULL },
    { "GetFaults", handle_get_faults, NULL },
    { "SetServiceAbsent", handle_set_service_absent, NULL },
    { NULL, NULL, NULL },
};

control *control_new(call_log *log, fault_registry *faults, event_producer *producer,
                     bus_service *const *services, GError **error)
{
    g_return_val_if_fail(log && faults && producer && services, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // On an early return control_free runs on the half-built object, which works because g_new0
    // left the unset members NULL.
    g_autoptr(control) ctl = g_new0(control, 1);
    ctl->log = log;
    ctl->faults = faults;
    ctl->producer = producer;
    // Made without a free function, so dropping the array leaves the services alone.
    ctl->services = g_ptr_array_new();
    for (bus_service *const *service = services; *service; service++)
        g_ptr_array_add(ctl->services, *service);
    ctl->service = bus_service_new(CAMSIM_SERVICE_CONTROL, CAMSIM_CONTROL_BUS_NAME, NULL, NULL);
    // The handlers will get this pointer as user data, so the object must stay at its address for
    // as long as the service exists.
    if (!bus_service_add_object(ctl->service, CAMSIM_CONTROL_OBJECT_PATH, introspection_xml,
                                CAMSIM_CONTROL_INTERFACE, control_methods, NULL, ctl,
                                error)) {
        g_prefix_error(error, "control interface: ");
        return NULL;
    }
    return static_cast<control *>(g_steal_pointer(&ctl));
}

void control_free(control *ctl)
{
    if (!ctl)
        return;
    // The service goes first, because its handlers read the other members through the control
    // object.
    g_clear_pointer(&ctl->service, bus_service_free);
    g_clear_pointer(&ctl->services, g_ptr_array_unref);
    g_free(ctl);
}

// The control keeps ownership: the pointer is good until control_free, and the caller must not
// free it.
bus_service *control_get_service(control *ctl)
{
    g_return_val_if_fail(ctl, NULL);
    return ctl->service;
}
