/* platform/frametap against camsim's frame service: the calls the calibration service makes,
 * real JPEG frames, and the frame service's failures. */

#include "firmware_client.h"

#include <opencv2/imgcodecs.hpp>

#include "frametap.h"
#include "table_cases.h"

namespace {

// Holds how far one pass through the frametap calls came. The defaults describe a failed open, and
// each field changes only when its step is reached, so a test can tell a missing frame (got_frame
// false) from an empty one (got_frame true, size 0).
struct grabbed {
    bool opened = false;
    bool got_frame = false;
    size_t size = 0;
    std::vector<uchar> bytes;
};

/* The calibration service's sequence: open, get, size, data (or free), close. */
grabbed grab(const char *properties)
{
    grabbed out;
    frametap_stream *stream = frametap_open_stream("image/jpeg", properties);
    out.opened = stream != NULL;
    if (!stream)
        return out;
    // From here on nothing returns early: with or without a frame, control reaches the close
    // below, so each opened stream is closed once.
    frametap_frame *frame = frametap_get_frame(stream);
    out.got_frame = frame != NULL;
    if (frame) {
        out.size = frametap_frame_size(frame);
        // A frame takes one of two ways out: an empty one is given to frametap_frame_free, another
        // to frametap_frame_data. Neither branch touches the frame again afterwards.
        if (out.size == 0) {
            frametap_frame_free(frame);
        } else {
            // The buffer is freed at the end of this block, so its bytes are copied into the
            // result first.
            g_autofree unsigned char *data = frametap_frame_data(frame);
            out.bytes.assign(data, data + out.size);
        }
    }
    frametap_close_stream(stream);
    return out;
}

class FrametapTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // here before env is used.
        if (HasFatalFailure())
            return;
        /* frametap finds the bus as the calibration service does. */
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_env_get(env, "DBUS_SYSTEM_BUS_ADDRESS"), TRUE);
    }
};

// The camera, width and height repeat what the properties string asks for; change them together.
struct frame_case {
    const char *name;
    const char *properties;
    int camera;
    int width;
    int height;
};

class FrameSizeTest : public FrametapTest, public ::testing::WithParamInterface<frame_case> {};

TEST_P(FrameSizeTest, FrameIsAJpegOfTheAskedSizeFromTheAskedCamera)
{
    const frame_case &c = GetParam();
    grabbed frame = grab(c.properties);
    ASSERT_TRUE(frame.opened);
    ASSERT_TRUE(frame.got_frame);
    ASSERT_GT(frame.size, 0u);
    // imdecode returns an empty image, 0 x 0, for bytes it cannot decode, so the two size checks
    // also fail when the data is no picture.
    cv::Mat image = cv::imdecode(frame.bytes, cv::IMREAD_COLOR);
    EXPECT_EQ(image.cols, c.width);
    EXPECT_EQ(image.rows, c.height);

    // The picture alone does not show which camera was asked. The simulator's own record of the
    // call does, along with the media type and the byte count it sent.
    g_autoptr(json_t) record = camera_last_record(env, { CAMSIM_SERVICE_FRAMES, "GetFrame" });
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(record, "media_type")), "image/jpeg");
    // The whole string is compared, so the options must arrive in the order and spelling given,
    // while the next check reads the camera the simulator took from them.
    EXPECT_STREQ(json_string_value(json_object_get(record, "properties")), c.properties);
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(record, "request"), "camera")),
              c.camera);
    EXPECT_EQ(json_integer_value(json_object_get(record, "size")), (json_int_t)frame.size);
}

const frame_case frame_cases[] = {
    { "NarrowSensor", "compression=25&resolution=800x600&camera=2", 2, 800, 600 },
    { "WideSensor", "compression=25&resolution=1280x960&camera=4", 4, 1280, 960 },
    { "CameraFirst", "camera=1&resolution=640x480&compression=90", 1, 640, 480 },
};

INSTANTIATE_TEST_SUITE_P(Frametap, FrameSizeTest, ::testing::ValuesIn(frame_cases), case_name());

TEST_F(FrametapTest, CamerasSeeDifferentThings)
{
    grabbed one = grab("compression=25&resolution=320x240&camera=1");
    grabbed three = grab("compression=25&resolution=320x240&camera=3");
    ASSERT_GT(one.size, 0u);
    ASSERT_GT(three.size, 0u);
    cv::Mat a = cv::imdecode(one.bytes, cv::IMREAD_GRAYSCALE);
    cv::Mat b = cv::imdecode(three.bytes, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(a.size(), b.size());
    // NORM_L1 sums the absolute differences of all pixels. At 320 x 240 there are 76800 of them,
    // so the sum must exceed 76800: more than one grey level per pixel on average.
    EXPECT_GT(cv::norm(a, b, cv::NORM_L1) / (double)a.total(), 1.0);
}

TEST_F(FrametapTest, WorksFromAnotherThread)
{
    GThread *thread = g_thread_new(
        "grabber",
        [](gpointer) -> gpointer {
            // The result lives on the heap because it must outlast the thread; g_thread_join hands
            // the pointer back and the test deletes it.
            grabbed *frame = new grabbed(grab("compression=25&resolution=800x600&camera=3"));
            return frame;
        },
        NULL);
    grabbed *frame = static_cast<grabbed *>(g_thread_join(thread));
    // This check is not fatal, so that the delete below is reached even when it fails.
    EXPECT_GT(frame->size, 0u);
    delete frame;
}

// The last three fields are the outcome expected of grab: the step at which the sequence stops and
// the size reported by then.
struct failure_case {
    const char *name;
    const char *target; /* NULL: the service is made absent */
    const char *mode;
    const char *properties;
    bool opened;
    bool got_frame;
    size_t size;
};

class FrametapFailureTest : public FrametapTest,
                            public ::testing::WithParamInterface<failure_case> {};

TEST_P(FrametapFailureTest, FailsAtTheStepTheCallerExpects)
{
    const failure_case &c = GetParam();
    if (c.target) {
        set_fault(env, c.target, c.mode);
    } else {
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(sim_env_set_service_absent(env, CAMSIM_SERVICE_FRAMES, TRUE, &error))
            << error->message;
    }
    // The fault is in place before the stream is opened, since an absent service is expected to
    // show at the open and the other failures only at the frame.
    grabbed frame = grab(c.properties);
    EXPECT_EQ(frame.opened, c.opened);
    EXPECT_EQ(frame.got_frame, c.got_frame);
    EXPECT_EQ(frame.size, c.size);
}

const char good[] = "compression=25&resolution=800x600&camera=2";

// The rows go from the earliest failure to the latest: no stream, a stream without a frame, a
// frame of size 0, then frames whose content is bad. In the last kind frametap still reports
// success, with the plain byte count: 20 for the garbage, 2048 for the picture that claims to be
// huge.
const failure_case failure_cases[] = {
    { "ServiceAbsent", NULL, NULL, good, false, false, 0 },
    { "CallFails", "frames.GetFrame", "error", good, true, false, 0 },
    { "EmptyFrame", "frames.GetFrame", "empty", good, true, true, 0 },
    { "NoJpeg", "frames.GetFrame", "garbage", good, true, true, 20 },
    /* A real picture of 2 KB whose header claims 32768 x 32768 pixels. */
    { "ClaimsHugeSize", "frames.GetFrame", "claim-size:32768", good, true, true, 2048 },
    { "CameraFive", "frames.GetFrame", "none", "compression=25&resolution=800x600&camera=5", true,
      false, 0 },
};

INSTANTIATE_TEST_SUITE_P(Frametap, FrametapFailureTest, ::testing::ValuesIn(failure_cases),
                         case_name());

} // namespace
