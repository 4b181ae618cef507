/*
 * The manual calibration as an operator drives it, through the API methods in process against the
 * simulated camera: every operation in every state of a calibration, the failures that keep a
 * calibration going, what reaches the PTZ agent and the event producer, and the replies word for
 * word.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "calibration_common/earlier_records.h"
#include "calibration_common/lens_store.h"
#include "workflow/manual/manual_calibration.h"
#include "calibration_in_process.h"
#include "backends/remote/ptz_channel.h"
#include "table_cases.h"

namespace {

using namespace manual_test;

// Replies repeat the name of the method they answer, so each of these names goes both into call()
// and into the reply the test expects.
const char start_method[] = "startManualCalibration";
const char abort_method[] = "abortManualCalibration";
const char save_method[] = "saveManualCalibration";
const char skip_method[] = "skipManualCalibration";
const char select_method[] = "selectCalibrationTarget";
const char on_target_method[] = "onCalibrationTarget";
const char information_method[] = "getCalibrationInformation";
const char status_method[] = "getCalibrationStatus";

// Cameras are numbered from 1 here, as in the replies, the agent's records and the events. The
// lens faults and the debug lines count from 0 instead: camera 1 is "lens/0" in a fault and
// "camera:0" in the log.
std::string start_params(int camera_number, int width = 1280, int height = 960)
{
    return "{\"camera\": " + std::to_string(camera_number) +
           ", \"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
           "}";
}

// The coordinates are text, so that a test decides the exact JSON it sends: target_params("0.5",
// "-0.25") gives {"x": 0.5, "y": -0.25}.
std::string target_params(const std::string &x, const std::string &y)
{
    return "{\"x\": " + x + ", \"y\": " + y + "}";
}

std::string camera_params(int camera_number)
{
    return "{\"camera\": " + std::to_string(camera_number) + "}";
}

/* The reply of getCalibrationInformation; X and Y as the JSON dump writes them. */
std::string information_reply(int camera_number, const std::string &x, const std::string &y)
{
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n"
           "  \"method\": \"getCalibrationInformation\",\n"
           "  \"data\": {\n"
           "    \"camera\": " +
           std::to_string(camera_number) +
           ",\n"
           "    \"x\": " +
           x +
           ",\n"
           "    \"y\": " +
           y +
           "\n"
           "  }\n"
           "}";
}

// As the tests below show, status 1 is a running calibration, 2 a saved one, 3 a skipped camera
// and 0 neither. Type is 1 where the tests set up an automatic calibration and 0 in what the
// manual methods write.
struct camera_status {
    int status;
    int type;
};

/* The reply of getCalibrationStatus for cameras 1 to 4. */
std::string status_reply(const std::vector<camera_status> &cameras)
{
    // The camera number is the position in the vector plus one, so the order of the entries
    // matters and a camera without a calibration still needs its { 0, 0 }.
    std::string text = "{\n"
                       "  \"apiVersion\": \"1.0\",\n"
                       "  \"method\": \"getCalibrationStatus\",\n"
                       "  \"data\": {\n"
                       "    \"cameras\": [\n";
    for (size_t i = 0; i < cameras.size(); i++) {
        text += "      {\n"
                "        \"camera\": " +
                std::to_string(i + 1) +
                ",\n"
                "        \"status\": " +
                std::to_string(cameras[i].status) +
                ",\n"
                "        \"type\": " +
                std::to_string(cameras[i].type) +
                "\n"
                "      }";
        // A comma follows each entry but the last: with four cameras i = 0 to 2 end in ",\n" and i
        // = 3 in "\n". The reply is compared as text, so a stray comma or space would fail the
        // test.
        text += i + 1 < cameras.size() ? ",\n" : "\n";
    }
    return text + "    ]\n"
                  "  }\n"
                  "}";
}

/* The calibration records that reached the PTZ agent: "OBJECT {pan, tilt, status, type}". */
std::vector<std::string> agent_writes()
{
    std::vector<std::string> writes;
    record_match accepted = { "ptz-agent", "SetCalibrationData" };
    // Writes the agent refused are left out. An empty list therefore means that no record was
    // changed, not that no write was tried.
    accepted.accepted_only = true;
    g_autoptr(json_t) list = camera_records(program_camera(), accepted);
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        // The object is what follows the last slash of the path, so a path ending in "/2" gives
        // "2". Without a slash, rfind() gives npos, npos + 1 wraps to 0 and the whole path is
        // kept.
        const std::string path = record_member(record, "path");
        writes.push_back(path.substr(path.rfind('/') + 1) + " " +
                         record_member(record, "calibration"));
    }
    return writes;
}

// Builds one entry in the form of agent_writes(). Pan and tilt are text because the record is
// compared as written: written(2, "0.0", "0.0", 1, 0) gives 2
// {"pan":0.0,"tilt":0.0,"status":1,"type":0}, and "0" in place of "0.0" would not match.
std::string written(int object, const std::string &pan, const std::string &tilt, int status,
                    int type)
{
    return std::to_string(object) + " {\"pan\":" + pan + ",\"tilt\":" + tilt +
           ",\"status\":" + std::to_string(status) + ",\"type\":" + std::to_string(type) + "}";
}

/* The values of every manual calibration event that reached the event producer. */
std::vector<std::string> manual_events()
{
    std::vector<std::string> events;
    record_match sent = { "event-producer", "SendEvent" };
    sent.topic = "PositioningCalibration/ManualCalibration";
    sent.accepted_only = true;
    g_autoptr(json_t) list = camera_records(program_camera(), sent);
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        events.push_back(record_member(record, "values"));
    }
    return events;
}

// The values of an event as manual_events() returns them, with the camera counted from 1.
std::string source(int camera_number)
{
    return "{\"source\":" + std::to_string(camera_number) + "}";
}

/* The calls of one service, by name, in order. */
std::vector<std::string> calls_of(const std::string &service)
{
    std::vector<std::string> calls;
    // Unlike agent_writes(), this does not ask for accepted records only. The order of the list is
    // part of what the tests compare.
    g_autoptr(json_t) list = camera_records(program_camera(), { service.c_str() });
    size_t index;
    json_t *record;
    json_array_foreach(list, index, record)
    {
        calls.push_back(record_member(record, "call"));
    }
    return calls;
}

// Drives one calibration through the API for each test. The helpers build on each other: start()
// opens a session, select() opens a target in it, and confirm() turns that target and the PTZ
// camera's position into a data point. The session is the global current_session, which the tests
// also read directly for what the replies do not tell.
class Workflow : public ::testing::Test {
protected:
    // There is no TearDown(): tests end with faults set, services absent or a calibration running,
    // and rely on this reset. A session left over from the test before would make start() fail
    // with "Ongoing calibration".
    void SetUp() override { reset_calibration_state(); }
    // A failed ASSERT in this and the other void helpers ends just the helper, not the test that
    // called it. Tests therefore check current_session for null themselves before they read
    // through it.
    void start(int camera_number = 1, int width = 1280, int height = 960)
    {
        ASSERT_EQ(call(start_method, start_params(camera_number, width, height)),
                  empty_reply(start_method));
    }
    /* Opens a target; a calibration without data points gets no prediction. */
    void select(double x, double y)
    {
        const std::string reply = call(select_method, target_params(number(x), number(y)));
        // Selecting adds no data point, so the count read after the call is also the one the call
        // worked with. Without a session the first branch is taken, where the error reply fails
        // the comparison and nothing is read through the null pointer. With data points the reply
        // holds a pan and tilt that depend on the fit, so only the absence of an error is checked.
        if (!current_session || current_session->count == 0) {
            ASSERT_EQ(reply, empty_reply(select_method));
        } else {
            ASSERT_EQ(reply.find("\"error\""), std::string::npos) << reply;
        }
    }
    // Needs an open target, and the PTZ camera already in place, since the data point takes the
    // position the camera has at this call.
    void confirm() { ASSERT_EQ(call(on_target_method), empty_reply(on_target_method)); }
    /* Starts CAMERA and confirms one data point at the image centre with the PTZ camera at (pan, tilt). */
    void start_with_centre_point(int camera_number, double pan, double tilt)
    {
        start(camera_number);
        select(0.0, 0.0);
        // The move has to come before confirm(), or the data point would get whatever position the
        // camera had before. The default lens model is then fitted to a single point at the image
        // centre, which is why a save gives back exactly (pan, tilt).
        move_ptz(program_camera(), pan, tilt);
        confirm();
        ASSERT_NE(current_session, nullptr);
        ASSERT_EQ(current_session->count, 1u);
    }
    /* Through the API, as an operator would. */
    void switch_on_debug(const std::string &category)
    {
        // The debug lines some tests count are expected only after this, so it has to run before
        // the call that logs them.
        ASSERT_EQ(call("setDynamicSyslogDebug", "{\"value\": \"" + category + "\"}"),
                  empty_reply("setDynamicSyslogDebug"));
    }
    static std::string number(double value)
    {
        // g_ascii_dtostr() writes a dot whatever the locale is, as JSON needs, and enough digits
        // to get the same double back. 0.5 becomes "0.5", but 0.0 becomes "0", so it does not suit
        // the expected replies, which read "0.0". The text is copied into the returned string
        // before the buffer goes.
        char text[G_ASCII_DTOSTR_BUF_SIZE];
        return g_ascii_dtostr(text, sizeof text, value);
    }
    // GoogleTest makes a new fixture object for each test, so the capture is new as well and lines
    // of earlier tests do not enter the counts.
    log_capture log;
};

/* ---- Every operation in every state. ---- */

enum class state { none, started, target_open };

const char *state_name(state s)
{
    // There is no default label, so a compiler that checks switches over enums can point out an
    // enumerator without a name. The "?" is reached only with a value outside the enum.
    switch (s) {
    case state::none:
        return "none";
    case state::started:
        return "started";
    case state::target_open:
        return "target_open";
    }
    return "?";
}

/* The calibration of the state table runs for camera 2; the open target is (0.5, -0.25). */
constexpr int table_camera = 2;

// One row of the table: the state to bring about, the call to make in it, the reply word for word,
// and the state, agent writes and events that must follow. Writes and events cover the call alone,
// not the steps that led to the state. The count is not looked at when the row ends in
// state::none.
struct state_case {
    const char *name;
    state from;
    std::string method;
    std::string params;
    std::string reply;
    state to;
    std::vector<std::string> writes; /* what reaches the PTZ agent */
    std::vector<std::string> events;
    guint count; /* data points afterwards, while a calibration runs */
};

// GoogleTest finds PrintTo() by the namespace of its argument, so it must stay in the same
// namespace as state_case. Without it a failing row would be shown as raw bytes.
void PrintTo(const state_case &c, std::ostream *os)
{
    *os << state_name(c.from) << " " << c.method << " -> " << state_name(c.to);
}

// Workflow is already a ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class WorkflowStates : public Workflow, public ::testing::WithParamInterface<state_case> {};

TEST_P(WorkflowStates, Operation)
{
    const auto &c = GetParam();
    // An open target needs a running calibration: state::target_open passes this condition as well
    // as the next, so start() runs before select().
    if (c.from != state::none)
        start(table_camera);
    if (c.from == state::target_open)
        select(0.5, -0.25);
    // Drops the record that start() wrote. Without this, "started_abort" would find the write with
    // status 1 ahead of the one with status 0 it expects.
    clear_records(program_camera());

    EXPECT_EQ(call(c.method, c.params), c.reply);

    EXPECT_EQ(agent_writes(), c.writes);
    EXPECT_EQ(manual_events(), c.events);
    /* The state afterwards, as getCalibrationInformation sees it. */
    switch (c.to) {
    // The three states are told apart by the reply: error 16 without a calibration, error 10 with
    // one but no target, and the coordinates once a target is open.
    case state::none:
        EXPECT_EQ(call(information_method),
                  error_reply(information_method, 16, "No active calibration"));
        EXPECT_EQ(current_session, nullptr);
        break;
    case state::started:
        EXPECT_EQ(call(information_method),
                  error_reply(information_method, 10, "Error no open datapoint"));
        ASSERT_NE(current_session, nullptr);
        EXPECT_EQ(current_session->count, c.count);
        break;
    case state::target_open:
        EXPECT_EQ(call(information_method), information_reply(table_camera, "0.5", "-0.25"));
        ASSERT_NE(current_session, nullptr);
        EXPECT_EQ(current_session->count, c.count);
        break;
    }
    // A socket of -1 means closed. Confirming a target opens a channel to the PTZ camera, and it
    // must be closed again whether the call succeeded or not.
    EXPECT_EQ(ptz_channel_socket, -1) << "no channel is left open";
}

std::vector<camera_status> idle_status = { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } };
// The second entry is camera 2, the table_camera, which reads as in progress with or without an
// open target.
std::vector<camera_status> camera_2_running = { { 0, 0 }, { 1, 0 }, { 0, 0 }, { 0, 0 } };

// Eight methods in three states give 24 rows. Rules they fix: an abort without a calibration
// succeeds and writes nothing; a save without data points fails with error 13 and changes no
// state; a skip is refused while any calibration runs, for another camera (3) as for the same one
// (2); confirming closes the target, so "open_on_target" ends in state::started with one data
// point. A new method needs a row for each state.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkflowStates,
    ::testing::Values(
        /* No calibration. */
        state_case{ "none_start",
                    state::none,
                    start_method,
                    start_params(2),
                    empty_reply(start_method),
                    state::started,
                    { written(2, "0.0", "0.0", 1, 0) },
                    {},
                    0 },
        state_case{ "none_abort",
                    state::none,
                    abort_method,
                    "",
                    empty_reply(abort_method),
                    state::none,
                    {},
                    {},
                    0 },
        state_case{ "none_save",
                    state::none,
                    save_method,
                    "",
                    error_reply(save_method, 16, "No active calibration"),
                    state::none,
                    {},
                    {},
                    0 },
        state_case{ "none_select",
                    state::none,
                    select_method,
                    target_params("0.5", "-0.25"),
                    error_reply(select_method, 16, "No active calibration"),
                    state::none,
                    {},
                    {},
                    0 },
        state_case{ "none_on_target",
                    state::none,
                    on_target_method,
                    "",
                    error_reply(on_target_method, 16, "No active calibration"),
                    state::none,
                    {},
                    {},
                    0 },
        state_case{ "none_skip",
                    state::none,
                    skip_method,
                    camera_params(3),
                    empty_reply(skip_method),
                    state::none,
                    { written(3, "0.0", "0.0", 3, 0) },
                    { source(3) },
                    0 },
        state_case{ "none_information",
                    state::none,
                    information_method,
                    "",
                    error_reply(information_method, 16, "No active calibration"),
                    state::none,
                    {},
                    {},
                    0 },
        state_case{ "none_status",
                    state::none,
                    status_method,
                    "",
                    status_reply(idle_status),
                    state::none,
                    {},
                    {},
                    0 },
        /* Started, no open target. */
        state_case{ "started_start",
                    state::started,
                    start_method,
                    start_params(1),
                    error_reply(start_method, 12, "Ongoing calibration"),
                    state::started,
                    {},
                    {},
                    0 },
        state_case{ "started_abort",
                    state::started,
                    abort_method,
                    "",
                    empty_reply(abort_method),
                    state::none,
                    { written(2, "0.0", "0.0", 0, 0) },
                    {},
                    0 },
        state_case{ "started_save",
                    state::started,
                    save_method,
                    "",
                    error_reply(save_method, 13, "Error calculating calibration"),
                    state::started,
                    {},
                    {},
                    0 },
        state_case{ "started_select",
                    state::started,
                    select_method,
                    target_params("0.5", "-0.25"),
                    empty_reply(select_method),
                    state::target_open,
                    {},
                    {},
                    0 },
        state_case{
            "started_on_target",
            state::started,
            on_target_method,
            "",
            error_reply(on_target_method, 15, "There is no active center to assign target to"),
            state::started,
            {},
            {},
            0 },
        state_case{ "started_skip",
                    state::started,
                    skip_method,
                    camera_params(3),
                    error_reply(skip_method, 12, "Ongoing calibration"),
                    state::started,
                    {},
                    {},
                    0 },
        state_case{ "started_information",
                    state::started,
                    information_method,
                    "",
                    error_reply(information_method, 10, "Error no open datapoint"),
                    state::started,
                    {},
                    {},
                    0 },
        state_case{ "started_status",
                    state::started,
                    status_method,
                    "",
                    status_reply(camera_2_running),
                    state::started,
                    {},
                    {},
                    0 },
        /* A target is open. */
        state_case{ "open_start",
                    state::target_open,
                    start_method,
                    start_params(2),
                    error_reply(start_method, 12, "Ongoing calibration"),
                    state::target_open,
                    {},
                    {},
                    0 },
        state_case{ "open_abort",
                    state::target_open,
                    abort_method,
                    "",
                    empty_reply(abort_method),
                    state::none,
                    { written(2, "0.0", "0.0", 0, 0) },
                    {},
                    0 },
        state_case{ "open_save",
                    state::target_open,
                    save_method,
                    "",
                    error_reply(save_method, 13, "Error calculating calibration"),
                    state::target_open,
                    {},
                    {},
                    0 },
        state_case{ "open_select",
                    state::target_open,
                    select_method,
                    target_params("0.5", "-0.25"),
                    empty_reply(select_method),
                    state::target_open,
                    {},
                    {},
                    0 },
        state_case{ "open_on_target",
                    state::target_open,
                    on_target_method,
                    "",
                    empty_reply(on_target_method),
                    state::started,
                    {},
                    {},
                    1 },
        state_case{ "open_skip",
                    state::target_open,
                    skip_method,
                    camera_params(2),
                    error_reply(skip_method, 12, "Ongoing calibration"),
                    state::target_open,
                    {},
                    {},
                    0 },
        state_case{ "open_information",
                    state::target_open,
                    information_method,
                    "",
                    information_reply(table_camera, "0.5", "-0.25"),
                    state::target_open,
                    {},
                    {},
                    0 },
        state_case{ "open_status",
                    state::target_open,
                    status_method,
                    "",
                    status_reply(camera_2_running),
                    state::target_open,
                    {},
                    {},
                    0 }),
    case_name());

/* ---- Starting and aborting. ---- */

TEST_F(Workflow, StartRefusedByTheAgentStillCountsAsRunningUntilAborted)
{
    // Without a count the fault lasts until clear_faults(), and without an object number it
    // applies to every camera's record.
    set_fault(program_camera(), "ptz-agent.SetCalibrationData", "error");
    EXPECT_EQ(call(start_method, start_params(1)),
              error_reply(start_method, 10, "Error setting calibration status for start"));
    // The session is created although the agent refused the record, so camera 2 cannot start
    // either. The operator has to abort first.
    EXPECT_EQ(call(start_method, start_params(2)),
              error_reply(start_method, 12, "Ongoing calibration"));
    // The agent has recorded nothing for camera 1, as the empty list below shows. The 1 in the
    // reply comes from the running session.
    EXPECT_EQ(call(status_method), status_reply({ { 1, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } }))
        << "the calibrating camera counts as in progress";
    EXPECT_EQ(agent_writes(), std::vector<std::string>{});

    clear_faults(program_camera());
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    EXPECT_EQ(agent_writes(), std::vector<std::string>{ written(1, "0.0", "0.0", 0, 0) });
    EXPECT_EQ(current_session, nullptr);
    // A new start succeeds only if the abort really ended the session of camera 1.
    start(2);
}

TEST_F(Workflow, AbortRefusedByTheAgentKeepsTheCalibration)
{
    start_with_centre_point(1, 3.0, -35.0);
    select(0.25, 0.5);
    // Set after the calibration has started, because the start writes the same record and would
    // use up the single failure. With "count:1" the first abort fails and the second gets through.
    set_fault(program_camera(), "ptz-agent/1.SetCalibrationData", "error,count:1");
    EXPECT_EQ(call(abort_method),
              error_reply(abort_method, 10, "Error saving calibration status for abort"));
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
    // Both the data point and the open target survive the refused abort, so the operator can go on
    // as if it had not been tried.
    EXPECT_EQ(call(information_method), information_reply(1, "0.25", "0.5"));
    EXPECT_EQ(call(start_method, start_params(1)),
              error_reply(start_method, 12, "Ongoing calibration"));
    /* The fault has gone: the next abort ends it. */
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    EXPECT_EQ(current_session, nullptr);
    EXPECT_EQ(manual_events(), std::vector<std::string>{}) << "abort sends no event";
}

TEST_F(Workflow, AbortWithoutCalibrationTouchesNoRecord)
{
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    // Reads the records without accepted_only. agent_writes() would hide a write that was tried
    // and refused, and here not even an attempt may be made.
    g_autoptr(json_t)
        writes = camera_records(program_camera(), { "ptz-agent", "SetCalibrationData" });
    EXPECT_EQ(json_array_size(writes), 0u);
    EXPECT_EQ(manual_events(), std::vector<std::string>{});
}

/* ---- Targets and data points. ---- */

TEST_F(Workflow, PickingAgainReplacesTheTargetInSinglePrecision)
{
    start(3);
    select(0.5, -0.25);
    select(0.1, 0.2);
    // Coordinates are kept as float and written as double. The float nearest to 0.1 is
    // 0.10000000149011612, so those digits come back. Values such as 0.5 and -0.25 are exact in
    // both, which is why other tests use them and get them back unchanged.
    EXPECT_EQ(call(information_method),
              information_reply(3, "0.10000000149011612", "0.20000000298023224"));
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 0u);
}

TEST_F(Workflow, ConfirmingWithoutATargetReadsThePositionFirst)
{
    start(1);
    // Leaves only the calls of the confirmation in the lists compared below.
    clear_records(program_camera());
    EXPECT_EQ(call(on_target_method),
              error_reply(on_target_method, 15, "There is no active center to assign target to"));
    // The channel is opened and the camera asked for its status and then its position before the
    // missing target is noticed. A camera out of reach therefore gives the connection error even
    // when no target is open.
    EXPECT_EQ(calls_of("remote-control"), std::vector<std::string>{ "OpenChannel" });
    EXPECT_EQ(calls_of("relay"), (std::vector<std::string>{ "status", "position" }));
    EXPECT_EQ(ptz_channel_socket, -1);
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 0u);
    EXPECT_FALSE(current_session->target_open);
}

TEST_F(Workflow, ConfirmedDataPointHasTheCamerasPosition)
{
    start(1);
    select(0.25, 0.5);
    move_ptz(program_camera(), 12.5, -31.25);
    confirm();
    ASSERT_NE(current_session, nullptr);
    ASSERT_EQ(current_session->count, 1u);
    // Plain equality works because 12.5, -31.25, 0.25 and 0.5 are exact in binary, in single
    // precision too. Values such as 0.1 would need a tolerance.
    EXPECT_EQ(current_session->pan[0], 12.5);
    EXPECT_EQ(current_session->tilt[0], -31.25);
    EXPECT_EQ(current_session->x[0], 0.25);
    EXPECT_EQ(current_session->y[0], 0.5);
    EXPECT_EQ(call(information_method),
              error_reply(information_method, 10, "Error no open datapoint"));
    // The records are not cleared in this test, so the one entry is the write of the start.
    EXPECT_EQ(agent_writes(), std::vector<std::string>{ written(1, "0.0", "0.0", 1, 0) })
        << "a data point writes no calibration record";
    EXPECT_EQ(manual_events(), std::vector<std::string>{});
}

/* The PTZ camera's position cannot be had: the target stays open and the channel is closed. */
struct moving_case {
    const char *name;
    const char *target;
    const char *mode;
    bool agent_move; /* start a movement through the PTZ agent first */
};

void PrintTo(const moving_case &c, std::ostream *os)
{
    *os << c.name;
}

class WorkflowCameraMoving : public Workflow, public ::testing::WithParamInterface<moving_case> {};

TEST_P(WorkflowCameraMoving, KeepsTheTargetOpen)
{
    const auto &c = GetParam();
    // The session gets a data point first, so that a second one would have to be checked against
    // it. That makes the empty list of lens calls at the end say something.
    start_with_centre_point(1, 3.0, -38.5);
    select(-0.5, 0.25);
    // Comes after the centre point, whose own confirmation needs the position query to work, and
    // before the movement, so that the fault already applies when the movement is asked for.
    set_fault(program_camera(), c.target, c.mode);
    if (c.agent_move)
        agent_absolute_move(5.0, -35.0);
    // Confirming the centre point may have used the lens service too. From here on only calls made
    // by the failing confirmation are recorded.
    clear_records(program_camera());

    // A camera that keeps moving and one whose position cannot be read get the same reply, error
    // 17.
    EXPECT_EQ(call(on_target_method), error_reply(on_target_method, 17, "Remote camera is moving"));

    EXPECT_EQ(ptz_channel_socket, -1) << "the channel is closed";
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
    EXPECT_FALSE(current_session->on_target);
    EXPECT_EQ(call(information_method), information_reply(1, "-0.5", "0.25"));
    g_autoptr(json_t) lens = camera_records(program_camera(), { "lens" });
    EXPECT_EQ(json_array_size(lens), 0u) << "no fit without a position";
}

// In the first row the camera really moves without end. In the others it stands still and either
// the status or the position query fails.
INSTANTIATE_TEST_SUITE_P(
    Moving, WorkflowCameraMoving,
    ::testing::Values(
        moving_case{ "never_stops", "ptz-agent.AbsoluteMove", "never-stops", true },
        moving_case{ "status_query_dropped", "relay.status", "drop", false },
        moving_case{ "position_query_refused", "relay.position", "status:404", false },
        /* The channel hands these pages up as if they were the answer: no position in them,
         * so no data point at 0, 0. */
        moving_case{ "position_query_unauthorised", "relay.position", "status:401", false },
        moving_case{ "position_query_unavailable", "relay.position", "status:503", false }),
    case_name());

/* The channel cannot be opened at all. */
struct channel_case {
    const char *name;
    const char *target; /* a fault, or nullptr */
    const char *mode;
    const char *absent; /* a service made absent, or nullptr */
};

void PrintTo(const channel_case &c, std::ostream *os)
{
    *os << c.name;
}

class WorkflowNoChannel : public Workflow, public ::testing::WithParamInterface<channel_case> {};

// Each row sets either a fault or an absent service; the other pointer is null and its step is
// left out.
TEST_P(WorkflowNoChannel, FailsToConnect)
{
    const auto &c = GetParam();
    start(4);
    // With a target open, the channel is the only thing that can stop the confirmation.
    select(0.0, 0.0);
    if (c.target)
        set_fault(program_camera(), c.target, c.mode);
    if (c.absent)
        set_absent(program_camera(), c.absent, true);

    EXPECT_EQ(call(on_target_method),
              error_reply(on_target_method, 11, "Could not connect to remote camera"));

    // The leading "err" is the level of the line. The failure must be logged once, not once for
    // each step that notices it.
    EXPECT_EQ(log.count("err Open RemoteCameraControl channel failed"), 1u) << log.text();
    EXPECT_EQ(ptz_channel_socket, -1);
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 0u);
    EXPECT_EQ(call(information_method), information_reply(4, "0.0", "0.0"));
}

// Three ways to fail at the same point: the call is answered with an error, the call is made but
// nothing listens on the channel, or the service is not there at all.
INSTANTIATE_TEST_SUITE_P(
    Channel, WorkflowNoChannel,
    ::testing::Values(
        channel_case{ "open_channel_fails", "remote-control.OpenChannel", "error", nullptr },
        channel_case{ "nothing_listens", "remote-control.OpenChannel", "no-listener", nullptr },
        channel_case{ "control_service_absent", nullptr, nullptr, "remote-control" }),
    case_name());

TEST_F(Workflow, OutlierDataPointIsRefusedAndTheOperatorCanAimAgain)
{
    start_with_centre_point(1, 3.0, -38.5);
    // The second target is the same spot as the first, so the two positions can be compared
    // directly: tilt -38.5 against -13.5 is 25 degrees apart and refused, while -38.0 further down
    // is half a degree apart and accepted.
    select(0.0, 0.0);
    move_ptz(program_camera(), 3.0, -13.5); /* 25 degrees off the first estimate */
    // Drops the record of the start, so that the empty list below shows the refused point wrote
    // nothing.
    clear_records(program_camera());

    EXPECT_EQ(call(on_target_method),
              error_reply(on_target_method, 14, "Data point makes calibration bad"));
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
    EXPECT_FALSE(current_session->on_target);
    EXPECT_EQ(current_session->tilt[0], -38.5) << "the kept point is untouched";
    EXPECT_EQ(call(information_method), information_reply(1, "0.0", "0.0"));
    EXPECT_EQ(agent_writes(), std::vector<std::string>{});

    // The target is still open after the refusal, so moving the camera and confirming again is
    // enough; it need not be selected a second time.
    move_ptz(program_camera(), 3.0, -38.0);
    confirm();
    EXPECT_EQ(current_session->count, 2u);
    EXPECT_EQ(current_session->tilt[1], -38.0);
}

TEST_F(Workflow, DataPointThatCannotBeCheckedIsWithdrawn)
{
    start_with_centre_point(1, 33.0, -38.5);
    select(0.5, 0.5);
    // "lens/0" is camera 1. With a vertical field of view of 0 the new point cannot be checked
    // against the first, and it is refused with the same error 14 as an outlier.
    set_fault(program_camera(), "lens/0.OpticsWideVFoV", "value:0");
    EXPECT_EQ(call(on_target_method),
              error_reply(on_target_method, 14, "Data point makes calibration bad"));
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
    EXPECT_FALSE(current_session->on_target);
    // Only the point is withdrawn. The target stays open and can be confirmed once the lens
    // service answers properly again.
    EXPECT_TRUE(current_session->target_open);
    EXPECT_EQ(call(information_method), information_reply(1, "0.5", "0.5"));

    clear_faults(program_camera());
    aim(1, 0.5, 0.5);
    confirm();
    EXPECT_EQ(current_session->count, 2u);
}

/* ---- Predictions. ---- */

TEST_F(Workflow, PredictionAfterOneDataPointPointsAtTheTarget)
{
    start(1);
    select(0.0, 0.0);
    aim(1, 0.0, 0.0);
    confirm();
    // Switched on just before the selection whose debug line is counted below.
    switch_on_debug("ManualCalibration");

    // Calls the method directly, because select() would check for errors but not hand back the
    // reply.
    const std::string reply = call(select_method, target_params("0.5", "0.5"));

    g_autoptr(json_t) root = parse_reply(reply);
    ASSERT_NE(root, nullptr);
    // The objects taken out of root are borrowed references in Jansson. They live as long as root
    // and must not be released on their own.
    json_t *data = json_object_get(root, "data");
    ASSERT_EQ(json_object_size(data), 2u) << reply;
    json_t *pan = json_object_get(data, "pan");
    json_t *tilt = json_object_get(data, "tilt");
    // The type is checked first because json_real_value() gives 0.0 for anything that is not a
    // real, an integer included.
    ASSERT_TRUE(json_is_real(pan)) << reply;
    ASSERT_TRUE(json_is_real(tilt)) << reply;
    // The order is checked in the text, as looking members up by name would not show it.
    EXPECT_LT(reply.find("\"pan\""), reply.find("\"tilt\"")) << "pan comes first";
    const direction truth = true_direction(1, 0.5, 0.5);
    // One point at the image centre says nothing about the roll of the sensor, hence the wide
    // limit of 0.2 degrees. The test with two points asks for 0.01.
    EXPECT_NEAR(json_real_value(pan), truth.pan, 0.2);
    EXPECT_NEAR(json_real_value(tilt), truth.tilt, 0.2);
    // The expected line is built from the values in the reply, so log and reply must agree to two
    // decimals. Camera 1 is logged as camera 0.
    g_autofree gchar *line = g_strdup_printf(
        "debug select target: camera:0, x:0.50, y:0.50 -> pan:%0.2f, tilt:%0.2f",
        json_real_value(pan), json_real_value(tilt));
    EXPECT_EQ(log.count(line), 1u) << log.text();
    EXPECT_EQ(call(information_method), information_reply(1, "0.5", "0.5"));
}

/* Two data points, one off the centre, fix the widest sensor's mounting and roll: predictions
 * anywhere in its image, corners included, point at the picked spot. */
TEST_F(Workflow, PredictionAfterTwoDataPointsFollowsTheMountingAndRoll)
{
    start(4);
    // The direction type serves as a plain pair here: pan holds the x and tilt the y of a spot in
    // the image, not angles.
    for (const direction &t : { direction{ 0.0, 0.0 }, direction{ 0.5, 0.5 } }) {
        select(t.pan, t.tilt);
        aim(4, t.pan, t.tilt);
        confirm();
    }
    for (const direction &probe :
         { direction{ 0.9, 0.9 }, direction{ -0.9, -0.9 }, direction{ -0.9, 0.9 },
           direction{ 0.9, -0.9 }, direction{ 0.0, -0.6 } }) {
        // One decimal is all the probes have, so "0.9" is sent as such.
        g_autofree gchar *x = g_strdup_printf("%.1f", probe.pan);
        g_autofree gchar *y = g_strdup_printf("%.1f", probe.tilt);
        const std::string reply = call(select_method, target_params(x, y));
        g_autoptr(json_t) root = parse_reply(reply);
        ASSERT_NE(root, nullptr);
        json_t *data = json_object_get(root, "data");
        const direction truth = true_direction(4, probe.pan, probe.tilt);
        // remainder() brings the difference into -180 to 180 degrees. A prediction of 359.99
        // against a true pan of 0.01 then counts as -0.02 and not as 359.98.
        const double pan_error = remainder(
            json_real_value(json_object_get(data, "pan")) - truth.pan, 360.0);
        const double tilt_error = json_real_value(json_object_get(data, "tilt")) - truth.tilt;
        /* On the sphere: a pan degree at tilt T is cos T degrees. */
        EXPECT_LT(hypot(pan_error * cos(truth.tilt * G_PI / 180.0), tilt_error), 0.01)
            << "(" << x << ", " << y << "): " << reply;
    }
}

TEST_F(Workflow, PredictionThatCannotBeMadeStillOpensTheTarget)
{
    start_with_centre_point(2, 8.0, -41.5);
    // "lens/1" is camera 2. The fault comes after the data point, so that it is the prediction
    // that fails.
    set_fault(program_camera(), "lens/1.OpticsWideHFoV", "value:-1");
    EXPECT_EQ(call(select_method, target_params("-0.75", "0.5")),
              error_reply(select_method, 10, "Error calculating approximate pan/tilt for target"));
    // The target is open although the reply was an error, so the operator can still aim by hand
    // and confirm it.
    EXPECT_EQ(call(information_method), information_reply(2, "-0.75", "0.5"));
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
}

/* ---- Saving. ---- */

TEST_F(Workflow, SaveWritesTheFittedCentreAndAnnouncesIt)
{
    start_with_centre_point(3, -12.5, -37.5);
    select(0.5, 0.5); /* open, never confirmed: goes with the session */
    switch_on_debug("ManualCalibration");
    clear_records(program_camera());

    EXPECT_EQ(call(save_method), empty_reply(save_method));

    // The only data point lies at the image centre, so the fitted centre is exactly its position.
    // The record has status 2, saved, and type 0.
    EXPECT_EQ(agent_writes(), std::vector<std::string>{ written(3, "-12.5", "-37.5", 2, 0) });
    EXPECT_EQ(manual_events(), std::vector<std::string>{ source(3) });
    // The line counts cameras from 0, so camera 3 appears as camera 2.
    EXPECT_EQ(log.count("debug save calibration: camera:2, pan:-12.50, tilt:-37.50"), 1u)
        << log.text();
    EXPECT_EQ(current_session, nullptr);
    EXPECT_EQ(call(status_method), status_reply({ { 0, 0 }, { 0, 0 }, { 2, 0 }, { 0, 0 } }));
}

/* A save stores the lens its centre was found with, pointed at the centre as saved: here a stored
 * model's distortion and roll, which one point at the image centre leaves as they are; a save the
 * agent refuses stores nothing. */
TEST_F(Workflow, SaveStoresTheLensTheCentreWasFoundWith)
{
    lens_record automatic = {};
    // The values are pan, tilt, roll, the two fields of view and k1, as the checks at the end read
    // them. The centre (100, -30) is far from the data point at (8, -41.5), so that it shows which
    // one was stored.
    automatic.model = { 100.0, -30.0, 0.7, 80.5, 64.8, 0.04 };
    automatic.fitted = LENS_FIT_ROLL | LENS_FIT_K1;
    automatic.source = LENS_SOURCE_AUTOMATIC;
    ASSERT_TRUE(lens_store_save(2, &automatic, nullptr));
    start_with_centre_point(2, 8.0, -41.5);
    // Set once the start has written its record, so that the one failure falls on the first save.
    set_fault(program_camera(), "ptz-agent.SetCalibrationData", "error,count:1");
    EXPECT_EQ(call(save_method), error_reply(save_method, 10, "Error saving calibrated center"));
    lens_record record = {};
    ASSERT_TRUE(lens_store_load(2, &record));
    // The lens is stored only after the agent has accepted the centre. The other order would leave
    // a manual lens beside a calibration that was never saved.
    EXPECT_EQ(record.source, LENS_SOURCE_AUTOMATIC) << "a refused save stores nothing";

    EXPECT_EQ(call(save_method), empty_reply(save_method));

    // The records are not cleared here, so the write of the start comes first in the list and the
    // last entry is the save.
    EXPECT_EQ(agent_writes().back(), written(2, "8.0", "-41.5", 2, 0));
    ASSERT_TRUE(lens_store_load(2, &record));
    EXPECT_EQ(record.source, LENS_SOURCE_MANUAL);
    // The centre comes from the data point, while roll, fields of view and k1 are still those of
    // the automatic model. With one pair nothing but the direction was found anew, so fitted is 0
    // although the automatic record had two flags set.
    EXPECT_EQ(record.model.pan, 8.0);
    EXPECT_EQ(record.model.tilt, -41.5);
    EXPECT_EQ(record.model.roll, 0.7);
    EXPECT_EQ(record.model.hfov, 80.5);
    EXPECT_EQ(record.model.vfov, 64.8);
    EXPECT_EQ(record.model.k1, 0.04);
    EXPECT_EQ(record.fitted, 0u);
    EXPECT_EQ(record.pairs, 1u);
    EXPECT_FALSE(lens_store_load(1, &record)) << "other sensors' models are left alone";
}

TEST_F(Workflow, SaveRefusedByTheAgentKeepsTheCalibration)
{
    start_with_centre_point(1, 3.0, -40.0);
    set_fault(program_camera(), "ptz-agent.SetCalibrationData", "error,count:1");
    // The event follows only an accepted save. The session keeps its point, so the same save works
    // at the second try without aiming again and then sends one event.
    EXPECT_EQ(call(save_method), error_reply(save_method, 10, "Error saving calibrated center"));
    EXPECT_EQ(manual_events(), std::vector<std::string>{});
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
    EXPECT_EQ(call(save_method), empty_reply(save_method));
    EXPECT_EQ(manual_events(), std::vector<std::string>{ source(1) });
}

TEST_F(Workflow, SaveWithoutAFieldOfViewKeepsTheCalibration)
{
    start_with_centre_point(1, 3.0, -40.0);
    set_fault(program_camera(), "lens/0.OpticsWideHFoV", "value:0");
    // The same error as a save without data points: in both cases there is no centre to write.
    EXPECT_EQ(call(save_method), error_reply(save_method, 13, "Error calculating calibration"));
    ASSERT_NE(current_session, nullptr);
    EXPECT_EQ(current_session->count, 1u);
    // The single entry is the write of the start. The fit fails before the agent is asked to
    // record anything.
    EXPECT_EQ(agent_writes(), std::vector<std::string>{ written(1, "0.0", "0.0", 1, 0) });
}

/* ---- Skipping. ---- */

TEST_F(Workflow, SkipRefusedByTheAgentSendsNoEvent)
{
    // The "/4" limits the fault to the record of camera 4.
    set_fault(program_camera(), "ptz-agent/4.SetCalibrationData", "error");
    EXPECT_EQ(call(skip_method, camera_params(4)),
              error_reply(skip_method, 10, "Error setting camera to skipped"));
    EXPECT_EQ(manual_events(), std::vector<std::string>{});
    EXPECT_EQ(current_session, nullptr);
}

TEST_F(Workflow, SkipIsAnnouncedEvenWhenNobodyListens)
{
    set_absent(program_camera(), "event-producer", true);
    // The record counts, not the event: the skip succeeds once the agent has accepted it, and an
    // event that cannot be delivered costs only a warning.
    EXPECT_EQ(call(skip_method, camera_params(1)), empty_reply(skip_method));
    EXPECT_EQ(agent_writes(), std::vector<std::string>{ written(1, "0.0", "0.0", 3, 0) });
    EXPECT_EQ(
        log.count_prefix(
            "warning Failed to call \"SendEvent\" for ChannelANY on event producer service: "),
        1u)
        << log.text();
}

/* ---- The calibration before: kept until a new one replaces it. ---- */

enum class ending { abort, abort_refused_once, save, abort_then_skip };

// One way to end the second calibration, with what must be left of the earlier one in the agent's
// record, the lens store and the log.
struct earlier_case {
    const char *name;
    ending end;
    const char *record; /* camera 2's record afterwards, as agent_calibration reads it */
    lens_source lens;   /* the source of camera 2's lens model afterwards */
    size_t put_back;    /* "Put back" lines logged */
};

void PrintTo(const earlier_case &c, std::ostream *os)
{
    *os << c.name;
}

class WorkflowEarlierRecord : public Workflow,
                              public ::testing::WithParamInterface<earlier_case> {};

/* Camera 2, calibrated automatically with a fitted lens, calibrated manually again with one point;
 * while that runs its record reads as in progress; afterwards nothing is kept. */
TEST_P(WorkflowEarlierRecord, IsPutBackOnlyWhenNoNewCentreReplacesIt)
{
    const auto &c = GetParam();
    // Has to happen before the start, which overwrites the record of camera 2 with zeros and
    // status 1. This is the calibration that an abort must bring back.
    agent_set_calibration(2, 12.5, -33.25, 2, 1);
    lens_record automatic = {};
    automatic.model = { 12.5, -33.25, 0.7, 80.5, 64.8, 0.04 };
    automatic.fitted = LENS_FIT_ROLL | LENS_FIT_K1;
    automatic.source = LENS_SOURCE_AUTOMATIC;
    ASSERT_TRUE(lens_store_save(2, &automatic, nullptr));
    start_with_centre_point(2, 8.0, -41.5);
    // Pan, tilt, status and type, in that order. The earlier centre is no longer in the agent's
    // record while the calibration runs.
    EXPECT_EQ(agent_calibration(2), "0 0 1 0");
    EXPECT_EQ(call(status_method), status_reply({ { 0, 0 }, { 1, 0 }, { 0, 0 }, { 0, 0 } }));

    switch (c.end) {
    case ending::abort_refused_once:
        set_fault(program_camera(), "ptz-agent/2.SetCalibrationData", "error,count:1");
        EXPECT_EQ(call(abort_method),
                  error_reply(abort_method, 10, "Error saving calibration status for abort"));
        // A refused abort puts nothing back yet, so the record still reads as in progress. The
        // case then goes on into the plain abort, which must succeed.
        EXPECT_EQ(agent_calibration(2), "0 0 1 0");
        [[fallthrough]];
    case ending::abort:
        EXPECT_EQ(call(abort_method), empty_reply(abort_method));
        break;
    case ending::save:
        EXPECT_EQ(call(save_method), empty_reply(save_method));
        break;
    case ending::abort_then_skip:
        EXPECT_EQ(call(abort_method), empty_reply(abort_method));
        EXPECT_EQ(call(skip_method, camera_params(2)), empty_reply(skip_method));
        break;
    }

    EXPECT_EQ(current_session, nullptr);
    EXPECT_EQ(agent_calibration(2), c.record);
    lens_record lens = {};
    ASSERT_TRUE(lens_store_load(2, &lens));
    EXPECT_EQ(lens.source, c.lens);
    // After an abort the automatic lens must be there as it was, with its distortion and its
    // fitted flags, not merely a record with the right source.
    if (c.lens == LENS_SOURCE_AUTOMATIC) {
        EXPECT_EQ(lens.model.k1, 0.04);
        EXPECT_EQ(lens.fitted, automatic.fitted);
    }
    // This line counts sensors from 1, unlike the debug lines. It must appear once even when the
    // first abort was refused, and not at all after a save.
    EXPECT_EQ(log.count_prefix("info Put back the earlier calibration record of sensor 2: "),
              c.put_back)
        << log.text();
    // The kept copy must be gone after a save too. If it stayed, it could later be put back over
    // the newer calibration.
    earlier_record kept = {};
    EXPECT_FALSE(earlier_records_load(2, &kept)) << "nothing stays kept";
    EXPECT_EQ(call(status_method).find("\"error\""), std::string::npos);
}

// An abort brings back "12.5 -33.25 2 1", the record set before the start, while a save replaces
// it with the new centre and type 0. A skip after the abort zeroes the record with status 3 but
// leaves the automatic lens stored.
INSTANTIATE_TEST_SUITE_P(
    Endings, WorkflowEarlierRecord,
    ::testing::Values(earlier_case{ "Abort", ending::abort, "12.5 -33.25 2 1",
                                    LENS_SOURCE_AUTOMATIC, 1 },
                      earlier_case{ "AbortRefusedOnceThenAgain", ending::abort_refused_once,
                                    "12.5 -33.25 2 1", LENS_SOURCE_AUTOMATIC, 1 },
                      earlier_case{ "Save", ending::save, "8 -41.5 2 0", LENS_SOURCE_MANUAL, 0 },
                      /* The skip writes what it always wrote, over the record put back. */
                      earlier_case{ "AbortThenSkip", ending::abort_then_skip, "0 0 3 0",
                                    LENS_SOURCE_AUTOMATIC, 1 }),
    case_name());

/* ---- Status. ---- */

TEST_F(Workflow, StatusReportsTheCalibratingCameraAsInProgress)
{
    agent_set_calibration(1, 10.0, -40.0, 2, 1);
    agent_set_calibration(3, 0.0, 0.0, 3, 0);
    agent_set_calibration(4, 5.0, -41.0, 2, 0);
    start(2);
    agent_set_calibration(2, 1.0, 2.0, 3, 1); /* the agent's record changes under the calibration */
    // For the calibrating camera only the status is replaced: the agent says 3 and the reply says
    // 1. The type, 1, is still taken from the agent's record.
    EXPECT_EQ(call(status_method), status_reply({ { 2, 1 }, { 1, 1 }, { 3, 0 }, { 2, 0 } }));
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    // Camera 2 had no calibration when it was started, so the abort leaves zeros, and what the
    // agent's record held in between is gone.
    EXPECT_EQ(call(status_method), status_reply({ { 2, 1 }, { 0, 0 }, { 3, 0 }, { 2, 0 } }));
}

// Each row sets either a fault or an absent service, and the other pointer stays null.
struct status_failure_case {
    const char *name;
    const char *target; /* a fault, or nullptr */
    const char *mode;
    const char *absent; /* a service made absent, or nullptr */
};

void PrintTo(const status_failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class WorkflowStatusFailure : public Workflow,
                              public ::testing::WithParamInterface<status_failure_case> {};

TEST_P(WorkflowStatusFailure, IsReported)
{
    const auto &c = GetParam();
    if (c.target)
        set_fault(program_camera(), c.target, c.mode);
    if (c.absent)
        set_absent(program_camera(), c.absent, true);
    // One unreadable record fails the whole request. There is no partial list, even if the other
    // three cameras could be read.
    EXPECT_EQ(call(status_method),
              error_reply(status_method, 10, "Error reading calibration data"));
}

// The rows with one failing camera take the first, the third and the last, so a reply that stopped
// reading early or ignored a later failure would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Status, WorkflowStatusFailure,
    ::testing::Values(
        status_failure_case{ "camera_4_only", "ptz-agent/4.GetCalibrationData", "error", nullptr },
        status_failure_case{ "camera_1_only", "ptz-agent/1.GetCalibrationData", "error", nullptr },
        status_failure_case{ "camera_3_unknown", "ptz-agent/3.GetCalibrationData",
                             "service-unknown", nullptr },
        status_failure_case{ "agent_absent", nullptr, nullptr, "ptz-agent" }),
    case_name());

/* ---- The PTZ agent gone. ---- */

TEST_F(Workflow, WithoutThePtzAgentNothingIsRecorded)
{
    set_absent(program_camera(), "ptz-agent", true);
    // The skip comes first because the start after it leaves a session even though it fails, and a
    // skip would then be refused with "Ongoing calibration".
    EXPECT_EQ(call(skip_method, camera_params(2)),
              error_reply(skip_method, 10, "Error setting camera to skipped"));
    EXPECT_EQ(call(start_method, start_params(2)),
              error_reply(start_method, 10, "Error setting calibration status for start"));
    // Nothing was recorded for camera 2, yet the abort still has to write its record and fails
    // without the agent. The session stays until the agent is back and the next abort succeeds.
    EXPECT_EQ(call(abort_method),
              error_reply(abort_method, 10, "Error saving calibration status for abort"));
    set_absent(program_camera(), "ptz-agent", false);
    EXPECT_EQ(call(abort_method), empty_reply(abort_method));
    EXPECT_EQ(manual_events(), std::vector<std::string>{});
}

} // namespace
