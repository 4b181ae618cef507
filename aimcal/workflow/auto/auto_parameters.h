#pragma once
/*
 * The automatic calibration's fixed numbers: the grid the PTZ camera walks, the sizes at which
 * images are grabbed and matched, and the matcher's settings and thresholds.  The benchmarks and
 * tests that redo the service's steps take them from here.
 */
#include <glib.h>

/* The grid, walked tilt row by tilt row: degrees in the PTZ camera's space 2. */
inline constexpr gdouble auto_grid_pans[] = { 30, 150, -90, 90, -150, -30 };
inline constexpr gdouble auto_grid_tilts[] = { -35, 0, -70 };
inline constexpr gint auto_grid_pan_count = G_N_ELEMENTS(auto_grid_pans);
inline constexpr gint auto_grid_tilt_count = G_N_ELEMENTS(auto_grid_tilts);
inline constexpr gint auto_grid_size = auto_grid_pan_count * auto_grid_tilt_count;

/* The snapshot: the last entry of the PTZ camera's resolution list between the second and the
 * next-to-last that is at least this high, else the first. */
#define SNAPSHOT_MIN_HEIGHT 720

/* A sensor's grab. */
#define WIDE_GRAB_WIDTH 1280
#define WIDE_GRAB_HEIGHT 960
#define NARROW_GRAB_WIDTH 800
#define NARROW_GRAB_HEIGHT 600
/* A wide sensor's grab is matched at this size, or its portrait counterpart. */
#define WIDE_MATCH_LONG_SIDE 960
#define WIDE_MATCH_SHORT_SIDE 720
/* The copy of the snapshot that wide sensors are searched for. */
#define REDUCED_SNAPSHOT_WIDTH 800
#define REDUCED_SNAPSHOT_HEIGHT 450

/* AKAZE (MLDB descriptors of full size over three channels, Perona-Malik g2 diffusion). */
#define FEATURE_DESCRIPTOR_SIZE 0
#define FEATURE_DESCRIPTOR_CHANNELS 3
#define FEATURE_THRESHOLD 0.001f
#define FEATURE_OCTAVES 4
#define FEATURE_OCTAVE_LAYERS 4
/* The nearest neighbour must be strictly closer than this share of the second nearest. */
#define MATCH_RATIO 0.8f
/* Fewest ratio-tested matches for which a homography is fitted. */
#define MATCH_MIN_GOOD 20
#define HOMOGRAPHY_REPROJECTION_THRESHOLD 3.0
#define HOMOGRAPHY_MAX_ITERATIONS 2000
#define HOMOGRAPHY_CONFIDENCE 0.995
/* A homography with fewer RANSAC inliers than this among the ratio-tested matches is no match:
 * chance matches between images of different places agree with one only by a handful.  The
 * automatic calibration's benchmark sets it where true and false matches separate. */
#define MATCH_MIN_INLIERS 12
