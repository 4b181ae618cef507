#include "backends/events/events.h"

#include <syslog.h>

#include <initializer_list>

#include "backends/system_bus.h"

gint32 state_event_id = 0;
gint32 manual_event_id = 0;

/*
 * The proxy is shared by the main thread (declare, withdraw, a producer that comes back), the
 * intake thread (manual event) and a calibration thread (state events).  Senders take their own
 * reference under the lock, so the main thread can drop or replace the process's reference while
 * a send is still under way.  The ids are read by every sender and written by the main thread, so
 * they are only touched atomically.
 */
static GDBusProxy *event_producer_proxy = nullptr;
// Guards the pointer alone and is never held across a D-Bus call, so a slow producer cannot block
// a thread that only wants a reference. Being static, it needs no g_mutex_init.
static GMutex event_producer_lock;

/*
 * The producer's bus name is watched on the main context: when its owner goes, the proxy goes with
 * it, and when a new owner comes (a restarted producer, which knows nothing of our events) both
 * events are declared with it again.  declared_owner is the unique name the current declarations
 * were made with (NULL: none); main thread only.
 */
static guint producer_watch = 0;
static gchar *declared_owner = nullptr;

// Returns a new reference that the caller must release, or NULL when there is no producer.
static GDBusProxy *event_producer_ref(void)
{
    g_mutex_lock(&event_producer_lock);
    // Reading the pointer and taking the reference must happen under one lock; otherwise
    // event_producer_set could drop the last reference between the two.
    GDBusProxy *proxy = event_producer_proxy ? G_DBUS_PROXY(g_object_ref(event_producer_proxy))
                                             : nullptr;
    g_mutex_unlock(&event_producer_lock);
    return proxy;
}

/* Makes PROXY (taken; NULL: none) the process's event proxy, and releases the one before. */
static void event_producer_set(GDBusProxy *proxy)
{
    // Only the swap is done under the lock. The old proxy is released after unlocking, so any
    // teardown it triggers runs without holding up senders.
    g_mutex_lock(&event_producer_lock);
    GDBusProxy *before = event_producer_proxy;
    event_producer_proxy = proxy;
    g_mutex_unlock(&event_producer_lock);
    if (before)
        g_object_unref(before);
}

// Consumes the floating parameters whether or not there is a proxy, so callers build them inline
// and never release them. A NULL return comes with the error set, which the callers rely on when
// they log error->message.
static GVariant *call_event_producer(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                                     const GVariantType *reply_type, GError **error)
{
    if (!proxy) {
        // Nobody else will take the floating variant on this path; sinking it and dropping that
        // reference frees it.
        g_variant_unref(g_variant_ref_sink(parameters));
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "No connection to the event producer");
        return nullptr;
    }
    return system_bus_call(proxy, method, parameters, reply_type, error);
}

/* A call through the process's event proxy, whichever it is at this moment. */
static GVariant *call_current_producer(const gchar *method, GVariant *parameters,
                                       const GVariantType *reply_type, GError **error)
{
    g_autoptr(GDBusProxy) proxy = event_producer_ref();
    return call_event_producer(proxy, method, parameters, reply_type, error);
}

static gboolean declare_both(GDBusProxy *proxy);

static void producer_appeared(GDBusConnection *bus, const gchar *, const gchar *owner, gpointer)
{
    if (g_strcmp0(owner, declared_owner) == 0)
        return;
    /* Declared through the new owner's own proxy before anyone can send through it, so no event
     * reaches it under an id another producer handed out. */
    g_autoptr(GError) error = nullptr;
    GDBusProxy *proxy = system_bus_new_proxy(bus, owner, EVENT_PRODUCER_PATH,
                                             EVENT_PRODUCER_INTERFACE, &error);
    if (!proxy) {
        syslog(LOG_WARNING, "Failed to create proxy to data collection service: %s",
               error->message);
        return;
    }
    g_free(declared_owner);
    declared_owner = g_strdup(owner);
    if (declare_both(proxy))
        syslog(LOG_INFO, "Events declared with the event producer %s", owner);
    event_producer_set(proxy);
}

// GDBus also calls this when the watch starts and the name has no owner, so the proxy stored by
// events_init is then dropped until a producer appears.
static void producer_vanished(GDBusConnection *, const gchar *, gpointer)
{
    /* Nothing to withdraw: the declarations went with the producer. */
    g_clear_pointer(&declared_owner, g_free);
    g_atomic_int_set(&state_event_id, 0);
    g_atomic_int_set(&manual_event_id, 0);
    event_producer_set(nullptr);
}

gboolean events_init(void)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = system_bus_get(&error);
    GDBusProxy *proxy = bus ? system_bus_new_proxy(bus, EVENT_PRODUCER_NAME, EVENT_PRODUCER_PATH,
                                                   EVENT_PRODUCER_INTERFACE, &error)
                            : nullptr;
    if (!proxy) {
        syslog(LOG_WARNING, "Failed to create proxy to data collection service: %s",
               error->message);
        return FALSE;
    }
    g_free(declared_owner);
    declared_owner = g_dbus_proxy_get_name_owner(proxy);
    /* Held, like a later producer's, through the owner's own name, so that no event reaches
     * another owner under these ids; the well-known proxy served to learn the owner. */
    if (declared_owner) {
        g_autoptr(GError) owner_error = nullptr;
        GDBusProxy *own = system_bus_new_proxy(bus, declared_owner, EVENT_PRODUCER_PATH,
                                               EVENT_PRODUCER_INTERFACE, &owner_error);
        if (own) {
            g_object_unref(proxy);
            proxy = own;
        }
    }
    declare_both(proxy);
    event_producer_set(proxy);
    producer_watch = g_bus_watch_name_on_connection(
        bus, EVENT_PRODUCER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, producer_appeared,
        producer_vanished, nullptr, nullptr);
    return TRUE;
}

void events_cleanup(void)
{
    // The watch ends first, so no callback can declare the events again while they are being
    // withdrawn.
    if (producer_watch) {
        g_bus_unwatch_name(producer_watch);
        producer_watch = 0;
    }
    g_clear_pointer(&declared_owner, g_free);
    g_autoptr(GDBusProxy) proxy = event_producer_ref();
    if (!proxy)
        return;
    /* A closed connection means the bus itself went, and every declaration with it. */
    if (!g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy))) {
        // Both calls go through the process's proxy, not the local reference, so it has to stay
        // published until they return.
        undeclare_state_event();
        undeclare_manual_event();
    }
    event_producer_set(nullptr);
}

/* The five dictionaries of a declaration, filled entry by entry in wire order. */
struct declaration {
    GVariantBuilder value_types;
    GVariantBuilder initial_values;
    GVariantBuilder display_names;
    // Gets no entries, but must still be sent as an empty dictionary because the call's signature
    // has a place for it.
    GVariantBuilder unused;
    GVariantBuilder topics;
    GVariantBuilder tags;
};

// Opens all six builders and adds the topic entries common to both events. Each builder must later
// be closed by declare_event, which also releases its memory.
static void declaration_init(declaration *d)
{
    g_variant_builder_init(&d->value_types, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&d->initial_values, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&d->display_names, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&d->unused, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&d->topics, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&d->tags, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&d->topics, "{ss}", "topic0", "tnsorvo");
    g_variant_builder_add(&d->topics, "{ss}", "topic1", "tnsorvo");
}

static void add_tag(GVariantBuilder *tags, const gchar *key, const gchar *tag)
{
    // The value is a string array even for a single tag: "onvif-data" goes out as ['onvif-data'].
    // The length 1 leaves out the terminator.
    const gchar *one[] = { tag, nullptr };
    g_variant_builder_add(tags, "{sv}", key, g_variant_new_strv(one, 1));
}

// NOLINTNEXTLINE(readability-non-const-parameter): g_atomic_int_set writes *id through a cast
static gboolean declare_event(GDBusProxy *proxy, declaration *d, gint32 *id)
{
    // Each @ takes a finished variant and its floating reference; the arguments must follow the
    // order of the signature, since four of the dictionaries share the type a{ss} and a swap would
    // go unnoticed.
    GVariant *parameters = g_variant_new(
        "(b@a{ss}@a{sv}@a{ss}@a{ss}@a{ss}@a{sv}s)", FALSE, g_variant_builder_end(&d->value_types),
        g_variant_builder_end(&d->initial_values), g_variant_builder_end(&d->display_names),
        g_variant_builder_end(&d->unused), g_variant_builder_end(&d->topics),
        g_variant_builder_end(&d->tags), "");
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call_event_producer(proxy, "DeclareEvent", parameters,
                                                    G_VARIANT_TYPE("(i)"), &error);
    gint32 declared = 0;
    if (reply)
        g_variant_get(reply, "(i)", &declared);
    else
        syslog(LOG_WARNING, "Failed to call \"DeclareEvent\" on event producer service: %s",
               error->message);
    // Stored on failure too: declared is then still 0, which replaces an id left from an earlier
    // declaration.
    g_atomic_int_set(id, declared);
    return reply != nullptr;
}

// The keys declared here are the ones send_state_event fills in, so a change of name or type must
// be made in both. The topics are the exception: they get their values here and are not sent
// again.
static gboolean declare_state_event_with(GDBusProxy *proxy)
{
    static const char *const sensors[] = { "sensor0", "sensor1", "sensor2", "sensor3" };
    static const char *const sensor_names[] = { "Sensor0", "Sensor1", "Sensor2", "Sensor3" };

    declaration d;
    declaration_init(&d);

    for (const char *key : { "topic0", "topic1", "sources", "state" })
        g_variant_builder_add(&d.value_types, "{ss}", key, "VALUE_TYPE_STRING");
    for (const char *key : sensors)
        g_variant_builder_add(&d.value_types, "{ss}", key, "VALUE_TYPE_INT");
    g_variant_builder_add(&d.value_types, "{ss}", "progress", "VALUE_TYPE_INT");
    g_variant_builder_add(&d.value_types, "{ss}", "errorCode", "VALUE_TYPE_INT");

    /* "state" has no initial value. */
    g_variant_builder_add(&d.initial_values, "{sv}", "topic0",
                          g_variant_new_string("PositioningCalibration"));
    g_variant_builder_add(&d.initial_values, "{sv}", "topic1",
                          g_variant_new_string("AutoCalibration"));
    g_variant_builder_add(&d.initial_values, "{sv}", "sources", g_variant_new_string("0,0,0,0"));
    for (const char *key : sensors)
        g_variant_builder_add(&d.initial_values, "{sv}", key, g_variant_new_int32(0));
    g_variant_builder_add(&d.initial_values, "{sv}", "progress", g_variant_new_int32(0));
    g_variant_builder_add(&d.initial_values, "{sv}", "errorCode", g_variant_new_int32(0));

    g_variant_builder_add(&d.display_names, "{ss}", "state", "State");
    g_variant_builder_add(&d.display_names, "{ss}", "sources", "Sources");
    for (int i = 0; i < 4; i++)
        g_variant_builder_add(&d.display_names, "{ss}", sensors[i], sensor_names[i]);
    g_variant_builder_add(&d.display_names, "{ss}", "progress", "Progress");
    g_variant_builder_add(&d.display_names, "{ss}", "errorCode", "ErrorCode");

    add_tag(&d.tags, "topic0", "isApplicationData");
    add_tag(&d.tags, "sources", "onvif-source");
    add_tag(&d.tags, "state", "onvif-data");
    add_tag(&d.tags, "progress", "onvif-data");
    add_tag(&d.tags, "errorCode", "onvif-data");

    return declare_event(proxy, &d, &state_event_id);
}

// Here "source" is a single integer, while the state event's "sources" is a comma-separated
// string; send_manual_event has to match that type.
static gboolean declare_manual_event_with(GDBusProxy *proxy)
{
    declaration d;
    declaration_init(&d);

    g_variant_builder_add(&d.value_types, "{ss}", "topic0", "VALUE_TYPE_STRING");
    g_variant_builder_add(&d.value_types, "{ss}", "topic1", "VALUE_TYPE_STRING");
    g_variant_builder_add(&d.value_types, "{ss}", "source", "VALUE_TYPE_INT");

    g_variant_builder_add(&d.initial_values, "{sv}", "topic0",
                          g_variant_new_string("PositioningCalibration"));
    g_variant_builder_add(&d.initial_values, "{sv}", "topic1",
                          g_variant_new_string("ManualCalibration"));
    g_variant_builder_add(&d.initial_values, "{sv}", "source", g_variant_new_int32(0));

    g_variant_builder_add(&d.display_names, "{ss}", "source", "Source");

    add_tag(&d.tags, "topic0", "isApplicationData");
    add_tag(&d.tags, "source", "onvif-source");

    return declare_event(proxy, &d, &manual_event_id);
}

/* Both events, the state event first; FALSE when either declaration failed. */
static gboolean declare_both(GDBusProxy *proxy)
{
    gboolean state_declared = declare_state_event_with(proxy);
    // The manual declaration stands on the left so that it runs even when the state event failed;
    // with the operands swapped, && would skip it.
    return declare_manual_event_with(proxy) && state_declared;
}

gboolean declare_state_event(void)
{
    g_autoptr(GDBusProxy) proxy = event_producer_ref();
    return declare_state_event_with(proxy);
}

gboolean declare_manual_event(void)
{
    g_autoptr(GDBusProxy) proxy = event_producer_ref();
    return declare_manual_event_with(proxy);
}

// Leaves the stored id as it is; only a new declaration or producer_vanished changes it.
static void undeclare_event(const gchar *caller, gint32 id)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant)
        reply = call_current_producer("UndeclareEvent", g_variant_new("(i)", id), nullptr, &error);
    /* 2 and 4 are "service unknown" and "no reply": the producer is gone, nothing to withdraw. */
    if (!reply && error->code != 2 && error->code != 4)
        syslog(LOG_WARNING, "%s: Failed to call \"UndeclareEvent\" on event producer service: %s",
               caller, error->message);
}

void undeclare_state_event(void)
{
    undeclare_event("undeclare_state_event", g_atomic_int_get(&state_event_id));
}

void undeclare_manual_event(void)
{
    undeclare_event("undeclare_manual_event", g_atomic_int_get(&manual_event_id));
}

// Closes the builder, so values cannot be used again. The last argument is the wall-clock time in
// microseconds since the Unix epoch, taken when the call is built.
static void send_event(gint32 id, GVariantBuilder *values)
{
    GVariant *parameters = g_variant_new("(i@a{sv}x)", id, g_variant_builder_end(values),
                                         g_get_real_time());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call_current_producer("SendEvent", parameters, nullptr, &error);
    if (!reply)
        syslog(LOG_WARNING,
               "Failed to call \"SendEvent\" for ChannelANY on event producer service: %s",
               error->message);
}

static const gchar *state_text(gint state)
{
    switch (state) {
    case -1:
        return "ERROR";
    case 0:
        return "STOPPED";
    case 1:
        return "STARTED";
    default:
        return "RUNNING";
    }
}

// Reads four entries of sensor_values whatever sensors->count says.
void send_state_event(gint state, const gint32 sensor_values[4], gint progress,
                      const calibration_sensors *sensors, gint error_code)
{
    static const char *const keys[] = { "sensor0", "sensor1", "sensor2", "sensor3" };
    g_assert(sensor_values);

    g_autoptr(GString) sources = g_string_new(nullptr);
    if (sensors) {
        // Cameras 1 and 3 with count 2 give "1,3"; a count of 0 gives an empty string, which
        // differs from the "0" sent when sensors is NULL.
        for (guint32 i = 0; i < sensors->count; i++)
            g_string_append_printf(sources, i == 0 ? "%i" : ",%i", sensors->cameras[i]);
    } else {
        g_string_assign(sources, "0");
    }

    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&values, "{sv}", "state", g_variant_new_string(state_text(state)));
    g_variant_builder_add(&values, "{sv}", "sources", g_variant_new_string(sources->str));
    for (int i = 0; i < 4; i++)
        g_variant_builder_add(&values, "{sv}", keys[i], g_variant_new_int32(sensor_values[i]));
    g_variant_builder_add(&values, "{sv}", "progress", g_variant_new_int32(progress));
    g_variant_builder_add(&values, "{sv}", "errorCode", g_variant_new_int32(error_code));
    send_event(g_atomic_int_get(&state_event_id), &values);
}

// The camera number is sent as given, with no range check or renumbering.
void send_manual_event(gint camera)
{
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&values, "{sv}", "source", g_variant_new_int32(camera));
    send_event(g_atomic_int_get(&manual_event_id), &values);
}
