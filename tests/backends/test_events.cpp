/* The calibration events as the event producer receives them, sent from inside this process. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "api/camsim_api.h"
#include "backends/events/events.h"
#include "log_capture.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

/* The camera of the whole program, and the events declared on it once it is up. */
const bool configured = program_camera_configure(
    {},
    [] {
        // The tests below match records by these two ids, so both must be positive, declared ids
        // before the first test runs.
        ASSERT_TRUE(events_init());
        ASSERT_GT(state_event_id, 0);
        ASSERT_GT(manual_event_id, 0);
    },
    events_cleanup);

/* The last SendEvent record, with its values as the producer decoded them. */
json_t *last_sent()
{
    return camera_last_record(program_camera(), { CAMSIM_SERVICE_EVENT_PRODUCER, "SendEvent" });
}

struct state_case {
    const char *name;
    gint state;
    std::vector<gint> cameras; /* empty: no camera list */
    const char *values;        /* the decoded values, in wire order */
};

// GoogleTest finds PrintTo by argument-dependent lookup and shows the row's name in a failure,
// instead of a dump of the struct's bytes.
void PrintTo(const state_case &c, std::ostream *os)
{
    *os << c.name;
}

class StateEvent : public ::testing::TestWithParam<state_case> {};

TEST_P(StateEvent, CarriesStateSourcesQualitiesProgressAndErrorCode)
{
    const auto &c = GetParam();
    const gint32 qualities[4] = { 81, 0, -3, 100 };
    g_autoptr(calibration_sensors) sensors = nullptr;
    if (!c.cameras.empty()) {
        // The pointer stays NULL when the row has no cameras, and the event then carries the
        // sources text "0". The array is a heap copy, so the struct does not point into the shared
        // test parameter.
        sensors = g_new0(calibration_sensors, 1);
        sensors->count = static_cast<guint32>(c.cameras.size());
        sensors->cameras = static_cast<gint *>(
            g_memdup2(c.cameras.data(), c.cameras.size() * sizeof(gint)));
    }
    // The exact send time cannot be predicted, so the event's time must fall between clock
    // readings taken just before and just after the call.
    gint64 before = g_get_real_time();
    send_state_event(c.state, qualities, 42, sensors, 7);
    gint64 after = g_get_real_time();

    g_autoptr(json_t) record = last_sent();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(record, "id")), state_event_id);
    // The whole text is compared, so a reordered, missing or additional value fails too.
    EXPECT_EQ(json_text(json_object_get(record, "values")), c.values);
    /* Integers travel as int32 (printed bare), the time as int64 microseconds of the wall clock. */
    const char *wire = json_string_value(json_object_get(record, "gvariant"));
    // An int64 would print as <int64 81>, so a widened type breaks this match.
    EXPECT_NE(strstr(wire, "'sensor0': <81>"), nullptr) << wire;
    json_int_t sent_at = json_integer_value(json_object_get(record, "time_us"));
    EXPECT_GE(sent_at, before);
    EXPECT_LE(sent_at, after);
}

// The tail shared by the rows. It repeats the qualities array, the 42 and the 7 of the test body,
// so they must change together. Each row's literal ends with a comma, and this one closes the
// brace.
#define QUALITIES                                                                                  \
    R"("sensor0":81,"sensor1":0,"sensor2":-3,"sensor3":100,"progress":42,"errorCode":7})"
// State 7 comes out as RUNNING just as 2 does. Repeated cameras are kept: { 4, 4 } gives "4,4".
INSTANTIATE_TEST_SUITE_P(
    States, StateEvent,
    ::testing::Values(
        state_case{ "running", 2, { 2 }, R"({"state":"RUNNING","sources":"2",)" QUALITIES },
        state_case{ "other_value_is_running",
                    7,
                    { 1, 3, 4 },
                    R"({"state":"RUNNING","sources":"1,3,4",)" QUALITIES },
        state_case{ "error", -1, { 4, 4 }, R"({"state":"ERROR","sources":"4,4",)" QUALITIES },
        state_case{ "stopped", 0, {}, R"({"state":"STOPPED","sources":"0",)" QUALITIES },
        state_case{
            "started", 1, { 1, 2, 3, 4 }, R"({"state":"STARTED","sources":"1,2,3,4",)" QUALITIES }),
    case_name());

TEST(ManualEvent, CarriesTheCameraAsSource)
{
    send_manual_event(3);
    g_autoptr(json_t) record = last_sent();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(record, "id")), manual_event_id);
    // The source is a bare integer here, while a state event carries its sources as a string.
    EXPECT_EQ(json_text(json_object_get(record, "values")), R"({"source":3})");
}

TEST(SendFailure, IsLoggedAndTheCallerCarriesOn)
{
    set_fault(program_camera(), "event-producer.SendEvent", "error");
    log_capture log;
    send_manual_event(1);
    // Cleared before the check, because a fault left set would also hit the sends of tests that
    // run later.
    clear_faults(program_camera());
    EXPECT_EQ(log.count_containing(
                  "warning Failed to call \"SendEvent\" for ChannelANY on event producer "
                  "service: "),
              1u)
        << log.text();
}

} // namespace
