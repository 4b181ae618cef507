/*
 * aimcal as a whole process on the simulated camera: start, the events it declares, the orderly
 * stop on a signal, the start-up failures, a restart after kill -9 during a calibration, and the
 * firmware going away under it (the bus, the event producer).
 */
#include <glib/gstdio.h>

#include <signal.h>
#include <sys/stat.h>

#include "aimcal_process.h"
#include "calibration_api_texts.h"
#include "camera_fixture.h"
#include "fcgi_client.h"
#include "firmware_restart.h"
#include "log_capture.h"
#include "table_cases.h"

namespace {

/* The two declarations exactly as they must reach the event producer. */
const char *const state_declaration =
    "(false,"
    " {'topic0': 'VALUE_TYPE_STRING', 'topic1': 'VALUE_TYPE_STRING', 'sources': "
    "'VALUE_TYPE_STRING',"
    "  'state': 'VALUE_TYPE_STRING', 'sensor0': 'VALUE_TYPE_INT', 'sensor1': 'VALUE_TYPE_INT',"
    "  'sensor2': 'VALUE_TYPE_INT', 'sensor3': 'VALUE_TYPE_INT', 'progress': 'VALUE_TYPE_INT',"
    "  'errorCode': 'VALUE_TYPE_INT'},"
    " {'topic0': <'PositioningCalibration'>, 'topic1': <'AutoCalibration'>, 'sources': <'0,0,0,0'>,"
    "  'sensor0': <int32 0>, 'sensor1': <int32 0>, 'sensor2': <int32 0>, 'sensor3': <int32 0>,"
    "  'progress': <int32 0>, 'errorCode': <int32 0>},"
    " {'state': 'State', 'sources': 'Sources', 'sensor0': 'Sensor0', 'sensor1': 'Sensor1',"
    "  'sensor2': 'Sensor2', 'sensor3': 'Sensor3', 'progress': 'Progress', 'errorCode': "
    "'ErrorCode'},"
    " @a{ss} {},"
    " {'topic0': 'tnsorvo', 'topic1': 'tnsorvo'},"
    " {'topic0': <['isApplicationData']>, 'sources': <['onvif-source']>, 'state': <['onvif-data']>,"
    "  'progress': <['onvif-data']>, 'errorCode': <['onvif-data']>},"
    " '')";
// Has the same tuple layout as the state event, but its source is a single integer, where the
// state event's sources is a string.
const char *const manual_declaration =
    "(false,"
    " {'topic0': 'VALUE_TYPE_STRING', 'topic1': 'VALUE_TYPE_STRING', 'source': 'VALUE_TYPE_INT'},"
    " {'topic0': <'PositioningCalibration'>, 'topic1': <'ManualCalibration'>, 'source': <int32 0>},"
    " {'source': 'Source'},"
    " @a{ss} {},"
    " {'topic0': 'tnsorvo', 'topic1': 'tnsorvo'},"
    " {'topic0': <['isApplicationData']>, 'source': <['onvif-source']>},"
    " '')";

// Compares values rather than text, so spacing and quoting in the record do not matter, while
// types and the order of dictionary entries do. A failed ASSERT leaves only this helper; the
// calling test goes on.
void expect_wire_form(json_t *record, const char *expected_text)
{
    const char *printed = json_string_value(json_object_get(record, "gvariant"));
    ASSERT_NE(printed, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) actual = g_variant_parse(nullptr, printed, nullptr, nullptr, &error);
    ASSERT_NE(actual, nullptr) << error->message;
    // Takes ownership of the floating reference so that g_autoptr can release it. The @a{ss} in
    // the declarations is needed because an empty dictionary does not show its own type.
    g_autoptr(GVariant) expected = g_variant_ref_sink(g_variant_new_parsed(expected_text));
    // Printed with type annotations, so a failure that is only int32 against another integer type
    // can be seen in the message.
    g_autofree gchar *expected_printed = g_variant_print(expected, TRUE);
    EXPECT_TRUE(g_variant_equal(actual, expected))
        << "sent:     " << printed << "\nexpected: " << expected_printed;
}

const std::string supported_versions_request = calibration_api::request("getSupportedVersions");

/* The records of CALL, whichever service answered it. */
json_t *records_of(sim_env *env, const char *call)
{
    return camera_records(env, { nullptr, call });
}

// CONTENT_LENGTH is the body's size in bytes: "{}" gives "2".
fcgi_client::cgi_params post_params(const std::string &body)
{
    return { { "REQUEST_METHOD", "POST" },
             { "SCRIPT_NAME", "/local/aimcal/aimcal.fcgi" },
             { "CONTENT_TYPE", "application/json" },
             { "CONTENT_LENGTH", std::to_string(body.size()) } };
}

// The signals are sent one straight after the other, with no wait between them.
struct stop_case {
    const char *name;
    std::vector<int> signals;
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

/* Each test on a camera of its own, without aimcal: the test starts it. */
class StopOnSignal : public CameraTest, public ::testing::WithParamInterface<stop_case> {};

// Follows one whole life of aimcal: start, both declarations, one served request, signal, exit.
// The order matters, since the declarations and the reply must be complete before the stop begins.
TEST_P(StopOnSignal, DeclaresAtStartServesAndWithdrawsBothEventsOnTheWayOut)
{
    aimcal_process aimcal;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(aimcal.start(env, {}, &error)) << error->message;
    ASSERT_TRUE(aimcal.wait_for_socket(10));

    struct stat st;
    ASSERT_EQ(stat(aimcal.socket_path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // Waits for both declarations, so that a signal sent too early cannot be the cause of a wrong
    // count further down.
    g_autoptr(json_t) declared_at_start = wait_records(env, { nullptr, "DeclareEvent" }, 2, 10);
    ASSERT_NE(declared_at_start, nullptr);
    auto reply = fcgi_client::exchange(aimcal.socket_path, post_params(supported_versions_request),
                                       { supported_versions_request });
    ASSERT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, "Content-Type: application/json\r\n\r\n" +
                             calibration_api::supported_versions_reply());

    for (int signal : GetParam().signals)
        aimcal.send_signal(signal);
    // The status must be 0 for a repeated signal as well: SIGTERM sent twice may not turn the
    // orderly stop into a death by signal, which would give -1.
    EXPECT_EQ(aimcal.wait_exit(15), 0);
    EXPECT_NE(stat(aimcal.socket_path.c_str(), &st), 0) << "the socket was left behind";

    // aimcal has ended, so no further call can arrive and the records are read without waiting.
    // Exactly two declarations also means that none was repeated during the run.
    g_autoptr(json_t) declared = records_of(env, "DeclareEvent");
    g_autoptr(json_t) withdrawn = records_of(env, "UndeclareEvent");
    ASSERT_EQ(json_array_size(declared), 2u);
    expect_wire_form(json_array_get(declared, 0), state_declaration);
    expect_wire_form(json_array_get(declared, 1), manual_declaration);
    ASSERT_EQ(json_array_size(withdrawn), 2u);
    /* The state event first, each under the id its declaration was given. */
    for (size_t i = 0; i < 2; i++) {
        json_t *withdrawal = json_array_get(withdrawn, i);
        EXPECT_TRUE(json_equal(json_object_get(withdrawal, "id"),
                               json_object_get(json_array_get(declared, i), "id")));
        // A record without an error member is a withdrawal the producer accepted.
        EXPECT_EQ(json_object_get(withdrawal, "error"), nullptr);
    }
    // An orderly run writes nothing to the system log.
    EXPECT_EQ(camera_log(env).text(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOnSignal,
                         ::testing::Values(stop_case{ "sigterm", { SIGTERM } },
                                           stop_case{ "sigint", { SIGINT } },
                                           stop_case{ "sigterm_twice", { SIGTERM, SIGTERM } },
                                           stop_case{ "sigint_then_sigterm", { SIGINT, SIGTERM } }),
                         case_name());

// A change with two fields leaves unset false and so sets the variable; a third field of true
// removes it.
struct failure_case {
    const char *name;
    std::vector<aimcal_process::change> changes; /* "@DIR" in a value is the camera's folder */
    std::vector<std::string> log;                /* the system log, line by line (prefixes) */
    bool events_withdrawn;
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class StartFailure : public CameraTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(StartFailure, EndsWithStatusOneAndNoSocket)
{
    std::string dir = sim_env_dir(env);
    // The cases are constant and written before a camera exists, so a copy is completed here.
    // "@DIR/missing/aimcal.sock" loses its first 4 characters and gets the folder in front.
    auto changes = GetParam().changes;
    for (auto &c : changes)
        if (c.value.rfind("@DIR", 0) == 0)
            c.value = dir + c.value.substr(4);

    aimcal_process aimcal;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(aimcal.start(env, changes, &error)) << error->message;
    // No signal is sent: aimcal has to give up by itself within 15 seconds.
    EXPECT_EQ(aimcal.wait_exit(15), 1);

    struct stat st;
    // Uses the camera's usual path, because aimcal.socket_path is empty when the case removes the
    // variable.
    EXPECT_NE(stat(sim_env_get(env, "FCGI_SOCKET_NAME"), &st), 0) << "a socket was opened";
    expect_line_prefixes(camera_log(env), GetParam().log);

    // Where the socket fails, the events were already declared, so both must be withdrawn again.
    // Without a bus neither call can be recorded, and both counts are 0.
    size_t expected = GetParam().events_withdrawn ? 2 : 0;
    g_autoptr(json_t) declared = records_of(env, "DeclareEvent");
    g_autoptr(json_t) withdrawn = records_of(env, "UndeclareEvent");
    EXPECT_EQ(json_array_size(declared), expected);
    EXPECT_EQ(json_array_size(withdrawn), expected);
}

// The first three cases fail at the socket, the last one earlier, at the events. The name of 120
// characters is too long whatever the folder, since a Unix socket path on Linux has room for 108
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailure,
    ::testing::Values(failure_case{ "no_socket_name",
                                    { { "FCGI_SOCKET_NAME", "", true } },
                                    { "err Failed to get environment variable FCGI_SOCKET_NAME",
                                      "err Failed to init cgi" },
                                    true },
                      failure_case{ "socket_folder_missing",
                                    { { "FCGI_SOCKET_NAME", "@DIR/missing/aimcal.sock" } },
                                    { "err Failed to open socket ", "err Failed to init cgi" },
                                    true },
                      failure_case{ "socket_path_too_long",
                                    { { "FCGI_SOCKET_NAME", "@DIR/" + std::string(120, 's') } },
                                    { "err Failed to open socket ", "err Failed to init cgi" },
                                    true },
                      failure_case{ "no_system_bus",
                                    { { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=@DIR/no-bus-here" } },
                                    { "warning Failed to create proxy to data collection service: ",
                                      "err Failed to init events" },
                                    false }),
    case_name());

class EventProducerTrouble : public CameraTest {};

// A producer that refuses declarations must not keep the API from working: aimcal still opens its
// socket, answers and ends with 0.
TEST_F(EventProducerTrouble, FailedDeclarationsLeaveIdZeroAndTheServiceServes)
{
    // Set before the start, so that already the first DeclareEvent is refused.
    set_fault(env, "event-producer.DeclareEvent", "error");

    aimcal_process aimcal;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(aimcal.start(env, {}, &error)) << error->message;
    ASSERT_TRUE(aimcal.wait_for_socket(10));
    auto reply = fcgi_client::exchange(aimcal.socket_path, post_params(supported_versions_request),
                                       { supported_versions_request });
    EXPECT_EQ(reply.out, "Content-Type: application/json\r\n\r\n" +
                             calibration_api::supported_versions_reply());

    aimcal.send_signal(SIGTERM);
    EXPECT_EQ(aimcal.wait_exit(15), 0);

    // Read after the exit, so the lines written during the shutdown are in it.
    const log_file log = camera_log(env);
    EXPECT_EQ(log.count_containing("Failed to call \"DeclareEvent\" on event producer service: "),
              2u);
    /* Withdrawing id 0 is refused by the producer, and that is worth a line for each event. */
    g_autoptr(json_t) withdrawn = records_of(env, "UndeclareEvent");
    size_t index;
    json_t *withdrawal;
    // This loop would also pass on an empty array; the two log counts below are what require a
    // refused withdrawal for each event.
    json_array_foreach(withdrawn, index, withdrawal)
    {
        EXPECT_EQ(json_integer_value(json_object_get(withdrawal, "id")), 0);
    }
    EXPECT_EQ(log.count_containing("undeclare_state_event: Failed to call \"UndeclareEvent\""), 1u);
    EXPECT_EQ(log.count_containing("undeclare_manual_event: Failed to call \"UndeclareEvent\""),
              1u);
}

// Unlike a refused withdrawal, which is logged, a producer that is simply not there at shutdown
// must leave the log empty.
TEST_F(EventProducerTrouble, ProducerGoneAtShutdownLeavesNoLogLine)
{
    aimcal_process aimcal;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(aimcal.start(env, {}, &error)) << error->message;
    ASSERT_TRUE(aimcal.wait_for_socket(10));
    // Both events have to be declared before the producer goes, or the start itself would run into
    // its absence and log it.
    g_autoptr(json_t) declared = wait_records(env, { nullptr, "DeclareEvent" }, 2, 10);
    ASSERT_NE(declared, nullptr);

    set_absent(env, "event-producer", true);
    aimcal.send_signal(SIGTERM);
    EXPECT_EQ(aimcal.wait_exit(15), 0);
    EXPECT_EQ(camera_log(env).text(), "");
}

/* A request through the FastCGI socket as the web server makes it: the reply's body. */
std::string post(const aimcal_process &aimcal, const std::string &body)
{
    // The EXPECTs here do not stop the function, so a malformed reply is reported and the caller
    // still gets a string to compare.
    auto reply = fcgi_client::exchange(aimcal.socket_path, post_params(body), { body });
    EXPECT_TRUE(reply.ended);
    const std::string header = "Content-Type: application/json\r\n\r\n";
    EXPECT_EQ(reply.out.substr(0, header.size()), header);
    // The smaller of the two sizes keeps substr within range, as it throws beyond the end. The
    // header is 34 bytes, so a reply of 10 bytes starts at 10 and yields "".
    return reply.out.substr(std::min(header.size(), reply.out.size()));
}

class Crash : public CameraTest {};

/* kill -9 during a manual calibration leaves the sensor in progress; the next start puts back the
 * record from before the calibration, says so once and keeps nothing. */
TEST_F(Crash, DuringAManualCalibrationTheNextStartPutsTheEarlierRecordBack)
{
    g_autoptr(GError) error = nullptr;
    // Gives sensor 2 a record that is easy to recognise: pan 40.25, tilt -30.5, status 2, type 1.
    // The doubled parentheses make the four values one structure argument.
    g_autoptr(GVariant) set = camera_bus_call(
        env, "com.orvo.RemotePtzAgent1", "/com/orvo/RemotePtzAgent1/Channel/2",
        "com.orvo.RemotePtzAgent1.Channel", "SetCalibrationData",
        g_variant_new("((dduu))", 40.25, -30.5, 2u, 1u), &error);
    ASSERT_NE(set, nullptr) << error->message;
    aimcal_process first;
    ASSERT_TRUE(first.start(env, {}, &error)) << error->message;
    ASSERT_TRUE(first.wait_for_socket(10));
    // The empty reply shows that the calibration was accepted, so the kill that follows lands
    // while it is in progress.
    EXPECT_EQ(
        post(first, calibration_api::request("startManualCalibration",
                                             "{\"camera\": 2, \"width\": 1280, \"height\": 960}")),
        calibration_api::empty_reply("startManualCalibration"));
    // SIGKILL cannot be caught, so none of aimcal's own shutdown work runs.
    first.send_signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(15), -1);
    // The agent now holds pan 0, tilt 0, status 1 and type 0. The earlier values are gone from it,
    // so the restart needs the kept file to bring them back.
    EXPECT_EQ(agent_calibration_text(env, 2), "0 0 1 0") << "left in progress";
    const char *kept_file = sim_env_get(env, "AIMCAL_PENDING_FILE");
    ASSERT_NE(kept_file, nullptr);
    EXPECT_TRUE(g_file_test(kept_file, G_FILE_TEST_EXISTS));

    /* The socket the killed process left, removed as the camera's supervisor does. */
    g_unlink(first.socket_path.c_str());
    aimcal_process second;
    ASSERT_TRUE(second.start(env, {}, &error)) << error->message;
    // The record is read as soon as the socket is there, without polling, so the test holds aimcal
    // to restoring it before it serves.
    ASSERT_TRUE(second.wait_for_socket(10));
    EXPECT_EQ(agent_calibration_text(env, 2), "40.25 -30.5 2 1");
    EXPECT_FALSE(g_file_test(kept_file, G_FILE_TEST_EXISTS)) << "nothing stays kept";
    // The count of 1 requires the message once and not again. The log prints the tilt with two
    // decimals, -30.50, where the agent's text has -30.5.
    EXPECT_EQ(camera_log(env).count("info Put back the earlier calibration record of sensor 2: "
                                    "status 2, type 1, pan 40.25, tilt -30.50"),
              1u)
        << camera_log(env).text();
    second.send_signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(15), 0);
}

struct bus_loss_case {
    const char *name;
    int signal; /* what ends the bus daemon */
};

void PrintTo(const bus_loss_case &c, std::ostream *os)
{
    *os << c.name;
}

class BusLoss : public CameraTest, public ::testing::WithParamInterface<bus_loss_case> {};

// No signal goes to aimcal in this test: losing the bus is what has to end it, with its socket
// removed.
TEST_P(BusLoss, EndsWithStatusOneOneLineAndNoSocket)
{
    aimcal_process aimcal;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(aimcal.start(env, {}, &error)) << error->message;
    ASSERT_TRUE(aimcal.wait_for_socket(10));
    // Once both declarations are in, the start is over, so the exit below comes from losing the
    // bus and not from a failed start.
    g_autoptr(json_t) declared = wait_records(env, { nullptr, "DeclareEvent" }, 2, 10);
    ASSERT_NE(declared, nullptr);

    // Returns only after the bus daemon has ended, so aimcal's 15 seconds start with the bus
    // already gone.
    ASSERT_TRUE(stop_camera_part(env, "dbus", GetParam().signal, 10, &error)) << error->message;
    /* A status the service manager restarts it for. */
    EXPECT_EQ(aimcal.wait_exit(15), 1);
    /* Nothing to withdraw from a bus that is gone, and nothing else worth a line. */
    expect_line_prefixes(camera_log(env), { "err Lost the system bus connection" });
    struct stat st;
    EXPECT_NE(stat(aimcal.socket_path.c_str(), &st), 0) << "the socket was left behind";
}

// The daemon either shuts down in order or is cut off; aimcal must react in the same way to both.
INSTANTIATE_TEST_SUITE_P(Ends, BusLoss,
                         ::testing::Values(bus_loss_case{ "sigterm", SIGTERM },
                                           bus_loss_case{ "sigkill", SIGKILL }),
                         case_name());

struct comeback_case {
    const char *name;
    /* camsim killed and started again; else only the producer's name dropped and taken again,
     * with a manual event sent in between (a calibration needs the PTZ agent, gone with camsim) */
    bool restart_camsim;
    std::vector<std::string> log;
};

void PrintTo(const comeback_case &c, std::ostream *os)
{
    *os << c.name;
}

class EventProducerComesBack : public CameraTest,
                               public ::testing::WithParamInterface<comeback_case> {};

// aimcal keeps running while the producer goes and returns. It must declare both events again, use
// the new ids for the next event and withdraw those same ids at the end.
TEST_P(EventProducerComesBack, GetsBothDeclarationsAgainAndTheNextEvent)
{
    const auto &c = GetParam();
    aimcal_process aimcal;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(aimcal.start(env, {}, &error)) << error->message;
    ASSERT_TRUE(aimcal.wait_for_socket(10));
    g_autoptr(json_t) declared_at_start = wait_records(env, { nullptr, "DeclareEvent" }, 2, 10);
    ASSERT_NE(declared_at_start, nullptr);
    // Removes the first two declarations, which would otherwise satisfy the wait for the new ones
    // at once.
    clear_records(env);

    // Declared outside the branch because its destructor stops the restarted camsim, which has to
    // serve the rest of the test.
    camsim_again camsim;
    if (c.restart_camsim) {
        ASSERT_TRUE(camsim.restart(env, 10, &error)) << error->message;
    } else {
        // The name must be gone before the request, so that the event for camera 2 fails and
        // leaves the warning this case expects.
        set_absent(env, "event-producer", true);
        /* The calibration is recorded; its event has nowhere to go. */
        EXPECT_EQ(
            post(aimcal, calibration_api::request("skipManualCalibration", R"({"camera": 2})")),
            calibration_api::empty_reply("skipManualCalibration"));
        set_absent(env, "event-producer", false);
    }

    record_match declarations = { nullptr, "DeclareEvent" };
    declarations.accepted_only = true;
    g_autoptr(json_t) declared = wait_records(env, declarations, 2, 10);
    ASSERT_NE(declared, nullptr);
    // The new declarations must equal those of the first start, in the same order; their positions
    // are used below to pair up the ids.
    expect_wire_form(json_array_get(declared, 0), state_declaration);
    expect_wire_form(json_array_get(declared, 1), manual_declaration);
    /* Logged once both ids are held, so an event sent from here on carries the new one. */
    EXPECT_NE(camera_log(env).wait_line("Events declared with the event producer ", 10), "");

    // Camera 3, not 2, so that this event cannot be mistaken for the one sent while the producer
    // was away.
    EXPECT_EQ(post(aimcal, calibration_api::request("skipManualCalibration", R"({"camera": 3})")),
              calibration_api::empty_reply("skipManualCalibration"));
    record_match sent = { nullptr, "SendEvent" };
    g_autoptr(json_t) events = wait_records(env, sent, 1, 10);
    ASSERT_NE(events, nullptr);
    // The first recorded event must already be the one for camera 3, so the failed one for camera
    // 2 was not delivered late.
    json_t *event = json_array_get(events, 0);
    EXPECT_EQ(json_object_get(event, "error"), nullptr) << json_text(event);
    // Index 1 is the manual event's new declaration, whose id this event has to carry.
    EXPECT_TRUE(json_equal(json_object_get(event, "id"),
                           json_object_get(json_array_get(declared, 1), "id")));
    EXPECT_EQ(json_text(json_object_get(event, "values")), R"({"source":3})");

    /* The new declarations are the ones withdrawn on the way out. */
    aimcal.send_signal(SIGTERM);
    EXPECT_EQ(aimcal.wait_exit(15), 0);
    g_autoptr(json_t) withdrawn = records_of(env, "UndeclareEvent");
    // Two withdrawals and no more: the ids from before the producer went away are not withdrawn as
    // well.
    ASSERT_EQ(json_array_size(withdrawn), 2u);
    for (size_t i = 0; i < 2; i++) {
        json_t *withdrawal = json_array_get(withdrawn, i);
        EXPECT_TRUE(json_equal(json_object_get(withdrawal, "id"),
                               json_object_get(json_array_get(declared, i), "id")));
        EXPECT_EQ(json_object_get(withdrawal, "error"), nullptr);
    }
    // The whole log in order: with camsim restarted only the new declaration is noted, while the
    // other case has its failed event first.
    expect_line_prefixes(camera_log(env), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EventProducerComesBack,
    ::testing::Values(
        comeback_case{
            "camsim_restarted", true, { "info Events declared with the event producer " } },
        comeback_case{ "name_dropped_and_back",
                       false,
                       { "warning Failed to call \"SendEvent\" for ChannelANY on event producer "
                         "service: ",
                         "info Events declared with the event producer " } }),
    case_name());

} // namespace
