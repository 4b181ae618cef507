/*
 * Finds the same scene in a sensor's picture and the PTZ snapshot, and hands out the mapped
 * corners and the point pairs behind them. create_matcher decodes the records into slots, sensors
 * first and snapshots last. image_match then works on one slot and leaves its outcome in the
 * shared matcher, where the getters read it, so they belong between that match and the next one.
 * Exceptions from OpenCV end here as a failed return or an image without features. The shared
 * state has no lock, so the calls must not overlap.
 */
#include "workflow/auto/image_matcher.h"

#include <syslog.h>

#include <exception>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "log/debug_categories.h"
#include "workflow/auto/auto_parameters.h"
#include "workflow/auto/image_matcher_classes.h"
#include "workflow/auto/jpeg_decoder.h"

// Owns the matcher between create_matcher and destroy_matcher; NULL means there is nothing to
// match.
ImageMatcher *current_matcher = nullptr;

// Copies of a cv::Mat share pixels, so the clone gives the slot its own. Without a source size the
// image counts as unscaled.
MatchImage::MatchImage(const cv::Mat &image, gint is_remote, gint wide, cv::Size source)
    : image(image.clone()), source(source.empty() ? image.size() : source), is_remote(is_remote),
      wide(wide)
{
}

// Features are computed on first use and kept, so a snapshot matched against several sensors is
// analysed once. An image that gave no descriptors is tried again on the next call.
void MatchImage::computeFeatures()
{
    if (!descriptors.empty())
        return;
    try {
        cv::Ptr<cv::AKAZE> detector = cv::AKAZE::create(
            cv::AKAZE::DESCRIPTOR_MLDB, FEATURE_DESCRIPTOR_SIZE, FEATURE_DESCRIPTOR_CHANNELS,
            FEATURE_THRESHOLD, FEATURE_OCTAVES, FEATURE_OCTAVE_LAYERS, cv::KAZE::DIFF_PM_G2);
        detector->detectAndCompute(image, cv::noArray(), keypoints, descriptors, false);
    } catch (const std::exception &) {
        /* An image OpenCV cannot take apart is an image without features. */
        keypoints.clear();
        // Both are emptied because detection may have filled one before it threw, and match tests
        // only the keypoints.
        descriptors.release();
    }
}

// `count` has to be set before the slots are moved out, when their size would read 0. Members are
// initialised in the order the class declares them, so that order matters.
ImageMatcher::ImageMatcher(std::vector<std::unique_ptr<MatchImage>> slots)
    : count(static_cast<gint>(slots.size())), images(std::move(slots))
{
}

void ImageMatcher::matchDescriptors(std::vector<cv::DMatch> &good_out,
                                    const cv::Mat &scene_descriptors,
                                    const cv::Mat &object_descriptors)
{
    std::vector<std::vector<cv::DMatch>> neighbours;
    try {
        cv::Ptr<cv::BFMatcher> matcher = cv::BFMatcher::create(cv::NORM_HAMMING, false);
        // The object is the query and the scene the training set, so queryIdx refers to object
        // keypoints and trainIdx to scene keypoints; findCorners relies on this.
        matcher->knnMatch(object_descriptors, scene_descriptors, neighbours, 2, cv::noArray(),
                          false);
    } catch (const std::exception &) {
        return; /* descriptors OpenCV cannot compare match nothing */
    }
    for (const auto &row : neighbours) {
        // Distances 30 and 40 pass, as 30 is below 32; 35 and 40 fail as ambiguous. A row with a
        // single neighbour is dropped because there is nothing to compare it with.
        if (row.size() >= 2 && row[0].distance < MATCH_RATIO * row[1].distance)
            good_out.push_back(row[0]);
    }
}

bool ImageMatcher::findCorners(MatchImage object, MatchImage scene,
                               std::vector<cv::Point2f> &object_corners,
                               std::vector<cv::Point2f> &corners_out,
                               const std::vector<cv::DMatch> &good)
{
    std::vector<cv::Point2f> object_points;
    std::vector<cv::Point2f> scene_points;
    for (const auto &m : good) {
        object_points.push_back(object.keypoints[m.queryIdx].pt);
        scene_points.push_back(scene.keypoints[m.trainIdx].pt);
    }
    std::vector<cv::Point2f> mapped;
    cv::Mat inlier_mask;
    try {
        cv::Mat homography = cv::findHomography(object_points, scene_points, cv::RANSAC,
                                                HOMOGRAPHY_REPROJECTION_THRESHOLD, inlier_mask,
                                                HOMOGRAPHY_MAX_ITERATIONS, HOMOGRAPHY_CONFIDENCE);
        if (homography.empty())
            return false;
        // Stored before the threshold is tested, so a match refused with 7 inliers still reports
        // 7.
        inliers = cv::countNonZero(inlier_mask);
        if (inliers < MATCH_MIN_INLIERS)
            return false;
        inlier_object.clear();
        inlier_scene.clear();
        // The mask has one entry per pair in input order, so one index serves the mask and both
        // point lists, and the two inlier lists stay in step.
        for (size_t i = 0; i < object_points.size(); i++) {
            if (!inlier_mask.at<uchar>(static_cast<gint>(i)))
                continue;
            inlier_object.push_back(object_points[i]);
            inlier_scene.push_back(scene_points[i]);
        }
        const float width = static_cast<float>(object.image.cols);
        const float height = static_cast<float>(object.image.rows);
        // Clockwise from the top left, along the outer edge: for the reduced snapshot 0,0; 800,0;
        // 800,450; 0,450.
        object_corners = { cv::Point2f(0, 0), cv::Point2f(width, 0), cv::Point2f(width, height),
                           cv::Point2f(0, height) };
        // Maps the object's outline into scene pixels; the result may lie partly outside the
        // scene. The caller's corners are replaced only after this succeeds, so a failed match
        // leaves those of an earlier one in place.
        cv::perspectiveTransform(object_corners, mapped, homography);
    } catch (const std::exception &) {
        return false; /* no homography: no match */
    }
    corners_out = std::move(mapped);
    return true;
}

gint ImageMatcher::match(gint id)
{
    // Cleared first so that no early return leaves the inlier count or matched pair of an earlier
    // call behind.
    inliers = 0;
    matched_object = matched_scene = nullptr;
    // With at least two slots, the index count - 2 below is valid too. A slot whose image was not
    // fetched ends here.
    if (count <= 1 || id < 0 || id >= count || !images[id] || !images[count - 1])
        return 0;
    MatchImage *last = images[count - 1].get();
    MatchImage *prev = images[count - 2].get();
    if (last->is_remote != 1)
        return 0;
    last->computeFeatures();
    if (last->keypoints.empty())
        return 0;
    // A remote image in the slot before the last means that the full snapshot and its reduced copy
    // are both present.
    const bool two_snapshots = prev && prev->is_remote == 1;
    if (two_snapshots) {
        prev->computeFeatures();
        if (prev->keypoints.empty())
            return 0;
    }
    // Only sensor slots may be matched: with two sensors and two snapshots there are four slots,
    // and ids 2 and 3 are refused.
    if (id >= count - (two_snapshots ? 2 : 1)) {
        syslog(LOG_ERR, "ERR: match: id:%d doesn't exist!", id);
        return 0;
    }
    MatchImage *sensor = images[id].get();
    sensor->computeFeatures();
    if (sensor->keypoints.empty())
        return 0;

    /* A wide sensor is the scene of the reduced snapshot; any other sensor is searched for in the
     * full snapshot. */
    MatchImage *scene = nullptr;
    MatchImage *object = nullptr;
    // build_slots puts the reduced copy, with its wide flag 0, after the full snapshot. With both
    // present a wide sensor therefore takes the last slot and a narrow one the slot before it.
    if (sensor->wide) {
        scene = sensor;
        object = !two_snapshots || !last->wide ? last : prev;
    } else {
        object = sensor;
        scene = !two_snapshots || last->wide ? last : prev;
    }

    std::vector<cv::DMatch> good;
    matchDescriptors(good, scene->descriptors, object->descriptors);
    if (good.size() < MATCH_MIN_GOOD)
        return 0;
    std::vector<cv::Point2f> object_corners(4);
    if (!findCorners(*object, *scene, object_corners, corners, good))
        return 0;
    // Borrowed from the slots and set only on success, so non-NULL pointers tell
    // image_match_get_pairs that the inlier lists belong to this match. They are valid until the
    // matcher is destroyed.
    matched_object = object;
    matched_scene = scene;

    if (debug_categories() & DEBUG_MATCH) {
        syslog(LOG_DEBUG, "Match: %s image, found %d matches",
               sensor->wide ? "host in remote" : "remote in host", static_cast<gint>(good.size()));
        syslog(LOG_DEBUG, "Match: resulting corners %.0f,%.0f;%.0f,%.0f;%.0f,%.0f;%.0f,%.0f",
               corners[0].x, corners[0].y, corners[1].x, corners[1].y, corners[2].x, corners[2].y,
               corners[3].x, corners[3].y);
        syslog(LOG_DEBUG, "Match: %d inliers of %d matches", inliers,
               static_cast<gint>(good.size()));
    }
    return 1;
}

/* The bytes of RECORD decoded as grey, or an empty matrix when the picture is not the one asked
 * for or does not decode (why, in the match category). */
static cv::Mat decode_grey(const encoded_image &record)
{
    /* A sensor mounted on its side may deliver its picture turned. */
    const jpeg_expected_size expected = { record.asked_width, record.asked_height,
                                          !record.is_remote };
    cv::Mat image;
    g_autofree char *reason = nullptr;
    if (!jpeg_decode_grey(record.data, record.size, &expected, &image, &reason) &&
        (debug_categories() & DEBUG_MATCH))
        syslog(LOG_DEBUG, "Match: %s image refused: %s", record.is_remote ? "remote" : "sensor",
               reason);
    return image;
}

/* IMAGE scaled in place to WIDTH x HEIGHT; FALSE when OpenCV could not. */
static bool scale_to(cv::Mat &image, int width, int height)
{
    try {
        cv::resize(image, image, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

/* The image of RECORD ready for matching, wide sensor images scaled (SCALE_WIDE); empty when it
 * cannot be decoded or scaled.  *SOURCE: its size as decoded. */
static cv::Mat matching_image(const encoded_image &record, bool scale_wide, cv::Size *source)
{
    cv::Mat image = decode_grey(record);
    *source = image.size();
    if (image.empty() || !scale_wide)
        return image;
    // A 1280x960 grab becomes 960x720 and a turned 960x1280 one becomes 720x960, so the
    // proportions are kept. The source size was noted before this, for normalised to undo the
    // scaling.
    const bool landscape = image.cols > image.rows;
    if (!scale_to(image, landscape ? WIDE_MATCH_LONG_SIDE : WIDE_MATCH_SHORT_SIDE,
                  landscape ? WIDE_MATCH_SHORT_SIDE : WIDE_MATCH_LONG_SIDE))
        return cv::Mat();
    return image;
}

/* The slots of N records, or none (logged) when an image cannot be decoded. */
static bool build_slots(const encoded_image *images, gint n,
                        std::vector<std::unique_ptr<MatchImage>> &slots)
{
    bool wide_sensor = false;
    bool narrow_sensor = false;
    for (gint p = 0; p < n; p++) {
        const encoded_image &record = images[p];
        if (!record.data) {
            // The empty slot keeps the positions aligned, since a sensor's slot index is the id it
            // is matched by.
            slots.push_back(nullptr);
            continue;
        }
        // The last record is taken as the snapshot by its position and is not scaled in this loop.
        const bool sensor = p != n - 1;
        if (sensor) {
            wide_sensor = wide_sensor || record.wide;
            narrow_sensor = narrow_sensor || !record.wide;
        }
        cv::Size source;
        cv::Mat image = matching_image(record, sensor && record.wide, &source);
        // A picture that was never fetched only leaves a gap, but one that does not decode fails
        // the whole set.
        if (image.empty()) {
            syslog(LOG_ERR, "Error: Could not decode image!\n");
            return false;
        }
        slots.push_back(std::make_unique<MatchImage>(image, record.is_remote, record.wide, source));
    }
    if (!wide_sensor)
        return true;

    /* Wide sensors are searched for a reduced copy of the snapshot. */
    std::unique_ptr<MatchImage> reduced;
    // Decoded afresh from the JPEG bytes. Without a snapshot the reduced slot stays empty, and
    // match then returns 0 for every id.
    if (images[n - 1].data) {
        cv::Mat image = decode_grey(images[n - 1]);
        const cv::Size source = image.size();
        if (image.empty() || !scale_to(image, REDUCED_SNAPSHOT_WIDTH, REDUCED_SNAPSHOT_HEIGHT)) {
            syslog(LOG_ERR, "Error: Could not decode image!\n");
            return false;
        }
        // The source is the size before reduction, so points found in the copy normalise to the
        // same coordinates as in the full snapshot.
        reduced = std::make_unique<MatchImage>(image, 1, 0, source);
    }
    // Records wide, narrow, snapshot become the slots wide, narrow, full, reduced. With wide
    // sensors only, nothing uses the full snapshot and the reduced copy takes its slot.
    if (narrow_sensor)
        slots.push_back(std::move(reduced));
    else
        slots.back() = std::move(reduced);
    return true;
}

gint create_matcher(const encoded_image *images, gint n)
{
    // The old matcher goes first, so after a failure below there is none, and image_match returns
    // 0 rather than using old images.
    destroy_matcher();
    if (n <= 1) {
        syslog(LOG_ERR, "Error: Number of images <= 1, no sensor image!\n");
        return 0;
    }
    g_assert(images);
    try {
        std::vector<std::unique_ptr<MatchImage>> slots;
        if (!build_slots(images, n, slots))
            return 0;
        current_matcher = new ImageMatcher(std::move(slots));
        return 1;
    } catch (const std::exception &) {
        syslog(LOG_ERR, "Error: Could not decode image!\n");
        return 0;
    }
}

gint image_match(gint id)
{
    if (!current_matcher)
        return 0;
    try {
        return current_matcher->match(id);
    } catch (const std::exception &) {
        return 0;
    }
}

gint image_match_get_result(gint id, gfloat corners_out[8], gint *width_out, gint *height_out)
{
    g_assert(corners_out && width_out && height_out);
    ImageMatcher *matcher = current_matcher;
    if (!matcher) {
        syslog(LOG_ERR, "image_match_get_result: Error, could not get result! size != 4");
        return 0;
    }
    /* A slot without an image has no result either. */
    if (id < 0 || id >= matcher->count - 1 || !matcher->images[id]) {
        syslog(LOG_ERR, "image_match_get_result: Error, id:%d out of bounds!", id);
        return 0;
    }
    // These are the corners of the latest successful match whatever the id; the id only selects
    // the scene whose size is reported. Call this only after image_match returned 1 for the same
    // id.
    const std::vector<cv::Point2f> corners = matcher->corners;
    if (corners.size() != 4) {
        syslog(LOG_ERR, "image_match_get_result: Error, could not get result! size != 4");
        return 0;
    }
    const MatchImage *sensor = matcher->images[id].get();
    const MatchImage *last = matcher->images[matcher->count - 1].get();
    const MatchImage *prev = matcher->images[matcher->count - 2].get();
    // The scene as match chose it: a wide sensor is its own scene. For a narrow one the full
    // snapshot is recognised by its wide flag in the last slot, else the slot before the last is
    // taken.
    const MatchImage *scene = sensor->wide ? sensor : last && last->wide ? last : prev;
    if (!scene) {
        syslog(LOG_ERR, "image_match_get_result: Error, id:%d out of bounds!", id);
        return 0;
    }
    // x and y alternate, so the object's bottom right corner, k = 2, lands in entries 4 and 5.
    for (size_t k = 0; k < 4; k++) {
        corners_out[2 * k] = corners[k].x;
        corners_out[2 * k + 1] = corners[k].y;
    }
    *width_out = scene->image.cols;
    *height_out = scene->image.rows;
    return 1;
}

/* POINT of IMAGE in normalised coordinates of the picture as grabbed: a scaled image's pixel
 * centres lie where the scaling took them from. */
static void normalised(const MatchImage &image, const cv::Point2f &point, gdouble *x, gdouble *y)
{
    // The half pixel shifts make pixel centres, not edges, line up between the two sizes. For a
    // 1280 wide grab matched at 960, x = 479.5 gives u = 480 * 4/3 - 0.5 = 639.5 and a normalised
    // x of about -0.0008. The picture spans -1 to 1 and y is negated to point up.
    const gdouble sx = static_cast<gdouble>(image.source.width) / image.image.cols;
    const gdouble sy = static_cast<gdouble>(image.source.height) / image.image.rows;
    const gdouble u = (point.x + 0.5) * sx - 0.5, v = (point.y + 0.5) * sy - 0.5;
    *x = (u - image.source.width / 2.0) / (image.source.width / 2.0);
    *y = -(v - image.source.height / 2.0) / (image.source.height / 2.0);
}

guint image_match_get_pairs(gdouble **sensor_out, gdouble **snapshot_out, gint *sensor_width,
                            gint *sensor_height)
{
    g_assert(sensor_out && snapshot_out && sensor_width && sensor_height);
    *sensor_out = *snapshot_out = nullptr;
    const ImageMatcher *matcher = current_matcher;
    // Without a successful latest match both arrays stay NULL and the sizes are left unwritten.
    if (!matcher || !matcher->matched_object || !matcher->matched_scene)
        return 0;
    // A narrow sensor was the object and a wide one the scene. Sorting the roles out here means
    // that callers get sensor and snapshot points the same way round for both.
    const bool sensor_is_object = !matcher->matched_object->is_remote;
    const MatchImage &sensor = sensor_is_object ? *matcher->matched_object
                                                : *matcher->matched_scene;
    const MatchImage &snapshot = sensor_is_object ? *matcher->matched_scene
                                                  : *matcher->matched_object;
    const std::vector<cv::Point2f> &sensor_points = sensor_is_object ? matcher->inlier_object
                                                                     : matcher->inlier_scene;
    const std::vector<cv::Point2f> &snapshot_points = sensor_is_object ? matcher->inlier_scene
                                                                       : matcher->inlier_object;
    // The sizes reported are those used for matching, such as 960x720, although the coordinates
    // refer to the grabbed picture. The caller owns both arrays and releases them with g_free.
    const guint count = static_cast<guint>(sensor_points.size());
    *sensor_width = sensor.image.cols;
    *sensor_height = sensor.image.rows;
    *sensor_out = g_new(gdouble, 2 * count);
    *snapshot_out = g_new(gdouble, 2 * count);
    for (guint i = 0; i < count; i++) {
        normalised(sensor, sensor_points[i], &(*sensor_out)[2 * i], &(*sensor_out)[2 * i + 1]);
        normalised(snapshot, snapshot_points[i], &(*snapshot_out)[2 * i],
                   &(*snapshot_out)[2 * i + 1]);
    }
    return count;
}

gint image_match_get_inliers(void)
{
    // 0 also when the latest match stopped before a homography was fitted.
    return current_matcher ? current_matcher->inliers : 0;
}

void destroy_matcher(void)
{
    // Deleting NULL does nothing, so repeated calls are fine. Resetting the pointer is what lets
    // the other functions see that the matcher is gone.
    delete current_matcher;
    current_matcher = nullptr;
}
