/*
 * The automatic calibration run in process against the simulated camera (tests/auto/fast.scene):
 * the snapshot size it chooses, every way it fails with the firmware's fault that causes it, an
 * abort in the middle, repeated and too many camera numbers, and a run for one narrow sensor that
 * ends as soon as the sensor is done.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "auto_in_process.h"
#include "calibration_common/earlier_records.h"
#include "calibration_common/lens_store.h"
#include "backends/remote/remote_state.h"
#include "log_capture.h"
#include "table_cases.h"
#include "workflow/auto/auto_calibration_run.h"
#include "workflow/auto/auto_calibration_state.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/match_evaluation.h"

namespace {

using namespace auto_test;

const bool configured = use_scene("fast.scene");

/* The events' "sources" of a request. */
std::string sources_text(const std::vector<int> &cameras)
{
    std::string text;
    for (int camera : cameras)
        text += (text.empty() ? "" : ",") + std::to_string(camera);
    return text;
}

/* ---- the snapshot size ---- */

struct resolution_case {
    const char *name;
    std::vector<gint> widths;
    std::vector<gint> heights;
    gint width; /* chosen */
    gint height;
};

const resolution_case resolution_cases[] = {
    { "LastMiddleEntryAt720", { 1280, 1280, 640, 320 }, { 960, 720, 480, 240 }, 1280, 720 },
    { "OnlyMiddleEntriesQualify", { 1280, 640 }, { 960, 480 }, 1280, 960 },
    { "NoneHighEnough", { 800, 640, 480 }, { 600, 480, 360 }, 800, 600 },
    { "OneEntry", { 640 }, { 360 }, 640, 360 },
    { "LaterOfTwoMiddleEntries", { 320, 1280, 1920, 640 }, { 180, 720, 1080, 360 }, 1920, 1080 },
    { "LastEntryNeverChosen", { 640, 800, 1920 }, { 360, 450, 1080 }, 640, 360 },
};

void PrintTo(const resolution_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteResolution : public ::testing::TestWithParam<resolution_case> {};

TEST_P(RemoteResolution, IsChosenFromTheList)
{
    const auto &c = GetParam();
    remote_snapshot_width = remote_snapshot_height = 0;
    choose_remote_resolution(c.widths.data(), c.heights.data(), static_cast<gint>(c.widths.size()));
    EXPECT_EQ(remote_snapshot_width, c.width);
    EXPECT_EQ(remote_snapshot_height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Lists, RemoteResolution, ::testing::ValuesIn(resolution_cases),
                         case_name());

TEST(RemoteResolutionWithout, ListKeepsTheSizeBefore)
{
    const gint widths[] = { 640 }, heights[] = { 360 };
    remote_snapshot_width = 11;
    remote_snapshot_height = 22;
    choose_remote_resolution(nullptr, heights, 1);
    choose_remote_resolution(widths, nullptr, 1);
    choose_remote_resolution(widths, heights, 0);
    EXPECT_EQ(remote_snapshot_width, 11);
    EXPECT_EQ(remote_snapshot_height, 22);
}

/* ---- the field-of-view table ---- */

TEST(FovTable, HoldsTheRequestedCamerasInOrderAndThePtzReferenceLast)
{
    const sensor_fov fovs[4] = { { 35, 26 }, { 80, 64 }, { 60, 45 }, { 105, 88 } };
    gint cameras[] = { 3, 2, 1, 2 };
    auto_calibration_cameras = cameras;
    auto_calibration_camera_count = 4;
    fov_table table = {};
    build_fov_table(fovs, &table, 60.0);
    const std::vector<double> hfov(table.hfov, table.hfov + 5);
    const std::vector<int> wide(table.wide, table.wide + 4);
    EXPECT_EQ(hfov, (std::vector<double>{ 60, 80, 35, 80, 60 }));
    /* Only a field of view above the reference is wide. */
    EXPECT_EQ(wide, (std::vector<int>{ 0, 1, 0, 1 }));
    fov_table_clear(&table);
    EXPECT_EQ(table.hfov, nullptr);
    EXPECT_EQ(table.wide, nullptr);
    auto_calibration_cameras = nullptr;
    auto_calibration_camera_count = 0;
}

/* ---- failures ---- */

class Run : public ::testing::Test {
protected:
    void SetUp() override { reset_auto_state(); }
    void TearDown() override { wait_idle(); }
};

/* A fault of the firmware and the run's end that it causes. */
struct failure_case {
    const char *name;
    const char *target; /* a fault target, or a service made absent when mode is NULL */
    const char *mode;
    std::vector<int> cameras;
    int error_code;
    const char *message; /* the line the run logs, or NULL */
};

const failure_case failure_cases[] = {
    { "PtzNeverReady",
      "ptz-agent.PtzReady",
      "never-ready",
      { 1 },
      17,
      "ptz is not ready yet, exiting" },
    { "PtzReadyUnreadable", "ptz-agent.PtzReady", "error", { 1 }, 18, "get ptz ready fail" },
    /* Every lens counts, requested or not. */
    { "UnrequestedLensFovMinusOne",
      "lens/3.OpticsWideHFoV",
      "value:-1",
      { 1 },
      19,
      "get_sensors_fov returned bad values" },
    { "LensVerticalFovZero",
      "lens/0.OpticsWideVFoV",
      "value:0",
      { 1 },
      19,
      "get_sensors_fov returned bad values" },
    { "ShortPanTiltSpaces",
      "ptz-agent.GetPtzSpaces",
      "short-pan-tilt",
      { 1 },
      19,
      "get_ptz_spaces did not return correct" },
    { "ShortZoomSpaces",
      "ptz-agent.GetPtzSpaces",
      "short-zoom",
      { 1 },
      19,
      "get_ptz_spaces did not return correct" },
    { "WrongSpaceId",
      "ptz-agent.GetPtzSpaces",
      "wrong-space-id",
      { 1 },
      19,
      "get_ptz_spaces did not return correct" },
    { "MoveRefused", "ptz-agent.AbsoluteMove", "error", { 1 }, 20, "moving PTZ failed!" },
    { "PtzNeverStops",
      "ptz-agent.AbsoluteMove",
      "never-stops",
      { 1 },
      17,
      "ptz moving or something wrong" },
    { "MovementStatusUnreadable",
      "relay.status",
      "drop",
      { 1 },
      18,
      "Check if remote camera is moving failed with:-1" },
    { "RemoteControlAbsent",
      "remote-control",
      nullptr,
      { 1 },
      18,
      "Open RemoteCameraControl channel failed" },
    { "ResolutionsUnreadable",
      "relay.param",
      "status:404",
      { 1 },
      18,
      "Get remote resolutions failed!" },
    /* A reply whose value holds no size at all: nothing to choose from. */
    { "ResolutionListEmpty",
      "relay.param",
      "pad-to:300",
      { 1 },
      18,
      "Get remote resolutions failed!" },
    { "CalibrationRecordUnwritable",
      "ptz-agent.SetCalibrationData",
      "error",
      { 2, 1 },
      18,
      "Could not set remote center" },
    { "FramesRefused", "frames.GetFrame", "error", { 1 }, 10, "loop 1:0 calibrate return error" },
    { "FrameEmpty", "frames.GetFrame", "empty", { 1 }, 10, "loop 1:0 calibrate return error" },
    { "FrameNotJpeg", "frames.GetFrame", "garbage", { 1 }, 10, "loop 1:0 calibrate return error" },
    { "SnapshotNotJpeg",
      "relay.image",
      "status:503",
      { 1 },
      10,
      "loop 1:0 calibrate return error" },
    { "SnapshotDropped", "relay.image", "drop", { 1 }, 10, "loop 1:0 calibrate return error" },
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class RunFailure : public Run, public ::testing::WithParamInterface<failure_case> {};

TEST_P(RunFailure, EndsWithOneErrorEventAndTheStateIdle)
{
    const auto &c = GetParam();
    if (c.mode)
        set_fault(program_camera(), c.target, c.mode);
    else
        set_absent(program_camera(), c.target, true);
    log_capture log;

    run_here(new_sensors(c.cameras));

    const auto events = state_events();
    ASSERT_FALSE(events.empty());
    const state_event &last = events.back();
    EXPECT_EQ(last.state, "ERROR");
    EXPECT_EQ(last.error_code, c.error_code);
    EXPECT_EQ(last.progress, 0);
    EXPECT_EQ(last.sources, sources_text(c.cameras));
    for (size_t i = 0; i + 1 < events.size(); i++)
        EXPECT_EQ(events[i].state, "RUNNING") << "only the last event ends the run";
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
    EXPECT_EQ(log.count_prefix(std::string("err ") + c.message), 1u) << log.text();
    /* The run leaves this thread nothing of the remote access. */
    EXPECT_EQ(ptz_channel_socket, -1);
    EXPECT_EQ(ptz_channel_proxy, nullptr);
    EXPECT_EQ(auto_calibration_cameras, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Faults, RunFailure, ::testing::ValuesIn(failure_cases), case_name());

/* PtzReady is read five times, 500 ms after each read, then the run gives up with the channel
 * that it had opened closed again. */
TEST_F(Run, PtzNeverReadyIsAskedFiveTimesBeforeTheRunGivesUp)
{
    set_fault(program_camera(), "ptz-agent.PtzReady", "never-ready");
    run_here(new_sensors({ 1 }));
    g_autoptr(json_t) gets = camera_records(program_camera(), { "ptz-agent", "Get" });
    size_t reads = 0, index;
    json_t *record;
    json_array_foreach(gets, index, record)
    {
        reads += record_member(record, "property") == "PtzReady";
    }
    EXPECT_EQ(reads, 5u);
    g_autoptr(json_t)
        channels = camera_records(program_camera(), { "remote-control", "OpenChannel" });
    EXPECT_EQ(json_array_size(channels), 1u);
    EXPECT_EQ(ptz_channel_socket, -1);
    EXPECT_TRUE(moves().empty());
}

/* Resetting stops at the first camera whose record cannot be written; those before get their
 * earlier records back as the failed run ends. */
TEST_F(Run, ResetStopsAtTheCameraThatCannotBeWritten)
{
    set_fault(program_camera(), "ptz-agent/1.SetCalibrationData", "error");
    run_here(new_sensors({ 3, 1, 2 }));
    EXPECT_EQ(calibration_writes(), (std::vector<std::string>{ "3 0 1", "3 0 0" }));
    const auto events = state_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error_code, 18);
    EXPECT_EQ(events[0].sources, "3,1,2");
    /* Camera 3 is reset (0), 1 failed and 2 was never reached: both keep 100. */
    EXPECT_EQ(std::vector<int>(events[0].sensors, events[0].sensors + 4),
              (std::vector<int>{ 100, 100, 0, 100 }));
}

struct missing_list_case {
    const char *name;
    bool record; /* a record without cameras, or none at all */
};

const missing_list_case missing_list_cases[] = { { "NoRecord", false }, { "EmptyRecord", true } };

void PrintTo(const missing_list_case &c, std::ostream *os)
{
    *os << c.name;
}

class RunWithoutCameras : public Run, public ::testing::WithParamInterface<missing_list_case> {};

TEST_P(RunWithoutCameras, EndsWithError10AndSourcesZero)
{
    log_capture log;
    run_here(GetParam().record ? new_sensors({}) : nullptr);
    const auto events = state_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(event_summaries(events), (std::vector<std::string>{ "ERROR 0 10" }));
    EXPECT_EQ(events[0].sources, "0");
    EXPECT_EQ(std::vector<int>(events[0].sensors, events[0].sensors + 4),
              (std::vector<int>{ 100, 100, 100, 100 }));
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
    EXPECT_TRUE(calibration_writes().empty());
    /* Nothing to say beyond the event. */
    EXPECT_EQ(log.count_prefix("err "), 0u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Lists, RunWithoutCameras, ::testing::ValuesIn(missing_list_cases),
                         case_name());

/* ---- whole runs ---- */

/* Starts a run of CAMERAS through the dispatcher, as a request would, and asks it to stop as soon
 * as its first attempt is over; returns once it has ended. */
void run_one_attempt(const std::string &cameras)
{
    ASSERT_EQ(call("startAutoCalibration", "{\"camera\": " + cameras + "}"),
              empty_reply("startAutoCalibration"));
    record_match sent = { "event-producer", "SendEvent" };
    sent.topic = "PositioningCalibration/AutoCalibration";
    g_autoptr(json_t) first = wait_records(program_camera(), sent, 1, run_timeout_s);
    EXPECT_NE(first, nullptr);
    ASSERT_EQ(call("abortAutoCalibration"), empty_reply("abortAutoCalibration"));
    ASSERT_TRUE(wait_idle());
}

/* The cameras whose images the first attempt fetched: the frame requests before the second move. */
std::vector<int> first_attempt_frames()
{
    g_autoptr(json_t) moved = camera_records(program_camera(), { "ptz-agent", "AbsoluteMove" });
    const json_int_t second_move = json_array_size(moved) > 1
                                       ? json_integer_value(
                                             json_object_get(json_array_get(moved, 1), "seq"))
                                       : G_MAXINT64;
    g_autoptr(json_t) frames = camera_records(program_camera(), { "frames", "GetFrame" });
    std::vector<int> cameras;
    size_t index;
    json_t *record;
    json_array_foreach(frames, index, record)
    {
        if (json_integer_value(json_object_get(record, "seq")) < second_move)
            cameras.push_back(static_cast<int>(
                json_integer_value(json_object_get(json_object_get(record, "request"), "camera"))));
    }
    return cameras;
}

struct camera_list_case {
    const char *name;
    const char *request;
    std::vector<std::string> resets; /* "CHANNEL STATUS TYPE" */
    std::vector<int> fetched;        /* cameras of the first attempt's images */
};

const camera_list_case camera_list_cases[] = {
    /* Each position of a list of up to four is a sensor of its own. */
    { "RepeatedCamera", "[2, 2]", { "2 0 1", "2 0 1" }, { 2, 2 } },
    { "FourEntries", "[4, 2, 4, 2]", { "4 0 1", "2 0 1", "4 0 1", "2 0 1" }, { 4, 2, 4, 2 } },
    /* A longer list is its distinct cameras in the order they first appear. */
    { "FiveEntries", "[3, 1, 3, 1, 3]", { "3 0 1", "1 0 1" }, { 3, 1 } },
    { "AllFourAndMore",
      "[4, 4, 3, 2, 1, 2]",
      { "4 0 1", "3 0 1", "2 0 1", "1 0 1" },
      { 4, 3, 2, 1 } },
};

void PrintTo(const camera_list_case &c, std::ostream *os)
{
    *os << c.name;
}

class RunCameraList : public Run, public ::testing::WithParamInterface<camera_list_case> {};

TEST_P(RunCameraList, ResetsAndFetchesEachListedPosition)
{
    const auto &c = GetParam();
    run_one_attempt(c.request);
    const auto writes = calibration_writes();
    ASSERT_GE(writes.size(), c.resets.size());
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + c.resets.size()), c.resets);
    EXPECT_EQ(first_attempt_frames(), c.fetched);
    /* The events name the cameras as they were requested. */
    const auto events = state_events();
    ASSERT_FALSE(events.empty());
    std::string sources = c.request;
    sources.erase(std::remove_if(sources.begin(), sources.end(),
                                 [](char ch) { return ch == '[' || ch == ']' || ch == ' '; }),
                  sources.end());
    for (const auto &event : events)
        EXPECT_EQ(event.sources, sources);
}

INSTANTIATE_TEST_SUITE_P(Lists, RunCameraList, ::testing::ValuesIn(camera_list_cases), case_name());

/* An abort during the second attempt: the attempt ends early, no RUNNING event follows, the run
 * ends STOPPED at 100 without an error, and the state reads 2 until the very end. */
TEST_F(Run, AbortEndsTheRunWithinOneAttempt)
{
    ASSERT_EQ(call("startAutoCalibration", "{\"camera\": [1, 2]}"),
              empty_reply("startAutoCalibration"));
    record_match sent = { "event-producer", "SendEvent" };
    sent.topic = "PositioningCalibration/AutoCalibration";
    g_autoptr(json_t) first = wait_records(program_camera(), sent, 1, run_timeout_s);
    ASSERT_NE(first, nullptr);
    /* The last record before the abort: the first event itself when the run made no call since. */
    const json_int_t before_abort = last_record_seq(program_camera());
    ASSERT_EQ(call("abortAutoCalibration"), empty_reply("abortAutoCalibration"));

    std::vector<int> states;
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(run_timeout_s * 1e6);
    while (g_get_monotonic_time() < deadline) {
        g_autoptr(json_t) reply = manual_test::parse_reply(call("getAutoCalibrationState"));
        const int state = static_cast<int>(
            json_integer_value(json_object_get(json_object_get(reply, "data"), "state")));
        states.push_back(state);
        if (state == 0)
            break;
        g_usleep(10 * G_TIME_SPAN_MILLISECOND);
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 0);
    for (size_t i = 0; i + 1 < states.size(); i++)
        ASSERT_EQ(states[i], 2) << "read " << i;

    const auto events = state_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(event_summaries({ events.back() }), (std::vector<std::string>{ "STOPPED 100 0" }));
    for (const auto &event : events)
        EXPECT_TRUE(event.state != "RUNNING" || event.seq <= before_abort)
            << "a RUNNING event after the abort, at " << event.progress;
    EXPECT_LE(moves().size(), 2u);
}

/* ---- the calibrations before a run ---- */

enum class run_end { aborted, failed };

struct earlier_run_case {
    const char *name;
    run_end end;
    const char *last_event; /* "STATE PROGRESS ERROR" */
    bool first_found;       /* camera 1 got a new centre before the run ended */
};

void PrintTo(const earlier_run_case &c, std::ostream *os)
{
    *os << c.name;
}

class RunEarlierRecords : public Run, public ::testing::WithParamInterface<earlier_run_case> {};

/* Cameras 1 (manual, with a lens model) and 2 (automatic, without) calibrated before a run of both
 * that is aborted after its first attempt, which finds camera 1, or fails at its first attempt:
 * a camera the run stored no centre for gets its record back, camera 1 its model too; a camera
 * it found keeps the new centre and model; the events are what they were. */
TEST_P(RunEarlierRecords, ArePutBackWhereNothingReplacedThem)
{
    const auto &c = GetParam();
    const agent_record before[] = { { 28.5, -36.25, 2, 0 }, { 151.0, -34.5, 2, 1 } };
    for (int camera = 1; camera <= 2; camera++)
        agent_set_record(camera, before[camera - 1]);
    lens_record manual = {};
    manual.model = { 28.5, -36.25, 0.5, 46.0, 35.0, 0.01 };
    manual.source = LENS_SOURCE_MANUAL;
    manual.made = 1799093523;
    ASSERT_TRUE(lens_store_save(1, &manual, nullptr));
    lens_store_forget(2, nullptr);
    const gint64 run_start = lens_store_now();
    clear_records(program_camera());
    log_capture log;

    if (c.end == run_end::aborted) {
        run_one_attempt("[1, 2]");
    } else {
        set_fault(program_camera(), "frames.GetFrame", "error");
        run_here(new_sensors({ 1, 2 }));
    }

    const auto writes = calibration_writes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 2),
              (std::vector<std::string>{ "1 0 1", "2 0 1" }))
        << "reset at the start as before";
    EXPECT_EQ(writes.back(), "2 2 1") << "camera 2 put back last";
    EXPECT_EQ(writes[writes.size() - 2], c.first_found ? "1 2 1" : "1 2 0");
    for (int camera = 1; camera <= 2; camera++) {
        const agent_record now = agent_record_of(camera), &was = before[camera - 1];
        earlier_record kept = {};
        EXPECT_FALSE(earlier_records_load(static_cast<guint>(camera), &kept)) << camera;
        if (camera == 1 && c.first_found) {
            EXPECT_EQ(now.status, 2u);
            EXPECT_EQ(now.type, 1u) << "the run's own centre";
            EXPECT_NE(now.pan, was.pan);
            continue;
        }
        EXPECT_EQ(now.pan, was.pan) << camera;
        EXPECT_EQ(now.tilt, was.tilt) << camera;
        EXPECT_EQ(now.status, was.status) << camera;
        EXPECT_EQ(now.type, was.type) << camera;
    }
    lens_record lens = {};
    ASSERT_TRUE(lens_store_load(1, &lens));
    EXPECT_EQ(lens.source, c.first_found ? LENS_SOURCE_AUTOMATIC : LENS_SOURCE_MANUAL);
    if (!c.first_found) {
        EXPECT_EQ(lens.model.hfov, 46.0);
        EXPECT_EQ(lens.made, manual.made) << "put back with the time it was made";
    } else {
        EXPECT_GE(lens.made, run_start) << "made by the run";
    }
    EXPECT_FALSE(lens_store_load(2, &lens));
    EXPECT_EQ(log.count_prefix("info Put back the earlier calibration record of sensor "),
              c.first_found ? 1u : 2u)
        << log.text();
    const auto events = state_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(event_summaries({ events.back() }), (std::vector<std::string>{ c.last_event }));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunEarlierRecords,
    ::testing::Values(earlier_run_case{ "Aborted", run_end::aborted, "STOPPED 100 0", true },
                      earlier_run_case{ "Failed", run_end::failed, "ERROR 0 10", false }),
    case_name());

/* Camera 1's image lies wholly inside the PTZ camera's view at the first grid position: the run
 * ends after that one attempt, the other cameras reporting 100 throughout. */
TEST_F(Run, ForOneNarrowSensorEndsWhenItIsDone)
{
    run_here(new_sensors({ 1 }));
    EXPECT_EQ(moves(), (std::vector<std::string>{ "30 -35" }));
    const auto events = state_events();
    EXPECT_EQ(event_summaries(events),
              (std::vector<std::string>{ "RUNNING 5 0", "STOPPED 100 0" }));
    for (const auto &event : events) {
        EXPECT_GE(event.sensors[0], MATCH_QUALITY_DONE);
        EXPECT_EQ(std::vector<int>(event.sensors + 1, event.sensors + 4),
                  (std::vector<int>{ 100, 100, 100 }));
        EXPECT_EQ(event.sources, "1");
    }
    EXPECT_EQ(calibration_writes(), (std::vector<std::string>{ "1 0 1", "1 2 1" }));
    const agent_record stored = agent_record_of(1);
    EXPECT_LT(angle_between({ stored.pan, stored.tilt }, true_centre(1)), 0.5);
    EXPECT_EQ(auto_calibration_get_state(), AUTO_CALIBRATION_IDLE);
}

} // namespace
