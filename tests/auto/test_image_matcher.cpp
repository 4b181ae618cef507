/*
 * The feature matcher of a calibration attempt: the slots it builds from the attempt's records,
 * which snapshot each sensor is matched against, the ratio test and the least number of good
 * matches (on features made by hand), real matches of rendered images against the world's ground
 * truth, and bad images as ordinary failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "log/debug_categories.h"
#include "log_capture.h"
#include "table_cases.h"
#include "workflow/auto/image_matcher.h"
#include "workflow/auto/image_matcher_classes.h"

namespace {

using namespace jpeg_fixtures;

#define DECODE_FAILURE "err Error: Could not decode image!"
// Logged when there are not exactly four corners to hand out. That covers a match that failed, one
// not yet tried, and no matcher at all.
#define NO_RESULT "err image_match_get_result: Error, could not get result! size != 4"

/* Every test: its own log, and no matcher left behind. */
class Matcher : public ::testing::Test {
protected:
    // The matcher is a global that outlives a test unless it is destroyed, so it is dropped here
    // even when a test stops early at an ASSERT.
    void TearDown() override
    {
        destroy_matcher();
        EXPECT_EQ(current_matcher, nullptr);
    }
    log_capture log;
};

/* ---- The slots ---- */

/* What a slot holds: nothing, or an image of this size and kind. */
struct slot_shape {
    bool present;
    int width, height;
    gint is_remote, wide;
};

// Two empty slots are equal whatever their other fields hold; sizes and flags count only when both
// slots are filled.
bool operator==(const slot_shape &a, const slot_shape &b)
{
    return a.present == b.present &&
           (!a.present || (a.width == b.width && a.height == b.height &&
                           a.is_remote == b.is_remote && a.wide == b.wide));
}

void PrintTo(const slot_shape &s, std::ostream *os)
{
    if (!s.present)
        *os << "(empty)";
    else
        *os << s.width << "x" << s.height << " remote " << s.is_remote << " wide " << s.wide;
}

const slot_shape EMPTY = { false, 0, 0, 0, 0 };
const slot_shape NARROW = { true, NARROW_WIDTH, NARROW_HEIGHT, 0, 0 };
// Wide pictures are scaled for matching, to 960 x 720 or upright to 720 x 960, while narrow ones
// keep the size they were fetched in.
const slot_shape WIDE = { true, 960, 720, 0, 1 };
const slot_shape WIDE_PORTRAIT = { true, 720, 960, 0, 1 };
// On a snapshot "wide" is the opposite of its partner sensor's flag: narrow sensors (0) use the
// snapshot marked 1, and wide sensors (1) the one marked 0. MatcherPairing relies on this to tell
// the two apart.
const slot_shape FULL = { true, SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT, 1, 1 };
// 800 x 450 keeps the shape of the 640 x 360 snapshot at 1.25 times its side length, so both slots
// can be made from one picture.
const slot_shape REDUCED = { true, 800, 450, 1, 0 };

enum sensor_kind { NARROW_SENSOR, WIDE_SENSOR, WIDE_PORTRAIT_SENSOR, SKIPPED_NARROW, SKIPPED_WIDE };

// The sensors in the order their records are added, and the slots that must come out, snapshots
// last.
struct layout_case {
    const char *name;
    std::vector<sensor_kind> sensors;
    std::vector<slot_shape> slots;
};

void PrintTo(const layout_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherLayout : public Matcher, public ::testing::WithParamInterface<layout_case> {};

TEST_P(MatcherLayout, SlotsFollowTheKindsOfSensorFetched)
{
    const auto &c = GetParam();
    /* Decoding and scaling only: any picture of the right size serves. */
    attempt images;
    // The order of the records decides the slots: slot k belongs to sensor k, and the snapshot has
    // to be added after all sensors.
    for (sensor_kind kind : c.sensors) {
        switch (kind) {
        case NARROW_SENSOR:
            images.sensor(plain_jpeg(NARROW_WIDTH, NARROW_HEIGHT), 0);
            break;
        case WIDE_SENSOR:
            images.sensor(plain_jpeg(WIDE_WIDTH, WIDE_HEIGHT), 1);
            break;
        case WIDE_PORTRAIT_SENSOR:
            images.sensor(plain_jpeg(WIDE_HEIGHT, WIDE_WIDTH), 1);
            break;
        case SKIPPED_NARROW:
            // A skipped sensor still adds a record, only without a picture, so the sensors after
            // it keep their ids.
            images.skipped(0);
            break;
        case SKIPPED_WIDE:
            images.skipped(1);
            break;
        }
    }
    images.snapshot(plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1) << log.text();
    ASSERT_NE(current_matcher, nullptr);
    std::vector<slot_shape> slots;
    for (const auto &slot : current_matcher->images) {
        // A skipped sensor's slot is a null pointer, so it has to be tested before anything is
        // read from it.
        if (!slot) {
            slots.push_back(EMPTY);
            continue;
        }
        // Features are searched for in image_match, not on creation, so no descriptors may exist
        // yet.
        EXPECT_TRUE(slot->descriptors.empty()) << "features are found when first matched";
        slots.push_back({ true, slot->image.cols, slot->image.rows, slot->is_remote, slot->wide });
    }
    EXPECT_EQ(slots, c.slots);
    // The count includes empty slots: a skipped sensor, a narrow one and the full snapshot make 3.
    EXPECT_EQ(current_matcher->count, static_cast<gint>(c.slots.size()));
    EXPECT_TRUE(current_matcher->corners.empty());
    EXPECT_EQ(log.text(), "");
}

// There is a slot for each sensor, then one snapshot for each kind of sensor actually fetched. A
// narrow and a wide sensor make 2 + 2 = 4 slots, four narrow ones 4 + 1 = 5, and a skipped wide
// sensor beside a narrow one 2 + 1 = 3.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MatcherLayout,
    ::testing::Values(
        layout_case{ "one_narrow_and_the_full_snapshot", { NARROW_SENSOR }, { NARROW, FULL } },
        layout_case{ "one_wide_and_the_reduced_snapshot", { WIDE_SENSOR }, { WIDE, REDUCED } },
        layout_case{
            "wide_portrait_scaled_upright", { WIDE_PORTRAIT_SENSOR }, { WIDE_PORTRAIT, REDUCED } },
        layout_case{ "narrow_and_wide_both_snapshots",
                     { NARROW_SENSOR, WIDE_SENSOR },
                     { NARROW, WIDE, FULL, REDUCED } },
        layout_case{ "wide_and_narrow_both_snapshots",
                     { WIDE_SENSOR, NARROW_SENSOR },
                     { WIDE, NARROW, FULL, REDUCED } },
        layout_case{ "two_wide", { WIDE_SENSOR, WIDE_SENSOR }, { WIDE, WIDE, REDUCED } },
        layout_case{ "four_narrow",
                     { NARROW_SENSOR, NARROW_SENSOR, NARROW_SENSOR, NARROW_SENSOR },
                     { NARROW, NARROW, NARROW, NARROW, FULL } },
        layout_case{ "skipped_sensor_keeps_its_slot",
                     { SKIPPED_NARROW, NARROW_SENSOR },
                     { EMPTY, NARROW, FULL } },
        layout_case{ "skipped_wide_sensor_asks_for_no_reduced_snapshot",
                     { SKIPPED_WIDE, NARROW_SENSOR },
                     { EMPTY, NARROW, FULL } },
        layout_case{ "skipped_narrow_sensor_asks_for_no_full_snapshot",
                     { WIDE_SENSOR, SKIPPED_NARROW },
                     { WIDE, EMPTY, REDUCED } }),
    case_name());

// An attempt in which no sensor delivered a record has nothing to match, so it is refused by its
// count of one.
TEST_F(Matcher, OnlyTheSnapshotIsRefused)
{
    attempt images;
    images.snapshot(snapshot_jpeg(SHARED_PAN, SHARED_TILT));
    EXPECT_EQ(create_matcher(images.records(), images.count()), 0);
    EXPECT_EQ(current_matcher, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "err Error: Number of images <= 1, no sensor image!", "" }));
}

TEST_F(Matcher, NewMatcherReplacesTheOneLeftBehind)
{
    attempt images;
    images.sensor(plain_jpeg(NARROW_WIDTH, NARROW_HEIGHT), 0)
        .snapshot(plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1);
    // The second call finds a matcher in place and must still succeed. The same records serve both
    // calls, so building a matcher must not use them up.
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1);
    // A single destroy leaves none behind: the second matcher took the place of the first and was
    // not kept beside it.
    destroy_matcher();
    EXPECT_EQ(current_matcher, nullptr);
    destroy_matcher(); /* none: nothing happens */
    EXPECT_EQ(current_matcher, nullptr);
}

/* ---- Bad images ---- */

enum bad_bytes { GARBAGE, HEADER_ONLY, TWO_BYTES };

// No requested size is given in these cases and the debug category is off, so just the general
// decode message is expected, without the reason for the refusal.
struct bad_image_case {
    const char *name;
    bool in_snapshot; /* else in the sensor's record */
    gint wide;
    bad_bytes bytes;
};

void PrintTo(const bad_image_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherBadImage : public Matcher, public ::testing::WithParamInterface<bad_image_case> {};

TEST_P(MatcherBadImage, FailsTheWholeMatcher)
{
    const auto &c = GetParam();
    std::vector<guchar> bad;
    switch (c.bytes) {
    case GARBAGE:
        bad = garbage_bytes();
        break;
    case HEADER_ONLY: /* the start of a real JPEG file, before its first scan */
        bad = plain_jpeg(NARROW_WIDTH, NARROW_HEIGHT);
        // 300 bytes keep the start of a real file, so it looks like a JPEG at first and fails only
        // on reading further.
        bad.resize(300);
        break;
    case TWO_BYTES:
        // These two bytes are the marker that opens every JPEG file, here with nothing after it.
        bad = { 0xff, 0xd8 };
        break;
    }
    attempt images;
    // Only one of the two pictures is bad, yet the whole matcher has to be refused, since a sensor
    // and its snapshot are useless without each other.
    images.sensor(c.in_snapshot ? plain_jpeg(NARROW_WIDTH, NARROW_HEIGHT) : bad, c.wide)
        .snapshot(c.in_snapshot ? bad : plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT));
    EXPECT_EQ(create_matcher(images.records(), images.count()), 0);
    EXPECT_EQ(current_matcher, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{ DECODE_FAILURE, "" }));
    // After a failed creation the caller may still ask for a match; it gets 0 and no crash.
    EXPECT_EQ(image_match(0), 0) << "no matcher: no match";
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, MatcherBadImage,
    ::testing::Values(bad_image_case{ "narrow_sensor_no_jpeg", false, 0, GARBAGE },
                      bad_image_case{ "wide_sensor_no_jpeg", false, 1, GARBAGE },
                      bad_image_case{ "narrow_sensor_cut_in_its_header", false, 0, HEADER_ONLY },
                      bad_image_case{ "wide_sensor_cut_in_its_header", false, 1, HEADER_ONLY },
                      bad_image_case{ "sensor_of_two_bytes", false, 0, TWO_BYTES },
                      bad_image_case{ "snapshot_no_jpeg", true, 0, GARBAGE },
                      bad_image_case{ "snapshot_no_jpeg_for_a_wide_sensor", true, 1, GARBAGE },
                      bad_image_case{ "snapshot_cut_in_its_header", true, 0, HEADER_ONLY }),
    case_name());

/* Images that decode but hold nothing to match: an ordinary attempt without a match. */
struct featureless_case {
    const char *name;
    int width, height;
    gint wide;
};

void PrintTo(const featureless_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherFeatureless : public Matcher,
                           public ::testing::WithParamInterface<featureless_case> {};

TEST_P(MatcherFeatureless, SensorGivesNoMatchAndNoMessage)
{
    const auto &c = GetParam();
    attempt images;
    images.sensor(plain_jpeg(c.width, c.height), c.wide)
        .snapshot(snapshot_jpeg(SHARED_PAN, SHARED_TILT));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1) << log.text();
    EXPECT_EQ(image_match(0), 0);
    // No descriptors were found the first time, so the slot still looks unsearched and the search
    // is made again. It must end the same way.
    EXPECT_EQ(image_match(0), 0) << "and again, trying its features anew";
    EXPECT_TRUE(current_matcher->corners.empty());
    // Finding nothing is an ordinary outcome and stays silent, unlike a picture that cannot be
    // decoded.
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Images, MatcherFeatureless,
    ::testing::Values(featureless_case{ "one_pixel", 1, 1, 0 },
                      featureless_case{ "one_pixel_wide", 1, 1, 1 },
                      featureless_case{ "one_grey", NARROW_WIDTH, NARROW_HEIGHT, 0 },
                      featureless_case{ "one_grey_wide", WIDE_WIDTH, WIDE_HEIGHT, 1 }),
    case_name());

// The reverse of the case above: the sensor has features, but there is nothing in the snapshot to
// compare them with.
TEST_F(Matcher, FeaturelessSnapshotGivesNoMatch)
{
    attempt images;
    images.sensor(sensor_jpeg(0, NARROW_WIDTH, NARROW_HEIGHT), 0)
        .snapshot(plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1);
    EXPECT_EQ(image_match(0), 0);
    EXPECT_EQ(log.text(), "");
}

/* What is missing of a snapshot cut short is not made up: the attempt fails as for any picture
 * that does not decode. */
TEST_F(Matcher, SnapshotCutShortIsRefused)
{
    std::vector<guchar> snapshot = snapshot_jpeg(SHARED_PAN, SHARED_TILT);
    // Three quarters of the file leave the header and much of the picture intact. A decoder that
    // filled in the rest would give a usable-looking image, and this must not happen.
    snapshot.resize(snapshot.size() * 3 / 4);
    attempt images;
    images.sensor(sensor_jpeg(0, NARROW_WIDTH, NARROW_HEIGHT), 0).snapshot(snapshot);
    EXPECT_EQ(create_matcher(images.records(), images.count()), 0);
    EXPECT_EQ(current_matcher, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{ DECODE_FAILURE, "" }));
}

/* ---- Ids ---- */

struct id_case {
    const char *name;
    bool mixed; /* a narrow and a wide sensor (four slots), else one narrow sensor (two) */
    gint id;
    const char *logged; /* or NULL */
};

void PrintTo(const id_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherId : public Matcher, public ::testing::WithParamInterface<id_case> {};

TEST_P(MatcherId, OnlySensorSlotsAreMatched)
{
    const auto &c = GetParam();
    attempt images;
    images.sensor(sensor_jpeg(0, NARROW_WIDTH, NARROW_HEIGHT), 0);
    if (c.mixed)
        images.sensor(sensor_jpeg(1, WIDE_WIDTH, WIDE_HEIGHT), 1);
    images.snapshot(snapshot_jpeg(SHARED_PAN, SHARED_TILT));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1);
    // All pictures have features, so a 0 here can come only from the id.
    EXPECT_EQ(image_match(c.id), 0);
    if (c.logged)
        EXPECT_EQ(log.lines(), std::vector<std::string>{ c.logged });
    else
        EXPECT_EQ(log.text(), "");
}

// An id that names a snapshot is reported, while one outside the slots, such as 4 of four or -1,
// gives 0 without a message.
INSTANTIATE_TEST_SUITE_P(
    Slots, MatcherId,
    ::testing::Values(
        id_case{ "the_snapshot", false, 1, "err ERR: match: id:1 doesn't exist!" },
        id_case{ "the_full_snapshot_of_two", true, 2, "err ERR: match: id:2 doesn't exist!" },
        id_case{ "the_reduced_snapshot_of_two", true, 3, "err ERR: match: id:3 doesn't exist!" },
        id_case{ "beyond_the_slots", true, 4, nullptr }, id_case{ "negative", false, -1, nullptr }),
    case_name());

TEST_F(Matcher, ResultBeforeAnyMatchIsRefused)
{
    attempt images;
    images.sensor(plain_jpeg(NARROW_WIDTH, NARROW_HEIGHT), 0)
        .snapshot(plain_jpeg(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1);
    gfloat corners[8] = {};
    // Starting from -1 shows that a refused call leaves the caller's width and height as they
    // were.
    gint width = -1, height = -1;
    // The two calls fail for different reasons: id 0 is a sensor that has no corners yet, id 1 is
    // the snapshot and no sensor at all.
    EXPECT_EQ(image_match_get_result(0, corners, &width, &height), 0);
    EXPECT_EQ(image_match_get_result(1, corners, &width, &height), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  NO_RESULT, "err image_match_get_result: Error, id:1 out of bounds!" }));
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -1);
}

TEST_F(Matcher, NoMatcherNoResult)
{
    gfloat corners[8] = {};
    gint width = -1, height = -1;
    EXPECT_EQ(image_match(0), 0);
    EXPECT_EQ(image_match_get_result(0, corners, &width, &height), 0);
    // One line for two calls: image_match stays silent without a matcher, and only asking for the
    // result is reported.
    EXPECT_EQ(log.lines(), std::vector<std::string>{ NO_RESULT });
}

/* ---- Features made by hand ---- */

#define DESCRIPTOR_BYTES 32

/* COUNT random binary descriptors from SEED. */
cv::Mat random_descriptors(int count, uint64 seed)
{
    cv::Mat rows(count, DESCRIPTOR_BYTES, CV_8UC1);
    cv::RNG rng(seed);
    // The upper end is exclusive, so the bytes run from 0 to 255.
    rng.fill(rows, cv::RNG::UNIFORM, 0, 256);
    return rows;
}

/* COUNT points spread over a WIDTH x HEIGHT image, none three in a line. */
std::vector<cv::Point2f> spread_points(int count, int width, int height)
{
    std::vector<cv::Point2f> points;
    for (int i = 0; i < count; i++) {
        // Steps of 0.618034 modulo 1 scatter the points without repeating, and the scaling keeps
        // them off the edges by a tenth. In an 800 x 600 image point 0 is (80, 60) and point 1 is
        // about (475, 264).
        float x = width * (0.1f + 0.8f * std::fmod(i * 0.618034f, 1.0f));
        // The term in i * i bends the pattern. Without it the points would fall on the lines of a
        // lattice, and points in a line do not determine a homography.
        float y = height * (0.1f + 0.8f * std::fmod(i * 0.414214f + i * i * 0.01f, 1.0f));
        points.emplace_back(x, y);
    }
    return points;
}

/* An image of WIDTH x HEIGHT with the keypoints POINTS and their DESCRIPTORS set by hand, so the
 * matcher takes them as found. */
std::unique_ptr<MatchImage> featured(int width, int height, gint is_remote, gint wide,
                                     const std::vector<cv::Point2f> &points,
                                     const cv::Mat &descriptors)
{
    // The picture itself is plain black, so any match comes from the features set by hand and not
    // from the image.
    auto image = std::make_unique<MatchImage>(cv::Mat::zeros(height, width, CV_8UC1), is_remote,
                                              wide);
    // Keypoint i belongs to descriptor row i, so POINTS and DESCRIPTORS must have the same length
    // and order.
    for (const auto &p : points)
        image->keypoints.emplace_back(p, 8.0f);
    // Copying a cv::Mat shares its data; clone() gives each slot its own rows, even when several
    // are built from one matrix.
    image->descriptors = descriptors.clone();
    return image;
}

// Puts SLOTS in place as if create_matcher had built them. The global owns the new matcher and the
// fixture's TearDown frees it; an earlier one has to go first or it would leak.
void make_current(std::vector<std::unique_ptr<MatchImage>> slots)
{
    destroy_matcher();
    current_matcher = new ImageMatcher(std::move(slots));
}

/* The nearest neighbour is kept only when strictly closer than 0.8 times the second. */
struct ratio_case {
    const char *name;
    std::vector<int> distances; /* of the scene's descriptors from the one object descriptor */
    bool kept;
};

void PrintTo(const ratio_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherRatio : public Matcher, public ::testing::WithParamInterface<ratio_case> {};

TEST_P(MatcherRatio, KeepsOnlyClearlyNearestNeighbours)
{
    const auto &c = GetParam();
    // The object is all zeros, so its distance from a scene row is simply the number of bits set
    // in that row.
    const cv::Mat object = cv::Mat::zeros(1, DESCRIPTOR_BYTES, CV_8UC1);
    /* Scene row k differs from the object in its first distances[k] bits. */
    cv::Mat scene = cv::Mat::zeros(static_cast<int>(c.distances.size()), DESCRIPTOR_BYTES, CV_8UC1);
    for (size_t k = 0; k < c.distances.size(); k++) {
        // Sets the lowest bits first, eight to a byte: a distance of 10 gives 0xff in byte 0 and
        // 0x03 in byte 1. A distance must not exceed 256, the width of a row.
        for (int bit = 0; bit < c.distances[k]; bit++)
            scene.at<uchar>(static_cast<int>(k), bit / 8) |= static_cast<uchar>(1u << (bit % 8));
    }
    // A matcher without slots is enough, as matchDescriptors works on the matrices it is given.
    ImageMatcher matcher({});
    std::vector<cv::DMatch> good;
    // The scene comes before the object in the arguments, but in the result queryIdx is the
    // object's row and trainIdx the scene's.
    matcher.matchDescriptors(good, scene, object);
    ASSERT_EQ(good.size(), c.kept ? 1u : 0u);
    if (c.kept) {
        EXPECT_EQ(good[0].queryIdx, 0) << "the object's row";
        EXPECT_EQ(good[0].trainIdx, 0) << "the scene's nearest row";
        EXPECT_EQ(good[0].distance, static_cast<float>(c.distances[0]));
    }
}

// With 50 as second nearest the limit is 0.8 x 50 = 40: 39 is kept, 40 is not. Equal twins fail as
// 0 is not below 0, while 0 against 1 passes. A lone neighbour has no second to be compared with
// and is dropped. For 39, 50 and 40 the second nearest is 40, so the limit is 32 and 39 fails.
INSTANTIATE_TEST_SUITE_P(
    Distances, MatcherRatio,
    ::testing::Values(ratio_case{ "forty_against_fifty", { 40, 50 }, false },
                      ratio_case{ "thirty_nine_against_fifty", { 39, 50 }, true },
                      ratio_case{ "equal_twins", { 0, 0 }, false },
                      ratio_case{ "exact_against_one_bit", { 0, 1 }, true },
                      ratio_case{ "only_one_neighbour", { 0 }, false },
                      ratio_case{ "second_nearest_of_three", { 39, 50, 40 }, false }),
    case_name());

// The homography pairs keypoints by these indices, so a dropped row must leave a gap and not shift
// the rows after it.
TEST_F(Matcher, RowsAreKeptInOrder)
{
    const cv::Mat scene = random_descriptors(30, 7);
    /* Object rows: scene rows 5, 3 and 20, and one unrelated row in between. */
    cv::Mat object(4, DESCRIPTOR_BYTES, CV_8UC1);
    scene.row(5).copyTo(object.row(0));
    // This row has no twin in the scene: its two nearest neighbours are about equally far, so the
    // ratio test drops it and query index 1 is missing below.
    random_descriptors(1, 99).copyTo(object.row(1));
    scene.row(3).copyTo(object.row(2));
    scene.row(20).copyTo(object.row(3));
    ImageMatcher matcher({});
    std::vector<cv::DMatch> good;
    matcher.matchDescriptors(good, scene, object);
    ASSERT_EQ(good.size(), 3u);
    EXPECT_EQ(good[0].queryIdx, 0);
    EXPECT_EQ(good[0].trainIdx, 5);
    EXPECT_EQ(good[1].queryIdx, 2);
    EXPECT_EQ(good[1].trainIdx, 3);
    EXPECT_EQ(good[2].queryIdx, 3);
    EXPECT_EQ(good[2].trainIdx, 20);
}

/* The object's points and where they lie in the scene: half size, moved by (100, 50). */
cv::Point2f in_scene(const cv::Point2f &p)
{
    // The sensor's far corner (800, 600) lands on (500, 350), so the whole outline lies within the
    // 640 x 360 snapshot.
    return cv::Point2f(p.x * 0.5f + 100.0f, p.y * 0.5f + 50.0f);
}

struct good_count_case {
    const char *name;
    int count;
    gint matched;
};

void PrintTo(const good_count_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherGoodCount : public Matcher, public ::testing::WithParamInterface<good_count_case> {};

// Both slots hold the same descriptors, so each row finds its twin at distance 0 and the number of
// good matches is exactly the case's count. One match fewer than twenty must stop before a
// homography is tried.
TEST_P(MatcherGoodCount, TwentyGoodMatchesAreEnoughToTryTheHomography)
{
    const auto &c = GetParam();
    const std::vector<cv::Point2f> object_points = spread_points(c.count, NARROW_WIDTH,
                                                                 NARROW_HEIGHT);
    std::vector<cv::Point2f> scene_points;
    scene_points.reserve(object_points.size());
    for (const auto &p : object_points)
        scene_points.push_back(in_scene(p));
    const cv::Mat descriptors = random_descriptors(c.count, 1);
    std::vector<std::unique_ptr<MatchImage>> slots;
    slots.push_back(featured(NARROW_WIDTH, NARROW_HEIGHT, 0, 0, object_points, descriptors));
    slots.push_back(
        featured(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT, 1, 1, scene_points, descriptors.clone()));
    make_current(std::move(slots));

    ASSERT_EQ(image_match(0), c.matched);
    gfloat corners[8] = {};
    gint width = 0, height = 0;
    // The result must follow the match: without a match there are no corners to return either.
    ASSERT_EQ(image_match_get_result(0, corners, &width, &height), c.matched) << log.text();
    if (!c.matched)
        return;
    EXPECT_EQ(width, SNAPSHOT_WIDTH);
    EXPECT_EQ(height, SNAPSHOT_HEIGHT);
    // The corners run around the image from (0, 0) through the far end of the top edge: (100, 50),
    // (500, 50), (500, 350), (100, 350).
    const cv::Point2f expected[4] = { in_scene({ 0, 0 }), in_scene({ NARROW_WIDTH, 0 }),
                                      in_scene({ NARROW_WIDTH, NARROW_HEIGHT }),
                                      in_scene({ 0, NARROW_HEIGHT }) };
    // The eight numbers are x and y in turn, so corner k sits at 2k and 2k + 1.
    for (int k = 0; k < 4; k++) {
        EXPECT_NEAR(corners[2 * k], expected[k].x, 0.01) << "corner " << k;
        EXPECT_NEAR(corners[2 * k + 1], expected[k].y, 0.01) << "corner " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, MatcherGoodCount,
                         ::testing::Values(good_count_case{ "nineteen", 19, 0 },
                                           good_count_case{ "twenty", 20, 1 }),
                         case_name());

/* Which snapshot a sensor is matched against: only the sensor's partner shares its features. */
enum partner { FULL_SNAPSHOT, REDUCED_SNAPSHOT };

// The expected size is that of the image the other one was found in: the snapshot for a narrow
// sensor, the sensor's own scaled picture for a wide one.
struct pairing_case {
    const char *name;
    std::vector<slot_shape> slots; /* the layout */
    gint id;
    partner shares_with;
    gint matched;
    int width, height; /* of the result */
};

void PrintTo(const pairing_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherPairing : public Matcher, public ::testing::WithParamInterface<pairing_case> {};

TEST_P(MatcherPairing, NarrowSensorInTheFullSnapshotWideSensorAroundTheReduced)
{
    const auto &c = GetParam();
    // More than the twenty good matches needed, so a failing pair fails for want of shared
    // features and not for want of points.
    const int count = 30;
    /* Points inside the smallest image, so the same positions serve every slot. */
    const std::vector<cv::Point2f> points = spread_points(count, SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
    const cv::Mat shared = random_descriptors(count, 1);
    std::vector<std::unique_ptr<MatchImage>> slots;
    uint64 seed = 100;
    for (size_t k = 0; k < c.slots.size(); k++) {
        const slot_shape &s = c.slots[k];
        // Picks the snapshot to share with by its flag: FULL_SNAPSHOT means the remote slot with
        // wide 1, REDUCED_SNAPSHOT the one with wide 0.
        const bool is_partner = s.is_remote &&
                                ((c.shares_with == FULL_SNAPSHOT) == static_cast<bool>(s.wide));
        const bool shares = static_cast<gint>(k) == c.id || is_partner;
        // A slot that does not share gets rows from a seed of its own. If two of them used one
        // seed they would match each other and hide a wrong pairing.
        slots.push_back(featured(s.width, s.height, s.is_remote, s.wide, points,
                                 shares ? shared : random_descriptors(count, seed++)));
    }
    make_current(std::move(slots));

    EXPECT_EQ(image_match(c.id), c.matched);
    gfloat corners[8] = {};
    gint width = 0, height = 0;
    EXPECT_EQ(image_match_get_result(c.id, corners, &width, &height), c.matched);
    if (c.matched) {
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// The cases come in opposites: with the features in the proper snapshot a sensor matches, and with
// the same features only in the other snapshot it must not, which shows that no second snapshot is
// tried.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MatcherPairing,
    ::testing::Values(
        pairing_case{ "narrow_with_the_full_snapshot",
                      { NARROW, WIDE, FULL, REDUCED },
                      0,
                      FULL_SNAPSHOT,
                      1,
                      SNAPSHOT_WIDTH,
                      SNAPSHOT_HEIGHT },
        pairing_case{ "narrow_not_with_the_reduced_snapshot",
                      { NARROW, WIDE, FULL, REDUCED },
                      0,
                      REDUCED_SNAPSHOT,
                      0,
                      0,
                      0 },
        pairing_case{ "wide_with_the_reduced_snapshot",
                      { NARROW, WIDE, FULL, REDUCED },
                      1,
                      REDUCED_SNAPSHOT,
                      1,
                      960,
                      720 },
        pairing_case{ "wide_not_with_the_full_snapshot",
                      { NARROW, WIDE, FULL, REDUCED },
                      1,
                      FULL_SNAPSHOT,
                      0,
                      0,
                      0 },
        pairing_case{ "narrow_with_the_only_snapshot",
                      { NARROW, NARROW, FULL },
                      1,
                      FULL_SNAPSHOT,
                      1,
                      SNAPSHOT_WIDTH,
                      SNAPSHOT_HEIGHT },
        pairing_case{
            "wide_with_the_only_snapshot", { WIDE, REDUCED }, 0, REDUCED_SNAPSHOT, 1, 960, 720 },
        pairing_case{ "wide_portrait_is_its_own_scene",
                      { WIDE_PORTRAIT, REDUCED },
                      0,
                      REDUCED_SNAPSHOT,
                      1,
                      720,
                      960 }),
    case_name());

TEST_F(Matcher, FailedMatchKeepsTheCornersOfTheLastSuccess)
{
    const int count = 30;
    const std::vector<cv::Point2f> points = spread_points(count, SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
    const cv::Mat shared = random_descriptors(count, 1);
    std::vector<std::unique_ptr<MatchImage>> slots;
    slots.push_back(featured(NARROW_WIDTH, NARROW_HEIGHT, 0, 0, points, shared));
    // The second sensor sits at the same points but has unrelated descriptors, so its match must
    // fail after the first one has succeeded.
    slots.push_back(
        featured(NARROW_WIDTH, NARROW_HEIGHT, 0, 0, points, random_descriptors(count, 2)));
    slots.push_back(featured(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT, 1, 1, points, shared));
    make_current(std::move(slots));
    ASSERT_EQ(image_match(0), 1);
    // A copy, so that the comparison is with the state before the failed match.
    const std::vector<cv::Point2f> matched = current_matcher->corners;
    EXPECT_EQ(image_match(1), 0);
    // Corners being present therefore does not prove that the latest match succeeded; a caller has
    // to go by what image_match returned.
    EXPECT_EQ(current_matcher->corners, matched);
}

/* ---- Real images ---- */

/* Where the diagonals of CORNERS (x, y of four points) cross. */
cv::Point2d diagonals_cross(const gfloat corners[8])
{
    const cv::Point2d a(corners[0], corners[1]), c(corners[4], corners[5]);
    const cv::Point2d b(corners[2], corners[3]), d(corners[6], corners[7]);
    const cv::Point2d r = c - a, s = d - b;
    // Solves a + t * r = b + u * s for t by taking the cross product with s. For the corners (100,
    // 50), (500, 50), (500, 350), (100, 350), r is (400, 300) and s is (-400, 300), so t is 120000
    // / 240000 = 0.5 and the centre (300, 200). Parallel diagonals would make the divisor zero.
    const double t = ((b - a).x * s.y - (b - a).y * s.x) / (r.x * s.y - r.y * s.x);
    return a + t * r;
}

/* The sensor's image centre in the snapshot at the shared position (a narrow sensor), or the
 * snapshot's centre in the sensor's 960 x 720 matching image (a wide one), from the world. */
cv::Point2d truth(int sensor, bool wide)
{
    const world *w = test_world();
    const world_sensor &mounting = world_get_scene(w)->sensors[sensor];
    double u = 0.0, v = 0.0;
    // EXPECT is used because ASSERT needs a function returning void. If the direction cannot be
    // projected the failure is recorded and the test goes on with whatever u and v hold.
    if (wide)
        EXPECT_TRUE(
            world_sensor_direction_pixel(w, sensor, SHARED_PAN, SHARED_TILT, 960, 720, &u, &v));
    else
        EXPECT_TRUE(world_ptz_direction_pixel(w, SHARED_PAN, SHARED_TILT, mounting.pan,
                                              mounting.tilt, SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT, &u,
                                              &v));
    return cv::Point2d(u, v);
}

/* One attempt at the shared position with a narrow and a wide sensor. */
class MatcherReal : public Matcher {
protected:
    void SetUp() override
    {
        // The order gives the slots the tests use: 0 narrow sensor, 1 wide sensor, 2 full
        // snapshot, 3 reduced snapshot.
        images.sensor(sensor_jpeg(0, NARROW_WIDTH, NARROW_HEIGHT), 0)
            .sensor(sensor_jpeg(1, WIDE_WIDTH, WIDE_HEIGHT), 1)
            .snapshot(snapshot_jpeg(SHARED_PAN, SHARED_TILT));
        ASSERT_EQ(create_matcher(images.records(), images.count()), 1) << log.text();
    }
    attempt images;
};

TEST_F(MatcherReal, CentresLieWhereTheWorldSaysAndSnapshotsAreSharedBetweenSensors)
{
    struct expectation {
        gint id;
        bool wide;
        int width, height;
    };
    // The narrow sensor is looked for in the snapshot and reports the snapshot's size; for the
    // wide one the snapshot is looked for in the sensor's picture, so the size is 960 x 720.
    for (const expectation &e : { expectation{ 0, false, SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT },
                                  expectation{ 1, true, 960, 720 } }) {
        SCOPED_TRACE(e.wide ? "wide sensor" : "narrow sensor");
        ASSERT_EQ(image_match(e.id), 1);
        gfloat corners[8] = {};
        gint width = 0, height = 0;
        ASSERT_EQ(image_match_get_result(e.id, corners, &width, &height), 1);
        EXPECT_EQ(width, e.width);
        EXPECT_EQ(height, e.height);
        const cv::Point2d centre = diagonals_cross(corners);
        const cv::Point2d expected = truth(e.id, e.wide);
        // The distance is in pixels of the image matched in, so for the wide sensor it is measured
        // in the scaled picture.
        EXPECT_LT(cv::norm(centre - expected), 1.0)
            << "centre " << centre << ", truth " << expected;
    }
    /* The snapshots' features were found once, at the first match, and kept. */
    EXPECT_FALSE(current_matcher->images[2]->descriptors.empty());
    // Slot 2 was searched for the narrow sensor and slot 3 for the wide one, so both hold
    // descriptors only after both matches.
    EXPECT_FALSE(current_matcher->images[3]->descriptors.empty());
    EXPECT_EQ(log.text(), "");
}

/* The "Match" debug category switched on for as long as it lives. */
class match_lines_on {
public:
    match_lines_on() { set_debug_category("Match"); }
    ~match_lines_on() { set_debug_category("Match"); }
    match_lines_on(const match_lines_on &) = delete;
    match_lines_on &operator=(const match_lines_on &) = delete;
};

TEST_F(MatcherReal, MatchLinesUnderTheMatchDebugCategory)
{
    struct expectation {
        gint id;
        const char *kind;
    };
    {
        // Lives to the end of this block only, so that the last lines of the test run with the
        // category off again.
        match_lines_on lines_on;
        ASSERT_TRUE(debug_categories() & DEBUG_MATCH);
        for (const expectation &e :
             { expectation{ 0, "remote in host" }, expectation{ 1, "host in remote" } }) {
            SCOPED_TRACE(e.kind);
            // Lines are counted from here, so each pass looks only at what its own match logged.
            const size_t before = log.lines().size();
            ASSERT_EQ(image_match(e.id), 1);
            gfloat corners[8] = {};
            gint width = 0, height = 0;
            ASSERT_EQ(image_match_get_result(e.id, corners, &width, &height), 1);
            const std::vector<std::string> lines = log.lines();
            ASSERT_EQ(lines.size(), before + 3) << log.text();
            const std::string found = std::string("debug Match: ") + e.kind + " image, found ";
            // rfind with position 0 can match only at the start, so this asks whether the line
            // begins with FOUND.
            ASSERT_EQ(lines[before].rfind(found, 0), 0u) << lines[before];
            // stoi stops at the first character that is no digit. The line is then rebuilt from
            // the number, which checks the words after it as well.
            const int matches = std::stoi(lines[before].substr(found.size()));
            EXPECT_EQ(lines[before], found + std::to_string(matches) + " matches");
            // Built from the corners the caller received, so the logged corners must be the
            // returned ones, rounded to whole pixels.
            g_autofree gchar *corner_line = g_strdup_printf(
                "debug Match: resulting corners %.0f,%.0f;%.0f,%.0f;%.0f,%.0f;%.0f,%.0f",
                corners[0], corners[1], corners[2], corners[3], corners[4], corners[5], corners[6],
                corners[7]);
            EXPECT_EQ(lines[before + 1], corner_line);
            // Inliers are those of the good matches that agree with the homography, so they cannot
            // exceed the matches, and a successful match needs at least MATCH_MIN_INLIERS.
            const gint inliers = image_match_get_inliers();
            EXPECT_GE(inliers, MATCH_MIN_INLIERS);
            EXPECT_LE(inliers, matches);
            EXPECT_EQ(lines[before + 2], "debug Match: " + std::to_string(inliers) +
                                             " inliers of " + std::to_string(matches) + " matches");
        }
    }
    const size_t logged = log.lines().size();
    image_match(0);
    EXPECT_EQ(log.lines().size(), logged) << "nothing more with the category off";
}

/* ---- False matches ---- */

TEST_F(Matcher, HomographyFewOfTheGoodMatchesAgreeWithIsNoMatch)
{
    /* Thirty matches whose scene points lie anywhere: RANSAC finds some homography, but only a
     * handful of the matches agree with it. */
    const int count = 30;
    const std::vector<cv::Point2f> object_points = spread_points(count, NARROW_WIDTH,
                                                                 NARROW_HEIGHT);
    std::vector<cv::Point2f> scene_points;
    scene_points.reserve(static_cast<size_t>(count));
    // A fixed seed gives the same scattered points on every run.
    cv::RNG rng(5);
    for (int i = 0; i < count; i++)
        scene_points.emplace_back(rng.uniform(0.0f, static_cast<float>(SNAPSHOT_WIDTH)),
                                  rng.uniform(0.0f, static_cast<float>(SNAPSHOT_HEIGHT)));
    // Both slots get the same descriptors, so all thirty rows pass the ratio test, well above the
    // twenty needed, and only the positions disagree.
    const cv::Mat descriptors = random_descriptors(count, 1);
    std::vector<std::unique_ptr<MatchImage>> slots;
    slots.push_back(featured(NARROW_WIDTH, NARROW_HEIGHT, 0, 0, object_points, descriptors));
    slots.push_back(featured(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT, 1, 1, scene_points, descriptors));
    make_current(std::move(slots));
    EXPECT_EQ(image_match(0), 0);
    // The inlier count is set even though the match failed. Being above 0 shows that the refusal
    // came after a homography had been fitted, not before.
    EXPECT_GT(image_match_get_inliers(), 0) << "a homography was fitted";
    EXPECT_LT(image_match_get_inliers(), MATCH_MIN_INLIERS);
    EXPECT_TRUE(current_matcher->corners.empty());
    EXPECT_EQ(log.text(), "");
}

struct false_pairing_case {
    const char *name;
    double pan, tilt; /* where the PTZ camera sees none of sensor0's image */
};

void PrintTo(const false_pairing_case &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherFalsePairing : public Matcher,
                            public ::testing::WithParamInterface<false_pairing_case> {};

TEST_P(MatcherFalsePairing, SensorAgainstASnapshotOfAnotherPlaceIsRefused)
{
    const auto &c = GetParam();
    attempt images;
    images.sensor(sensor_jpeg(0, NARROW_WIDTH, NARROW_HEIGHT), 0)
        .snapshot(snapshot_jpeg(c.pan, c.tilt));
    ASSERT_EQ(create_matcher(images.records(), images.count()), 1);
    EXPECT_EQ(image_match(0), 0);
    /* Enough chance matches pass the ratio test to try a homography: the inliers decide. */
    std::vector<cv::DMatch> good;
    // Must come after image_match, which fills in the descriptors of both slots. Repeating the
    // ratio test on them shows how many good matches there had been.
    current_matcher->matchDescriptors(good, current_matcher->images[1]->descriptors,
                                      current_matcher->images[0]->descriptors);
    // Twenty is the least number at which a homography is tried, so this rules out that the pair
    // was refused merely for too few matches.
    EXPECT_GE(good.size(), 20u);
    EXPECT_LT(image_match_get_inliers(), MATCH_MIN_INLIERS);
    gfloat corners[8] = {};
    gint width = 0, height = 0;
    EXPECT_EQ(image_match_get_result(0, corners, &width, &height), 0);
    // The only line comes from asking for the result; the refused match itself logs nothing with
    // the category off.
    EXPECT_EQ(log.lines(), std::vector<std::string>{ NO_RESULT });
}

// Real pictures of the same world, so chance matches are as likely as in use. The sensor stays the
// same and only the snapshot's direction changes.
INSTANTIATE_TEST_SUITE_P(Places, MatcherFalsePairing,
                         ::testing::Values(false_pairing_case{ "pan_150_tilt_minus_35", 150, -35 },
                                           false_pairing_case{ "pan_minus_90_tilt_0", -90, 0 },
                                           false_pairing_case{ "pan_minus_30_tilt_0", -30, 0 }),
                         case_name());

} // namespace
