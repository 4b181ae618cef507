// Fetches frames one at a time over D-Bus, with a private connection for each stream. Opening
// connects and checks that the service's name has an owner, each get is a blocking call that sends
// the stream's two strings, and closing shuts the connection down. The stream's main context is
// iterated only during the close, since the synchronous calls do not need it. A frame holds its
// own data and stays valid after its stream is closed.
#define G_LOG_DOMAIN "frametap"

#include "frametap.h"

#include <gio/gio.h>

#include <string.h>

#include "bounded_bus.h"
#include "platform_bus.h"

#define FRAME_SERVICE_BUS_NAME "com.orvo.FrameTap1"
#define FRAME_SERVICE_OBJECT_PATH "/com/orvo/FrameTap1"
#define FRAME_SERVICE_INTERFACE "com.orvo.FrameTap1"

/* A private connection to the system bus, with the main context it was made
 * on: the connection's own signals go there, so closing it iterates that
 * context until they are delivered. */
struct bus_link {
    GMainContext *context;
    GDBusConnection *bus;
};

struct frametap_stream {
    bus_link link;
    char *media_type;
    char *properties;
};

// Owns one reference to the bytes. Either frametap_frame_data or frametap_frame_free ends the
// frame, so a caller uses one of them, once.
struct frametap_frame {
    GBytes *bytes;
};

// DATA is the address of the pointer wait_result watches, so storing the result ends that loop.
// The reference is needed because the result is read after this callback returns; link_close drops
// it.
static void on_done(GObject *, GAsyncResult *result, gpointer data)
{
    *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

static gboolean on_timeout(gpointer data)
{
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

/* Iterates LINK's context until *RESULT is set; CANCELLABLE is cancelled
 * after PLATFORM_BUS_TIMEOUT_MS, which ends the operation waited for. */
static void wait_result(bus_link *link, GCancellable *cancellable, GAsyncResult **result)
{
    // The timer has to sit on the link's context, the only one iterated here; on the default
    // context it might never fire.
    g_autoptr(GSource) timeout = g_timeout_source_new(PLATFORM_BUS_TIMEOUT_MS);
    g_source_set_callback(timeout, on_timeout, cancellable, NULL);
    g_source_attach(timeout, link->context);
    // Cancelling does not leave the loop by itself: the cancelled operation still completes
    // through on_done, which sets the result.
    while (!*result)
        g_main_context_iteration(link->context, TRUE);
    // Dropping our reference would not be enough, as the context holds one too and could later
    // fire with a stale cancellable.
    g_source_destroy(timeout);
}

// On failure the context stays allocated with a NULL bus, so the caller must run link_close in
// either case.
static gboolean link_open(bus_link *link, GError **error)
{
    link->context = g_main_context_new();
    /* A connection's signals go to the thread's default context of its making. */
    g_main_context_push_thread_default(link->context);
    link->bus = bounded_bus_connect(NULL, PLATFORM_BUS_TIMEOUT_MS, error);
    g_main_context_pop_thread_default(link->context);
    if (!link->bus)
        return FALSE;
    g_dbus_connection_set_exit_on_close(link->bus, FALSE);
    return TRUE;
}

static void link_close(bus_link *link)
{
    if (link->bus) {
        // An asynchronous call reports to the context that is the thread's default when it starts.
        // Without this push, wait_result would iterate a context that never receives the close's
        // result.
        g_main_context_push_thread_default(link->context);
        g_autoptr(GCancellable) cancellable = g_cancellable_new();
        GAsyncResult *result = NULL;
        g_dbus_connection_close(link->bus, cancellable, on_done, &result);
        wait_result(link, cancellable, &result);
        g_autoptr(GError) error = NULL;
        // G_IO_ERROR_CLOSED means the connection was already down, which is the state wanted here,
        // so it is not logged.
        if (!g_dbus_connection_close_finish(link->bus, result, &error) &&
            !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
            g_info("closing the bus connection: %s", error->message);
        g_object_unref(result);
        /* Deliver what the close left for the connection's context. */
        while (g_main_context_iteration(link->context, FALSE))
            ;
        g_clear_object(&link->bus);
        g_main_context_pop_thread_default(link->context);
    }
    // Reached for a half-opened link as well. Both pointers end up NULL, so a second close does
    // nothing.
    g_clear_pointer(&link->context, g_main_context_unref);
}

static gboolean service_is_running(GDBusConnection *bus, GError **error)
{
    // The question goes to the bus daemon and does not start the service, so one that is installed
    // but not started counts as not running. Each FALSE return sets ERROR, which the caller's
    // warning dereferences.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", FRAME_SERVICE_BUS_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, PLATFORM_BUS_TIMEOUT_MS, NULL, error);
    if (!reply)
        return FALSE;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    if (!owned)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
                    "the frame service %s is not running", FRAME_SERVICE_BUS_NAME);
    return owned;
}

frametap_stream *frametap_open_stream(const char *media_type, const char *properties)
{
    if (!media_type || !properties) {
        g_warning("open stream: no %s", media_type ? "properties" : "media type");
        return NULL;
    }
    g_autoptr(GError) error = NULL;
    bus_link link = { NULL, NULL };
    if (!link_open(&link, &error) || !service_is_running(link.bus, &error)) {
        g_warning("open stream %s (%s): %s", media_type, properties, error->message);
        link_close(&link);
        return NULL;
    }
    frametap_stream *stream = g_new0(frametap_stream, 1);
    // The copy hands the context and the connection to the stream; from here only
    // frametap_close_stream may close them.
    stream->link = link;
    stream->media_type = g_strdup(media_type);
    stream->properties = g_strdup(properties);
    return stream;
}

frametap_frame *frametap_get_frame(frametap_stream *stream)
{
    if (!stream) {
        g_warning("get frame: no stream");
        return NULL;
    }
    g_autoptr(GError) error = NULL;
    // A service that has gone since the stream was opened makes this call fail instead of being
    // started by it. The failure leaves the stream open, so the caller may try again and must
    // still close it.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        stream->link.bus, FRAME_SERVICE_BUS_NAME, FRAME_SERVICE_OBJECT_PATH,
        FRAME_SERVICE_INTERFACE, "GetFrame",
        g_variant_new("(ss)", stream->media_type, stream->properties), G_VARIANT_TYPE("(ay)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, PLATFORM_BUS_TIMEOUT_MS, NULL, &error);
    if (!reply) {
        g_warning("get frame (%s): %s", stream->properties, error->message);
        return NULL;
    }
    g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
    frametap_frame *frame = g_new0(frametap_frame, 1);
    // The GBytes keeps its own hold on the data, so it outlives both variants released on return.
    frame->bytes = g_variant_get_data_as_bytes(bytes);
    return frame;
}

size_t frametap_frame_size(const frametap_frame *frame)
{
    return frame ? g_bytes_get_size(frame->bytes) : 0;
}

// Consumes the frame, even when it returns NULL for an empty one, so the size must be asked for
// first. The caller owns the returned buffer and releases it with g_free.
unsigned char *frametap_frame_data(frametap_frame *frame)
{
    if (!frame)
        return NULL;
    gsize size = 0;
    // Hands over the buffer itself when this is the last reference to plain allocated memory and
    // copies it otherwise; g_free suits both.
    unsigned char *data = static_cast<unsigned char *>(g_bytes_unref_to_data(frame->bytes, &size));
    g_free(frame);
    if (size == 0) {
        g_free(data);
        return NULL;
    }
    return data;
}

void frametap_frame_free(frametap_frame *frame)
{
    if (!frame)
        return;
    g_bytes_unref(frame->bytes);
    g_free(frame);
}

void frametap_close_stream(frametap_stream *stream)
{
    if (!stream)
        return;
    // Needs the stream's context and connection intact, so it runs before the struct is freed.
    link_close(&stream->link);
    g_free(stream->media_type);
    g_free(stream->properties);
    g_free(stream);
}
