/*
 * Pictures that lie, built from real JPEG files: each is refused with the matcher's message and
 * the reason under the match category, or, when it is what was asked for, decoded.  The program
 * runs under a bound on its address space (in the plain build), so a picture that the decoder
 * would expand to gigabytes fails the test instead of taking the machine.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "log/debug_categories.h"
#include "log_capture.h"
#include "table_cases.h"
#include "workflow/auto/image_matcher.h"
#include "workflow/auto/image_matcher_classes.h"
#include "workflow/auto/jpeg_decoder.h"

namespace {

using namespace jpeg_fixtures;

// The whole logged line with its level in front. One test compares it with a complete line, the
// other looks for it inside the text.
#define DECODE_FAILURE "err Error: Could not decode image!"

#ifdef HOSTILE_ADDRESS_SPACE_MIB
// Google Test runs an environment's SetUp before the first test, so the bound holds for every test
// of the program.
class address_space_bound : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The cast comes before the shift so that the product is computed in rlim_t: 2048 MiB
        // shifted by 20 is 2147483648, which no longer fits in a 32-bit int.
        const rlim_t bytes = static_cast<rlim_t>(HOSTILE_ADDRESS_SPACE_MIB) << 20;
        // The same value serves as soft and hard limit, so an unprivileged process cannot raise it
        // again later.
        const struct rlimit bound = { bytes, bytes };
        ASSERT_EQ(setrlimit(RLIMIT_AS, &bound), 0);
    }
};
// Google Test takes ownership of the environment and deletes it, so nothing here may. It is
// registered during static initialisation, ahead of RUN_ALL_TESTS.
const auto *const bound_environment = ::testing::AddGlobalTestEnvironment(new address_space_bound);
#endif

/* The picture of a case, from real files of the sizes the service asks for. */
enum picture {
    NOT_A_JPEG,
    CUT_IN_HALF,
    CLAIMS_32768_IN_2_KB,
    CLAIMS_30000_IN_2_KB,
    CLAIMS_ZERO_HEIGHT,
    OTHER_SIZE,
    TURNED,
    PROGRESSIVE,
    PROGRESSIVE_OTHER_SIZE,
    CMYK,
};

// One bad picture and the place it is put. "wide" picks the sensor's format even when the bad
// picture is the snapshot, so a snapshot can be tried beside either kind of sensor.
struct hostile_case {
    const char *name;
    bool in_snapshot; /* else the sensor's picture */
    gint wide;        /* the sensor's */
    picture bytes;
    const char *refused_because; /* in the match line; NULL: decoded */
};

void PrintTo(const hostile_case &c, std::ostream *os)
{
    *os << c.name;
}

/* The picture asked for, ASKED_WIDTH x ASKED_HEIGHT, as KIND. */
std::vector<guchar> make_picture(picture kind, int asked_width, int asked_height)
{
    const cv::Mat scene(asked_height, asked_width, CV_8UC3, cv::Scalar(90, 120, 150));
    switch (kind) {
    case NOT_A_JPEG:
        return garbage_bytes();
    case CUT_IN_HALF: {
        // Half of the file still has its header with the right size, so the size test passes and
        // the refusal has to come from decoding the rest.
        std::vector<guchar> bytes = snapshot_jpeg(SHARED_PAN, SHARED_TILT, asked_width,
                                                  asked_height);
        bytes.resize(bytes.size() / 2);
        return bytes;
    }
    case CLAIMS_32768_IN_2_KB:
        // A 64 x 64 picture in 2048 bytes whose header claims 32768 x 32768. That is 1073741824
        // pixels, or 3 GiB at three bytes each, so it must be refused from the header, before room
        // is made for it.
        return claiming_size(plain_jpeg(64, 64), 32768, 32768, 2048);
    case CLAIMS_30000_IN_2_KB:
        return claiming_size(plain_jpeg(64, 64), 30000, 30000, 2048);
    case CLAIMS_ZERO_HEIGHT:
        return claiming_size(plain_jpeg(64, 64), 64, 0);
    case OTHER_SIZE:
        return plain_jpeg(asked_width * 2, asked_height * 2);
    case TURNED:
        return plain_jpeg(asked_height, asked_width);
    case PROGRESSIVE:
        return progressive_jpeg(scene);
    case PROGRESSIVE_OTHER_SIZE:
        // Only 16 rows more than asked for, 376 instead of 360: the sizes must agree exactly, and
        // a progressive file is held to the same rule.
        return progressive_jpeg(
            cv::Mat(asked_height + 16, asked_width, CV_8UC3, cv::Scalar(90, 120, 150)));
    case CMYK:
        return cmyk_jpeg(asked_width, asked_height);
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return {};
}

// The call that switches the "Match" category on also switches it off, so SetUp and TearDown must
// stay a pair. The category is needed because the reason for a refusal is logged only under it.
class HostilePicture : public ::testing::TestWithParam<hostile_case> {
protected:
    void SetUp() override { set_debug_category("Match"); }
    void TearDown() override
    {
        set_debug_category("Match");
        destroy_matcher();
    }
    log_capture log;
};

TEST_P(HostilePicture, IsRefusedUnlessItIsWhatWasAsked)
{
    const auto &c = GetParam();
    // Guards against the switch having been left on by something earlier, in which case SetUp
    // would have turned it off.
    ASSERT_TRUE(debug_categories() & DEBUG_MATCH);
    const int sensor_width = c.wide ? WIDE_WIDTH : NARROW_WIDTH;
    const int sensor_height = c.wide ? WIDE_HEIGHT : NARROW_HEIGHT;
    // One picture is bad and the other plain and correct, so a refusal can be blamed on the bad
    // one.
    const std::vector<guchar> sensor = c.in_snapshot
                                           ? plain_jpeg(sensor_width, sensor_height)
                                           : make_picture(c.bytes, sensor_width, sensor_height);
    const std::vector<guchar> snapshot = c.in_snapshot
                                             ? make_picture(c.bytes, SNAPSHOT_WIDTH,
                                                            SNAPSHOT_HEIGHT)
                                             : plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
    // Each asked() follows the picture it belongs to and gives the size that was requested for it,
    // which the header is compared with.
    attempt images;
    images.sensor(sensor, c.wide)
        .asked(sensor_width, sensor_height)
        .snapshot(snapshot)
        .asked(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
    const gint created = create_matcher(images.records(), images.count());
    if (!c.refused_because) {
        ASSERT_EQ(created, 1) << log.text();
        // With a single sensor, slot 0 is the sensor's picture and slot 1 the snapshot. Decoding
        // gives one grey channel, also from a colour file.
        const cv::Mat &image = current_matcher->images[c.in_snapshot ? 1 : 0]->image;
        EXPECT_EQ(image.type(), CV_8UC1);
        EXPECT_EQ(log.text(), "");
        return;
    }
    EXPECT_EQ(created, 0);
    EXPECT_EQ(current_matcher, nullptr);
    const std::vector<std::string> lines = log.lines();
    // Three lines: the reason, the general decode message, and the empty line after it.
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_NE(lines[0].find(c.in_snapshot ? "Match: remote image refused: "
                                          : "Match: sensor image refused: "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.refused_because), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], DECODE_FAILURE);
}

// A sensor's picture may come on its side, for instance 600 x 800 where 800 x 600 was asked for,
// but a turned snapshot is refused. A progressive file of the right size is decoded like any
// other.
INSTANTIATE_TEST_SUITE_P(
    Pictures, HostilePicture,
    ::testing::Values(
        hostile_case{ "snapshot_no_jpeg", true, 0, NOT_A_JPEG, "no JPEG file" },
        hostile_case{ "snapshot_cut_in_half", true, 0, CUT_IN_HALF, "does not decode" },
        hostile_case{ "sensor_cut_in_half", false, 1, CUT_IN_HALF, "does not decode" },
        hostile_case{ "snapshot_claims_32768_square", true, 0, CLAIMS_32768_IN_2_KB,
                      "header says 32768x32768, more than" },
        hostile_case{ "snapshot_claims_30000_square", true, 1, CLAIMS_30000_IN_2_KB,
                      "header says 30000x30000, more than" },
        hostile_case{ "wide_sensor_claims_32768_square", false, 1, CLAIMS_32768_IN_2_KB,
                      "header says 32768x32768, more than" },
        hostile_case{ "narrow_sensor_claims_30000_square", false, 0, CLAIMS_30000_IN_2_KB,
                      "header says 30000x30000, more than" },
        hostile_case{ "sensor_claims_no_height", false, 0, CLAIMS_ZERO_HEIGHT, "header" },
        hostile_case{ "snapshot_of_another_size", true, 0, OTHER_SIZE,
                      "header says 1280x720, 640x360 asked for" },
        hostile_case{ "narrow_sensor_of_another_size", false, 0, OTHER_SIZE,
                      "header says 1600x1200, 800x600 asked for" },
        hostile_case{ "snapshot_turned", true, 0, TURNED,
                      "header says 360x640, 640x360 asked for" },
        hostile_case{ "wide_sensor_on_its_side", false, 1, TURNED, nullptr },
        hostile_case{ "narrow_sensor_on_its_side", false, 0, TURNED, nullptr },
        hostile_case{ "snapshot_progressive", true, 0, PROGRESSIVE, nullptr },
        hostile_case{ "wide_sensor_progressive", false, 1, PROGRESSIVE, nullptr },
        hostile_case{ "snapshot_progressive_of_another_size", true, 0, PROGRESSIVE_OTHER_SIZE,
                      "header says 640x376, 640x360 asked for" },
        hostile_case{ "snapshot_cmyk", true, 0, CMYK, "which has no grey" },
        hostile_case{ "sensor_cmyk", false, 0, CMYK, "which has no grey" }),
    case_name());

/* A file larger than the bound is refused before its header is read. */
TEST_F(HostilePicture, FileBeyondTheByteBoundIsRefused)
{
    std::vector<guchar> snapshot = plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
    // The file begins as a correct JPEG and is padded with zeros to one byte above the bound, so
    // its length is the only thing wrong with it. This test has no parameter and must not call
    // GetParam().
    snapshot.resize(JPEG_MAX_BYTES + 1, 0);
    attempt images;
    images.sensor(plain_jpeg(NARROW_WIDTH, NARROW_HEIGHT), 0)
        .asked(NARROW_WIDTH, NARROW_HEIGHT)
        .snapshot(snapshot)
        .asked(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
    EXPECT_EQ(create_matcher(images.records(), images.count()), 0);
    EXPECT_NE(log.text().find("bytes, more than"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(DECODE_FAILURE), std::string::npos) << log.text();
}

} // namespace
