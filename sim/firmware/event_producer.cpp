// Serves the D-Bus calls that declare events, send their values and withdraw them, through one
// bus_service whose callbacks share the event_producer as user data. describe_call adds the
// decoded arguments to the call's record; the handlers find the declaration by id, answer the call
// and, for an accepted SendEvent, tell the listener. Declarations are appended and never removed
// while the producer lives, so an id stays the array index plus one and a withdrawn event can
// still be named in records.
#define G_LOG_DOMAIN "camsim-events"

#include "event_producer.h"

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "variant_json.h"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.EventProducerd1">
    <method name="DeclareEvent">
      <arg name="flag" type="b" direction="in"/>
      <arg name="value_types" type="a{ss}" direction="in"/>
      <arg name="initial_values" type="a{sv}" direction="in"/>
      <arg name="display_names" type="a{ss}" direction="in"/>
      <arg name="unused" type="a{ss}" direction="in"/>
      <arg name="topics" type="a{ss}" direction="in"/>
      <arg name="tags" type="a{sv}" direction="in"/>
      <arg name="tail" type="s" direction="in"/>
      <arg name="id" type="i" direction="out"/>
    </method>
    <method name="SendEvent">
      <arg name="id" type="i" direction="in"/>
      <arg name="values" type="a{sv}" direction="in"/>
      <arg name="time_us" type="x" direction="in"/>
    </method>
    <method name="UndeclareEvent">
      <arg name="id" type="i" direction="in"/>
    </method>
  </interface>
</node>
)";

/* Names of the DeclareEvent arguments in the decoded form, in wire order. */
static const char *const declaration_members[] = {
    "flag", "value_types", "initial_values", "display_names", "unused", "topics", "tags", "tail",
};

// One accepted DeclareEvent call. The producer's array owns it and frees it only when the producer
// goes; withdrawing the event merely clears declared.
struct declaration {
    gint32 id;
    char *sender;
    char *topic; /* NULL when the declaration names none */
    json_t *decoded;
    gboolean declared;
};

struct event_producer {
    bus_service *service;
    GPtrArray *declarations; /* of declaration; index id - 1 */
    event_producer_listener listener;
    void *listener_data;
};

static void declaration_free(gpointer data)
{
    declaration *decl = static_cast<declaration *>(data);
    g_free(decl->sender);
    g_free(decl->topic);
    json_decref(decl->decoded);
    g_free(decl);
}

// Pairs argument i of the call with name i of declaration_members, so the two orders must agree.
// The caller owns the result.
static json_t *decode_declaration(GVariant *parameters)
{
    json_t *decoded = json_object();
    for (gsize i = 0; i < G_N_ELEMENTS(declaration_members); i++) {
        g_autoptr(GVariant) member = g_variant_get_child_value(parameters, i);
        json_object_set_new(decoded, declaration_members[i], variant_to_json(member));
    }
    return decoded;
}

/* "topic0/topic1" from the initial values of the topic keys. */
static char *topic_of_declaration(const json_t *decoded)
{
    // Jansson's getters answer NULL for a missing key or a value that is not a string, so no
    // checks are needed. "door" and "open" give "door/open", one of them alone gives just that
    // one, and with neither g_strdup passes the NULL on.
    const json_t *initial = json_object_get(decoded, "initial_values");
    const char *topic0 = json_string_value(json_object_get(initial, "topic0"));
    const char *topic1 = json_string_value(json_object_get(initial, "topic1"));
    if (topic0 && topic1)
        return g_strdup_printf("%s/%s", topic0, topic1);
    return g_strdup(topic0 ? topic0 : topic1);
}

// Finds withdrawn declarations too; callers that need a live one use require_declared. Testing for
// less than 1 first keeps a negative id from turning into a large guint. With 3 declarations, ids
// 1 to 3 map to indexes 0 to 2.
static declaration *lookup_declaration(const event_producer *producer, gint32 id)
{
    if (id < 1 || (guint)id > producer->declarations->len)
        return NULL;
    return static_cast<declaration *>(g_ptr_array_index(producer->declarations, id - 1));
}

static void describe_call(const char *method, GVariant *parameters, json_t *record, void *user_data)
{
    const event_producer *producer = static_cast<const event_producer *>(user_data);

    if (g_str_equal(method, "DeclareEvent")) {
        json_object_set_new(record, "id", json_null()); /* set once the id is handed out */
        json_t *decoded = decode_declaration(parameters);
        g_autofree char *topic = topic_of_declaration(decoded);
        if (topic)
            json_object_set_new(record, "topic", json_string(topic));
        json_object_set_new(record, "declaration", decoded);
        return;
    }

    gint32 id = 0;
    g_autoptr(GVariant) values = NULL;
    gint64 time_us = 0;
    // Every method but SendEvent is unpacked as a lone id, which fits UndeclareEvent; a new method
    // with other arguments needs its own branch. values stays NULL except for SendEvent, and that
    // keeps "values" and "time_us" out of the other records.
    if (g_str_equal(method, "SendEvent"))
        g_variant_get(parameters, "(i@a{sv}x)", &id, &values, &time_us);
    else
        g_variant_get(parameters, "(i)", &id);
    json_object_set_new(record, "id", json_integer(id));
    // A plain lookup, not require_declared, so that a call on a withdrawn event still gets its
    // topic recorded.
    const declaration *decl = lookup_declaration(producer, id);
    if (decl && decl->topic)
        json_object_set_new(record, "topic", json_string(decl->topic));
    if (values) {
        json_object_set_new(record, "values", variant_to_json(values));
        json_object_set_new(record, "time_us", json_integer(time_us));
    }
}

static void handle_declare_event(bus_call *call, GVariant *parameters, void *user_data)
{
    event_producer *producer = static_cast<event_producer *>(user_data);
    declaration *decl = g_new0(declaration, 1);
    // The array never shrinks, so its length plus one is unused: after two declarations, withdrawn
    // or not, the next id is 3.
    decl->id = (gint32)producer->declarations->len + 1;
    decl->sender = g_strdup(bus_call_get_sender(call));
    decl->decoded = decode_declaration(parameters);
    decl->topic = topic_of_declaration(decl->decoded);
    decl->declared = TRUE;
    g_ptr_array_add(producer->declarations, decl);
    g_info("declared event %d (%s) for %s", decl->id, decl->topic ? decl->topic : "no topic",
           decl->sender);

    // Replaces the null that describe_call put there. It has to happen before the answer, because
    // answering is what records the call.
    json_t *record = bus_call_get_record(call);
    if (record)
        json_object_set_new(record, "id", json_integer(decl->id));
    bus_call_return(call, g_variant_new("(i)", decl->id));
}

/* The declaration that ID names while it is declared; otherwise answers the
 * call with UnknownEvent and returns NULL. */
static declaration *require_declared(event_producer *producer, bus_call *call, gint32 id)
{
    // On NULL the call has already been answered, so callers must return without answering again.
    // Both message formats take the same single id.
    declaration *decl = lookup_declaration(producer, id);
    if (decl && decl->declared)
        return decl;
    bus_call_return_error(call, CAMSIM_EVENT_PRODUCER_ERROR_UNKNOWN_EVENT,
                          decl ? "event %d is no longer declared" : "no event declared with id %d",
                          id);
    return NULL;
}

static void handle_send_event(bus_call *call, GVariant *parameters, void *user_data)
{
    event_producer *producer = static_cast<event_producer *>(user_data);
    gint32 id = 0;
    g_variant_get_child(parameters, 0, "i", &id);
    const declaration *decl = require_declared(producer, call, id);
    if (!decl)
        return;
    g_debug("event %d sent", id);
    if (!producer->listener) {
        bus_call_return(call, NULL);
        return;
    }
    /* The record gets its number as the answer records it. */
    json_t *record = bus_call_get_record(call);
    // An own reference, so that "seq" can still be read after bus_call_return, when the call may
    // have let go of its record.
    g_autoptr(json_t) kept = record ? json_incref(record) : NULL;
    g_autoptr(GVariant) values = NULL;
    gint64 time_us = 0;
    g_variant_get(parameters, "(i@a{sv}x)", NULL, &values, &time_us);
    g_autoptr(json_t) decoded = variant_to_json(values);
    g_autofree char *topic = g_strdup(decl->topic);
    bus_call_return(call, NULL);
    // topic and the decoded values belong to this function and are released when it returns, so a
    // listener that needs them for longer has to copy them.
    event_producer_sent sent = {
        kept ? json_integer_value(json_object_get(kept, "seq")) : 0,
        topic,
        decoded,
        time_us,
    };
    producer->listener(&sent, producer->listener_data);
}

// Keeps the entry, which holds the id's place in the array. A second UndeclareEvent or a later
// SendEvent for the id is refused by require_declared.
static void handle_undeclare_event(bus_call *call, GVariant *parameters, void *user_data)
{
    event_producer *producer = static_cast<event_producer *>(user_data);
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    declaration *decl = require_declared(producer, call, id);
    if (!decl)
        return;
    decl->declared = FALSE;
    g_info("event %d withdrawn", id);
    bus_call_return(call, NULL);
}

static const bus_method event_producer_methods[] = {
    { "DeclareEvent", handle_declare_event, NULL },
    { "SendEvent", handle_send_event, NULL },
    { "UndeclareEvent", handle_undeclare_event, NULL },
    { NULL, NULL, NULL },
};

event_producer *event_producer_new(call_log *log, fault_registry *faults, GError **error)
{
    g_return_val_if_fail(!error || !*error, NULL);
    // As an autoptr, the half-built producer is freed through event_producer_free when adding the
    // object fails; g_steal_pointer prevents that on success.
    g_autoptr(event_producer) producer = g_new0(event_producer, 1);
    producer->declarations = g_ptr_array_new_with_free_func(declaration_free);
    producer->service = bus_service_new(CAMSIM_SERVICE_EVENT_PRODUCER,
                                        CAMSIM_EVENT_PRODUCER_BUS_NAME, log, faults);
    if (!bus_service_add_object(producer->service, CAMSIM_EVENT_PRODUCER_OBJECT_PATH,
                                introspection_xml, CAMSIM_EVENT_PRODUCER_INTERFACE,
                                event_producer_methods, describe_call, producer, error)) {
        g_prefix_error(error, "event producer: ");
        return NULL;
    }
    return static_cast<event_producer *>(g_steal_pointer(&producer));
}

void event_producer_free(event_producer *producer)
{
    if (!producer)
        return;
    // The service goes first, since its callbacks were given this producer and read the
    // declarations.
    g_clear_pointer(&producer->service, bus_service_free);
    g_clear_pointer(&producer->declarations, g_ptr_array_unref);
    g_free(producer);
}

bus_service *event_producer_get_service(event_producer *producer)
{
    g_return_val_if_fail(producer, NULL);
    return producer->service;
}

void event_producer_set_listener(event_producer *producer, event_producer_listener listener,
                                 void *user_data)
{
    g_return_if_fail(producer);
    producer->listener = listener;
    producer->listener_data = user_data;
}

json_t *event_producer_declarations_to_json(const event_producer *producer)
{
    g_return_val_if_fail(producer, NULL);
    json_t *array = json_array();
    for (guint i = 0; i < producer->declarations->len; i++) {
        const declaration *decl = static_cast<const declaration *>(
            g_ptr_array_index(producer->declarations, i));
        json_t *entry = json_object();
        json_object_set_new(entry, "id", json_integer(decl->id));
        if (decl->topic)
            json_object_set_new(entry, "topic", json_string(decl->topic));
        json_object_set_new(entry, "declared", json_boolean(decl->declared));
        json_object_set_new(entry, "sender", json_string(decl->sender));
        // Shares the producer's tree instead of copying it, so whoever receives the array must not
        // change it.
        json_object_set_new(entry, "declaration", json_incref(decl->decoded));
        json_array_append_new(array, entry);
    }
    return array;
}
