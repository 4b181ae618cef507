#pragma once
/*
 * The world tests' geometry: the default world (generated once per test process), an independent
 * pinhole model written from world.h's formulas (never the renderer's own code), and a spot finder
 * that tells where a patch of one image lies in another.
 */
#include "world.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace world_test {

/* The default scene's world, made on first use and kept for the process. */
const world *default_world();

/* A pinhole camera as world.h defines it, optionally with the realism's radial distortion. */
struct pinhole {
    double pan, tilt, roll; /* degrees */
    double hfov, vfov;      /* degrees */
    int width, height;
    double k1 = 0.0;

    /* Unit direction of pixel (u, v). */
    void ray(double u, double v, double out[3]) const;
    /* Pixel of a direction; false when behind the camera. */
    bool project(const double ray[3], double *u, double *v) const;
};

void direction(double pan, double tilt, double out[3]);
void pantilt(const double d[3], double *pan, double *tilt);

/* Grey copy of a BGR image, as the calibration's matcher sees it. */
cv::Mat grey(const cv::Mat &bgr);

/* Pixels whose neighbourhood (radius r) is textured (grey standard deviation above min_std), one near
 * each corner (within `margin` of it), one near the centre of each edge, and `inner` more spread
 * over the image. */
std::vector<cv::Point> textured_points(const cv::Mat &grey_image, int r, int margin, int inner,
                                       double min_std = 12.0);

/* Where the spot of image A around pixel (a_u, a_v) lies in image B, searching a window of
 * +-search pixels around (b_u, b_v).  The patch of A (radius r) is first brought to B's local shape
 * (rotation and scale about its own centre, from the two camera models at that spot) so that the
 * comparison is at matching scale and orientation; the shape warp is anchored at the patch centre,
 * so it does not decide where the spot is found.  Returns the position in B (sub-pixel) and the
 * correlation score in *score. */
cv::Point2d locate_spot(const cv::Mat &a_grey, const pinhole &a, double a_u, double a_v,
                        const cv::Mat &b_grey, const pinhole &b, double b_u, double b_v, int r,
                        int search, double *score);

} // namespace world_test
