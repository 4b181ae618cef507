/*
 * The D-Bus client and the channel in process against the simulated camera: what each operation
 * sends as camsim records it, what it makes of the answers, and how it fails when camsim's
 * services fail, go away or its relay misbehaves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/lens_fov.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "backends/remote/remote_pexil.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

// This text includes the closing bracket because the whole message is fixed. UNKNOWN stops after
// the error name and leaves the rest open, which works because expect_logged compares only the
// beginning of a line.
#define INJECTED "(GDBus.Error:org.camsim.Error.Injected: injected fault)"
#define UNKNOWN "(GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
// Object numbers start at 1 while channels start at 0, so calibration channel 1 is object 2.
// Readiness and moves use object 1.
#define AGENT_CHANNEL "/com/orvo/RemotePtzAgent1/Channel/"
// Lens objects take the channel number unchanged: channel 3 is object 3 and channel 0 is object 0.
#define LENS_OBJECT "/com/orvo/M12LensSelectionFov/"
#define SEND_REC "remote_pexil_send_rec: "

/* A fault as camsimctl takes it: target and mode. */
struct fault_setting {
    // Written as service.Member, or as service/object.Member to hit a single object:
    // "ptz-agent/4.SetCalibrationData" makes writes to object 4 fail and leaves object 3 working.
    const char *target;
    // A mode can carry a limit: "never-ready,count:2" spoils two reads and lets the third one
    // through.
    const char *mode;
};

/* Every test: a fresh camera state, its own log, and this thread's proxies. */
class RemoteCamsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the camera is reset first, the proxies must exist before readiness
        // can be read, and the records are cleared last.
        reset_camera(program_camera());
        ASSERT_TRUE(dbus_proxies_init());
        /* The simulated PTZ camera reports ready a moment after it starts. */
        static bool ready = [] {
            // This runs once per process and later tests reuse the result, so a camera that did
            // not get ready fails each of them in SetUp. One get_ptz_ready call can make five
            // reads before it gives up, so four calls allow up to twenty. A failed read ends the
            // wait at once.
            guint value = 0;
            for (int i = 0; i < 4 && value != 1; i++)
                if (get_ptz_ready(&value) != 0)
                    break;
            return value == 1;
        }();
        ASSERT_TRUE(ready);
        // Drops the readiness reads made above; otherwise the first test that counts PtzReady
        // reads would find too many.
        clear_records(program_camera());
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, and many tests never
        // open the channel, so closing has to cope with a channel that is not open.
        ptz_channel_close();
        dbus_proxies_free();
    }
    void apply(const std::vector<fault_setting> &faults)
    {
        for (const auto &f : faults)
            set_fault(program_camera(), f.target, f.mode);
    }
    /* LOGGED empty: nothing was logged; else exactly one line begins with it. */
    void expect_logged(const std::string &logged)
    {
        // An empty prefix would match any line, so silence needs its own check against the full
        // text.
        if (logged.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(log.count_prefix(logged), 1u) << log.text();
        }
    }
    // As a member it exists before SetUp runs, so anything logged while the proxies are made also
    // counts in expect_logged.
    log_capture log;
};

/* A GVariant text in one canonical form, whatever annotations the printer chose. */
std::string canonical(const std::string &text, const char *type)
{
    // The given type settles what a bare number is: "(0,)" read as "(u)" prints as "(uint32 0,)".
    // Expected and recorded texts both pass through here, so annotated and plain spellings compare
    // equal.
    g_autoptr(GVariant)
        value = g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, nullptr);
    // The reason goes into the returned text, so a record of the wrong type shows up as a readable
    // mismatch in the caller's comparison.
    if (!value)
        return "unparsable as " + std::string(type) + ": " + text;
    g_autofree gchar *printed = g_variant_print(value, TRUE);
    return printed;
}

/* The argument tuples of RECORDS, each in canonical form. */
std::vector<std::string> arguments(json_t *records, const char *type)
{
    std::vector<std::string> values;
    size_t index;
    json_t *record;
    json_array_foreach(records, index, record)
    {
        values.push_back(canonical(record_member(record, "gvariant"), type));
    }
    return values;
}

// Picks one text member from each record and keeps the order of the records, so comparing the
// result with a vector checks the number of calls and their sequence as well as their content.
std::vector<std::string> members(json_t *records, const char *key)
{
    std::vector<std::string> values;
    size_t index;
    json_t *record;
    json_array_foreach(records, index, record)
    {
        values.push_back(record_member(record, key));
    }
    return values;
}

/* ---- PtzReady ---- */

struct ready_case {
    const char *name;
    std::vector<fault_setting> faults;
    // The return value: 0 also covers a camera that is still not ready after the last read, and -1
    // means that the read itself failed.
    gint result;
    // The value expected in the output afterwards; 7 means that the call left it alone.
    guint ready;
    size_t reads;
    const char *logged;
};

// Without this overload GoogleTest would describe a failing row by the raw bytes of the struct.
// The other tables below have one for the same reason.
void PrintTo(const ready_case &c, std::ostream *os)
{
    *os << c.name;
}

// RemoteCamsim already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RemotePtzReady : public RemoteCamsim, public ::testing::WithParamInterface<ready_case> {};

TEST_P(RemotePtzReady, PollsChannelObjectOneUntilReady)
{
    const auto &c = GetParam();
    apply(c.faults);
    // A value that the property does not take in these rows, so an untouched output can be told
    // from a written 0 or 1.
    guint ready = 7;
    EXPECT_EQ(get_ptz_ready(&ready), c.result);
    EXPECT_EQ(ready, c.ready);
    g_autoptr(json_t) reads = camera_records(program_camera(), { "ptz-agent", "Get" });
    // The expected vector holds c.reads copies of the same arguments, so this one comparison
    // checks both how often the property was read and what was asked for.
    EXPECT_EQ(
        members(reads, "gvariant"),
        std::vector<std::string>(c.reads, "('com.orvo.RemotePtzAgent1.Channel', 'PtzReady')"));
    EXPECT_EQ(members(reads, "path"), std::vector<std::string>(c.reads, AGENT_CHANNEL "1"));
    expect_logged(c.logged);
}

// Polling stops at the first ready answer and gives up after five reads without an error or a log
// line. With two spoiled reads the third succeeds, so three are recorded. A failed read is not
// retried: one read, -1, and the output still holds 7.
INSTANTIATE_TEST_SUITE_P(
    Agent, RemotePtzReady,
    ::testing::Values(ready_case{ "ready_at_once", {}, 0, 1, 1, "" },
                      ready_case{
                          "never_ready", { { "ptz-agent.PtzReady", "never-ready" } }, 0, 0, 5, "" },
                      ready_case{ "ready_at_the_third_read",
                                  { { "ptz-agent.PtzReady", "never-ready,count:2" } },
                                  0,
                                  1,
                                  3,
                                  "" },
                      ready_case{ "read_fails",
                                  { { "ptz-agent.PtzReady", "error" } },
                                  -1,
                                  7,
                                  1,
                                  "err Failed to read PtzReady " INJECTED }),
    case_name());

/* ---- GetPtzSpaces ---- */

struct spaces_case {
    const char *name;
    // NULL leaves the service without a fault, so camsim answers with its full lists.
    const char *fault; /* mode for ptz-agent.GetPtzSpaces, or NULL */
    guint pan_tilt;    /* entries of abs_pt_spaces */
    guint zoom;        /* entries of abs_z_spaces */
    const char *logged;
};

void PrintTo(const spaces_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemotePtzSpaces : public RemoteCamsim, public ::testing::WithParamInterface<spaces_case> {};

TEST_P(RemotePtzSpaces, KeepsEveryListInReplyOrder)
{
    const auto &c = GetParam();
    if (c.fault)
        set_fault(program_camera(), "ptz-agent.GetPtzSpaces", c.fault);
    g_autoptr(ptz_spaces) spaces = get_ptz_spaces();
    ASSERT_NE(spaces, nullptr) << log.text();
    EXPECT_EQ(spaces->abs_pt_spaces_count, c.pan_tilt);
    // An empty list has to be a NULL pointer together with a zero count, not an allocated array of
    // no entries.
    EXPECT_EQ(spaces->abs_pt_spaces == nullptr, c.pan_tilt == 0);
    EXPECT_EQ(spaces->abs_z_spaces_count, c.zoom);
    EXPECT_EQ(spaces->abs_z_spaces == nullptr, c.zoom == 0);
    // The second entry is checked because it shows that the entries were stepped through correctly
    // and kept their order. Rows with a shortened or empty list have no such entry and must not
    // index it.
    if (c.pan_tilt == 2) {
        EXPECT_EQ(spaces->abs_pt_spaces[1].space_id, 2u);
        EXPECT_EQ(spaces->abs_pt_spaces[1].first.max, 180.0);
        EXPECT_EQ(spaces->abs_pt_spaces[1].second.min, -90.0);
    }
    if (c.zoom == 2) {
        EXPECT_EQ(spaces->abs_z_spaces[1].space_id, 2u);
        EXPECT_EQ(spaces->abs_z_spaces[1].values[0], 60.0); /* the PTZ camera's field of view */
    }
    /* The six lists the calibration does not use, in camsim's order. */
    EXPECT_EQ(std::vector<guint>(spaces->pt_spaces_count, spaces->pt_spaces_count + 3),
              (std::vector<guint>{ 2, 1, 1 }));
    // The first of the three lists has two entries, so index 1 is its last one.
    EXPECT_EQ(spaces->pt_spaces[0][1].first.min, -360.0);
    EXPECT_EQ(std::vector<guint>(spaces->range_spaces_count, spaces->range_spaces_count + 3),
              (std::vector<guint>{ 1, 1, 1 }));
    // The last list is read as well, which would show a shift if one of the lists before it were
    // taken in the wrong place.
    EXPECT_EQ(spaces->range_spaces[2][0].range.min, 0.0);
    expect_logged(c.logged);
}

// An empty list is reported as an error, yet the record is still returned with its other lists
// filled. A list that is merely shorter, with one entry instead of two, is accepted silently.
INSTANTIATE_TEST_SUITE_P(
    Agent, RemotePtzSpaces,
    ::testing::Values(spaces_case{ "all_lists", nullptr, 2, 2, "" },
                      spaces_case{ "empty_pan_tilt_list_is_still_returned", "empty-pan-tilt", 0, 2,
                                   "err abs_pt_spaces: has no spaces" },
                      spaces_case{ "empty_zoom_list_is_still_returned", "empty-zoom", 2, 0,
                                   "err abs_z_spaces: has no spaces" },
                      spaces_case{ "short_lists", "short-pan-tilt", 1, 2, "" }),
    case_name());

TEST_F(RemoteCamsim, FailedSpacesCallGivesNoRecord)
{
    // Unlike an empty list, a failed call leaves nothing to return, so the result is NULL and not
    // a record with zero counts.
    set_fault(program_camera(), "ptz-agent.GetPtzSpaces", "error");
    EXPECT_EQ(get_ptz_spaces(), nullptr);
    expect_logged("err Failed to call GetPtzSpaces " INJECTED);
}

/* ---- AbsoluteMove ---- */

TEST_F(RemoteCamsim, AbsoluteMoveSendsTheTargetInSpaceTwo)
{
    EXPECT_EQ(ptz_absolute_move(30.0, -35.0), 0);
    g_autoptr(json_t) moves = camera_records(program_camera(), { "ptz-agent", "AbsoluteMove" });
// The outer brackets are the argument tuple, which holds four structs. The first is the target: a
// space number, then two pairs of a flag and a value. Pan 30.0 and tilt -35.0 therefore travel as
// (2, (true, 30.0), (true, -35.0)).
#define MOVE_TYPE "((u(bd)(bd))(udd)(u(bd))(ud))"
    EXPECT_EQ(arguments(moves, MOVE_TYPE),
              std::vector<std::string>{ canonical(
                  "((2, (true, 30.0), (true, -35.0)), (1, 1.0, 1.0), (1, (true, 0.0)), (0, 1.0))",
                  MOVE_TYPE) });
    EXPECT_EQ(members(moves, "path"), std::vector<std::string>{ AGENT_CHANNEL "1" });
    expect_logged("");
}

TEST_F(RemoteCamsim, FailedAbsoluteMove)
{
    // The error comes back to the caller as -1 and is logged once with the D-Bus error text.
    set_fault(program_camera(), "ptz-agent.AbsoluteMove", "error");
    EXPECT_EQ(ptz_absolute_move(10.0, -20.0), -1);
    expect_logged("err Failed to call AbsoluteMove " INJECTED);
}

/* ---- Lens fields of view ---- */

struct fov_case {
    const char *name;
    std::vector<fault_setting> faults;
    guint channel;
    // Each angle has its own flag because the two reads succeed or fail independently.
    bool horizontal_read; /* else -1.0 */
    bool vertical_read;
    // Two for a valid channel, even when one read fails, and zero when the channel is refused
    // before the bus is used.
    size_t calls; /* lens Get calls made */
    const char *logged;
};

void PrintTo(const fov_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteLensFov : public RemoteCamsim, public ::testing::WithParamInterface<fov_case> {};

TEST_P(RemoteLensFov, ReadsTheWideEndHorizontalFirst)
{
    const auto &c = GetParam();
    apply(c.faults);
    sensor_fov fov = get_sensors_fov(c.channel);
    // Only the sign is checked, so the test does not depend on the lens angles that camsim is set
    // up with.
    if (c.horizontal_read) {
        EXPECT_GT(fov.horizontal, 0.0);
    } else {
        EXPECT_EQ(fov.horizontal, -1.0);
    }
    if (c.vertical_read) {
        EXPECT_GT(fov.vertical, 0.0);
    } else {
        EXPECT_EQ(fov.vertical, -1.0);
    }
    g_autoptr(json_t) reads = camera_records(program_camera(), { "lens", "Get" });
    ASSERT_EQ(json_array_size(reads), c.calls);
    // The refused channel made no calls, so there is nothing to compare for it. For the others the
    // horizontal property must come first.
    if (c.calls == 2) {
        EXPECT_EQ(
            members(reads, "gvariant"),
            (std::vector<std::string>{ "('com.orvo.M12LensSelectionFov', 'OpticsWideHFoV')",
                                       "('com.orvo.M12LensSelectionFov', 'OpticsWideVFoV')" }));
        EXPECT_EQ(members(reads, "path"),
                  std::vector<std::string>(2, LENS_OBJECT + std::to_string(c.channel)));
    }
    // expect_logged cannot serve here, as it wants exactly one line. When both reads fail there
    // are two lines, one for each property, and the row's prefix stops at "OpticsWide" so that it
    // matches both. With one good read exactly one line is left.
    if (c.logged[0]) {
        EXPECT_EQ(log.count_prefix(c.logged), c.horizontal_read || c.vertical_read ? 1u : 2u)
            << log.text();
    } else {
        EXPECT_EQ(log.text(), "");
    }
}

// A property that really holds -1 is passed on without a log line, so the result alone does not
// tell it from a failed read. In the last row the vertical error does not spoil the horizontal
// angle.
INSTANTIATE_TEST_SUITE_P(
    Lens, RemoteLensFov,
    ::testing::Values(fov_case{ "lens_zero_is_object_zero", {}, 0, true, true, 2, "" },
                      fov_case{ "lens_three", {}, 3, true, true, 2, "" },
                      fov_case{ "channel_four_is_refused_without_a_call",
                                {},
                                4,
                                false,
                                false,
                                0,
                                "err Failed get property OpticsWide" },
                      fov_case{ "lens_reads_minus_one",
                                { { "lens/1.OpticsWideHFoV", "value:-1" } },
                                1,
                                false,
                                true,
                                2,
                                "" },
                      fov_case{
                          "vertical_read_fails",
                          { { "lens/2.OpticsWideVFoV", "error" } },
                          2,
                          true,
                          false,
                          2,
                          "err Failed to get property OpticsWideVFoV for channel 2 " INJECTED }),
    case_name());

TEST_F(RemoteCamsim, LensChannelFourNamesPropertyAndChannel)
{
    // Comparing all lines, and not just a prefix, also shows that the refusal is logged once and
    // that no D-Bus error follows it.
    EXPECT_EQ(lens_get_property(4, "OpticsWideHFoV"), -1.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "err Failed get property OpticsWideHFoV, faulty channel 4" });
}

/* ---- Calibration records ---- */

TEST_F(RemoteCamsim, CalibrationRecordRoundTrip)
{
    // The channel is counted from 0, so this write goes to object 2. On the wire the two angles
    // come first and status and type follow, the reverse of the parameter order here: (12.5,
    // -33.25, 2, 1).
    EXPECT_EQ(set_calibration_data(1, CALIBRATION_STATUS_CALIBRATED, CALIBRATION_TYPE_AUTOMATIC,
                                   12.5, -33.25),
              0);
    // The caller owns the returned array and releases it with g_free. Status is at index 0 and
    // type at index 1; the angles are not looked at here.
    g_autofree guint *pair = get_calibration_data(1);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair[0], static_cast<guint>(CALIBRATION_STATUS_CALIBRATED));
    EXPECT_EQ(pair[1], static_cast<guint>(CALIBRATION_TYPE_AUTOMATIC));

    g_autoptr(json_t)
        writes = camera_records(program_camera(), { "ptz-agent", "SetCalibrationData" });
    EXPECT_EQ(arguments(writes, "((dduu))"),
              std::vector<std::string>{ canonical("((12.5, -33.25, 2, 1),)", "((dduu))") });
    EXPECT_EQ(members(writes, "path"), std::vector<std::string>{ AGENT_CHANNEL "2" });
    expect_logged("");
}

TEST_F(RemoteCamsim, FailedCalibrationWrite)
{
    // Channel 3 is object 4, so the first write fails. Channel 2 is object 3 and must still work,
    // which shows that one failure does not affect the other channels.
    set_fault(program_camera(), "ptz-agent/4.SetCalibrationData", "error");
    EXPECT_EQ(
        set_calibration_data(3, CALIBRATION_STATUS_IN_PROGRESS, CALIBRATION_TYPE_MANUAL, 0.0, 0.0),
        -1);
    EXPECT_EQ(
        set_calibration_data(2, CALIBRATION_STATUS_IN_PROGRESS, CALIBRATION_TYPE_MANUAL, 0.0, 0.0),
        0);
    expect_logged("err Failed to call SetCalibrationData " INJECTED);
}

TEST_F(RemoteCamsim, ChannelBeyondTheFourHasNoProxy)
{
    // Valid channels are 0 to 3. One value past the end and one below zero are tried, so both
    // bounds are checked, once for writing and once for reading.
    EXPECT_EQ(
        set_calibration_data(4, CALIBRATION_STATUS_SKIPPED, CALIBRATION_TYPE_MANUAL, 0.0, 0.0), -1);
    EXPECT_EQ(get_calibration_data(-1), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{ "err ptz_proxy for channel=4 is NULL",
                                                      "err ptz_proxy for channel=-1 is NULL" }));
    g_autoptr(json_t)
        writes = camera_records(program_camera(), { "ptz-agent", "SetCalibrationData" });
    g_autoptr(json_t)
        reads = camera_records(program_camera(), { "ptz-agent", "GetCalibrationData" });
    // The sum is zero only if both counts are, so neither the write nor the read reached the bus.
    EXPECT_EQ(json_array_size(writes) + json_array_size(reads), 0u);
}

TEST_F(RemoteCamsim, AllCalibrationRecordsWithObjectThreeMissing)
{
    // The remainders give the channels different records: statuses 0, 1, 2, 3 and types 0, 1, 0,
    // 1. A record returned in the wrong place would be noticed.
    for (guint channel = 0; channel < 4; channel++)
        ASSERT_EQ(set_calibration_data(channel, channel % 4, channel % 2, 1.0, 2.0), 0);
    // Set after the writes; object 3 is channel 2, which is the gap expected at index 2 below.
    set_fault(program_camera(), "ptz-agent/3.GetCalibrationData", "error");
    clear_records(program_camera());

    guint **all = get_all_calibration_data(camera_count);
    ASSERT_NE(all, nullptr);
    for (gint i = 0; i < camera_count; i++) {
        // A failed read leaves a NULL at its own index, and the later records do not move up to
        // fill it.
        if (i == 2) {
            EXPECT_EQ(all[i], nullptr);
            continue;
        }
        ASSERT_NE(all[i], nullptr) << i;
        EXPECT_EQ(all[i][0], static_cast<guint>(i % 4)) << i;
        EXPECT_EQ(all[i][1], static_cast<guint>(i % 2)) << i;
    }
    // The count has to be passed because a NULL entry is a gap and does not mark the end of the
    // list.
    calibration_data_list_free(all, camera_count);
    g_autoptr(json_t)
        reads = camera_records(program_camera(), { "ptz-agent", "GetCalibrationData" });
    // Object 4 is still asked after object 3 has failed, and the objects are read in ascending
    // order.
    EXPECT_EQ(members(reads, "path"),
              (std::vector<std::string>{ AGENT_CHANNEL "1", AGENT_CHANNEL "2", AGENT_CHANNEL "3",
                                         AGENT_CHANNEL "4" }));
    expect_logged("err Failed to call GetCalibrationData " INJECTED);
}

TEST_F(RemoteCamsim, MoreRecordsAskedForThanChannels)
{
    // One more than there are channels: the additional index has no proxy, so it yields NULL and
    // one log line while the real channels are still filled.
    guint **all = get_all_calibration_data(camera_count + 1);
    for (gint i = 0; i < camera_count; i++)
        EXPECT_NE(all[i], nullptr) << i;
    EXPECT_EQ(all[camera_count], nullptr);
    calibration_data_list_free(all, camera_count + 1);
    expect_logged("err ptz_proxy for channel=4 is NULL");
}

/* ---- Services that are not there ---- */

struct absent_case {
    const char *name;
    const char *service;
    // Makes the call under test and returns true when it failed in the expected way, so one test
    // body can serve services with different functions.
    std::function<bool()> fails;
    const char *logged;
};

void PrintTo(const absent_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteAbsentService : public RemoteCamsim,
                            public ::testing::WithParamInterface<absent_case> {};

TEST_P(RemoteAbsentService, ProxiesAreMadeAndTheCallsFail)
{
    const auto &c = GetParam();
    // The proxies from SetUp were made while the service was still there. Making them again after
    // its name is gone tests creation without an owner as well.
    set_absent(program_camera(), c.service, true);
    /* GDBus makes proxies for names without an owner; the calls are what fail. */
    ASSERT_TRUE(dbus_proxies_init());
    EXPECT_TRUE(c.fails());
    expect_logged(c.logged);
}

// The remote-control row also checks the socket variable, since a failed open must not leave a
// descriptor there that later calls would use.
INSTANTIATE_TEST_SUITE_P(
    Services, RemoteAbsentService,
    ::testing::Values(
        absent_case{ "ptz_agent", "ptz-agent",
                     [] {
                         guint r = 0;
                         return get_ptz_ready(&r) == -1;
                     },
                     "err Failed to read PtzReady " UNKNOWN },
        absent_case{ "lens", "lens", [] { return lens_get_property(0, "OpticsWideHFoV") == -1.0; },
                     "err Failed to get property OpticsWideHFoV for channel 0 " UNKNOWN },
        absent_case{ "remote_control", "remote-control",
                     [] { return ptz_channel_open() == -1 && ptz_channel_socket == -1; },
                     "err Failed to open channel " UNKNOWN }),
    case_name());

/* ---- The channel through camsim's relay ---- */

TEST_F(RemoteCamsim, ChannelOpensOnChannelZeroAndReadsTheResolutions)
{
    ASSERT_GE(ptz_channel_open(), 0) << log.text();
    // The channel argument is 0 here, although readiness and moves use object 1 of the agent.
    g_autoptr(json_t)
        opened = camera_records(program_camera(), { "remote-control", "OpenChannel" });
    EXPECT_EQ(arguments(opened, "(u)"), std::vector<std::string>{ canonical("(0,)", "(u)") });

    // The function allocates both arrays, and the caller frees them with g_free. They run in
    // parallel, so index 0 stands for 1920x1080.
    gint *widths = nullptr, *heights = nullptr, count = 0;
    ASSERT_EQ(ptz_channel_get_resolutions(&widths, &heights, &count), 0);
    EXPECT_EQ(std::vector<gint>(widths, widths + count),
              (std::vector<gint>{ 1920, 1280, 800, 640 }));
    EXPECT_EQ(std::vector<gint>(heights, heights + count),
              (std::vector<gint>{ 1080, 720, 450, 360 }));
    g_free(widths);
    g_free(heights);
    expect_logged("");
}

/* The socket behind FD is no longer the one identified by BEFORE. */
bool closed_since(gint fd, const struct stat &before)
{
    struct stat now;
    // Testing the descriptor alone is not enough: once it is closed, the kernel may give the same
    // number to the next socket. fstat then succeeds, but the inode differs. If the number is
    // unused, fstat fails.
    return fstat(fd, &now) != 0 || now.st_ino != before.st_ino;
}

TEST_F(RemoteCamsim, OpeningAgainReleasesWhatThisThreadHeld)
{
    gint first = ptz_channel_open();
    ASSERT_GE(first, 0) << log.text();
    struct stat before;
    ASSERT_EQ(fstat(first, &before), 0);
    // Opened again without closing first, so releasing the earlier socket is up to
    // ptz_channel_open itself.
    gint second = ptz_channel_open();
    ASSERT_GE(second, 0) << log.text();
    EXPECT_TRUE(closed_since(first, before)) << "the first channel is still open";

    // The same struct now identifies the second socket, so the check at the end has to be made
    // against second.
    ASSERT_EQ(fstat(second, &before), 0);
    gpointer proxy = ptz_proxy[0];
    // A weak pointer holds no reference; GObject sets the variable to NULL when the object is
    // disposed of. It therefore shows whether the new initialisation dropped the last reference to
    // the old proxy.
    g_object_add_weak_pointer(G_OBJECT(proxy), &proxy);
    ASSERT_TRUE(dbus_proxies_init());
    EXPECT_EQ(proxy, nullptr) << "the first set of proxies is still alive";
    // Making the proxies again also closes the channel, so code that renews them has to open the
    // channel afresh before it uses the relay.
    EXPECT_EQ(ptz_channel_socket, -1);
    EXPECT_TRUE(closed_since(second, before)) << "the channel outlived its proxies";
    expect_logged("");
}

struct open_case {
    const char *name;
    const char *fault;
    const char *logged;
};

void PrintTo(const open_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteChannelOpen : public RemoteCamsim, public ::testing::WithParamInterface<open_case> {};

TEST_P(RemoteChannelOpen, LeavesTheChannelClosed)
{
    const auto &c = GetParam();
    // The two rows fail at different steps: in one the D-Bus call returns an error, in the other
    // the call gets through but connecting the socket fails. The result has to be the same for
    // both.
    set_fault(program_camera(), "remote-control.OpenChannel", c.fault);
    EXPECT_EQ(ptz_channel_open(), -1);
    EXPECT_EQ(ptz_channel_socket, -1);
    expect_logged(c.logged);
}

// The second text ends at the opening bracket, which leaves the system's reason for the failed
// connection open.
INSTANTIATE_TEST_SUITE_P(Control, RemoteChannelOpen,
                         ::testing::Values(open_case{ "call_fails", "error",
                                                      "err Failed to open channel " INJECTED },
                                           open_case{ "nothing_listens", "no-listener",
                                                      "err Failed to connect socket (" }),
                         case_name());

TEST_F(RemoteCamsim, PositionAfterAMoveOnceTheCameraHasStopped)
{
    ASSERT_GE(ptz_channel_open(), 0) << log.text();
    ASSERT_EQ(ptz_absolute_move(30.0, -35.0), 0);
    gdouble pan = 0.0, tilt = 0.0;
    // The function asks for the status until the camera has stopped and asks for the position
    // after that, so the angles are those of the finished move.
    EXPECT_EQ(dbus_connection_ptz_position(&pan, &tilt), 0) << log.text();
    EXPECT_DOUBLE_EQ(pan, 30.0);
    EXPECT_DOUBLE_EQ(tilt, -35.0);
    g_autoptr(json_t) relayed = camera_records(program_camera(), { "relay", nullptr });
    std::vector<std::string> calls = members(relayed, "call");
    // Stops the test before the index below is computed; with fewer than two calls, size minus 2
    // would wrap around to a huge unsigned number.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back(), "position");
    // How many status calls there were depends on how long the move takes, so only the last two
    // calls are fixed.
    EXPECT_EQ(calls[calls.size() - 2], "status");
}

TEST_F(RemoteCamsim, CameraThatNeverStopsIsPolledFiveTimesAndItsPositionRefused)
{
    ASSERT_GE(ptz_channel_open(), 0) << log.text();
    set_fault(program_camera(), "ptz-agent.AbsoluteMove", "never-stops");
    ASSERT_EQ(ptz_absolute_move(-60.0, -20.0), 0);
    // Neither value is part of the requested move, so finding them unchanged shows that a refused
    // position does not touch the outputs.
    gdouble pan = 1.0, tilt = 2.0;
    EXPECT_EQ(dbus_connection_ptz_position(&pan, &tilt), -1);
    EXPECT_EQ(pan, 1.0);
    EXPECT_EQ(tilt, 2.0);
    g_autoptr(json_t) relayed = camera_records(program_camera(), { "relay", nullptr });
    // Five status calls and nothing else: the position is not even requested while the camera is
    // reported as moving.
    EXPECT_EQ(members(relayed, "call"), std::vector<std::string>(5, "status"));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{ "err dbus_connection_ptz_position: PTZ is moving!" });
    /* The next move ends the endless one, for the tests after this. */
    set_fault(program_camera(), "ptz-agent.AbsoluteMove", "none");
    EXPECT_EQ(ptz_absolute_move(0.0, -40.0), 0);
}

TEST_F(RemoteCamsim, SnapshotIsAJpegOfTheAskedSize)
{
    ASSERT_GE(ptz_channel_open(), 0) << log.text();
    g_autoptr(remote_image) image = ptz_channel_get_image(640, 360);
    ASSERT_NE(image, nullptr) << log.text();
    // The image has to be larger than the limit for text answers, which shows that this limit is
    // not applied to snapshots.
    EXPECT_GT(image->length, static_cast<guint64>(REMOTE_PEXIL_TEXT_MAX));
    // A JPEG stream begins with the two bytes 0xff 0xd8, the start-of-image marker.
    EXPECT_EQ(image->data[0], 0xff);
    EXPECT_EQ(image->data[1], 0xd8);
    g_autoptr(json_t) relayed = camera_records(program_camera(), { "relay", "image" });
    EXPECT_EQ(members(relayed, "request"),
              std::vector<std::string>{
                  "IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution=640x360 1\n" });
    // The relay's own record of the length must equal what arrived, so a truncated snapshot fails
    // even though its first bytes are right.
    EXPECT_EQ(members(relayed, "length"),
              std::vector<std::string>{ std::to_string(image->length) });
}

/* ---- The relay misbehaving ---- */

enum relay_operation { RESOLUTIONS, MOVEMENT, POSITION_TEXT, SNAPSHOT };

struct relay_case {
    const char *name;
    // Selects the client function that the test calls; the fault has to name the matching relay
    // request to have an effect.
    relay_operation operation;
    fault_setting fault;
    // Whether the operation delivered a usable result, by the conditions in the test's switch and
    // not by the return code alone.
    bool answered;
    const char *logged;
    const char *content; /* for a position text or a snapshot: what it must be, or NULL */
};

void PrintTo(const relay_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteRelay : public RemoteCamsim, public ::testing::WithParamInterface<relay_case> {};

TEST_P(RemoteRelay, AnswerShapes)
{
    const auto &c = GetParam();
    ASSERT_GE(ptz_channel_open(), 0) << log.text();
    // Set after the channel is open, so the opening cannot fail because of it and the operation
    // below is what meets the fault.
    set_fault(program_camera(), c.fault.target, c.fault.mode);
    bool answered = false;
    switch (c.operation) {
    case RESOLUTIONS: {
        gint *widths = nullptr, *heights = nullptr, count = 0;
        // The count is part of the condition, so a list that was cut short does not pass as an
        // answer.
        answered = ptz_channel_get_resolutions(&widths, &heights, &count) == 0 && count == 4;
        g_free(widths);
        g_free(heights);
        break;
    }
    case MOVEMENT: {
        // Starts at 1, so the 0 required below must have been written by the call.
        gint moving = 1;
        answered = ptz_channel_is_moving(&moving) == 0 && moving == 0;
        break;
    }
    case POSITION_TEXT: {
        // Calls the lower layer directly on the open socket, without the wait for the camera to
        // stop and without parsing, so the content can be compared as it was received.
        g_autofree gchar *text = remote_pexil_ptz_query(ptz_channel_socket, "position");
        answered = text != nullptr;
        if (text && c.content) {
            EXPECT_STREQ(text, c.content);
        }
        break;
    }
    case SNAPSHOT: {
        g_autoptr(remote_image) image = ptz_channel_get_image(640, 360);
        answered = image != nullptr;
        if (image && c.content) {
            // Built from pointer and length because image data is not promised to end with a zero
            // byte; the comparison covers exactly the bytes received.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(image->data), image->length), c.content);
        }
        break;
    }
    }
    EXPECT_EQ(answered, c.answered) << log.text();
    expect_logged(c.logged);
}

// Several rows sit on both sides of a limit: 20 pieces are put together and 21 are refused, and a
// text of 2048 bytes passes while 2049 fails. Status 404 is a failure, but the content of 401 and
// 503 is handed up like a normal answer, so callers can receive an error text as data. Rows that
// leave out the last member get NULL for content, which means that it is not compared.
INSTANTIATE_TEST_SUITE_P(
    Faults, RemoteRelay,
    ::testing::Values(
        relay_case{ "not_ready",
                    MOVEMENT,
                    { "relay.status", "not-ready" },
                    false,
                    "warning Received non valid response. Remote camera connection not ready.",
                    nullptr },
        relay_case{ "twelve_bytes_without_line_feed",
                    RESOLUTIONS,
                    { "relay.param", "no-newline" },
                    false,
                    "warning Received non valid response. Remote camera connection not ready.",
                    nullptr },
        relay_case{ "content_in_20_pieces",
                    RESOLUTIONS,
                    { "relay.param", "pieces:20" },
                    true,
                    "",
                    nullptr },
        relay_case{ "content_in_21_pieces",
                    RESOLUTIONS,
                    { "relay.param", "pieces:21" },
                    false,
                    "err " SEND_REC
                    "Error, max receive tries reached to receive remote camera response content!" },
        relay_case{ "text_of_2049_bytes",
                    MOVEMENT,
                    { "relay.status", "pad-to:2049" },
                    false,
                    "err " SEND_REC "Error, bad reply received from remote camera" },
        relay_case{
            "text_of_2048_bytes", MOVEMENT, { "relay.status", "pad-to:2048" }, true, "", nullptr },
        relay_case{ "status_404",
                    MOVEMENT,
                    { "relay.status", "status:404" },
                    false,
                    "err " SEND_REC
                    "Error, failed to get a response from remote camera, HTTP error code: 404" },
        relay_case{ "status_503_content_is_handed_up",
                    POSITION_TEXT,
                    { "relay.position", "status:503" },
                    true,
                    "",
                    "503 Service Unavailable\n" },
        relay_case{ "status_401_content_is_handed_up",
                    POSITION_TEXT,
                    { "relay.position", "status:401" },
                    true,
                    "",
                    "401 Unauthorized\n" },
        relay_case{ "status_503_snapshot_is_handed_on",
                    SNAPSHOT,
                    { "relay.image", "status:503" },
                    true,
                    "",
                    "503 Service Unavailable\n" },
        relay_case{ "status_404_snapshot_fails",
                    SNAPSHOT,
                    { "relay.image", "status:404" },
                    false,
                    "warning Failed to get snapshot!",
                    nullptr },
        relay_case{
            "snapshot_in_20_pieces", SNAPSHOT, { "relay.image", "pieces:20" }, true, "", nullptr },
        relay_case{ "stalled_relay_fails_within_the_bound",
                    MOVEMENT,
                    { "relay.status", "stall" },
                    false,
                    "err " SEND_REC "Error, failed to receive remote camera response header!" },
        relay_case{ "slow_relay_within_the_bound",
                    MOVEMENT,
                    { "relay.status", "delay:1000" },
                    true,
                    "",
                    nullptr }),
    case_name());

TEST_F(RemoteCamsim, RelayHangingUpFailsTheNextSendAndClosesTheChannel)
{
    ASSERT_GE(ptz_channel_open(), 0) << log.text();
    // The relay hangs up when the status request comes in, so the request itself is still sent and
    // the failure shows when the reply is awaited.
    set_fault(program_camera(), "relay.status", "drop");
    gint moving = 0;
    EXPECT_EQ(ptz_channel_is_moving(&moving), -1);
    EXPECT_EQ(log.count("err " SEND_REC "Error, failed to receive remote camera response header!"),
              1u)
        << log.text();
    // The three calls fail in different ways. This first one fails while receiving, and the
    // descriptor stays as it is.
    EXPECT_GE(ptz_channel_socket, 0) << "a failed receive leaves the channel open";

    // The second call is the first to write to the socket after the relay has gone, and the failed
    // send closes the channel and sets the variable to -1.
    gdouble pan = 0.0, tilt = 0.0;
    EXPECT_EQ(dbus_connection_ptz_position(&pan, &tilt), -1);
    // Broken pipe is the EPIPE error of a write whose peer has closed. It arrives as an error only
    // when SIGPIPE is kept from its default action, which would end the whole test program here.
    EXPECT_EQ(log.count("err Send request: (Broken pipe)"), 1u) << log.text();
    EXPECT_EQ(ptz_channel_socket, -1);

    EXPECT_EQ(ptz_channel_is_moving(&moving), -1);
    // Still one line after the third call, so no further send was tried on the closed channel.
    EXPECT_EQ(log.count_prefix("err Send request:"), 1u)
        << "a closed channel fails without sending";
    g_autoptr(json_t) relayed = camera_records(program_camera(), { "relay", nullptr });
    // The relay saw the first request alone; the second was lost on the broken socket and the
    // third was never written.
    EXPECT_EQ(json_array_size(relayed), 1u);
}

} // namespace
