// Runs simulated D-Bus services, each on its own system bus connection, and answers their calls
// from handler tables, with optional recording and fault injection. Objects are added while a
// service is absent; start and stop are asynchronous operations, one at a time. A call enters
// through on_method_call, which makes its record and picks its fault, passes bus_call_dispatch and
// ends in a function that writes the record and frees the call. While a delay fault holds one
// call, later ones queue behind it. The callbacks share the bus_service struct without locks, so
// they rely on one main context.
#define G_LOG_DOMAIN "camsim-bus"

#include "bus_service.h"

#include "api/camsim_api.h"
#include "variant_json.h"

#include <string.h>

/* RequestName flag and replies (org.freedesktop.DBus). */
#define NAME_FLAG_DO_NOT_QUEUE 4u
// Both replies mean that this connection holds the name, and on_name_requested takes either as
// success.
#define NAME_REPLY_PRIMARY_OWNER 1u
#define NAME_REPLY_ALREADY_OWNER 4u

// The normal round is absent, starting, present, stopping, absent. The two middle states exist
// only while an operation runs, and a lost connection leads straight back to absent. Calls are
// accepted in the present state alone.
enum service_state {
    SERVICE_ABSENT,
    SERVICE_STARTING,
    SERVICE_PRESENT,
    SERVICE_STOPPING,
};

/* org.freedesktop.DBus.Properties as objects with properties serve it. */
static const char properties_xml[] = R"(
<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
</node>
)";

// Objects with properties get a second bus_object for this interface on the same path.
#define PROPERTIES_INTERFACE "org.freedesktop.DBus.Properties"

// One interface on one path. The address of this struct is the user data of its D-Bus
// registration, and a properties facet points to its owner, so objects are allocated singly and
// live until the service is freed.
struct bus_object {
    bus_service *service;
    char *path;
    char *key; /* per-object fault targets, or NULL */
    GDBusNodeInfo *node;
    GDBusInterfaceInfo *interface; /* borrowed from node */
    // Both tables and user_data are borrowed from the caller of bus_service_add and must outlive
    // the service.
    const bus_method *methods;
    const bus_property *properties;
    /* For the org.freedesktop.DBus.Properties facet of an object: that
     * object; NULL otherwise. */
    bus_object *properties_of;
    bus_call_describer describer;
    void *user_data;
    guint registration_id;
};

// Owns its objects, its connection and the calls not yet carried out. The log and the fault
// registry are borrowed, may be NULL, and must outlive the service, since even bus_service_free
// can still append records.
struct bus_service {
    char *id;
    char *bus_name;
    call_log *log;
    fault_registry *faults;
    GPtrArray *objects; /* of bus_object */
    service_state state;
    // Set from the moment of connecting until the connection is closed or lost; NULL while absent.
    GDBusConnection *connection;
    gulong closed_handler_id;
    GList *delayed_calls; /* of bus_call held back by a delay fault */
    // The zeroed memory from g_new0 is already a valid empty queue.
    GQueue waiting;       /* of bus_call that came while one was held, in order */
    GTask *operation;     /* start or stop in progress */
    bus_service_lost_handler lost_handler;
    void *lost_user_data;
};

// One incoming call, from on_method_call until it is answered or dropped. The return functions
// free it, so a handler must call exactly one of them and not touch the call afterwards.
struct bus_call {
    bus_object *object;
    const char *member; /* the method, or the property of a Get: names the fault target */
    const bus_method *method;
    const bus_property *property; /* of a Get, when the object has it */
    GDBusMethodInvocation *invocation;
    GVariant *parameters;
    // NULL when the service has no log, and again once the record has been handed to the log.
    json_t *record;
    fault *injected; /* the fault that applies, or NULL */
    guint delay_source;
};

/* --- calls --- */

static void bus_call_free(bus_call *call)
{
    // Still set only when the call goes unanswered; the return functions have taken the invocation
    // out by then.
    g_clear_object(&call->invocation);
    g_clear_pointer(&call->parameters, g_variant_unref);
    g_clear_pointer(&call->record, json_decref);
    g_clear_pointer(&call->injected, fault_free);
    // Without this the timer of a dropped call would fire on freed memory.
    g_clear_handle_id(&call->delay_source, g_source_remove);
    g_free(call);
}

// Completes the record and gives it to the log. This happens when a call is answered, not when it
// comes in, so the log follows the order of answers. Stealing the record makes a second attempt do
// nothing.
static void bus_call_record(bus_call *call, const char *error_name, const char *message)
{
    if (!call->record)
        return;
    if (error_name) {
        json_object_set_new(call->record, "error", json_string(error_name));
        json_object_set_new(call->record, "error_message", json_string(message));
    }
    // The mode is noted for delays and custom faults too, where the call may be answered just like
    // an ordinary one.
    if (call->injected)
        json_object_set_new(call->record, "fault", json_string(call->injected->mode));
    call_log_append(call->object->service->log,
                    static_cast<json_t *>(g_steal_pointer(&call->record)));
}

json_t *bus_call_get_record(bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    return call->record;
}

const fault *bus_call_get_fault(const bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    // Handlers see only the faults they have to act out themselves. A delay has already been
    // served when the handler runs, so it reads as no fault here, although the record still names
    // it.
    if (call->injected && call->injected->action == FAULT_ACTION_CUSTOM)
        return call->injected;
    return NULL;
}

const char *bus_call_get_sender(const bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    // The string belongs to the invocation, so it must be copied if it is needed after the call is
    // answered.
    return g_dbus_method_invocation_get_sender(call->invocation);
}

const char *bus_call_get_object_path(const bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    return call->object->path;
}

void bus_call_return(bus_call *call, GVariant *reply)
{
    g_return_if_fail(call);
    // The record is written before the reply goes out, so a caller that has its answer and then
    // asks for the records finds this call among them.
    bus_call_record(call, NULL, NULL);
    // GDBus compares the reply with the declared out arguments here and takes over the
    // invocation's reference.
    g_dbus_method_invocation_return_value(
        static_cast<GDBusMethodInvocation *>(g_steal_pointer(&call->invocation)), reply);
    bus_call_free(call);
}

// Sends a reply whose type need not match the introspection, for example "()" from a method
// declared to return "(i)". It builds the message by hand, because the usual return function
// checks the type.
void bus_call_return_unchecked(bus_call *call, GVariant *reply)
{
    g_return_if_fail(call && reply);
    // Sinking a floating reply makes it ours, so that it is released at the end whether or not
    // sending works.
    g_autoptr(GVariant) body = g_variant_ref_sink(reply);
    bus_call_record(call, NULL, NULL);
    // No GDBus return function consumes the invocation on this path, so it has to be released
    // here.
    g_autoptr(GDBusMethodInvocation)
        invocation = static_cast<GDBusMethodInvocation *>(g_steal_pointer(&call->invocation));
    g_autoptr(GDBusMessage)
        message = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(message, body);
    g_autoptr(GError) error = NULL;
    // A failed send, as on a closed connection, is only logged; the call is finished and freed
    // either way.
    if (!g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation),
                                        message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, &error))
        g_warning("%s.%s: sending the reply: %s", call->object->service->id, call->member,
                  error->message);
    bus_call_free(call);
}

void bus_call_return_error(bus_call *call, const char *error_name, const char *format, ...)
{
    g_return_if_fail(call && error_name && format);
    va_list args;
    va_start(args, format);
    // The text is formatted before the call is freed, because arguments may point into the call's
    // parameters, as the property names in the handlers below do.
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    g_debug("%s %s.%s answers %s: %s", call->object->path, call->object->service->id, call->member,
            error_name, message);
    bus_call_record(call, error_name, message);
    g_dbus_method_invocation_return_dbus_error(
        static_cast<GDBusMethodInvocation *>(g_steal_pointer(&call->invocation)), error_name,
        message);
    bus_call_free(call);
}

/* Leaves a call unanswered: once the connection closes, the bus tells the
 * caller that no reply is coming. */
static void bus_call_drop(bus_call *call)
{
    g_debug("%s.%s left unanswered", call->object->service->id, call->member);
    // The record names the error that the caller is expected to see, though no reply is sent from
    // here.
    bus_call_record(call, "org.freedesktop.DBus.Error.NoReply",
                    "the service went away without replying");
    bus_call_free(call);
}

static void bus_call_run(bus_call *call)
{
    // The handler takes over the call and may have freed it by the time this returns.
    call->method->handler(call, call->parameters, call->object->user_data);
}

static void bus_call_dispatch(bus_service *service, bus_call *call);

/* A held call is carried out; the calls that came meanwhile follow in turn, as a service that
 * answers its calls in order would answer them, until one is held again. */
static gboolean on_delay_elapsed(gpointer data)
{
    bus_call *call = static_cast<bus_call *>(data);
    bus_service *service = call->object->service;
    // Returning G_SOURCE_REMOVE ends this timer, so its id is forgotten first; otherwise
    // bus_call_free would try to remove it a second time.
    call->delay_source = 0;
    // The call leaves the list before it runs, since the handler may free it, and the loop below
    // goes on only when the list is empty.
    service->delayed_calls = g_list_remove(service->delayed_calls, call);
    bus_call_run(call);
    // Say B and C wait behind the held call A. After A, B is dispatched; if B has a delay of its
    // own it enters delayed_calls, the loop stops, and C stays queued until B's timer fires.
    while (!service->delayed_calls && !g_queue_is_empty(&service->waiting))
        bus_call_dispatch(service, static_cast<bus_call *>(g_queue_pop_head(&service->waiting)));
    return G_SOURCE_REMOVE;
}

static void drop_delayed_calls(bus_service *service)
{
    // The list is detached first, so the service no longer refers to calls that are being freed.
    GList *calls = g_steal_pointer(&service->delayed_calls);
    for (GList *l = calls; l; l = l->next)
        bus_call_drop(static_cast<bus_call *>(l->data));
    g_list_free(calls);
    // The waiting calls arrived after the held one, so they are dropped and recorded after it.
    while (!g_queue_is_empty(&service->waiting))
        bus_call_drop(static_cast<bus_call *>(g_queue_pop_head(&service->waiting)));
}

static const bus_method *find_method(const bus_object *object, const char *name)
{
    // The table ends with an entry whose name is NULL.
    for (const bus_method *method = object->methods; method->name; method++)
        if (g_str_equal(method->name, name))
            return method;
    return NULL;
}

static const bus_property *find_property(const bus_object *object, const char *name)
{
    // Unlike the method table, the property table may be NULL, which means no properties.
    for (const bus_property *property = object->properties; property && property->name; property++)
        if (g_str_equal(property->name, name))
            return property;
    return NULL;
}

// Builds the part of the record known on arrival. Handlers may add fields through
// bus_call_get_record, and bus_call_record adds the outcome.
static json_t *new_record(const bus_object *object, const char *method, const char *sender,
                          GVariant *parameters)
{
    // TRUE asks for type annotations, so the printed text can be parsed back to the same types.
    g_autofree char *text = g_variant_print(parameters, TRUE);
    json_t *record = json_object();
    json_object_set_new(record, "seq", json_integer(0)); /* numbered by the log */
    json_object_set_new(record, "service", json_string(object->service->id));
    json_object_set_new(record, "call", json_string(method));
    json_object_set_new(record, "path", json_string(object->path));
    json_object_set_new(record, "sender", json_string(sender));
    json_object_set_new(record, "gvariant", json_string(text));
    // The describer runs before the fault is chosen, so its fields are also there for calls that
    // never reach a handler.
    if (object->describer)
        object->describer(method, parameters, record, object->user_data);
    return record;
}

/* The fault of the object's own target, else of the service's. */
static fault *take_fault(bus_service *service, const char *key, const char *member)
{
    // For object key "2" of the auto rotation service, "auto-rotation/2.GetAutoRotation" is asked
    // first and "auto-rotation.GetAutoRotation" only if that gives nothing. A call therefore takes
    // one fault at most. The result belongs to the caller.
    if (key) {
        g_autofree char *target = g_strdup_printf("%s/%s.%s", service->id, key, member);
        fault *found = fault_registry_take(service->faults, target);
        if (found)
            return found;
    }
    g_autofree char *target = g_strdup_printf("%s.%s", service->id, member);
    return fault_registry_take(service->faults, target);
}

// Announces the same target names that take_fault later builds, so the two formats must change
// together. An object without a key has only the service-wide target.
static void register_fault_targets(bus_service *service, const char *key, const char *member,
                                   const char *const *custom_actions)
{
    if (!service->faults)
        return;
    g_autofree char *target = g_strdup_printf("%s.%s", service->id, member);
    fault_registry_add_target(service->faults, target, custom_actions);
    if (key) {
        g_autofree char *own = g_strdup_printf("%s/%s.%s", service->id, key, member);
        fault_registry_add_target(service->faults, own, custom_actions);
    }
}

static void on_method_call(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                           const gchar *method_name, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer user_data)
{
    bus_object *object = static_cast<bus_object *>(user_data);
    bus_service *service = object->service;

    if (service->state != SERVICE_PRESENT) {
        /* Dispatched after the service began to go away. */
        g_object_unref(invocation);
        return;
    }
    // GDBus hands over a reference to the invocation, so from here each path must answer it or let
    // go of it.
    const bus_method *method = find_method(object, method_name);
    if (!method) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no handler for this method");
        return;
    }

    bus_call *call = g_new0(bus_call, 1);
    call->object = object;
    call->method = method;
    call->member = method->name;
    call->invocation = invocation;
    // The handler may run much later, after a delay or a wait in the queue, so the parameters need
    // a reference of their own.
    call->parameters = g_variant_ref(parameters);
    if (service->log)
        call->record = new_record(object, method_name, sender, parameters);
    g_debug("%s %s.%s from %s", object->path, service->id, method_name, sender);

    /* Of the properties, only a Get of one the object has takes faults. */
    const char *key = object->key;
    // With no registry there is nothing to ask, and take_fault must not be called.
    gboolean takes_faults = service->faults != NULL;
    if (object->properties_of) {
        // A facet has no key itself; faults are aimed at the object whose properties it serves.
        key = object->properties_of->key;
        const char *interface_name = NULL;
        const char *property_name = NULL;
        if (g_str_equal(method_name, "Get")) {
            // The "&s" strings point into the parameters and are not freed.
            g_variant_get(parameters, "(&s&s)", &interface_name, &property_name);
            if (g_str_equal(interface_name, object->properties_of->interface->name))
                call->property = find_property(object->properties_of, property_name);
        }
        // A Get is known to the faults by the property's name instead of "Get", matching the
        // targets that bus_service_add registers for properties. GetAll, Set and a Get of
        // something unknown take none.
        if (call->property)
            call->member = call->property->name;
        else
            takes_faults = FALSE;
    }
    // The fault is chosen on arrival, even if the call then has to wait, so faults are handed out
    // in the order the calls came.
    if (takes_faults)
        call->injected = take_fault(service, key, call->member);
    /* Behind a held call, a call waits its turn. */
    if (service->delayed_calls) {
        g_queue_push_tail(&service->waiting, call);
        return;
    }
    bus_call_dispatch(service, call);
}

/* Carries CALL out, or answers it as its fault says. */
static void bus_call_dispatch(bus_service *service, bus_call *call)
{
    // Either the call is answered here, or a handler or the delay timer takes charge of it. A
    // waiting call gets here only when its turn comes, so its own delay starts then and not on
    // arrival.
    const bus_object *object = call->object;
    if (!call->injected) {
        bus_call_run(call);
        return;
    }
    g_info("%s %s.%s: injecting %s", object->path, service->id, call->member, call->injected->mode);
    fault_action action = call->injected->action;
    guint delay_ms = call->injected->delay_ms;
    switch (action) {
    case FAULT_ACTION_ERROR:
        bus_call_return_error(call, CAMSIM_ERROR_INJECTED, "injected fault");
        return;
    // Gives the error a bus would give for a missing service, while the service in fact stays
    // present.
    case FAULT_ACTION_SERVICE_UNKNOWN:
        bus_call_return_error(call, "org.freedesktop.DBus.Error.ServiceUnknown",
                              "The name %s was not provided by any .service files",
                              service->bus_name);
        return;
    // Having this call in delayed_calls is what makes on_method_call queue the ones that follow.
    case FAULT_ACTION_DELAY:
        service->delayed_calls = g_list_prepend(service->delayed_calls, call);
        call->delay_source = g_timeout_add(delay_ms, on_delay_elapsed, call);
        return;
    // The handler finds the fault through bus_call_get_fault and acts it out.
    case FAULT_ACTION_CUSTOM:
        bus_call_run(call);
        return;
    }
}

// The property slots stay NULL because property access arrives as method calls on the facet, where
// it is recorded and can take faults like any other call.
static const GDBusInterfaceVTable method_vtable = { on_method_call, NULL, NULL, { 0 } };

/* --- properties --- */

static void describe_properties_call(const char *method, GVariant *parameters, json_t *record,
                                     void *)
{
    // The interface name is the first argument of all three methods.
    g_autoptr(GVariant) interface_name = g_variant_get_child_value(parameters, 0);
    json_object_set_new(record, "interface",
                        json_string(g_variant_get_string(interface_name, NULL)));
    // GetAll has no second argument, so reading child 1 would be out of range for it.
    if (!g_str_equal(method, "GetAll")) {
        g_autoptr(GVariant) property = g_variant_get_child_value(parameters, 1);
        json_object_set_new(record, "property", json_string(g_variant_get_string(property, NULL)));
    }
}

static GVariant *property_value(bus_call *call, const bus_object *owner,
                                const bus_property *property)
{
    // Sinking turns the getter's floating value into a reference that the caller has to release.
    GVariant *value = g_variant_ref_sink(property->getter(call, property->name, owner->user_data));
    GDBusPropertyInfo *info = g_dbus_interface_info_lookup_property(owner->interface,
                                                                    property->name);
    // A wrong type is reported but still answered; it travels inside a variant, which can hold any
    // type.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(info->signature)))
        g_critical("%s.%s: value of type %s, declared %s", owner->path, property->name,
                   g_variant_get_type_string(value), info->signature);
    return value;
}

/* Answers InvalidArgs and returns FALSE unless INTERFACE_NAME is OWNER's. */
static gboolean require_interface(bus_call *call, const bus_object *owner,
                                  const char *interface_name)
{
    // TRUE leaves the call open for the handler to answer. After FALSE the call has been answered
    // and freed, so the handler must return at once.
    if (g_str_equal(interface_name, owner->interface->name))
        return TRUE;
    bus_call_return_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                          "No such interface \"%s\" on %s", interface_name, owner->path);
    return FALSE;
}

static void handle_properties_get(bus_call *call, GVariant *parameters, void *user_data)
{
    const bus_object *owner = static_cast<const bus_object *>(user_data);
    const char *interface_name = NULL;
    const char *property_name = NULL;
    g_variant_get(parameters, "(&s&s)", &interface_name, &property_name);
    if (!require_interface(call, owner, interface_name))
        return;
    // on_method_call has already looked the property up, so the fault target and the value served
    // come from the same table entry.
    if (!call->property) {
        bus_call_return_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                              "No such property \"%s\"", property_name);
        return;
    }
    // The "v" in the reply takes its own reference, which is why the one held here is still
    // released on return.
    g_autoptr(GVariant) value = property_value(call, owner, call->property);
    if (call->record)
        json_object_set_new(call->record, "value", variant_to_json(value));
    bus_call_return(call, g_variant_new("(v)", value));
}

static void handle_properties_get_all(bus_call *call, GVariant *parameters, void *user_data)
{
    const bus_object *owner = static_cast<const bus_object *>(user_data);
    const char *interface_name = NULL;
    g_variant_get(parameters, "(&s)", &interface_name);
    if (!require_interface(call, owner, interface_name))
        return;
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    // The table cannot be NULL here, because a facet is only made for an object with at least one
    // property.
    for (const bus_property *property = owner->properties; property->name; property++) {
        g_autoptr(GVariant) value = property_value(call, owner, property);
        g_variant_builder_add(&values, "{sv}", property->name, value);
    }
    // Passing the builder to g_variant_new ends and clears it, so it needs no cleanup of its own.
    bus_call_return(call, g_variant_new("(a{sv})", &values));
}

static void handle_properties_set(bus_call *call, GVariant *parameters, void *user_data)
{
    const bus_object *owner = static_cast<const bus_object *>(user_data);
    const char *interface_name = NULL;
    const char *property_name = NULL;
    // The NULL skips the new value, which is not used.
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, NULL);
    if (!require_interface(call, owner, interface_name))
        return;
    // Every Set is refused, with a different error for an unknown property than for a known one.
    if (!find_property(owner, property_name)) {
        bus_call_return_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                              "No such property \"%s\"", property_name);
        return;
    }
    bus_call_return_error(call, "org.freedesktop.DBus.Error.PropertyReadOnly",
                          "Property \"%s\" is not writable", property_name);
}

// Served by the facet. Nothing registers fault targets for these names; property faults go by the
// property's name.
static const bus_method properties_methods[] = {
    { "Get", handle_properties_get, NULL },
    { "GetAll", handle_properties_get_all, NULL },
    { "Set", handle_properties_set, NULL },
    { NULL, NULL, NULL },
};

/* --- objects --- */

static void bus_object_free(gpointer data)
{
    bus_object *object = static_cast<bus_object *>(data);
    g_free(object->path);
    g_free(object->key);
    // This also ends the interface pointer, which lies inside the node.
    g_clear_pointer(&object->node, g_dbus_node_info_unref);
    g_free(object);
}

bus_service *bus_service_new(const char *id, const char *bus_name, call_log *log,
                             fault_registry *faults)
{
    // The name must be a well-known one; a unique name such as ":1.5" is given out by the bus and
    // cannot be requested.
    g_return_val_if_fail(id && g_dbus_is_name(bus_name) && !g_dbus_is_unique_name(bus_name), NULL);
    bus_service *service = g_new0(bus_service, 1);
    service->id = g_strdup(id);
    service->bus_name = g_strdup(bus_name);
    service->log = log;
    service->faults = faults;
    // The array frees its objects, so bus_service_free only has to release the array.
    service->objects = g_ptr_array_new_with_free_func(bus_object_free);
    service->state = SERVICE_ABSENT;
    return service;
}

static void unregister_objects(bus_service *service)
{
    for (guint i = 0; i < service->objects->len; i++) {
        bus_object *object = static_cast<bus_object *>(g_ptr_array_index(service->objects, i));
        // An id of 0 means not registered, as for the objects left over when register_objects
        // gives up partway.
        if (object->registration_id)
            g_dbus_connection_unregister_object(service->connection, object->registration_id);
        object->registration_id = 0;
    }
}

// Lets go of the connection without closing it; the callers close it first unless it is already
// closed. Unregistering and disconnecting the signal both need the connection, so the reference
// goes last.
static void release_connection(bus_service *service)
{
    if (!service->connection)
        return;
    unregister_objects(service);
    g_clear_signal_handler(&service->closed_handler_id, service->connection);
    g_clear_object(&service->connection);
}

void bus_service_free(bus_service *service)
{
    if (!service)
        return;
    /* Stopping normally comes first; whatever is left goes unanswered. */
    g_warn_if_fail(!service->operation);
    // Dropping calls reads their object and service and writes to the log, so it must come before
    // any of the freeing below.
    drop_delayed_calls(service);
    // With no callback the close finishes by itself after the service is gone. The signal handler
    // is disconnected right after, so it cannot reach freed memory.
    if (service->connection)
        g_dbus_connection_close(service->connection, NULL, NULL, NULL);
    release_connection(service);
    g_ptr_array_unref(service->objects);
    g_free(service->id);
    g_free(service->bus_name);
    g_free(service);
}

static GDBusInterfaceInfo *parse_interface(const char *xml, const char *interface_name,
                                           const char *path, GDBusNodeInfo **node, GError **error)
{
    *node = g_dbus_node_info_new_for_xml(xml, error);
    if (!*node) {
        g_prefix_error(error, "introspection of %s: ", path);
        return NULL;
    }
    // The result points into the node and lives only as long as it. If the interface is missing
    // the node is still set, and the caller has to release it.
    GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface(*node, interface_name);
    if (!interface)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "introspection of %s declares no interface %s", path, interface_name);
    return interface;
}

// Compares both ways: a declared method without a handler and a handler without a declaration are
// both refused, so a mismatch shows up when the object is added and not at the first call.
static gboolean check_methods(const GDBusInterfaceInfo *interface, const bus_method *methods,
                              GError **error)
{
    for (GDBusMethodInfo **info = interface->methods; info && *info; info++) {
        bool handled = false;
        for (const bus_method *method = methods; method->name; method++)
            handled = handled || g_str_equal(method->name, (*info)->name);
        if (!handled) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s.%s has no handler",
                        interface->name, (*info)->name);
            return FALSE;
        }
    }
    for (const bus_method *method = methods; method->name; method++) {
        if (!g_dbus_interface_info_lookup_method(const_cast<GDBusInterfaceInfo *>(interface),
                                                 method->name)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "handler for %s, which %s does not declare", method->name, interface->name);
            return FALSE;
        }
    }
    return TRUE;
}

// Compares both ways like check_methods, except that a property which cannot be read needs no
// getter.
static gboolean check_properties(const GDBusInterfaceInfo *interface,
                                 const bus_property *properties, GError **error)
{
    for (GDBusPropertyInfo **info = interface->properties; info && *info; info++) {
        bool served = false;
        for (const bus_property *property = properties; property && property->name; property++)
            served = served || g_str_equal(property->name, (*info)->name);
        if (!served && ((*info)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "property %s.%s has no getter",
                        interface->name, (*info)->name);
            return FALSE;
        }
    }
    for (const bus_property *property = properties; property && property->name; property++) {
        if (!g_dbus_interface_info_lookup_property(const_cast<GDBusInterfaceInfo *>(interface),
                                                   property->name)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "getter for %s, which %s does not declare", property->name,
                        interface->name);
            return FALSE;
        }
    }
    return TRUE;
}

gboolean bus_service_add(bus_service *service, const bus_object_info *info, GError **error)
{
    g_return_val_if_fail(service && info && g_variant_is_object_path(info->path) &&
                             info->introspection_xml && info->interface_name && info->methods,
                         FALSE);
    // Objects are registered on the bus only during a start, so one added later would not be
    // reachable until the next start.
    g_return_val_if_fail(service->state == SERVICE_ABSENT, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);

    g_autoptr(GDBusNodeInfo) node = NULL;
    GDBusInterfaceInfo *interface = parse_interface(info->introspection_xml, info->interface_name,
                                                    info->path, &node, error);
    // All checks come before the first change to the service or the registry, so a refused object
    // leaves no trace in either.
    if (!interface || !check_methods(interface, info->methods, error) ||
        !check_properties(interface, info->properties, error))
        return FALSE;
    gboolean has_properties = info->properties && info->properties->name;

    g_autoptr(GDBusNodeInfo) facet_node = NULL;
    GDBusInterfaceInfo *facet_interface = NULL;
    if (has_properties) {
        facet_interface = parse_interface(properties_xml, PROPERTIES_INTERFACE, info->path,
                                          &facet_node, error);
        // The XML is a constant of this code, so a failure here is a programming error and not one
        // to report to the caller.
        g_assert(facet_interface);
    }

    for (const bus_method *method = info->methods; method->name; method++)
        register_fault_targets(service, info->key, method->name, method->custom_fault_actions);
    for (const bus_property *property = info->properties; property && property->name; property++)
        register_fault_targets(service, info->key, property->name, property->custom_fault_actions);

    bus_object *object = g_new0(bus_object, 1);
    object->service = service;
    // Path and key are copied, so the caller may free its strings right after the call.
    object->path = g_strdup(info->path);
    object->key = g_strdup(info->key);
    object->interface = interface;
    // Only ownership of the node moves; its address stays the same, so the interface pointer set
    // above remains valid.
    object->node = static_cast<GDBusNodeInfo *>(g_steal_pointer(&node));
    object->methods = info->methods;
    object->properties = has_properties ? info->properties : NULL;
    object->describer = info->describer;
    object->user_data = info->user_data;
    g_ptr_array_add(service->objects, object);

    if (has_properties) {
        bus_object *facet = g_new0(bus_object, 1);
        facet->service = service;
        facet->path = g_strdup(info->path);
        facet->interface = facet_interface;
        facet->node = static_cast<GDBusNodeInfo *>(g_steal_pointer(&facet_node));
        facet->methods = properties_methods;
        // Marks the object as a facet for on_method_call, while user_data hands the same owner to
        // the handlers.
        facet->properties_of = object;
        facet->describer = describe_properties_call;
        facet->user_data = object;
        g_ptr_array_add(service->objects, facet);
    }
    return TRUE;
}

gboolean bus_service_add_object(bus_service *service, const char *object_path,
                                const char *introspection_xml, const char *interface_name,
                                const bus_method *methods, bus_call_describer describer,
                                void *user_data, GError **error)
{
    // The zeroed fields leave the object without a key and without properties, so its faults have
    // service-wide targets only.
    bus_object_info info = {};
    info.path = object_path;
    info.introspection_xml = introspection_xml;
    info.interface_name = interface_name;
    info.methods = methods;
    info.describer = describer;
    info.user_data = user_data;
    return bus_service_add(service, &info, error);
}

const char *bus_service_get_id(const bus_service *service)
{
    g_return_val_if_fail(service, NULL);
    return service->id;
}

const char *bus_service_get_bus_name(const bus_service *service)
{
    g_return_val_if_fail(service, NULL);
    return service->bus_name;
}

gboolean bus_service_is_present(const bus_service *service)
{
    g_return_val_if_fail(service, FALSE);
    return service->state == SERVICE_PRESENT;
}

void bus_service_set_lost_handler(bus_service *service, bus_service_lost_handler handler,
                                  void *user_data)
{
    g_return_if_fail(service);
    service->lost_handler = handler;
    service->lost_user_data = user_data;
}

// Runs only for a close this code did not ask for, since the handler is disconnected wherever the
// service closes the connection itself. It may come in the middle of a start or stop; that
// operation then finds the connection NULL and finishes in its own callback.
static void on_connection_closed(GDBusConnection *, gboolean, GError *error, gpointer user_data)
{
    bus_service *service = static_cast<bus_service *>(user_data);
    if (!service->lost_handler)
        g_warning("%s: connection to the bus lost: %s", service->id,
                  error ? error->message : "closed");
    drop_delayed_calls(service);
    release_connection(service);
    service->state = SERVICE_ABSENT;
    // Called last, when the service is already absent and clean of calls. If an operation is still
    // pending, a new start from the handler is answered with G_IO_ERROR_BUSY.
    if (service->lost_handler)
        service->lost_handler(service, error, service->lost_user_data);
}

/* --- bounded operations --- */

/* Start and stop run as a GTask whose cancellable fires after the timeout. */
struct operation_data {
    bus_service *service;
    guint timeout_ms;
    guint timeout_source;
    // Tells a cancellation made by the timer from other errors in operation_fail.
    gboolean timed_out;
};

static void operation_data_free(gpointer data)
{
    operation_data *op = static_cast<operation_data *>(data);
    // The timer points to the task, so it must not outlive it.
    g_clear_handle_id(&op->timeout_source, g_source_remove);
    g_free(op);
}

static operation_data *operation_get_data(GTask *task)
{
    return static_cast<operation_data *>(g_task_get_task_data(task));
}

static gboolean on_operation_timeout(gpointer data)
{
    GTask *task = G_TASK(data);
    operation_data *op = operation_get_data(task);
    // The source ends with this callback, so its id must not be removed again later.
    op->timeout_source = 0;
    op->timed_out = TRUE;
    // Only cancels. The pending D-Bus step then returns with an error, and its callback cleans up
    // and ends the operation.
    g_cancellable_cancel(g_task_get_cancellable(task));
    return G_SOURCE_REMOVE;
}

/* Returns the task when the operation has work to do; otherwise it has
 * already completed (nothing to do, or another operation is running). */
static GTask *operation_begin(bus_service *service, service_state goal, guint timeout_ms,
                              gpointer source_tag, GAsyncReadyCallback callback, gpointer user_data)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_autoptr(GTask) task = g_task_new(NULL, cancellable, callback, user_data);
    g_task_set_source_tag(task, source_tag);
    // The running operation is left alone; only the new request fails. The result reaches the
    // callback from the main loop, not from inside this function.
    if (service->operation) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_BUSY,
                                "%s: a start or stop is already in progress", service->id);
        return NULL;
    }
    // Stopping an absent service or starting a present one succeeds without any bus traffic.
    if (service->state == goal) {
        g_task_return_boolean(task, TRUE);
        return NULL;
    }
    operation_data *op = g_new0(operation_data, 1);
    op->service = service;
    op->timeout_ms = timeout_ms;
    op->timeout_source = g_timeout_add(timeout_ms, on_operation_timeout, task);
    g_task_set_task_data(task, op, operation_data_free);
    // A borrowed pointer. The reference returned below passes from callback to callback until
    // operation_fail or operation_succeed drops it.
    service->operation = task;
    return static_cast<GTask *>(g_steal_pointer(&task));
}

/* Ends the operation with ERROR (taken), rewording the cancellation that the
 * timeout caused. */
static void operation_fail(GTask *task, GError *error, const char *what)
{
    operation_data *op = operation_get_data(task);
    if (op->timed_out && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_clear_error(&error);
        g_set_error(&error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %u ms",
                    op->timeout_ms);
    }
    g_prefix_error(&error, "%s: %s: ", op->service->id, what);
    // Returning the task can run the caller's callback at once, and that may begin the next
    // operation, so this one has to be cleared first.
    op->service->operation = NULL;
    g_clear_handle_id(&op->timeout_source, g_source_remove);
    g_task_return_error(task, error);
    g_object_unref(task);
}

static void operation_succeed(GTask *task)
{
    operation_data *op = operation_get_data(task);
    // Cleared before the result is returned, for the same reason as in operation_fail.
    op->service->operation = NULL;
    g_clear_handle_id(&op->timeout_source, g_source_remove);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

static gboolean operation_finish(gpointer source_tag, GAsyncResult *result, GError **error)
{
    g_return_val_if_fail(g_task_is_valid(result, NULL), FALSE);
    // The tag is the address of the public start or stop function, so the result of a start is not
    // accepted by bus_service_stop_finish.
    g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == source_tag, FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}

/* --- start --- */

static void start_failed(GTask *task, GError *error, const char *what)
{
    bus_service *service = operation_get_data(task)->service;
    // The connection is NULL if connecting failed, or if on_connection_closed has released it
    // meanwhile.
    if (service->connection)
        g_dbus_connection_close(service->connection, NULL, NULL, NULL);
    release_connection(service);
    // The state is settled before the task returns, so the caller's callback sees an absent
    // service and may start it again.
    service->state = SERVICE_ABSENT;
    operation_fail(task, error, what);
}

static void on_name_requested(GObject *source, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    bus_service *service = operation_get_data(task)->service;
    GError *error = NULL;
    g_autoptr(GVariant)
        reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        start_failed(task, error, "RequestName");
        return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    // As the request asks not to be queued, a name held by someone else gives answer 3, which ends
    // here as G_IO_ERROR_EXISTS.
    if (answer != NAME_REPLY_PRIMARY_OWNER && answer != NAME_REPLY_ALREADY_OWNER) {
        g_set_error(&error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                    "%s is owned by another connection (answer %u)", service->bus_name, answer);
        start_failed(task, error, "RequestName");
        return;
    }
    // Calls are accepted from here on, before the caller learns that the start succeeded.
    service->state = SERVICE_PRESENT;
    g_info("%s: present as %s (%s)", service->id, service->bus_name,
           g_dbus_connection_get_unique_name(service->connection));
    operation_succeed(task);
}

static gboolean register_objects(bus_service *service, GError **error)
{
    for (guint i = 0; i < service->objects->len; i++) {
        bus_object *object = static_cast<bus_object *>(g_ptr_array_index(service->objects, i));
        // The id is kept for unregistering. After a failure the earlier objects stay registered
        // until start_failed releases the connection.
        object->registration_id = g_dbus_connection_register_object(
            service->connection, object->path, object->interface, &method_vtable, object, NULL,
            error);
        if (!object->registration_id) {
            g_prefix_error(error, "registering %s: ", object->path);
            return FALSE;
        }
    }
    return TRUE;
}

static void on_connected(GObject *, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    bus_service *service = operation_get_data(task)->service;
    GError *error = NULL;
    service->connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (!service->connection) {
        start_failed(task, error, "connecting to the system bus");
        return;
    }
    // A lost bus is handled by on_connection_closed and must not end the whole process.
    g_dbus_connection_set_exit_on_close(service->connection, FALSE);
    service->closed_handler_id = g_signal_connect(service->connection, "closed",
                                                  G_CALLBACK(on_connection_closed), service);
    // The objects are registered before the name is requested, so whoever sees the name appear
    // finds the objects behind it.
    if (!register_objects(service, &error)) {
        start_failed(task, error, "registering objects");
        return;
    }
    g_dbus_connection_call(service->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", service->bus_name, NAME_FLAG_DO_NOT_QUEUE),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                           (int)operation_get_data(task)->timeout_ms, g_task_get_cancellable(task),
                           on_name_requested, task);
}

void bus_service_start(bus_service *service, guint timeout_ms, GAsyncReadyCallback callback,
                       gpointer user_data)
{
    g_return_if_fail(service);
    // The function's own address is the tag that bus_service_start_finish checks.
    GTask *task = operation_begin(service, SERVICE_PRESENT, timeout_ms,
                                  reinterpret_cast<gpointer>(bus_service_start), callback,
                                  user_data);
    if (!task)
        return;
    GError *error = NULL;
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!address) {
        // Nothing has been changed yet, so the state is still absent and start_failed is not
        // needed.
        operation_fail(task, error, "finding the system bus");
        return;
    }
    service->state = SERVICE_STARTING;
    // A private connection, not the shared one of g_bus_get, so closing it takes away this service
    // alone.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        NULL, g_task_get_cancellable(task), on_connected, task);
}

gboolean bus_service_start_finish(GAsyncResult *result, GError **error)
{
    return operation_finish(reinterpret_cast<gpointer>(bus_service_start), result, error);
}

/* --- stop --- */

static void on_connection_closed_by_us(GObject *source, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    bus_service *service = operation_get_data(task)->service;
    GError *error = NULL;
    gboolean closed = g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!closed) /* timed out: let the close go on by itself */
        g_dbus_connection_close(service->connection, NULL, NULL, NULL);
    g_clear_object(&service->connection);
    // The service counts as absent even when closing took too long; the error only tells the
    // caller that the close was not confirmed.
    service->state = SERVICE_ABSENT;
    if (!closed) {
        operation_fail(task, error, "closing the connection");
        return;
    }
    g_info("%s: absent", service->id);
    operation_succeed(task);
}

static void on_name_released(GObject *source, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    bus_service *service = operation_get_data(task)->service;
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant)
        reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    /* Closing the connection drops the name anyway; a connection the bus
     * closed meanwhile is reported as lost. */
    if (!reply && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        g_warning("%s: ReleaseName: %s", service->id, error->message);

    // Calls held until now go unanswered; closing the connection below lets the bus tell their
    // callers.
    drop_delayed_calls(service);
    if (!service->connection) {
        /* The bus went away meanwhile; on_connection_closed cleaned up. */
        operation_succeed(task);
        return;
    }
    unregister_objects(service);
    // Disconnected before closing, so a wanted stop is not reported as a lost connection.
    g_clear_signal_handler(&service->closed_handler_id, service->connection);
    // If the timeout has already passed, the cancellable is cancelled and this close ends in an
    // error, which on_connection_closed_by_us handles.
    g_dbus_connection_close(service->connection, g_task_get_cancellable(task),
                            on_connection_closed_by_us, task);
}

void bus_service_stop(bus_service *service, guint timeout_ms, GAsyncReadyCallback callback,
                      gpointer user_data)
{
    g_return_if_fail(service);
    GTask *task = operation_begin(service, SERVICE_ABSENT, timeout_ms,
                                  reinterpret_cast<gpointer>(bus_service_stop), callback,
                                  user_data);
    if (!task)
        return;
    /* From here on calls are no longer answered. */
    service->state = SERVICE_STOPPING;
    // With no other operation running the state was present, so the connection is set here.
    // Releasing the name comes first, so new callers stop finding the service before its
    // connection closes.
    g_dbus_connection_call(service->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", service->bus_name), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, (int)timeout_ms, g_task_get_cancellable(task),
                           on_name_released, task);
}

gboolean bus_service_stop_finish(GAsyncResult *result, GError **error)
{
    return operation_finish(reinterpret_cast<gpointer>(bus_service_stop), result, error);
}
