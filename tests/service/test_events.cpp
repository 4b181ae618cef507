/* The calibration events as the event producer receives them, sent from inside this process. */
#include "backends/events/events.h"
#include "service_fixture.h"

namespace {

/* One camera for the whole binary: GIO keeps one system bus connection per process. */
sim_env *camera = nullptr;

// Brings up the camera and the events module once for all tests here. The bus address must be in
// the environment before events_init(), because GIO reads it when it first connects and then keeps
// that connection.
class EventsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        sim_env_options options = {};
        camera = sim_env_up(&options, &error);
        ASSERT_NE(camera, nullptr) << error->message;
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(camera, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
        ASSERT_TRUE(events_init());
        // The tests compare each record's id with these two, so both must be real ids before any
        // test runs.
        ASSERT_GT(state_event_id, 0);
        ASSERT_GT(manual_event_id, 0);
    }
    void TearDown() override
    {
        // Events are cleaned up while the camera, and with it the bus, is still there.
        events_cleanup();
        g_clear_pointer(&camera, sim_env_free);
    }
};

// Runs during static initialisation, ahead of the tests; gtest takes ownership of the environment
// object. The constant only gives the call a place to run.
const auto *const registered = ::testing::AddGlobalTestEnvironment(new EventsEnvironment);

/* The last SendEvent record, with its values as the producer decoded them. */
json_t *last_sent(GError **error)
{
    // The vector borrows its elements from records, so the last one gets its own reference before
    // the array is released. The caller owns the result, which is nullptr when no SendEvent was
    // recorded.
    json_t *records = sim_env_get_records(camera, error);
    auto sent = records_of(records, "SendEvent");
    json_t *last = sent.empty() ? nullptr : json_incref(sent.back());
    json_decref(records);
    return last;
}

// Member order is kept, so comparing with a literal checks the order of the values as well as
// their content.
std::string compact(json_t *value)
{
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_PRESERVE_ORDER);
    return text ? text : "";
}

struct state_case {
    const char *name;
    gint state;
    std::vector<gint> cameras; /* empty: no camera list */
    const char *values;        /* the decoded values, in wire order */
};

void PrintTo(const state_case &c, std::ostream *os)
{
    *os << c.name;
}

class StateEvent : public ::testing::TestWithParam<state_case> {};

TEST_P(StateEvent, CarriesStateSourcesQualitiesProgressAndErrorCode)
{
    const auto &c = GetParam();
    // Four different values, with zero and a negative among them, so swapped sensors or a lost
    // sign would show.
    const gint32 qualities[4] = {81, 0, -3, 100};
    g_autoptr(calibration_sensors) sensors = nullptr;
    // The list is heap-allocated because g_autoptr releases it. An empty case passes a null
    // pointer, for which the event must say "sources":"0".
    if (!c.cameras.empty()) {
        sensors = g_new0(calibration_sensors, 1);
        sensors->count = static_cast<guint32>(c.cameras.size());
        sensors->cameras = static_cast<gint *>(g_memdup2(c.cameras.data(), c.cameras.size() * sizeof(gint)));
    }
    // The wall clock is read on both sides of the call; the event's time must lie between the
    // readings, which also pins its unit and epoch.
    gint64 before = g_get_real_time();
    send_state_event(c.state, qualities, 42, sensors, 7);
    gint64 after = g_get_real_time();

    g_autoptr(GError) error = nullptr;
    g_autoptr(json_t) record = last_sent(&error);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(record, "id")), state_event_id);
    EXPECT_EQ(compact(json_object_get(record, "values")), c.values);
    /* Integers travel as int32 (printed bare), the time as int64 microseconds of the wall clock. */
    const char *wire = json_string_value(json_object_get(record, "gvariant"));
    EXPECT_NE(strstr(wire, "'sensor0': <81>"), nullptr) << wire;
    json_int_t sent_at = json_integer_value(json_object_get(record, "time_us"));
    EXPECT_GE(sent_at, before);
    EXPECT_LE(sent_at, after);
}

// Shared end of each expected object, closing brace included. It repeats the qualities, the
// progress 42 and the error code 7 passed in the test body, so both must change together.
#define QUALITIES R"("sensor0":81,"sensor1":0,"sensor2":-3,"sensor3":100,"progress":42,"errorCode":7})"
// States 2 and 7 both read RUNNING, and the repeated camera in {4, 4} is kept as "4,4".
INSTANTIATE_TEST_SUITE_P(
    States, StateEvent,
    ::testing::Values(state_case{"running", 2, {2}, R"({"state":"RUNNING","sources":"2",)" QUALITIES},
                      state_case{"other_value_is_running", 7, {1, 3, 4},
                                 R"({"state":"RUNNING","sources":"1,3,4",)" QUALITIES},
                      state_case{"error", -1, {4, 4}, R"({"state":"ERROR","sources":"4,4",)" QUALITIES},
                      state_case{"stopped", 0, {}, R"({"state":"STOPPED","sources":"0",)" QUALITIES},
                      state_case{"started", 1, {1, 2, 3, 4},
                                 R"({"state":"STARTED","sources":"1,2,3,4",)" QUALITIES}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ManualEvent, CarriesTheCameraAsSource)
{
    send_manual_event(3);
    g_autoptr(GError) error = nullptr;
    g_autoptr(json_t) record = last_sent(&error);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(record, "id")), manual_event_id);
    EXPECT_EQ(compact(json_object_get(record, "values")), R"({"source":3})");
}

TEST(SendFailure, IsLoggedAndTheCallerCarriesOn)
{
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(sim_env_set_fault(camera, "event-producer.SendEvent", "error", &error)) << error->message;
    // The warning is logged by this process, not by a child, so the log file's path has to be in
    // its own environment before the failing call.
    g_setenv("SIMCAM_SYSLOG_FILE", sim_env_get(camera, "SIMCAM_SYSLOG_FILE"), TRUE);
    send_manual_event(1);
    // The camera is shared, so a fault left set would reach whatever test runs next.
    ASSERT_TRUE(sim_env_clear_faults(camera, &error));
    // Counted over the camera's whole log: another test here that made this same call fail would
    // raise the number.
    EXPECT_EQ(syslog_lines_with(camera, "warning Failed to call \"SendEvent\" for ChannelANY on event producer "
                                        "service: ")
                  .size(),
              1u);
}

} // namespace
