/* The control interface: injected faults and services that go away. */

#include "event_producer_client.h"
#include "table_cases.h"

namespace {

// Exercises the control interface of the simulated camera: faults set on single methods, services
// taken off the bus and brought back, and the limited window of records kept in memory. The tests
// set a condition through the sim_env functions, make ordinary D-Bus calls to the event producer,
// and then check both the error the caller sees and the record camsim keeps. Order matters
// throughout: a declaration that a test relies on is made before the fault or absence that would
// refuse it, and a GError is cleared before it is used again.
struct fault_case {
    const char *name;
    const char *target;
    const char *mode;
    const char *method;
    const char *error_name;
    int dbus_error_code;    /* -1: no GDBus code is expected */
    const char *clear_with; /* "ClearFaults" or a mode ("none") to set */
};

class InjectedFaultTest : public CamsimTest, public ::testing::WithParamInterface<fault_case> {
protected:
    // Builds the argument tuple that suits the method, with id used by all but DeclareEvent.
    // g_variant_new and g_variant_new_parsed return floating references, which a D-Bus call
    // consumes, so a fresh tuple is made for every call. The int64 prefix matters, because a bare
    // number in GVariant text is an int32.
    GVariant *arguments_for(const char *method, gint32 id)
    {
        if (g_str_equal(method, "DeclareEvent"))
            return minimal_declaration("AutoCalibration");
        if (g_str_equal(method, "SendEvent"))
            return g_variant_new_parsed("(%i, {'source': <1>}, int64 1)", id);
        return g_variant_new("(i)", id);
    }
};

TEST_P(InjectedFaultTest, AnswersTheErrorUntilCleared)
{
    const fault_case &c = GetParam();
    // Declared before the fault is set, since the rows that fault DeclareEvent would refuse this
    // call too. It also gives SendEvent and UndeclareEvent a valid id, so only the fault can make
    // them fail.
    gint32 id = declare("AutoCalibration");
    ASSERT_EQ(id, 1);
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(sim_env_set_fault(env, c.target, c.mode, &error)) << error->message;

    // Two attempts show that a fault without a count stays in force after its first use.
    for (int attempt = 0; attempt < 2; attempt++) {
        g_autoptr(GVariant) reply = call_producer(c.method, arguments_for(c.method, id), &error);
        EXPECT_EQ(reply, nullptr) << "attempt " << attempt;
        EXPECT_EQ(remote_error_name(error), c.error_name);
        // An error name that GDBus has no code for can be checked only by name, so those rows
        // carry -1 and skip this.
        if (c.dbus_error_code >= 0) {
            EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, c.dbus_error_code));
        }
        // The next call needs error to be NULL again, as GLib does not allow one GError to be
        // written over another.
        g_clear_error(&error);
    }
    g_autoptr(json_t) all = camera_records(env);
    // The refused call is the latest one made, so its record is the last. It names both the error
    // sent and the mode that caused it.
    const json_t *last = json_array_get(all, json_array_size(all) - 1);
    EXPECT_STREQ(json_string_value(json_object_get(last, "call")), c.method);
    EXPECT_STREQ(json_string_value(json_object_get(last, "error")), c.error_name);
    EXPECT_STREQ(json_string_value(json_object_get(last, "fault")), c.mode);

    // A fault can be lifted for all targets at once, or for this target alone by setting the mode
    // in clear_with.
    gboolean cleared = g_str_equal(c.clear_with, "ClearFaults")
                           ? sim_env_clear_faults(env, &error)
                           : sim_env_set_fault(env, c.target, c.clear_with, &error);
    ASSERT_TRUE(cleared) << error->message;
    g_autoptr(GVariant) reply = call_producer(c.method, arguments_for(c.method, id), &error);
    EXPECT_NE(reply, nullptr) << error->message;
}

// The four rows pair each kind of error, injected and service-unknown, with each way of lifting
// it.
const fault_case fault_cases[] = {
    { "DeclareEventError", "event-producer.DeclareEvent", "error", "DeclareEvent",
      CAMSIM_ERROR_INJECTED, -1, "ClearFaults" },
    { "SendEventError", "event-producer.SendEvent", "error", "SendEvent", CAMSIM_ERROR_INJECTED, -1,
      "none" },
    { "UndeclareEventServiceUnknown", "event-producer.UndeclareEvent", "service-unknown",
      "UndeclareEvent", "org.freedesktop.DBus.Error.ServiceUnknown", G_DBUS_ERROR_SERVICE_UNKNOWN,
      "ClearFaults" },
    { "DeclareEventServiceUnknown", "event-producer.DeclareEvent", "service-unknown",
      "DeclareEvent", "org.freedesktop.DBus.Error.ServiceUnknown", G_DBUS_ERROR_SERVICE_UNKNOWN,
      "none" },
};

INSTANTIATE_TEST_SUITE_P(Camsim, InjectedFaultTest, ::testing::ValuesIn(fault_cases), case_name());

TEST_F(CamsimTest, CountedFaultFailsOnlyThatManyCalls)
{
    g_autoptr(GError) error = NULL;
    // The count is the number of calls to refuse: with 2, both attempts below fail and the third
    // call goes through with no clearing in between.
    ASSERT_TRUE(sim_env_set_fault(env, "event-producer.DeclareEvent", "error,count:2", &error))
        << error->message;
    for (int attempt = 0; attempt < 2; attempt++) {
        g_autoptr(GVariant)
            reply = call_producer("DeclareEvent", minimal_declaration("AutoCalibration"), &error);
        EXPECT_EQ(reply, nullptr) << "attempt " << attempt;
        EXPECT_EQ(remote_error_name(error), CAMSIM_ERROR_INJECTED) << "attempt " << attempt;
        g_clear_error(&error);
    }
    EXPECT_EQ(declare("AutoCalibration"), 1) << "refused declarations take no id";

    g_autoptr(json_t) all = camera_records(env);
    // Two refused declarations and the accepted one make three records, so refused calls are
    // recorded as well.
    ASSERT_EQ(json_array_size(all), 3u);
    // The member must be present with a JSON null; json_is_null is false for a missing member.
    EXPECT_TRUE(json_is_null(json_object_get(json_array_get(all, 0), "id")));
    g_autoptr(GVariant) faults = sim_env_control_call(env, "GetFaults", NULL, "(s)", &error);
    ASSERT_NE(faults, nullptr) << error->message;
    const char *text = NULL;
    // The & makes text point into faults, which must therefore outlive the parsing.
    g_variant_get(faults, "(&s)", &text);
    g_autoptr(json_t) parsed = json_loads(text, 0, NULL);
    // A fault whose count is used up is no longer listed as active.
    EXPECT_EQ(json_text(json_object_get(parsed, "active")), "{}");
}

struct bad_fault_case {
    const char *name;
    const char *target;
    const char *mode;
};

class BadFaultTest : public CamsimTest, public ::testing::WithParamInterface<bad_fault_case> {};

// A target or mode that cannot be understood must be refused when it is set, not when a later call
// meets it.
TEST_P(BadFaultTest, IsInvalidArgs)
{
    const bad_fault_case &c = GetParam();
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(sim_env_set_fault(env, c.target, c.mode, &error));
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
        << (error ? error->message : "no error");
}

// The first three rows spoil the target, which has to be a known service and a known method joined
// by a dot. The others spoil the mode: an action, with an argument only where the action takes
// one, then modifiers after commas. A count must be at least 1 and may appear once.
const bad_fault_case bad_fault_cases[] = {
    { "UnknownMethod", "event-producer.Nothing", "error" },
    { "UnknownService", "lens.DeclareEvent", "error" },
    { "NoService", "DeclareEvent", "error" },
    { "UnknownAction", "event-producer.DeclareEvent", "explode" },
    { "EmptyMode", "event-producer.DeclareEvent", "" },
    { "DelayWithoutTime", "event-producer.DeclareEvent", "delay" },
    { "DelayNotANumber", "event-producer.DeclareEvent", "delay:soon" },
    { "ErrorWithArgument", "event-producer.DeclareEvent", "error:boom" },
    { "CountZero", "event-producer.DeclareEvent", "error,count:0" },
    { "CountTwice", "event-producer.DeclareEvent", "error,count:1,count:2" },
    { "UnknownModifier", "event-producer.DeclareEvent", "error,often" },
};

INSTANTIATE_TEST_SUITE_P(Camsim, BadFaultTest, ::testing::ValuesIn(bad_fault_cases), case_name());

// Asks the bus daemon itself, so the question can be answered while the service is away. A failed
// query returns FALSE but also fails the test, so it cannot pass for a free name.
gboolean name_has_owner(GDBusConnection *bus, const char *name)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        5000, NULL, &error);
    EXPECT_NE(reply, nullptr) << error->message;
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

TEST_F(CamsimTest, AbsentServiceIsUnknownUntilPresentAgain)
{
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(sim_env_set_service_absent(env, CAMSIM_SERVICE_EVENT_PRODUCER, TRUE, &error))
        << error->message;
    // Checked straight after the control call, with no waiting: the name must be released by the
    // time that call has returned.
    EXPECT_FALSE(name_has_owner(bus, CAMSIM_EVENT_PRODUCER_BUS_NAME));
    g_autoptr(GVariant) refused = call_producer("UndeclareEvent", g_variant_new("(i)", 1), &error);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
        << (error ? error->message : "no error");
    g_clear_error(&error);

    ASSERT_TRUE(sim_env_set_service_absent(env, CAMSIM_SERVICE_EVENT_PRODUCER, FALSE, &error))
        << error->message;
    EXPECT_TRUE(name_has_owner(bus, CAMSIM_EVENT_PRODUCER_BUS_NAME));
    // Withdrawing id 1 works only if the declaration survived the absence. The next id is then 2,
    // so the numbering survived as well.
    g_autoptr(GVariant)
        withdrawn = call_producer("UndeclareEvent", g_variant_new("(i)", 1), &error);
    EXPECT_NE(withdrawn, nullptr) << "declarations outlive the absence: " << error->message;
    EXPECT_EQ(declare("ManualCalibration"), 2);
}

TEST_F(CamsimTest, CallHeldWhenServiceGoesGetsNoReply)
{
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    // The delay holds the reply back, so that the call is still unanswered when the service goes.
    ASSERT_TRUE(sim_env_set_fault(env, "event-producer.UndeclareEvent", "delay:60000", &error))
        << error->message;

    /* The call goes out first; the service then disappears with it unanswered. */
    g_autoptr(GAsyncResult) result = NULL;
    // The callback takes its own reference because GDBus drops its one after the callback returns.
    // It can run only while the main context is iterated, which the loop below does until result
    // is set.
    g_dbus_connection_call(
        bus, CAMSIM_EVENT_PRODUCER_BUS_NAME, CAMSIM_EVENT_PRODUCER_OBJECT_PATH,
        CAMSIM_EVENT_PRODUCER_INTERFACE, "UndeclareEvent", g_variant_new("(i)", 1), NULL,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, NULL,
        [](GObject *, GAsyncResult *res, gpointer data) {
            *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(res));
        },
        &result);
    ASSERT_TRUE(sim_env_set_service_absent(env, CAMSIM_SERVICE_EVENT_PRODUCER, TRUE, &error))
        << error->message;
    while (!result)
        g_main_context_iteration(NULL, TRUE); /* bounded by the call's own timeout */
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(bus, result, &error);
    EXPECT_EQ(reply, nullptr);
    // NO_REPLY is the bus daemon's answer for a peer that left with a call pending. The timeout of
    // 20000 ms would show up as a G_IO_ERROR instead, so the two endings cannot be confused.
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        << (error ? error->message : "no error");
}

TEST_F(CamsimTest, UnknownServiceCannotBeMadeAbsent)
{
    g_autoptr(GError) error = NULL;
    // The control service exists, but it is refused just like a name that does not.
    for (const char *service : { "sprinkler", CAMSIM_SERVICE_CONTROL }) {
        EXPECT_FALSE(sim_env_set_service_absent(env, service, TRUE, &error)) << service;
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << service;
        g_clear_error(&error);
    }
}

/* A camera whose camsim keeps only the latest few records in memory. */
class RecordWindowTest : public CamsimTest {
protected:
    // Small enough that the 121 calls of the test below push most records out of memory.
    static constexpr json_int_t window = 40;

    // Hands the window to camsim as an environment setting of the form NAME=40.
    std::vector<std::string> extra_env() const override
    {
        return { std::string(CAMSIM_RECORD_WINDOW_ENV) + "=" + std::to_string(window) };
    }

    /* GetRecordsAfter(AFTER), parsed: a new reference, or NULL with ERROR. */
    json_t *records_after(json_int_t after, GError **error)
    {
        // The cast gives the variadic call exactly the 64-bit integer that "x" reads.
        g_autoptr(GVariant) reply = sim_env_control_call(
            env, "GetRecordsAfter", g_variant_new("(x)", (gint64)after), "(s)", error);
        if (!reply)
            return NULL;
        const char *text = NULL;
        // text is borrowed from reply, so it is parsed before reply is released on return.
        g_variant_get(reply, "(&s)", &text);
        return json_loads(text, 0, NULL);
    }

    // Gives 0 for a member that is missing or not an integer.
    json_int_t member(const json_t *object, const char *key)
    {
        return json_integer_value(json_object_get(object, key));
    }
};

TEST_F(RecordWindowTest, MemoryKeepsTheLatestRecordsAndTheFileEveryOne)
{
    ASSERT_EQ(declare("AutoCalibration"), 1);
    // Three windows' worth of events: 120 sends after one declaration make at least 121 records,
    // of which memory holds 40.
    const int events = 3 * (int)window;
    g_autoptr(GError) error = NULL;
    for (int i = 0; i < events; i++) {
        g_autoptr(GVariant) sent = call_producer(
            "SendEvent", g_variant_new_parsed("(1, {'source': <%i>}, int64 1)", i), &error);
        ASSERT_NE(sent, nullptr) << error->message;
    }

    /* Every record is in the file, numbered from 1 in order; memory holds the window. */
    g_autoptr(json_t) file = sim_env_read_event_log(env, &error);
    ASSERT_NE(file, nullptr) << error->message;
    const json_int_t last = (json_int_t)json_array_size(file);
    ASSERT_GE(last, events + 1);
    // Record seq sits at index seq - 1, so a gap, a repeat or a swap in the file would show here.
    for (json_int_t seq = 1; seq <= last; seq++)
        ASSERT_EQ(member(json_array_get(file, seq - 1), "seq"), seq);
    g_autoptr(json_t) counts = camera_record_window(env);
    EXPECT_EQ(member(counts, "window"), window);
    EXPECT_EQ(member(counts, "held"), window);
    EXPECT_EQ(member(counts, "since_clear"), last);
    EXPECT_EQ(member(counts, "last_seq"), last);
    EXPECT_STREQ(json_string_value(json_object_get(counts, "file")),
                 sim_env_get(env, "SIMCAM_EVENT_LOG"));

    /* A reader gets the records it asks for whole, as the file has them, or a refusal that
     * names the records gone and the file; never a shorter list. */
    struct {
        const char *name;
        json_int_t after;
        json_int_t first_gone; /* 0: answered */
    } reads[] = {
        { "TheWholeWindow", last - window, 0 },
        { "TheLastOne", last - 1, 0 },
        { "NoneYet", last, 0 },
        { "OneGone", last - window - 1, last - window },
        { "FromTheFirst", 0, 1 },
        { "BeforeTheFirst", -5, 1 },
    };
    // With last at 121 and a window of 40, records 82 to 121 are held. Reading after 81 gives all
    // 40, and reading after 121 gives an empty array. Reading after 80 would need record 81, so it
    // is refused with "records 81 to 81"; reading after 0 or -5 names 1 to 81.
    for (const auto &read : reads) {
        SCOPED_TRACE(read.name);
        g_autoptr(json_t) answered = records_after(read.after, &error);
        if (read.first_gone) {
            EXPECT_EQ(answered, nullptr);
            std::string message = error ? error->message : "";
            std::string gone = std::string(CAMSIM_ERROR_RECORDS_DROPPED) + ": records " +
                               std::to_string(read.first_gone) + " to " +
                               std::to_string(last - window) + " have left the " +
                               std::to_string(window) + " kept in memory";
            // Searched for and not compared whole, because GDBus puts its own prefix before the
            // remote error's name and text.
            EXPECT_NE(message.find(gone), std::string::npos) << message;
            EXPECT_NE(message.find(sim_env_get(env, "SIMCAM_EVENT_LOG")), std::string::npos)
                << message;
            g_clear_error(&error);
            continue;
        }
        ASSERT_NE(answered, nullptr) << error->message;
        g_autoptr(json_t) expected = json_array();
        // json_array_append takes a new reference, so file keeps its records. When after equals
        // last, the loop adds nothing and an empty array is expected.
        for (json_int_t seq = read.after + 1; seq <= last; seq++)
            json_array_append(expected, json_array_get(file, seq - 1));
        EXPECT_EQ(json_text(answered), json_text(expected));
    }
    // Reading everything is refused as well, since the earliest records since the last clear have
    // left memory.
    g_autoptr(json_t) refused = sim_env_get_records(env, &error);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(std::string(error ? error->message : "").find(CAMSIM_ERROR_RECORDS_DROPPED),
              std::string::npos);
    g_clear_error(&error);

    /* After a clear, the records since are read as ever. */
    clear_records(env);
    g_autoptr(json_t) cleared = camera_record_window(env);
    EXPECT_EQ(member(cleared, "held"), 0);
    // Clearing records leaves the declarations alone, so id 1 is still taken and the next ids are
    // 2 and 3.
    ASSERT_EQ(declare("ManualCalibration"), 2);
    ASSERT_EQ(declare("ViewMode"), 3);
    g_autoptr(json_t) since = camera_records(env);
    ASSERT_EQ(json_array_size(since), 2u);
    // Sequence numbers also run on across the clear, which keeps a position from before it
    // meaningful.
    EXPECT_EQ(member(json_array_get(since, 0), "seq"), last + 1);
    EXPECT_EQ(member(json_array_get(since, 1), "seq"), last + 2);
    EXPECT_EQ(record_member(json_array_get(since, 1), "call"), "DeclareEvent");
}

} // namespace
