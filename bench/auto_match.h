#pragma once
/*
 * What the automatic calibration's benchmarks share: the service's matching steps redone in a
 * plain loop with the same OpenCV calls and parameters (decode, scale, AKAZE, brute-force kNN with
 * the 0.8 ratio test, RANSAC homography, corner transform), the outline's score and centre as the
 * service computes them, and the simulated world's verdict on a match: how far the centre it
 * found lies from where that centre truly is, and whether the PTZ camera at a grid position sees
 * the sensor at all.
 */
#include "workflow/auto/auto_parameters.h"
#include "world.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

/* The grid, the image sizes and the matcher's settings are the service's own (auto_parameters.h). */
/* A match whose centre lies further than this from the truth is false. */
#define AUTO_FALSE_MATCH_DEGREES 1.0

struct auto_features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

struct auto_match {
    int good = 0;            /* ratio-tested matches */
    bool homography = false; /* fitted (needs MATCH_MIN_GOOD) */
    int inliers = 0;         /* RANSAC inliers of the fitted homography */
    float corners[8] = {};   /* the object's corners in the scene, x before y */
};

/* The snapshot size the service chooses from the camera's list (the last entry between the second
 * and the next-to-last that is at least 720 high, else the first). */
world_resolution auto_snapshot_size(const world_ptz &ptz);
/* The grey image of JPEG bytes (empty when they do not decode). */
cv::Mat auto_decode(const std::vector<guchar> &jpeg);
/* A sensor image as the matcher keeps it: scaled to 960x720 (720x960 when taller) when wide. */
cv::Mat auto_sensor_image(const std::vector<guchar> &jpeg, bool wide);
/* The reduced snapshot: the snapshot decoded again and scaled to 800x450. */
cv::Mat auto_reduced_snapshot(const std::vector<guchar> &jpeg);
auto_features auto_compute_features(const cv::Mat &image);
/* The object's outline in the scene, as the service's matcher finds it. */
auto_match auto_match_features(const auto_features &object, int object_width, int object_height,
                               const auto_features &scene);

/* The service's score (0 to 100) of an outline in a scene of width x height. */
int auto_outline_score(const float corners[8], int width, int height, double sensor_hfov,
                       double ptz_hfov, bool wide);
/* Where the outline's diagonals cross (not rounded); FALSE when they do not cross. */
gboolean auto_outline_centre(const float corners[8], double *x, double *y);

/* Angle in degrees between two directions given as pan and tilt. */
double auto_sphere_distance(double pan1, double tilt1, double pan2, double tilt2);
/*
 * How far, in degrees, the centre of a match lies from the truth.  A narrow sensor's image is
 * searched in the PTZ snapshot (width x height) taken at (ptz_pan, ptz_tilt): its centre should
 * lie where the sensor's image centre is.  A wide sensor's own image (width x height) is searched
 * for the reduced snapshot: its centre should lie where the PTZ camera points.  -1 when the
 * diagonals do not cross.
 */
double auto_match_error(const world *world, int sensor, bool wide, double ptz_pan, double ptz_tilt,
                        const float corners[8], int width, int height);
/* The share (0 to 1) of the smaller of the two images that lies inside the other when the PTZ
 * camera (1280x720) is at (ptz_pan, ptz_tilt): of a narrow sensor's image inside the PTZ view, of
 * the PTZ view inside a wide sensor's image. */
double auto_grid_share(const world *world, int sensor, double ptz_pan, double ptz_tilt);
/* Whether any part of the sensor's image lies in the PTZ camera's view at (ptz_pan, ptz_tilt). */
gboolean auto_grid_sees(const world *world, int sensor, double ptz_pan, double ptz_tilt);
