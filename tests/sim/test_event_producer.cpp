/* The simulated event producer: what it accepts, refuses and records. */

#include "event_producer_client.h"
#include "table_cases.h"

namespace {

// Checks how the simulated event producer answers D-Bus calls and what it writes down about them.
// The tests send DeclareEvent, SendEvent and UndeclareEvent, then read back the records, the list
// of declarations and the event log, and compare them with what was sent. Two kinds of refusal are
// kept apart: a call with the wrong argument types leaves no record, while a well-formed call with
// an unknown id is recorded along with its error. Ids and sequence numbers both start at 1 and run
// on, so the expected numbers follow from the order of calls in each test.
struct declaration_case {
    const char *topic;
    const char *arguments; /* GVariant text of the whole argument tuple */
    const char *decoded;   /* the record's "declaration", member order included */
};

// Each row holds one call of eight arguments twice, as GVariant text and as the JSON expected in
// its record. The JSON names the arguments in call order, from "flag" to "tail", and keeps
// dictionary entries as they were sent, so reordering either side breaks the match. The topic is
// the initial values of topic0 and topic1 joined by a slash. An empty dictionary needs its type
// written out, as in "@a{ss} {}", because none can be inferred from its entries.
const declaration_case declarations[] = {
    {
        "PositioningCalibration/AutoCalibration",
        "(false,"
        " {'topic0': 'VALUE_TYPE_STRING', 'topic1': 'VALUE_TYPE_STRING',"
        "  'sources': 'VALUE_TYPE_STRING', 'state': 'VALUE_TYPE_STRING',"
        "  'sensor0': 'VALUE_TYPE_INT', 'sensor1': 'VALUE_TYPE_INT', 'sensor2': 'VALUE_TYPE_INT',"
        "  'sensor3': 'VALUE_TYPE_INT', 'progress': 'VALUE_TYPE_INT', 'errorCode': "
        "'VALUE_TYPE_INT'},"
        " {'topic0': <'PositioningCalibration'>, 'topic1': <'AutoCalibration'>,"
        "  'sources': <'0,0,0,0'>, 'sensor0': <0>, 'sensor1': <0>, 'sensor2': <0>,"
        "  'sensor3': <0>, 'progress': <0>, 'errorCode': <0>},"
        " {'state': 'State', 'sources': 'Sources', 'sensor0': 'Sensor0', 'sensor1': 'Sensor1',"
        "  'sensor2': 'Sensor2', 'sensor3': 'Sensor3', 'progress': 'Progress',"
        "  'errorCode': 'ErrorCode'},"
        " @a{ss} {},"
        " {'topic0': 'tnsorvo', 'topic1': 'tnsorvo'},"
        " {'topic0': <['isApplicationData']>, 'sources': <['onvif-source']>,"
        "  'state': <['onvif-data']>, 'progress': <['onvif-data']>, 'errorCode': <['onvif-data']>},"
        " '')",
        R"({"flag":false,)"
        R"("value_types":{"topic0":"VALUE_TYPE_STRING","topic1":"VALUE_TYPE_STRING",)"
        R"("sources":"VALUE_TYPE_STRING","state":"VALUE_TYPE_STRING","sensor0":"VALUE_TYPE_INT",)"
        R"("sensor1":"VALUE_TYPE_INT","sensor2":"VALUE_TYPE_INT","sensor3":"VALUE_TYPE_INT",)"
        R"("progress":"VALUE_TYPE_INT","errorCode":"VALUE_TYPE_INT"},)"
        R"("initial_values":{"topic0":"PositioningCalibration","topic1":"AutoCalibration",)"
        R"("sources":"0,0,0,0","sensor0":0,"sensor1":0,"sensor2":0,"sensor3":0,"progress":0,)"
        R"("errorCode":0},)"
        R"("display_names":{"state":"State","sources":"Sources","sensor0":"Sensor0",)"
        R"("sensor1":"Sensor1","sensor2":"Sensor2","sensor3":"Sensor3","progress":"Progress",)"
        R"("errorCode":"ErrorCode"},)"
        R"("unused":{},)"
        R"("topics":{"topic0":"tnsorvo","topic1":"tnsorvo"},)"
        R"("tags":{"topic0":["isApplicationData"],"sources":["onvif-source"],)"
        R"("state":["onvif-data"],"progress":["onvif-data"],"errorCode":["onvif-data"]},)"
        R"("tail":""})",
    },
    {
        "PositioningCalibration/ManualCalibration",
        "(false,"
        " {'topic0': 'VALUE_TYPE_STRING', 'topic1': 'VALUE_TYPE_STRING', 'source': "
        "'VALUE_TYPE_INT'},"
        " {'topic0': <'PositioningCalibration'>, 'topic1': <'ManualCalibration'>, 'source': <0>},"
        " {'source': 'Source'},"
        " @a{ss} {},"
        " {'topic0': 'tnsorvo', 'topic1': 'tnsorvo'},"
        " {'topic0': <['isApplicationData']>, 'source': <['onvif-source']>},"
        " '')",
        R"({"flag":false,)"
        R"("value_types":{"topic0":"VALUE_TYPE_STRING","topic1":"VALUE_TYPE_STRING",)"
        R"("source":"VALUE_TYPE_INT"},)"
        R"("initial_values":{"topic0":"PositioningCalibration","topic1":"ManualCalibration",)"
        R"("source":0},)"
        R"("display_names":{"source":"Source"},)"
        R"("unused":{},)"
        R"("topics":{"topic0":"tnsorvo","topic1":"tnsorvo"},)"
        R"("tags":{"topic0":["isApplicationData"],"source":["onvif-source"]},)"
        R"("tail":""})",
    },
};

TEST_F(CamsimTest, DeclarationsAreNumberedAndRecordedInWireForm)
{
    std::vector<std::string> sent;
    for (const declaration_case &c : declarations) {
        g_autoptr(GError) error = NULL;
        // Sinking the floating reference makes this variable an owner. Otherwise the call would
        // consume the only reference, and the automatic release would drop it a second time.
        g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_new_parsed(c.arguments));
        // Printed with type annotations, which is the form the record's "gvariant" member is
        // compared with below.
        g_autofree char *text = g_variant_print(arguments, TRUE);
        sent.push_back(text);
        g_autoptr(GVariant) reply = call_producer("DeclareEvent", arguments, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_autofree char *reply_text = g_variant_print(reply, TRUE);
        // A tuple of one prints with a trailing comma, and int32 needs no type prefix, so the
        // first reply reads "(1,)" and the second "(2,)".
        EXPECT_EQ(reply_text, "(" + std::to_string(sent.size()) + ",)") << c.topic;
    }

    g_autoptr(json_t) all = camera_records(env);
    ASSERT_EQ(json_array_size(all), G_N_ELEMENTS(declarations));
    g_autoptr(GError) error = NULL;
    g_autoptr(json_t) declared = sim_env_get_declarations(env, &error);
    ASSERT_NE(declared, nullptr) << error->message;
    // Both lists are in call order, so index i stands for row i, with id and sequence number i +
    // 1.
    for (size_t i = 0; i < G_N_ELEMENTS(declarations); i++) {
        const json_t *record = json_array_get(all, i);
        SCOPED_TRACE(declarations[i].topic);
        EXPECT_EQ(json_integer_value(json_object_get(record, "seq")), (json_int_t)i + 1);
        EXPECT_STREQ(json_string_value(json_object_get(record, "call")), "DeclareEvent");
        EXPECT_EQ(json_integer_value(json_object_get(record, "id")), (json_int_t)i + 1);
        // The sender is the caller's unique name on the bus, which ties the record to this
        // connection.
        EXPECT_EQ(json_string_value(json_object_get(record, "sender")), unique_name());
        EXPECT_EQ(json_string_value(json_object_get(record, "gvariant")), sent[i]);
        EXPECT_STREQ(json_string_value(json_object_get(record, "topic")), declarations[i].topic);
        EXPECT_EQ(json_text(json_object_get(record, "declaration")), declarations[i].decoded);
        // An accepted call has no "error" member at all, so the lookup itself gives NULL.
        EXPECT_EQ(json_object_get(record, "error"), nullptr);

        const json_t *entry = json_array_get(declared, i);
        EXPECT_EQ(json_integer_value(json_object_get(entry, "id")), (json_int_t)i + 1);
        EXPECT_TRUE(json_is_true(json_object_get(entry, "declared")));
        EXPECT_STREQ(json_string_value(json_object_get(entry, "topic")), declarations[i].topic);
        EXPECT_EQ(json_text(json_object_get(entry, "declaration")), declarations[i].decoded);
    }
}

TEST_F(CamsimTest, SentValuesAndWithdrawalsAreRecorded)
{
    gint32 id = declare("AutoCalibration");
    ASSERT_EQ(id, 1);
    g_autoptr(GError) error = NULL;
    // SendEvent carries an id, a dictionary of values and an int64 time. The values leave out some
    // of what a full declaration names, such as sensor1 and errorCode, and are recorded just as
    // sent.
    g_autoptr(GVariant) sent = call_producer(
        "SendEvent",
        g_variant_new_parsed("(1, {'state': <'RUNNING'>, 'sources': <'1,3'>, 'sensor0': <int32 80>,"
                             " 'progress': <int32 50>}, int64 1700000000123456)"),
        &error);
    ASSERT_NE(sent, nullptr) << error->message;
    g_autoptr(GVariant)
        withdrawn = call_producer("UndeclareEvent", g_variant_new("(i)", id), &error);
    ASSERT_NE(withdrawn, nullptr) << error->message;
    // Id 1 is free again by now, yet the next declaration gets 2, so an old id can never point at
    // a newer event.
    EXPECT_EQ(declare("ManualCalibration"), 2) << "ids are never handed out twice";

    g_autoptr(json_t) all = camera_records(env);
    ASSERT_EQ(json_array_size(all), 4u);
    const json_t *send = json_array_get(all, 1);
    EXPECT_STREQ(json_string_value(json_object_get(send, "call")), "SendEvent");
    EXPECT_EQ(json_integer_value(json_object_get(send, "id")), 1);
    // The call itself carries only the id, so the topic in the record has to come from the
    // declaration.
    EXPECT_STREQ(json_string_value(json_object_get(send, "topic")),
                 "PositioningCalibration/AutoCalibration");
    EXPECT_EQ(json_text(json_object_get(send, "values")),
              R"({"state":"RUNNING","sources":"1,3","sensor0":80,"progress":50})");
    EXPECT_EQ(json_integer_value(json_object_get(send, "time_us")), 1700000000123456);
    // "int32 80" went in and "80" comes out, because int32 is the default type for numbers in
    // GVariant text. The int64 prefix stays, as the type would be lost without it.
    EXPECT_STREQ(json_string_value(json_object_get(send, "gvariant")),
                 "(1, {'state': <'RUNNING'>, 'sources': <'1,3'>, 'sensor0': <80>, "
                 "'progress': <50>}, int64 1700000000123456)");

    const json_t *undeclare = json_array_get(all, 2);
    EXPECT_STREQ(json_string_value(json_object_get(undeclare, "call")), "UndeclareEvent");
    EXPECT_EQ(json_integer_value(json_object_get(undeclare, "id")), 1);
    // The topic is still given for the call that ends the declaration.
    EXPECT_STREQ(json_string_value(json_object_get(undeclare, "topic")),
                 "PositioningCalibration/AutoCalibration");

    g_autoptr(json_t) declared = sim_env_get_declarations(env, &error);
    ASSERT_NE(declared, nullptr) << error->message;
    // A withdrawn declaration stays in the list with "declared" false, so the entry at index 0 is
    // still id 1.
    EXPECT_TRUE(json_is_false(json_object_get(json_array_get(declared, 0), "declared")));
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(declared, 1), "declared")));
}

struct refused_case {
    const char *name;
    const char *method;
    const char *arguments;
};

// Each row runs against a camera on which the test itself has declared nothing, so the expected
// record count is zero.
class RefusedSignatureTest : public CamsimTest,
                             public ::testing::WithParamInterface<refused_case> {};

// The signature is wrong in each row, so the call must be turned away before its contents are
// looked at. That no record appears is what separates this from a refusal by id.
TEST_P(RefusedSignatureTest, IsInvalidArgsAndNotRecorded)
{
    const refused_case &c = GetParam();
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = call_producer(c.method, g_variant_new_parsed(c.arguments), &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
        << (error ? error->message : "no error");
    g_autoptr(json_t) all = camera_records(env);
    EXPECT_EQ(json_array_size(all), 0u) << json_text(all);
}

// Each row is valid GVariant text of the wrong type; text that does not parse would abort the
// program in g_variant_new_parsed. The first row wraps all eight values in one structure, so the
// call has a single argument. Others drop the last argument, or change one type: a{ss} for a{sv},
// uint64 for int64, int64 for int32.
const refused_case refused_cases[] = {
    { "DeclareEventAsOneStructure", "DeclareEvent",
      "((false, @a{ss} {}, @a{sv} {}, @a{ss} {}, @a{ss} {}, @a{ss} {}, @a{sv} {}, ''),)" },
    { "DeclareEventWithSevenArguments", "DeclareEvent",
      "(false, @a{ss} {}, @a{sv} {}, @a{ss} {}, @a{ss} {}, @a{ss} {}, @a{sv} {})" },
    { "DeclareEventWithTagsAsStrings", "DeclareEvent",
      "(false, @a{ss} {}, @a{sv} {}, @a{ss} {}, @a{ss} {}, @a{ss} {}, @a{ss} {}, '')" },
    { "SendEventWithoutTime", "SendEvent", "(1, @a{sv} {})" },
    { "SendEventWithUnsignedTime", "SendEvent", "(1, @a{sv} {}, uint64 0)" },
    { "UndeclareEventWithInt64Id", "UndeclareEvent", "(int64 1,)" },
};

INSTANTIATE_TEST_SUITE_P(Camsim, RefusedSignatureTest, ::testing::ValuesIn(refused_cases),
                         case_name());

struct unknown_id_case {
    const char *name;
    const char *method;
    gint32 id;
    bool withdraw_first; /* declare id 1 and withdraw it before the call */
};

// Covers ids that fit the signature but name no live declaration.
class UnknownIdTest : public CamsimTest, public ::testing::WithParamInterface<unknown_id_case> {};

TEST_P(UnknownIdTest, IsUnknownEventAndRecordedAsRefused)
{
    const unknown_id_case &c = GetParam();
    // A live declaration exists in the rows that do not withdraw it, so the refusal is about the
    // id and not about an empty list.
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    // After this step id 1 has existed and is gone, which must be answered just like an id that
    // was never given out.
    if (c.withdraw_first) {
        g_autoptr(GVariant)
            reply = call_producer("UndeclareEvent", g_variant_new("(i)", 1), &error);
        ASSERT_NE(reply, nullptr) << error->message;
    }
    // The tuple is floating and passed to exactly one call, so it needs no release here.
    GVariant *arguments = g_str_equal(c.method, "SendEvent")
                              ? g_variant_new_parsed("(%i, {'source': <2>}, int64 5)", c.id)
                              : g_variant_new("(i)", c.id);
    g_autoptr(GVariant) reply = call_producer(c.method, arguments, &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(remote_error_name(error), CAMSIM_EVENT_PRODUCER_ERROR_UNKNOWN_EVENT);

    g_autoptr(json_t) all = camera_records(env);
    // Earlier records come from the declaration and, in some rows, the withdrawal, so the refused
    // call is the last one.
    const json_t *last = json_array_get(all, json_array_size(all) - 1);
    EXPECT_STREQ(json_string_value(json_object_get(last, "call")), c.method);
    // The record keeps the id the caller asked for, even though nothing is declared under it.
    EXPECT_EQ(json_integer_value(json_object_get(last, "id")), c.id);
    EXPECT_STREQ(json_string_value(json_object_get(last, "error")),
                 CAMSIM_EVENT_PRODUCER_ERROR_UNKNOWN_EVENT);
}

// The test declares only id 1, so 2 and 7 have not been given out yet, and 0 lies below the first
// id. The rows with true use id 1 after its withdrawal; for UndeclareEvent that means withdrawing
// twice.
const unknown_id_case unknown_id_cases[] = {
    { "SendEventWithIdZero", "SendEvent", 0, false },
    { "SendEventNeverDeclared", "SendEvent", 2, false },
    { "SendEventWithdrawn", "SendEvent", 1, true },
    { "UndeclareEventWithIdZero", "UndeclareEvent", 0, false },
    { "UndeclareEventNeverDeclared", "UndeclareEvent", 7, false },
    { "UndeclareEventTwice", "UndeclareEvent", 1, true },
};

INSTANTIATE_TEST_SUITE_P(Camsim, UnknownIdTest, ::testing::ValuesIn(unknown_id_cases), case_name());

TEST_F(CamsimTest, EventLogHoldsOneRecordPerLineAndOutlivesClearing)
{
    ASSERT_EQ(declare("AutoCalibration"), 1);
    g_autoptr(GError) error = NULL;
    // Refused on purpose: id 9 was not declared, and the refusal must still take a place in the
    // log.
    g_autoptr(GVariant) refused = call_producer("UndeclareEvent", g_variant_new("(i)", 9), &error);
    ASSERT_EQ(refused, nullptr);
    g_clear_error(&error);
    g_autoptr(GVariant) sent = call_producer(
        "SendEvent", g_variant_new_parsed("(1, {'source': <3>}, int64 7)"), &error);
    ASSERT_NE(sent, nullptr) << error->message;

    g_autoptr(json_t) all = camera_records(env);
    g_autoptr(json_t) logged = sim_env_read_event_log(env, &error);
    ASSERT_NE(logged, nullptr) << error->message;
    // The declaration, the refused withdrawal and the sent event make three.
    EXPECT_EQ(json_array_size(logged), 3u);
    // Before any clearing, the file and the records in memory must hold the same content in the
    // same order.
    EXPECT_EQ(json_text(logged), json_text(all));

    // Clearing empties the records in memory but leaves the file alone, as the four entries read
    // back below show. The new declaration gets id 2 because ids are not reset either.
    ASSERT_TRUE(sim_env_clear_records(env, &error)) << error->message;
    ASSERT_EQ(declare("ManualCalibration"), 2);
    g_autoptr(json_t) after = camera_records(env);
    ASSERT_EQ(json_array_size(after), 1u);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(after, 0), "seq")), 4)
        << "numbering goes on after clearing";
    g_autoptr(json_t) relogged = sim_env_read_event_log(env, &error);
    ASSERT_NE(relogged, nullptr) << error->message;
    ASSERT_EQ(json_array_size(relogged), 4u);
    // The fourth entry of the file is the only record held in memory since the clear, so the same
    // record is found at index 3 in one and index 0 in the other.
    EXPECT_EQ(json_text(json_array_get(relogged, 3)), json_text(json_array_get(after, 0)));
}

} // namespace
