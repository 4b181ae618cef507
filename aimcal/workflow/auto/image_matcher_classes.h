#pragma once
/*
 * The matcher's two classes behind the plain functions of image_matcher.h, for the functions
 * themselves and for tests that look at the slots or hand a matcher features of their own.
 *
 * Roles: in one match the scene is the image searched in, the object the image whose outline is
 * searched for; the result's corners are in scene pixels.
 */
#include <glib.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

/* One decoded image ready for matching. */
class MatchImage {
public:
    /* IMAGE: decoded 8-bit grey, after any scaling; kept as a deep copy.  SOURCE: its size as
     * grabbed, before scaling (empty: IMAGE's own). */
    MatchImage(const cv::Mat &image, gint is_remote, gint wide, cv::Size source = cv::Size());
    /* A copy shares the pixels and descriptors and copies the keypoint list. */
    MatchImage(const MatchImage &other) = default;
    MatchImage &operator=(const MatchImage &other) = default;

    /* AKAZE keypoints and descriptors, unless the descriptors are there already.  An image without
     * features keeps both empty, and the next call tries again. */
    void computeFeatures();

    cv::Mat image;
    cv::Mat descriptors; /* one row per keypoint; empty until features were found */
    std::vector<cv::KeyPoint> keypoints;
    cv::Size source; /* the picture's size as grabbed */
    gint is_remote;  /* 1 for a PTZ snapshot */
    gint wide;       /* the record's wide flag; 0 for the reduced snapshot */
};

/* The matcher of one calibration attempt. */
class ImageMatcher {
public:
    /* IMAGES: the slots (NULL where no image was fetched), taken over. */
    explicit ImageMatcher(std::vector<std::unique_ptr<MatchImage>> images);

    /* Matches the sensor slot ID against its snapshot: 1 with new corners, 0 without. */
    gint match(gint id);
    /* GOOD_OUT: the ratio-tested nearest neighbours of the object's descriptors among the
     * scene's (queryIdx the object keypoint, trainIdx the scene keypoint), in row order. */
    void matchDescriptors(std::vector<cv::DMatch> &good_out, const cv::Mat &scene_descriptors,
                          const cv::Mat &object_descriptors);
    /* The homography of GOOD from object to scene keypoints, and OBJECT_CORNERS (set to the
     * object's four corners) mapped through it into CORNERS_OUT.  FALSE when there is none or
     * fewer than MATCH_MIN_INLIERS of GOOD agree with it. */
    bool findCorners(MatchImage object, MatchImage scene, std::vector<cv::Point2f> &object_corners,
                     std::vector<cv::Point2f> &corners_out, const std::vector<cv::DMatch> &good);

    gint count; /* number of slots, fixed at creation */
    std::vector<std::unique_ptr<MatchImage>> images;
    std::vector<cv::Point2f> corners; /* of the last successful match: none before, then four */
    /* The last successful match's RANSAC inliers, object and scene keypoints alike, and the two
     * images they lie in. */
    std::vector<cv::Point2f> inlier_object, inlier_scene;
    const MatchImage *matched_object = nullptr, *matched_scene = nullptr;
    gint inliers =
        0; /* RANSAC inliers of the homography of the last match, 0 when none was fitted */
};

/* The matcher of the running attempt, or NULL; the calibration thread's only. */
extern ImageMatcher *current_matcher;
