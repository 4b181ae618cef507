/*
 * Fuzz target over the reading of the PTZ agent's GetPtzSpaces reply: the bounded call through
 * the channel object's proxy, the check of the reply's type and the eight lists taken apart into
 * the run's record.
 *
 * Input: when the first byte is 't', the rest is a GVariant in text form, of the reply's type
 * when it parses as one and of any type otherwise (a value that is no tuple is sent as the one
 * member of a tuple); any other first byte: the rest is the serialised reply of the reply's type,
 * taken in its normal form.  The reply comes back over a real D-Bus connection: a peer-to-peer
 * connection on a socket pair, whose far end answers the call with that value.  What
 * get_ptz_spaces makes of it must be exactly the lists of the value when it has the reply's type,
 * and nothing otherwise.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include <gio/gio.h>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/remote_state.h"

#define PTZ_SPACES_REPLY                                                                           \
    "(a(u(dd)(dd))a(u(dd)(dd))a(u(dd)(dd))a(u(dd)(dd))a(u(ddd))a(u(dd))a(u(dd))a(u(dd)))"

/* The service's log lines are formatted, so a bad argument shows, and then dropped. */
extern "C" void syslog(int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_free(g_strdup_vprintf(format, args));
    va_end(args);
}

namespace {

GDBusConnection *agent = nullptr;  /* the far end: the PTZ agent's side */
GDBusConnection *client = nullptr; /* aimcal's side */
/* The body of the next reply; set before each call, read by the far end while it answers. */
GVariant *reply_body = nullptr;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_ptz_spaces: %s\n", what);
    abort();
}

void check(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

/* The far end answers every method call with reply_body, on the connection's worker thread. */
GDBusMessage *answer(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                     gpointer)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, reply_body);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(message);
    return nullptr;
}

GDBusConnection *peer_connection(int fd, GDBusConnectionFlags flags, const char *guid)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, &error);
    if (!socket)
        fail(error->message);
    g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);
    GDBusConnection *connection = g_dbus_connection_new_sync(G_IO_STREAM(stream), guid, flags,
                                                             nullptr, nullptr, &error);
    if (!connection)
        fail(error->message);
    return connection;
}

gpointer agent_side(gpointer fd)
{
    g_autofree gchar *guid = g_dbus_generate_guid();
    return peer_connection(GPOINTER_TO_INT(fd), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER,
                           guid);
}

/* The reply the input describes; never NULL. */
GVariant *reply_of(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 't') {
        std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
        GVariant *value = g_variant_parse(G_VARIANT_TYPE(PTZ_SPACES_REPLY), text.c_str(), nullptr,
                                          nullptr, nullptr);
        if (!value)
            value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr);
        if (!value)
            value = g_variant_new_parsed("()");
        g_variant_ref_sink(value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE))
            return value;
        GVariant *tuple = g_variant_ref_sink(g_variant_new_tuple(&value, 1));
        g_variant_unref(value);
        return tuple;
    }
    g_autoptr(GBytes) bytes = g_bytes_new(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    g_autoptr(GVariant) raw = g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(PTZ_SPACES_REPLY), bytes, FALSE));
    return g_variant_get_normal_form(raw);
}

/* The same bits: NaN matches NaN, -0 does not match 0. */
bool same_double(gdouble a, gdouble b)
{
    guint64 a_bits, b_bits;
    memcpy(&a_bits, &a, sizeof a_bits);
    memcpy(&b_bits, &b, sizeof b_bits);
    return a_bits == b_bits;
}

void check_pt_list(GVariant *list, const ptz_space_entry *entries, guint count)
{
    check(count == g_variant_n_children(list), "a pan/tilt list of another length");
    check((count == 0) == (entries == nullptr), "an empty list with entries, or none");
    for (guint i = 0; i < count; i++) {
        guint32 id;
        gdouble a, b, c, d;
        g_variant_get_child(list, i, "(u(dd)(dd))", &id, &a, &b, &c, &d);
        const ptz_space_entry &e = entries[i];
        check(e.space_id == id && same_double(e.first.min, a) && same_double(e.first.max, b) &&
                  same_double(e.second.min, c) && same_double(e.second.max, d),
              "a pan/tilt entry read wrong");
    }
}

void check_zoom_list(GVariant *list, const ptz_zoom_space_entry *entries, guint count)
{
    check(count == g_variant_n_children(list), "a zoom list of another length");
    check((count == 0) == (entries == nullptr), "an empty list with entries, or none");
    for (guint i = 0; i < count; i++) {
        guint32 id;
        gdouble a, b, c;
        g_variant_get_child(list, i, "(u(ddd))", &id, &a, &b, &c);
        const ptz_zoom_space_entry &e = entries[i];
        check(e.space_id == id && same_double(e.values[0], a) && same_double(e.values[1], b) &&
                  same_double(e.values[2], c),
              "a zoom entry read wrong");
    }
}

void check_range_list(GVariant *list, const ptz_range_space_entry *entries, guint count)
{
    check(count == g_variant_n_children(list), "a range list of another length");
    check((count == 0) == (entries == nullptr), "an empty list with entries, or none");
    for (guint i = 0; i < count; i++) {
        guint32 id;
        gdouble a, b;
        g_variant_get_child(list, i, "(u(dd))", &id, &a, &b);
        const ptz_range_space_entry &e = entries[i];
        check(e.space_id == id && same_double(e.range.min, a) && same_double(e.range.max, b),
              "a range entry read wrong");
    }
}

void check_spaces(GVariant *sent, const ptz_spaces *spaces)
{
    GVariant *lists[8];
    for (gsize i = 0; i < 8; i++)
        lists[i] = g_variant_get_child_value(sent, i);
    check_pt_list(lists[0], spaces->abs_pt_spaces, spaces->abs_pt_spaces_count);
    for (gsize i = 0; i < 3; i++)
        check_pt_list(lists[1 + i], spaces->pt_spaces[i], spaces->pt_spaces_count[i]);
    check_zoom_list(lists[4], spaces->abs_z_spaces, spaces->abs_z_spaces_count);
    for (gsize i = 0; i < 3; i++)
        check_range_list(lists[5 + i], spaces->range_spaces[i], spaces->range_spaces_count[i]);
    for (GVariant *list : lists)
        g_variant_unref(list);
}

void tear_down()
{
    remote_state_free_proxies();
    if (client)
        g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_clear_object(&client);
    g_clear_object(&agent);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail("no socket pair");
    /* Both ends authenticate each other at once: the far end on a thread of its own. */
    GThread *far_end = g_thread_new("ptz agent", agent_side, GINT_TO_POINTER(pair[1]));
    client = peer_connection(pair[0], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr);
    agent = static_cast<GDBusConnection *>(g_thread_join(far_end));
    g_dbus_connection_add_filter(agent, answer, nullptr, nullptr);

    g_autoptr(GError) error = nullptr;
    g_autofree gchar *path = g_strdup_printf("%s%d", PTZ_AGENT_OBJECT_PREFIX, 1);
    ptz_proxy[0] = g_dbus_proxy_new_sync(
        client,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        nullptr, nullptr, path, PTZ_AGENT_INTERFACE, nullptr, &error);
    if (!ptz_proxy[0])
        fail(error->message);
    atexit(tear_down);
    /* g_thread_join released the thread. */
    // cppcheck-suppress memleak
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_autoptr(GVariant) sent = reply_of(data, size);
    reply_body = sent;
    g_autoptr(ptz_spaces) spaces = get_ptz_spaces();
    reply_body = nullptr;
    if (g_variant_is_of_type(sent, G_VARIANT_TYPE(PTZ_SPACES_REPLY))) {
        check(spaces != nullptr, "a reply of the right type refused");
        check_spaces(sent, spaces);
    } else {
        check(spaces == nullptr, "a reply of another type taken");
    }
    return 0;
}
