/*
 * The images of a calibration attempt fetched from the simulated camera in process: a host
 * sensor's still through the frame library (what the stream asks for, as camsim records it), the
 * PTZ camera's snapshot through the channel, each failure with its message, and images that arrive
 * but cannot be decoded failing the attempt's matcher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_channel.h"
#include "jpeg_fixtures.h"
#include "log_capture.h"
#include "program_camera.h"
#include "table_cases.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/image_acquisition.h"
#include "workflow/auto/image_matcher.h"

namespace {

// The "err " in front is how the captured log shows an error message. The text must match the
// logged line exactly, because the tests count whole lines equal to it.
#define SNAPSHOT_FAILURE "err Error: Could not read image file!"
#define DECODE_FAILURE "err Error: Could not decode image!"

/* A fault as camsimctl takes it; a NULL mode makes the service absent instead. */
struct fault_setting {
    // Either "service.method", as in "frames.GetFrame", when a mode goes with it, or a bare
    // service such as "frames" when the mode is NULL.
    const char *target;
    const char *mode;
};

/* Every test: a fresh camera state, its own log, the requested cameras it sets, and a record
 * released whatever happened. */
class Acquisition : public ::testing::Test {
protected:
    // The records are cleared after the reset, so the calls a test counts start from none.
    void SetUp() override
    {
        reset_camera(program_camera());
        clear_records(program_camera());
    }
    // A fetch that failed leaves data NULL, which g_free accepts. The global list is unset because
    // it points into this fixture's vector, which dies with the fixture.
    void TearDown() override
    {
        g_free(record.data);
        auto_calibration_cameras = nullptr;
        auto_calibration_camera_count = 0;
        destroy_matcher();
    }
    // The globals only borrow the vector's storage, so the list is moved into the member first and
    // its address taken afterwards. Changing the member later without another call here could
    // leave the pointer dangling.
    void request(std::vector<gint> cameras)
    {
        requested = std::move(cameras);
        auto_calibration_cameras = requested.data();
        auto_calibration_camera_count = static_cast<guint>(requested.size());
    }
    void apply(const fault_setting &fault)
    {
        if (fault.mode)
            set_fault(program_camera(), fault.target, fault.mode);
        else
            set_absent(program_camera(), fault.target, true);
    }
    /* The frame service's calls so far. */
    json_t *frame_calls() { return camera_records(program_camera(), { "frames", "GetFrame" }); }

    // Starts zeroed, so a data pointer still NULL after a failed read shows that no image was
    // handed over.
    encoded_image record = {};
    std::vector<gint> requested;
    // Built with the fixture, before SetUp, so a test that expects an empty log also covers what
    // its set-up logged.
    log_capture log;
};

/* ---- Host sensor images ---- */

struct sensor_case {
    const char *name;
    std::vector<gint> cameras;
    // Position in cameras, counted from 0, not a camera number.
    gint id;
    // Selects the size asked for: 0 gives 800x600, 1 gives 1280x960.
    gint wide;
    const char *properties;
};

void PrintTo(const sensor_case &c, std::ostream *os)
{
    *os << c.name;
}

class AcquisitionSensor : public Acquisition, public ::testing::WithParamInterface<sensor_case> {};

TEST_P(AcquisitionSensor, StreamAsksForTheCameraAtThePositionAndTheSizeOfItsKind)
{
    const auto &c = GetParam();
    request(c.cameras);
    // A value that is neither 0 nor 1, so the 0 expected below can only have been written by
    // read_image.
    record.is_remote = 7;
    ASSERT_EQ(read_image(c.id, &record, c.wide), 1) << log.text();
    EXPECT_EQ(record.is_remote, 0);
    EXPECT_EQ(record.wide, c.wide);
    ASSERT_NE(record.data, nullptr);
    ASSERT_GT(record.size, 2u);
    // A JPEG stream begins with the bytes ff d8; the size check above makes reading both of them
    // valid.
    EXPECT_EQ(record.data[0], 0xff);
    EXPECT_EQ(record.data[1], 0xd8);

    g_autoptr(json_t) calls = frame_calls();
    ASSERT_EQ(json_array_size(calls), 1u) << "one stream, one frame";
    const json_t *call = json_array_get(calls, 0);
    EXPECT_EQ(record_member(call, "media_type"), "image/jpeg");
    EXPECT_EQ(record_member(call, "properties"), c.properties);
    // The size the camera recorded for its frame equals the size in the record, so no byte was
    // lost or added on the way.
    EXPECT_EQ(record_member(call, "size"), std::to_string(record.size));
    EXPECT_EQ(log.text(), "");
}

// The camera in the request is cameras[id]: for { 3, 1 } with id 1 that is camera 1. In { 2, 2, 4,
// 1 } the repeated 2 keeps both its places, so id 3 is camera 1; were duplicates dropped, that
// list would have no position 3.
INSTANTIATE_TEST_SUITE_P(
    Requests, AcquisitionSensor,
    ::testing::Values(
        sensor_case{ "narrow_camera_2", { 2 }, 0, 0, "compression=25&resolution=800x600&camera=2" },
        sensor_case{ "wide_camera_4", { 4 }, 0, 1, "compression=25&resolution=1280x960&camera=4" },
        sensor_case{
            "first_of_3_and_1", { 3, 1 }, 0, 0, "compression=25&resolution=800x600&camera=3" },
        sensor_case{
            "second_of_3_and_1", { 3, 1 }, 1, 1, "compression=25&resolution=1280x960&camera=1" },
        sensor_case{ "last_of_four_repeated",
                     { 2, 2, 4, 1 },
                     3,
                     0,
                     "compression=25&resolution=800x600&camera=1" }),
    case_name());

struct sensor_failure_case {
    const char *name;
    fault_setting fault;
    // The whole log split at line feeds. A message ending in a line feed leaves an empty last
    // entry, hence the "" that closes each list.
    std::vector<std::string> logged;
    // A refused or empty frame still counts as one call; with the service absent no call is
    // recorded.
    size_t frame_calls;
};

void PrintTo(const sensor_failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class AcquisitionSensorFailure : public Acquisition,
                                 public ::testing::WithParamInterface<sensor_failure_case> {};

TEST_P(AcquisitionSensorFailure, FailsWithItsMessageAndNoImage)
{
    const auto &c = GetParam();
    request({ 2 });
    apply(c.fault);
    EXPECT_EQ(read_image(0, &record, 0), 0);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.is_remote, 0);
    EXPECT_EQ(log.lines(), c.logged);
    g_autoptr(json_t) calls = frame_calls();
    EXPECT_EQ(json_array_size(calls), c.frame_calls);
}

// Only the stream that cannot be opened logs a second line, the properties it was asked for.
INSTANTIATE_TEST_SUITE_P(
    Faults, AcquisitionSensorFailure,
    ::testing::Values(sensor_failure_case{ "frame_of_no_bytes",
                                           { "frames.GetFrame", "empty" },
                                           { "err Error: Could not get sensor image size", "" },
                                           1 },
                      sensor_failure_case{ "frame_refused",
                                           { "frames.GetFrame", "error" },
                                           { "err Error: Could not read frame data!", "" },
                                           1 },
                      sensor_failure_case{ "no_frame_service",
                                           { "frames", nullptr },
                                           { "err Error: Could not open stream!",
                                             "compression=25&resolution=800x600&camera=2", "" },
                                           0 }),
    case_name());

// Either missing pointer makes the function return 0 before it asks for a frame, and without a
// message.
TEST_F(Acquisition, MissingRecordOrSizeFetchesNothing)
{
    guint64 size = 0;
    EXPECT_EQ(get_sensor_image(1, nullptr, &size, 0), 0);
    EXPECT_EQ(get_sensor_image(1, &record, nullptr, 0), 0);
    EXPECT_EQ(log.text(), "");
    g_autoptr(json_t) calls = frame_calls();
    EXPECT_EQ(json_array_size(calls), 0u);
}

/* ---- The remote snapshot ---- */

/* The channel of this thread open for the test, as a run holds it. */
class AcquisitionSnapshot : public Acquisition {
protected:
    // The proxies come before the channel, and the records are cleared again at the end so that
    // opening the channel leaves nothing in the counts. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override
    {
        Acquisition::SetUp();
        ASSERT_TRUE(dbus_proxies_init());
        ASSERT_GE(ptz_channel_open(), 0) << log.text();
        remote_snapshot_width = jpeg_fixtures::SNAPSHOT_WIDTH;
        remote_snapshot_height = jpeg_fixtures::SNAPSHOT_HEIGHT;
        clear_records(program_camera());
    }
    // Undoes SetUp in reverse: the channel is closed before the proxies are freed, and the base
    // fixture goes last.
    void TearDown() override
    {
        ptz_channel_close();
        dbus_proxies_free();
        remote_snapshot_width = 0;
        remote_snapshot_height = 0;
        Acquisition::TearDown();
    }
};

TEST_F(AcquisitionSnapshot, IdFourIsTheSnapshotAtTheRunsResolution)
{
    /* No camera is requested: the id never reaches the list nor the frame library. */
    for (gint wide : { 1, 0 }) {
        SCOPED_TRACE(wide);
        // Each pass replaces the record, so the image of the pass before is freed first; the last
        // one is left for TearDown.
        g_free(record.data);
        record = {};
        ASSERT_EQ(read_image(REMOTE_IMAGE_ID, &record, wide), 1) << log.text();
        EXPECT_EQ(record.is_remote, 1);
        EXPECT_EQ(record.wide, wide);
        ASSERT_NE(record.data, nullptr);
        ASSERT_GT(record.size, 2u);
        EXPECT_EQ(record.data[0], 0xff);
        EXPECT_EQ(record.data[1], 0xd8);
    }
    g_autoptr(json_t) relayed = camera_records(program_camera(), { "relay", "image" });
    ASSERT_EQ(json_array_size(relayed), 2u);
    // Entry 1 belongs to the second pass, whose image is still in the record. The 640x360 comes
    // from the two globals that SetUp filled, not from the wide flag.
    EXPECT_EQ(record_member(json_array_get(relayed, 1), "request"),
              "IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution=640x360 1\n");
    EXPECT_EQ(record_member(json_array_get(relayed, 1), "length"), std::to_string(record.size));
    g_autoptr(json_t) calls = frame_calls();
    EXPECT_EQ(json_array_size(calls), 0u);
    EXPECT_EQ(log.text(), "");
}

TEST_F(AcquisitionSnapshot, UndeliveredSnapshotFailsWithItsMessage)
{
    set_fault(program_camera(), "relay.image", "status:404");
    EXPECT_EQ(read_image(REMOTE_IMAGE_ID, &record, 1), 0);
    EXPECT_EQ(record.data, nullptr);
    // The record began with 0 here, so the flag is stored even when the fetch fails.
    EXPECT_EQ(record.wide, 1);
    EXPECT_EQ(log.count(SNAPSHOT_FAILURE), 1u) << log.text();
    EXPECT_EQ(log.lines().back(), "") << "the message ends with a line feed";
}

// The proxies stay in place, so the closed channel alone causes the failure. TearDown then closes
// the channel a second time.
TEST_F(AcquisitionSnapshot, ClosedChannelDeliversNoSnapshot)
{
    ptz_channel_close();
    EXPECT_EQ(read_image(REMOTE_IMAGE_ID, &record, 1), 0);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(log.count(SNAPSHOT_FAILURE), 1u) << log.text();
}

/* ---- Bytes that arrive but are no image ---- */

struct undecodable_case {
    const char *name;
    fault_setting fault;
    // Applies to the sensor's image only; the snapshot is read with 1 in each case.
    gint wide;
};

void PrintTo(const undecodable_case &c, std::ostream *os)
{
    *os << c.name;
}

class AcquisitionUndecodable : public AcquisitionSnapshot,
                               public ::testing::WithParamInterface<undecodable_case> {};

TEST_P(AcquisitionUndecodable, FetchedThenRefusedByTheMatcher)
{
    const auto &c = GetParam();
    request({ 1 });
    apply(c.fault);
    // Two local records, because the matcher takes them as one array; TearDown does not free them.
    // The checks below are EXPECTs, so a failing one still reaches the g_free calls at the end.
    encoded_image images[2] = {};
    const gint sensor_read = read_image(0, &images[0], c.wide);
    const gint snapshot_read = read_image(REMOTE_IMAGE_ID, &images[1], 1);
    EXPECT_EQ(sensor_read, 1) << log.text();
    EXPECT_EQ(snapshot_read, 1) << log.text();
    EXPECT_EQ(log.text(), "") << "fetching does not decode";
    if (sensor_read && snapshot_read) {
        // One undecodable image of the two is enough to refuse the pair, and it is reported once.
        EXPECT_EQ(create_matcher(images, 2), 0);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{ DECODE_FAILURE, "" }));
    }
    g_free(images[0].data);
    g_free(images[1].data);
}

// Status 503 still counts as a delivered snapshot, its text arriving as the image bytes, whereas
// status 404 in the test above already fails the fetch.
INSTANTIATE_TEST_SUITE_P(
    Faults, AcquisitionUndecodable,
    ::testing::Values(
        undecodable_case{ "narrow_sensor_frame_of_text", { "frames.GetFrame", "garbage" }, 0 },
        undecodable_case{ "wide_sensor_frame_of_text", { "frames.GetFrame", "garbage" }, 1 },
        undecodable_case{ "snapshot_of_an_error_text", { "relay.image", "status:503" }, 0 }),
    case_name());

} // namespace
