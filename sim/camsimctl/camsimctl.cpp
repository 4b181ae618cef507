/*
 * camsimctl: command-line client of the camera simulator's control interface
 * on the system bus (DBUS_SYSTEM_BUS_ADDRESS).
 *
 *   camsimctl records                      every call record (JSON array)
 *   camsimctl declarations                 every event declaration
 *   camsimctl clear                        forget the records
 *   camsimctl fault TARGET MODE            e.g. event-producer.DeclareEvent error
 *   camsimctl faults                       active faults and known targets
 *   camsimctl faults-clear
 *   camsimctl absent SERVICE | present SERVICE
 *   camsimctl wait-record --call CALL [--topic T] [--after SEQ] [--timeout SEC]
 *   camsimctl wait-ready [--timeout SEC]   until the simulator's names are owned
 *
 * Queries print JSON on stdout; commands that change something print nothing.
 * Exit status 0 on success, 1 with a one-line message on stderr otherwise.
 */
#define G_LOG_DOMAIN "camsimctl"

#include <gio/gio.h>
#include <jansson.h>

#include <stdio.h>
#include <string.h>

#include "api/bus_connect.h"
#include "api/camsim_api.h"
#include "api/json_autoptr.h"

/* Bound of every single D-Bus call and of connecting. */
#define CALL_TIMEOUT_MS 5000
/* Default bound of the waiting commands, and how often they look. */
#define WAIT_TIMEOUT_S 10.0
// In microseconds, as g_usleep takes them: 100 * 1000 is a tenth of a second.
#define POLL_INTERVAL_US (100 * G_TIME_SPAN_MILLISECOND)

static GDBusConnection *connect_system_bus(GError **error)
{
    GDBusConnection *bus = bus_connect(NULL, CALL_TIMEOUT_MS, error);
    if (!bus)
        g_prefix_error(error, "system bus: ");
    return bus;
}

/* Turns "GDBus.Error:NAME: text" into "NAME: text". */
static void reword_remote_error(GError *error)
{
    // NULL for errors raised on this side, such as a timeout; their text stays as it is.
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    if (!name)
        return;
    // Removes the prefix that holds the name, so the name has to be read before.
    g_dbus_error_strip_remote_error(error);
    g_autofree char *message = g_strdup_printf("%s: %s", name, error->message);
    g_free(error->message);
    error->message = static_cast<char *>(g_steal_pointer(&message));
}

// Makes one blocking call. GDBus checks the reply against REPLY_TYPE and turns a mismatch into an
// error, so callers can unpack the reply without checking it. With NO_AUTO_START a simulator that
// is not running gives an error and is not launched by the bus.
static GVariant *call_control(GDBusConnection *bus, const char *method, GVariant *parameters,
                              const char *reply_type, GError **error)
{
    GVariant *reply = g_dbus_connection_call_sync(
        bus, CAMSIM_CONTROL_BUS_NAME, CAMSIM_CONTROL_OBJECT_PATH, CAMSIM_CONTROL_INTERFACE,
        method, parameters, reply_type ? G_VARIANT_TYPE(reply_type) : NULL,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, NULL, error);
    if (!reply) {
        // Reads *error, so ERROR must not be NULL here or in the functions that pass it on.
        reword_remote_error(*error);
        g_prefix_error(error, "%s: ", method);
    }
    return reply;
}

/* Calls a method that answers one JSON string, and parses it. */
static json_t *call_control_json(GDBusConnection *bus, const char *method, GError **error)
{
    g_autoptr(GVariant) reply = call_control(bus, method, NULL, "(s)", error);
    if (!reply)
        return NULL;
    const char *text = NULL;
    // The text is borrowed from the reply, which lives until this function returns; the parsed
    // JSON does not depend on it.
    g_variant_get(reply, "(&s)", &text);
    json_error_t json_error;
    json_t *json = json_loads(text, 0, &json_error);
    if (!json)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s answered no JSON: %s",
                    method, json_error.text);
    return json;
}

static void print_json(const json_t *json)
{
    // JSON_ENCODE_ANY allows a bare string or number at the top, which Jansson otherwise refuses
    // to write.
    g_autofree char *text = json_dumps(json, JSON_INDENT(2) | JSON_ENCODE_ANY);
    printf("%s\n", text);
}

static gboolean print_query(GDBusConnection *bus, const char *method, GError **error)
{
    g_autoptr(json_t) json = call_control_json(bus, method, error);
    if (!json)
        return FALSE;
    print_json(json);
    return TRUE;
}

// The empty reply carries nothing; that it came at all is the success.
static gboolean run_action(GDBusConnection *bus, const char *method, GVariant *parameters,
                           GError **error)
{
    g_autoptr(GVariant) reply = call_control(bus, method, parameters, "()", error);
    return reply != NULL;
}

// Jansson's getters accept a missing member: a string then reads as NULL and a number as 0. A
// record with an "error" member does not match, whatever its value, and without TOPIC any topic
// will do. AFTER itself is excluded: with AFTER 7, record 7 fails and record 8 passes, so a caller
// can hand in the last number it saw to get a newer record.
static gboolean record_matches(const json_t *record, const char *call, const char *topic,
                               json_int_t after)
{
    const char *record_call = json_string_value(json_object_get(record, "call"));
    const char *record_topic = json_string_value(json_object_get(record, "topic"));
    return record_call && g_str_equal(record_call, call) &&
           !json_object_get(record, "error") &&
           (!topic || (record_topic && g_str_equal(record_topic, topic))) &&
           json_integer_value(json_object_get(record, "seq")) > after;
}

/* Parses the options of a waiting command; CALL, TOPIC and AFTER may be NULL
 * for a command that takes only --timeout. */
static gboolean parse_wait_options(int argc, char **argv, char **call, char **topic,
                                   gint64 *after, double *timeout_s, GError **error)
{
    // The positions count: --timeout must stay first and the terminator at index 4 for the
    // shortening below to work.
    GOptionEntry entries[] = {
        { "timeout", 0, 0, G_OPTION_ARG_DOUBLE, timeout_s, "Give up after SEC seconds", "SEC" },
        { "call", 0, 0, G_OPTION_ARG_STRING, call, "Method of the record", "CALL" },
        { "topic", 0, 0, G_OPTION_ARG_STRING, topic, "Topic of the record", "T" },
        { "after", 0, 0, G_OPTION_ARG_INT64, after, "Only records numbered past SEQ", "SEQ" },
        { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
    };
    // Copying the terminator over "call" ends the table after --timeout, so the NULL destinations
    // of the other options are not reached.
    if (!call)
        entries[1] = entries[4]; /* --timeout only */
    g_autoptr(GOptionContext) context = g_option_context_new(NULL);
    // With GLib's own help on, --help would print a generated text and exit the process; now it is
    // an unknown option and comes back as an error.
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_add_main_entries(context, entries, NULL);
    if (!g_option_context_parse(context, &argc, &argv, error))
        return FALSE;
    // argv[0] is the command word, which the parser takes for a program name. "wait-ready now"
    // leaves argc 2 and "now" in argv[1].
    if (argc > 1) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument %s",
                    argv[1]);
        return FALSE;
    }
    // Written as a negated range so that a NaN, for which each comparison is false, is refused as
    // well.
    if (!(*timeout_s > 0 && *timeout_s <= 3600)) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                            "--timeout must be more than 0 and at most 3600 seconds");
        return FALSE;
    }
    return TRUE;
}

// Polls GetRecords until a record matches, and prints that one. AFTER defaults to 0 and records
// are numbered from 1, so a record made before the command started counts too.
static gboolean wait_record(int argc, char **argv, GError **error)
{
    g_autofree char *call = NULL;
    g_autofree char *topic = NULL;
    gint64 after = 0;
    double timeout_s = WAIT_TIMEOUT_S;
    if (!parse_wait_options(argc, argv, &call, &topic, &after, &timeout_s, error))
        return FALSE;
    if (!call) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "--call is required");
        return FALSE;
    }
    g_autoptr(GDBusConnection) bus = connect_system_bus(error);
    if (!bus)
        return FALSE;
    // The monotonic clock does not jump when the system time is set. A timeout of 0.5 s adds
    // 500000 microseconds.
    gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    for (;;) {
        // Each round fetches the whole list anew and releases it at the end of the round. A failed
        // call ends the wait at once, unlike in wait_ready, which tries again.
        g_autoptr(json_t) records = call_control_json(bus, "GetRecords", error);
        if (!records)
            return FALSE;
        size_t index;
        json_t *record;
        json_array_foreach(records, index, record)
        {
            if (record_matches(record, call, topic, after)) {
                print_json(record);
                return TRUE;
            }
        }
        // Checked after the look, so at least one look takes place and the last one falls at or
        // past the deadline. With --timeout 0.05 and quick replies it looks, sleeps 0.1 s, looks
        // once more and gives up.
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no %s record%s%s within %g s", call,
                topic ? " with topic " : "", topic ? topic : "", timeout_s);
    return FALSE;
}

// Asks the bus itself, so it works while the simulator is down. FALSE means either no owner or a
// failed call; only ERROR tells them apart.
static gboolean name_has_owner(GDBusConnection *bus, const char *name, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, NULL, error);
    // "b" stores a gboolean, which is an int; a C++ bool here would be overrun.
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

/* Waits until the bus accepts connections and every name of the simulator
 * has an owner. */
static gboolean wait_ready(int argc, char **argv, GError **error)
{
    static const char *const names[] = { CAMSIM_CONTROL_BUS_NAME, CAMSIM_EVENT_PRODUCER_BUS_NAME };
    double timeout_s = WAIT_TIMEOUT_S;
    if (!parse_wait_options(argc, argv, NULL, NULL, NULL, &timeout_s, error))
        return FALSE;
    gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    g_autoptr(GError) last_error = NULL;
    const char *missing = names[0];
    g_autoptr(GDBusConnection) bus = NULL;
    for (;;) {
        // GLib requires an empty error before the next call can set it. Clearing it each round
        // also means that the final report describes the last attempt only.
        g_clear_error(&last_error);
        // A failed connection is tried again in the next round, so the command may be started
        // before the bus is up; once made, the connection is kept.
        if (!bus)
            bus = connect_system_bus(&last_error);
        if (bus) {
            missing = NULL;
            for (const char *name : names) {
                // Stops at the first name without an owner, which is the one the final message
                // reports.
                if (!name_has_owner(bus, name, &last_error)) {
                    missing = name;
                    break;
                }
            }
            if (!missing)
                return TRUE;
        }
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    // Set when the last round could not connect or ask; otherwise the bus answered and a name was
    // simply not owned.
    if (last_error) {
        g_propagate_prefixed_error(error, static_cast<GError *>(g_steal_pointer(&last_error)),
                                   "not ready within %g s: ", timeout_s);
        return FALSE;
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s has no owner after %g s", missing,
                timeout_s);
    return FALSE;
}

// argv[0] is the command word, not the program. The two waiting commands leave first because they
// parse options of their own; the rest take a fixed number of plain words, checked before
// connecting so that a usage mistake is reported even without a bus.
static gboolean run_command(int argc, char **argv, GError **error)
{
    const char *command = argv[0];
    if (g_str_equal(command, "wait-record"))
        return wait_record(argc, argv, error);
    if (g_str_equal(command, "wait-ready"))
        return wait_ready(argc, argv, error);

    struct command_shape {
        const char *name;
        int arguments;
    };
    static const command_shape shapes[] = {
        { "records", 0 }, { "declarations", 0 }, { "clear", 0 },   { "fault", 2 },
        { "faults", 0 },  { "faults-clear", 0 }, { "absent", 1 }, { "present", 1 },
    };
    const command_shape *shape = NULL;
    for (const command_shape &candidate : shapes)
        if (g_str_equal(candidate.name, command))
            shape = &candidate;
    if (!shape) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION,
                    "unknown command \"%s\" (try --help)", command);
        return FALSE;
    }
    // argc counts the command word too: "fault" with only a target has argc 2, which gives "fault
    // takes 2 arguments, not 1".
    if (argc - 1 != shape->arguments) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                    "%s takes %d argument%s, not %d", command, shape->arguments,
                    shape->arguments == 1 ? "" : "s", argc - 1);
        return FALSE;
    }

    g_autoptr(GDBusConnection) bus = connect_system_bus(error);
    if (!bus)
        return FALSE;
    if (g_str_equal(command, "records"))
        return print_query(bus, "GetRecords", error);
    if (g_str_equal(command, "declarations"))
        return print_query(bus, "GetDeclarations", error);
    if (g_str_equal(command, "faults"))
        return print_query(bus, "GetFaults", error);
    if (g_str_equal(command, "clear"))
        return run_action(bus, "ClearRecords", NULL, error);
    if (g_str_equal(command, "faults-clear"))
        return run_action(bus, "ClearFaults", NULL, error);
    if (g_str_equal(command, "fault"))
        return run_action(bus, "SetFault", g_variant_new("(ss)", argv[1], argv[2]), error);
    // Only "absent" and "present" get this far, since the table let no other command through. A
    // command added to the table needs its own branch above, or it would be sent as
    // SetServiceAbsent.
    return run_action(bus, "SetServiceAbsent",
                      g_variant_new("(sb)", argv[1], g_str_equal(command, "absent")), error);
}

// Goes to stdout when asked for and to stderr when the command is missing, so that it does not mix
// with query output.
static void print_usage(FILE *stream)
{
    fputs("usage: camsimctl COMMAND [ARGUMENTS]\n"
          "  records | declarations | faults         print JSON\n"
          "  clear | faults-clear\n"
          "  fault TARGET MODE                       MODE: error, service-unknown, delay:MS,\n"
          "                                          none; ',count:N' for the next N calls\n"
          "  absent SERVICE | present SERVICE        SERVICE: event-producer\n"
          "  wait-record --call CALL [--topic T] [--after SEQ] [--timeout SEC]\n"
          "  wait-ready [--timeout SEC]\n",
          stream);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_usage(stderr);
        return 1;
    }
    if (g_str_equal(argv[1], "--help") || g_str_equal(argv[1], "-h")) {
        print_usage(stdout);
        return 0;
    }
    g_autoptr(GError) error = NULL;
    // Shifted by one so that run_command and the option parser find the command word in argv[0].
    if (!run_command(argc - 1, argv + 1, &error)) {
        // Keeps the report on one line even when a remote or parser message contains line breaks;
        // the text is changed in place.
        g_strdelimit(error->message, "\n", ' ');
        fprintf(stderr, "camsimctl: %s: %s\n", argv[1], error->message);
        return 1;
    }
    return 0;
}
