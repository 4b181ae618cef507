// Puts simulated services on the system bus, each over a connection of its own, and passes their
// method calls to tables of handlers. Objects are added while a service is absent; a start
// connects, registers them and requests the name, and a stop releases the name and closes the
// connection, each as a chain of callbacks around one GTask. An incoming call becomes a bus_call,
// which may meet an injected fault before or instead of its handler, and its record goes to the
// log when it is answered or dropped. Nothing here locks, so calls and callbacks belong in one
// main context.
#define G_LOG_DOMAIN "camsim-bus"

#include "bus_service.h"

#include "api/camsim_api.h"

#include <string.h>

/* RequestName flag and replies (org.freedesktop.DBus). */
#define NAME_FLAG_DO_NOT_QUEUE 4u
#define NAME_REPLY_PRIMARY_OWNER 1u
#define NAME_REPLY_ALREADY_OWNER 4u

// A normal life runs ABSENT, STARTING, PRESENT, STOPPING and back to ABSENT. A failed start or a
// lost connection also leads to ABSENT. Method calls reach handlers only in PRESENT, and objects
// can be added only in ABSENT.
enum service_state {
    SERVICE_ABSENT,
    SERVICE_STARTING,
    SERVICE_PRESENT,
    SERVICE_STOPPING,
};

// One object path with one interface. It owns the path and the node; the method table, describer
// and user data are borrowed and have to stay valid as long as the service. The object itself is
// the user data of its D-Bus registration, which is how on_method_call finds its service.
struct bus_object {
    bus_service *service;
    char *path;
    GDBusNodeInfo *node;
    GDBusInterfaceInfo *interface; /* borrowed from node */
    const bus_method *methods;
    bus_call_describer describer;
    void *user_data;
    // 0 while not registered; it is only meaningful together with the service's current
    // connection.
    guint registration_id;
};

struct bus_service {
    char *id;
    char *bus_name;
    // The log and the fault registry are borrowed and may each be NULL: without a log no records
    // are built, and without a registry no faults are looked up.
    call_log *log;
    fault_registry *faults;
    GPtrArray *objects; /* of bus_object */
    service_state state;
    GDBusConnection *connection;
    // Kept so that the "closed" handler can be disconnected before a close made on purpose, which
    // would otherwise be reported as a lost connection.
    gulong closed_handler_id;
    GList *delayed_calls; /* of bus_call held back by a delay fault */
    // Borrowed: the reference belongs to the running callback chain, and operation_fail or
    // operation_succeed clears this field before giving it up. Non-NULL makes a further start or
    // stop fail with G_IO_ERROR_BUSY.
    GTask *operation;     /* start or stop in progress */
    bus_service_lost_handler lost_handler;
    void *lost_user_data;
};

// One method call from its arrival until it is answered or dropped, either of which frees it. It
// owns the invocation, parameters, record and fault, while object and method are borrowed from the
// service. A handler may answer later than it returns, but has to answer once and must not touch
// the call afterwards.
struct bus_call {
    bus_object *object;
    const bus_method *method;
    GDBusMethodInvocation *invocation;
    GVariant *parameters;
    json_t *record;
    fault *injected; /* the fault that applies, or NULL */
    // Timer of a delay fault, or 0; non-zero only while the call is in the service's
    // delayed_calls.
    guint delay_source;
};

/* --- calls --- */

static void bus_call_free(bus_call *call)
{
    g_clear_object(&call->invocation);
    g_clear_pointer(&call->parameters, g_variant_unref);
    g_clear_pointer(&call->record, json_decref);
    g_clear_pointer(&call->injected, fault_free);
    g_clear_handle_id(&call->delay_source, g_source_remove);
    g_free(call);
}

// Completes the record and hands it to the log. The pointer is stolen, so the record is logged at
// most once and bus_call_free finds nothing left to release. ERROR_NAME is NULL for a successful
// answer. The fault's mode is noted even when the handler answered normally, as after a delay.
static void bus_call_record(bus_call *call, const char *error_name, const char *message)
{
    if (!call->record)
        return;
    if (error_name) {
        json_object_set_new(call->record, "error", json_string(error_name));
        json_object_set_new(call->record, "error_message", json_string(message));
    }
    if (call->injected)
        json_object_set_new(call->record, "fault", json_string(call->injected->mode));
    call_log_append(call->object->service->log, static_cast<json_t *>(
                                                    g_steal_pointer(&call->record)));
}

// The record stays owned by the call and is NULL when the service has no log. A handler can add
// fields to it until it answers, when it passes to the log.
json_t *bus_call_get_record(bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    return call->record;
}

const fault *bus_call_get_fault(const bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    // Only custom faults are for the handler to act out. A delayed call reaches its handler with a
    // fault set too, but the delay is already over, so the handler gets NULL and answers as usual.
    if (call->injected && call->injected->action == FAULT_ACTION_CUSTOM)
        return call->injected;
    return NULL;
}

// The string belongs to the invocation, so it has to be copied if it is needed after the call has
// been answered.
const char *bus_call_get_sender(const bus_call *call)
{
    g_return_val_if_fail(call, NULL);
    return g_dbus_method_invocation_get_sender(call->invocation);
}

void bus_call_return(bus_call *call, GVariant *reply)
{
    g_return_if_fail(call);
    // Logged before the answer is sent, so that a client that has its reply can already find the
    // call in the log.
    bus_call_record(call, NULL, NULL);
    // GDBus takes over the invocation with the answer; stealing the pointer keeps bus_call_free
    // from releasing it a second time.
    g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation *>(
                                              g_steal_pointer(&call->invocation)),
                                          reply);
    bus_call_free(call);
}

void bus_call_return_error(bus_call *call, const char *error_name, const char *format, ...)
{
    g_return_if_fail(call && error_name && format);
    va_list args;
    va_start(args, format);
    // Formatted before anything is released, because the arguments may point into data that the
    // call owns.
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    g_debug("%s.%s answers %s: %s", call->object->service->id, call->method->name, error_name,
            message);
    bus_call_record(call, error_name, message);
    g_dbus_method_invocation_return_dbus_error(static_cast<GDBusMethodInvocation *>(
                                                   g_steal_pointer(&call->invocation)),
                                               error_name, message);
    bus_call_free(call);
}

/* Leaves a call unanswered: once the connection closes, the bus tells the
 * caller that no reply is coming. */
static void bus_call_drop(bus_call *call)
{
    g_debug("%s.%s left unanswered", call->object->service->id, call->method->name);
    bus_call_record(call, "org.freedesktop.DBus.Error.NoReply",
                    "the service went away without replying");
    bus_call_free(call);
}

static void bus_call_run(bus_call *call)
{
    call->method->handler(call, call->parameters, call->object->user_data);
}

static gboolean on_delay_elapsed(gpointer data)
{
    bus_call *call = static_cast<bus_call *>(data);
    bus_service *service = call->object->service;
    // The source ends with this callback, so its id is forgotten first; otherwise bus_call_free
    // would try to remove a source that no longer exists.
    call->delay_source = 0;
    // Taken off the list before the handler runs, since the handler may answer and free the call,
    // and the list must not keep a dangling pointer.
    service->delayed_calls = g_list_remove(service->delayed_calls, call);
    bus_call_run(call);
    return G_SOURCE_REMOVE;
}

// Ends the calls still waiting on a delay fault, without an answer. The list is detached first, so
// the service no longer refers to calls that are being freed; freeing each one also removes its
// timer.
static void drop_delayed_calls(bus_service *service)
{
    GList *calls = g_steal_pointer(&service->delayed_calls);
    for (GList *l = calls; l; l = l->next)
        bus_call_drop(static_cast<bus_call *>(l->data));
    g_list_free(calls);
}

static const bus_method *find_method(const bus_object *object, const char *name)
{
    // The table ends with an entry whose name is NULL.
    for (const bus_method *method = object->methods; method->name; method++)
        if (g_str_equal(method->name, name))
            return method;
    return NULL;
}

static json_t *new_record(const bus_object *object, const char *method, const char *sender,
                          GVariant *parameters)
{
    // Printed with type annotations, so that the text also tells apart values that look alike,
    // such as a 32-bit and a 64-bit integer.
    g_autofree char *text = g_variant_print(parameters, TRUE);
    json_t *record = json_object();
    json_object_set_new(record, "seq", json_integer(0)); /* numbered by the log */
    json_object_set_new(record, "service", json_string(object->service->id));
    json_object_set_new(record, "call", json_string(method));
    json_object_set_new(record, "sender", json_string(sender));
    json_object_set_new(record, "gvariant", json_string(text));
    // Runs before the handler and before a fault is applied, so its fields are in the record even
    // for a call that is then failed on purpose.
    if (object->describer)
        object->describer(method, parameters, record, object->user_data);
    return record;
}

// Entry point for calls on the registered objects. It takes over the invocation, which has to be
// answered or released on every path. The fault is fetched once per call and decides the rest:
// error and service-unknown faults answer at once without the handler, a delay postpones the
// handler, and a custom fault or none runs it right away.
static void on_method_call(GDBusConnection *, const gchar *sender, const gchar *,
                           const gchar *, const gchar *method_name, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer user_data)
{
    bus_object *object = static_cast<bus_object *>(user_data);
    bus_service *service = object->service;

    if (service->state != SERVICE_PRESENT) {
        /* Dispatched after the service began to go away. */
        g_object_unref(invocation);
        return;
    }
    const bus_method *method = find_method(object, method_name);
    if (!method) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no handler for this method");
        return;
    }

    bus_call *call = g_new0(bus_call, 1);
    call->object = object;
    call->method = method;
    call->invocation = invocation;
    // An own reference, because a delayed call needs its parameters after this function has
    // returned.
    call->parameters = g_variant_ref(parameters);
    if (service->log)
        call->record = new_record(object, method_name, sender, parameters);
    g_debug("%s.%s from %s", service->id, method_name, sender);

    if (service->faults) {
        // Targets are "ID.METHOD", as registered in bus_service_add_object: SendEvent on the
        // service "event-producer" looks up "event-producer.SendEvent".
        g_autofree char *target = g_strdup_printf("%s.%s", service->id, method_name);
        call->injected = fault_registry_take(service->faults, target);
    }
    if (!call->injected) {
        bus_call_run(call);
        return;
    }
    g_info("%s.%s: injecting %s", service->id, method_name, call->injected->mode);
    fault_action action = call->injected->action;
    guint delay_ms = call->injected->delay_ms;
    switch (action) {
    case FAULT_ACTION_ERROR:
        bus_call_return_error(call, CAMSIM_ERROR_INJECTED, "injected fault");
        return;
    case FAULT_ACTION_SERVICE_UNKNOWN:
        // Gives the client the error it would see if nobody owned the name, although the service
        // stays on the bus.
        bus_call_return_error(call, "org.freedesktop.DBus.Error.ServiceUnknown",
                              "The name %s was not provided by any .service files",
                              service->bus_name);
        return;
    case FAULT_ACTION_DELAY:
        // Listed so that a stop, a lost connection or bus_service_free can end the call before its
        // timer fires.
        service->delayed_calls = g_list_prepend(service->delayed_calls, call);
        call->delay_source = g_timeout_add(delay_ms, on_delay_elapsed, call);
        return;
    case FAULT_ACTION_CUSTOM:
        bus_call_run(call);
        return;
    }
}

static const GDBusInterfaceVTable method_vtable = { on_method_call, NULL, NULL, { 0 } };

/* --- objects --- */

static void bus_object_free(gpointer data)
{
    bus_object *object = static_cast<bus_object *>(data);
    g_free(object->path);
    // The interface description lies inside the node and goes with it, so it is not released
    // separately.
    g_clear_pointer(&object->node, g_dbus_node_info_unref);
    g_free(object);
}

bus_service *bus_service_new(const char *id, const char *bus_name, call_log *log,
                             fault_registry *faults)
{
    // Needs a well-known name: a unique one such as ":1.5" is assigned by the bus and cannot be
    // requested.
    g_return_val_if_fail(id && g_dbus_is_name(bus_name) && !g_dbus_is_unique_name(bus_name),
                         NULL);
    bus_service *service = g_new0(bus_service, 1);
    service->id = g_strdup(id);
    service->bus_name = g_strdup(bus_name);
    service->log = log;
    service->faults = faults;
    service->objects = g_ptr_array_new_with_free_func(bus_object_free);
    service->state = SERVICE_ABSENT;
    return service;
}

// Needs the connection to be still set. Ids are reset to 0, which makes a second pass harmless and
// lets the next start register the objects again on a new connection.
static void unregister_objects(bus_service *service)
{
    for (guint i = 0; i < service->objects->len; i++) {
        bus_object *object = static_cast<bus_object *>(g_ptr_array_index(service->objects, i));
        if (object->registration_id)
            g_dbus_connection_unregister_object(service->connection, object->registration_id);
        object->registration_id = 0;
    }
}

// Lets go of the connection without closing it; where it is still open, callers begin the close
// first. The objects and the signal handler have to go before the reference, as both are removed
// through the connection. Does nothing when there is no connection.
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
    // NULL is accepted. No start or stop may be running, because its callbacks would still use the
    // service.
    if (!service)
        return;
    /* Stopping normally comes first; whatever is left goes unanswered. */
    g_warn_if_fail(!service->operation);
    drop_delayed_calls(service);
    // The close runs asynchronously and nobody waits for it. The "closed" handler is disconnected
    // right after, so the freed service is not called back.
    if (service->connection)
        g_dbus_connection_close(service->connection, NULL, NULL, NULL);
    release_connection(service);
    g_ptr_array_unref(service->objects);
    g_free(service->id);
    g_free(service->bus_name);
    g_free(service);
}

gboolean bus_service_add_object(bus_service *service, const char *object_path,
                                const char *introspection_xml, const char *interface_name,
                                const bus_method *methods, bus_call_describer describer,
                                void *user_data, GError **error)
{
    g_return_val_if_fail(service && g_variant_is_object_path(object_path) && introspection_xml &&
                             interface_name && methods,
                         FALSE);
    // Objects are registered during a start, so one added later would not be on the bus.
    g_return_val_if_fail(service->state == SERVICE_ABSENT, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(introspection_xml, error);
    if (!node) {
        g_prefix_error(error, "introspection of %s: ", object_path);
        return FALSE;
    }
    GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface(node, interface_name);
    if (!interface) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "introspection of %s declares no interface %s", object_path, interface_name);
        return FALSE;
    }
    // The table and the XML have to agree in both directions. This loop refuses a declared method
    // without a handler, the next one a handler for an undeclared method, so a mistake shows up
    // when the object is added and not at the first call.
    for (GDBusMethodInfo **info = interface->methods; info && *info; info++) {
        bool handled = false;
        for (const bus_method *method = methods; method->name; method++)
            handled = handled || g_str_equal(method->name, (*info)->name);
        if (!handled) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "%s.%s has no handler", interface_name, (*info)->name);
            return FALSE;
        }
    }
    for (const bus_method *method = methods; method->name; method++) {
        if (!g_dbus_interface_info_lookup_method(interface, method->name)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "handler for %s, which %s does not declare", method->name,
                        interface_name);
            return FALSE;
        }
        if (service->faults) {
            g_autofree char *target = g_strdup_printf("%s.%s", service->id, method->name);
            // Makes the method known as a fault target, together with the custom actions that its
            // handler can act out.
            fault_registry_add_target(service->faults, target, method->custom_fault_actions);
        }
    }

    bus_object *object = g_new0(bus_object, 1);
    object->service = service;
    object->path = g_strdup(object_path);
    // Points into the node, whose ownership moves to the object on the next line, so the pointer
    // stays valid.
    object->interface = interface;
    object->node = static_cast<GDBusNodeInfo *>(g_steal_pointer(&node));
    object->methods = methods;
    object->describer = describer;
    object->user_data = user_data;
    g_ptr_array_add(service->objects, object);
    return TRUE;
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

// Runs when the connection goes away without a stop having closed it. Waiting calls are dropped
// while their service is intact, then the connection is released and the state set.
static void on_connection_closed(GDBusConnection *, gboolean, GError *error, gpointer user_data)
{
    bus_service *service = static_cast<bus_service *>(user_data);
    g_warning("%s: connection to the bus lost: %s", service->id,
              error ? error->message : "closed");
    drop_delayed_calls(service);
    release_connection(service);
    service->state = SERVICE_ABSENT;
    // Called last, when the service is already consistently absent, so that the handler can see
    // the final state and, with no operation running, start it again.
    if (service->lost_handler)
        service->lost_handler(service, service->lost_user_data);
}

/* --- bounded operations --- */

/* Start and stop run as a GTask whose cancellable fires after the timeout. */
struct operation_data {
    bus_service *service;
    guint timeout_ms;
    // The timer points to the task without holding a reference, so it has to be removed before the
    // operation gives up the task. 0 once it has fired.
    guint timeout_source;
    gboolean timed_out;
};

static void operation_data_free(gpointer data)
{
    operation_data *op = static_cast<operation_data *>(data);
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
    // Cleared first because the source ends with this callback, and timed_out is set before the
    // cancel so that whatever the cancellation sets off already finds it.
    op->timeout_source = 0;
    op->timed_out = TRUE;
    // Ends the step that is waiting on this cancellable; that step's own callback then winds up
    // the operation.
    g_cancellable_cancel(g_task_get_cancellable(task));
    return G_SOURCE_REMOVE;
}

/* Returns the task when the operation has work to do; otherwise it has
 * already completed (nothing to do, or another operation is running). */
static GTask *operation_begin(bus_service *service, service_state goal, guint timeout_ms,
                              gpointer source_tag, GAsyncReadyCallback callback,
                              gpointer user_data)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_autoptr(GTask) task = g_task_new(NULL, cancellable, callback, user_data);
    g_task_set_source_tag(task, source_tag);
    // Checked before the state: during a stop whose connection was lost the state is already
    // ABSENT, yet the task is still running.
    if (service->operation) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_BUSY,
                                "%s: a start or stop is already in progress", service->id);
        return NULL;
    }
    if (service->state == goal) {
        // Asking for the state that already holds succeeds without bus traffic; the callback still
        // runs, from the main loop.
        g_task_return_boolean(task, TRUE);
        return NULL;
    }
    operation_data *op = g_new0(operation_data, 1);
    op->service = service;
    op->timeout_ms = timeout_ms;
    op->timeout_source = g_timeout_add(timeout_ms, on_operation_timeout, task);
    g_task_set_task_data(task, op, operation_data_free);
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
    // Everything kept in the service is settled before the task returns, because that can run the
    // caller's callback at once, and the callback may begin another operation or free the service.
    // After the return the service must not be touched.
    op->service->operation = NULL;
    g_clear_handle_id(&op->timeout_source, g_source_remove);
    g_task_return_error(task, error);
    g_object_unref(task);
}

static void operation_succeed(GTask *task)
{
    operation_data *op = operation_get_data(task);
    // As in operation_fail, the service is free for a new operation before the callback can run.
    op->service->operation = NULL;
    g_clear_handle_id(&op->timeout_source, g_source_remove);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

static gboolean operation_finish(gpointer source_tag, GAsyncResult *result, GError **error)
{
    g_return_val_if_fail(g_task_is_valid(result, NULL), FALSE);
    // The tag is the address of the function that began the operation, so the result of a stop
    // given to bus_service_start_finish is refused.
    g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == source_tag, FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}

/* --- start --- */

static void start_failed(GTask *task, GError *error, const char *what)
{
    bus_service *service = operation_get_data(task)->service;
    if (service->connection)
        g_dbus_connection_close(service->connection, NULL, NULL, NULL);
    release_connection(service);
    service->state = SERVICE_ABSENT;
    operation_fail(task, error, what);
}

static void on_name_requested(GObject *source, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    bus_service *service = operation_get_data(task)->service;
    GError *error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        start_failed(task, error, "RequestName");
        return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    // Answer 4, already owner, is as good as 1. The name is requested without queueing, so when
    // another connection holds it the answer is neither of these, and the start fails instead of
    // waiting for its turn.
    if (answer != NAME_REPLY_PRIMARY_OWNER && answer != NAME_REPLY_ALREADY_OWNER) {
        g_set_error(&error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                    "%s is owned by another connection (answer %u)", service->bus_name, answer);
        start_failed(task, error, "RequestName");
        return;
    }
    // Set before the operation completes, so that the caller's callback already finds the service
    // present.
    service->state = SERVICE_PRESENT;
    g_info("%s: present as %s (%s)", service->id, service->bus_name,
           g_dbus_connection_get_unique_name(service->connection));
    operation_succeed(task);
}

static gboolean register_objects(bus_service *service, GError **error)
{
    for (guint i = 0; i < service->objects->len; i++) {
        bus_object *object = static_cast<bus_object *>(g_ptr_array_index(service->objects, i));
        object->registration_id = g_dbus_connection_register_object(
            service->connection, object->path, object->interface, &method_vtable, object, NULL,
            error);
        // Objects registered before the failing one are left in place here; the caller ends in
        // start_failed, which unregisters them.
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
    // GDBus can end the process when a connection closes; here a lost bus has to arrive in
    // on_connection_closed instead.
    g_dbus_connection_set_exit_on_close(service->connection, FALSE);
    service->closed_handler_id = g_signal_connect(service->connection, "closed",
                                                  G_CALLBACK(on_connection_closed), service);
    // Objects are registered before the name is requested, so that a client that finds the name
    // also finds its objects.
    if (!register_objects(service, &error)) {
        start_failed(task, error, "registering objects");
        return;
    }
    g_dbus_connection_call(service->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", service->bus_name, NAME_FLAG_DO_NOT_QUEUE),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                           (int)operation_get_data(task)->timeout_ms,
                           g_task_get_cancellable(task), on_name_requested, task);
}

void bus_service_start(bus_service *service, guint timeout_ms, GAsyncReadyCallback callback,
                       gpointer user_data)
{
    g_return_if_fail(service);
    GTask *task = operation_begin(service, SERVICE_PRESENT, timeout_ms,
                                  reinterpret_cast<gpointer>(bus_service_start), callback,
                                  user_data);
    if (!task)
        return;
    GError *error = NULL;
    // Only the address is looked up, to open a separate connection instead of the process's shared
    // one. Closing it then affects this service alone, and clients see it leave the bus like a
    // real process.
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!address) {
        // Nothing has been changed yet and the state is still ABSENT, so there is no connection to
        // undo.
        operation_fail(task, error, "finding the system bus");
        return;
    }
    service->state = SERVICE_STARTING;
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
    service->state = SERVICE_ABSENT;
    if (!closed) {
        operation_fail(task, error, "closing the connection");
        return;
    }
    g_info("%s: absent", service->id);
    operation_succeed(task);
}

// Second step of a stop. A failed release is only logged and the stop goes on.
static void on_name_released(GObject *source, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    bus_service *service = operation_get_data(task)->service;
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    /* Closing the connection drops the name anyway. */
    if (!reply)
        g_warning("%s: ReleaseName: %s", service->id, error->message);

    // Held-back calls end before the close, so that their timers cannot run handlers on a service
    // that has gone.
    drop_delayed_calls(service);
    if (!service->connection) {
        /* The bus went away meanwhile; on_connection_closed cleaned up. */
        operation_succeed(task);
        return;
    }
    unregister_objects(service);
    // Disconnected before closing, so that a stop on request does not reach the lost handler.
    g_clear_signal_handler(&service->closed_handler_id, service->connection);
    g_dbus_connection_close(service->connection, g_task_get_cancellable(task),
                            on_connection_closed_by_us, task);
}

void bus_service_stop(bus_service *service, guint timeout_ms, GAsyncReadyCallback callback,
                      gpointer user_data)
{
    g_return_if_fail(service);
    // An absent service is done at once, and one that is still starting is refused as busy. The
    // rest of this function therefore runs with a service that is present and connected.
    GTask *task = operation_begin(service, SERVICE_ABSENT, timeout_ms,
                                  reinterpret_cast<gpointer>(bus_service_stop), callback,
                                  user_data);
    if (!task)
        return;
    /* From here on calls are no longer answered. */
    service->state = SERVICE_STOPPING;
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
