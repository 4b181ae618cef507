#pragma once
/* What the world's own sources share: the world record and the camera model in double precision. */
#include "world.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

/* One camera view: pose, fields of view along the image's width and height, size, lens. */
struct world_view {
    double pan, tilt, roll; /* degrees */
    double hfov, vfov;      /* degrees */
    int width, height;
    double k1; /* radial distortion, world_realism's model; 0 = pinhole */
};

/* A camera's orthonormal frame: axis f, right r', up up' (after roll), as world.h defines them. */
struct world_frame {
    double f[3], r[3], up[3];
};

void world_frame_of(double pan, double tilt, double roll, world_frame *frame);
/* Direction (unit vector) of pixel (u, v) of a view. */
void world_view_ray(const world_view &view, double u, double v, double ray[3]);
/* Pixel of a direction; FALSE when it lies behind the camera. */
gboolean world_view_pixel(const world_view &view, const double ray[3], double *u, double *v);
void world_direction_of(double pan, double tilt, double d[3]);
void world_pantilt_of(const double d[3], double *pan, double *tilt);

/* A precomputed remap table for one view, ready for cv::remap (fixed-point form). */
struct world_map {
    world_view view;
    int level;    /* panorama level it samples */
    cv::Mat map1; /* CV_16SC2 */
    cv::Mat map2; /* CV_16UC1 */
    size_t bytes() const { return map1.total() * map1.elemSize() + map2.total() * map2.elemSize(); }
};

struct world {
    world_scene scene;
    /* Level 0 is the panorama, each further level half the size of the one before.  Each level is
     * stored padded by WORLD_PAD pixels on every side (wrapped in pan, continued across the poles),
     * so that bilinear sampling anywhere inside needs no border rule. */
    mutable std::vector<cv::Mat> padded;
    mutable std::vector<cv::Mat>
        levels; /* the unpadded part of each padded level (headers into it) */
    /* A generated panorama is made on first use, so a simulator that never renders starts at once. */
    mutable std::once_flag levels_built;
    cv::Mat source; /* a loaded panorama until the levels are built */

    /* The sensors' poses now (world_sensor_pose), behind their own lock: renders on any thread
     * read them while a knock changes them. */
    mutable std::mutex pose_lock;
    world_pose poses[WORLD_SENSOR_COUNT];

    mutable std::mutex cache_lock;
    mutable std::list<std::shared_ptr<const world_map>> cache; /* most recent first */
    mutable size_t cache_bytes = 0;
    mutable std::atomic<guint64> frames{ 0 }; /* for the noise of each rendered frame */
};

#define WORLD_PAD 2

/* The panorama levels, built on first use (any thread). */
const std::vector<cv::Mat> &world_levels(const world *world);
const std::vector<cv::Mat> &world_padded_levels(const world *world);

/* Generates the default surround for a seed (BGR, width x width/2). */
cv::Mat world_generate_panorama(guint32 seed, int width);
/* Lays the periodic facade of WORLD_PATTERN_TILES over a panorama (BGR, W x W/2), in place. */
void world_apply_tiles(cv::Mat *panorama);
/* Sets every sensor's pose to the scene's. */
void world_init_poses(world *world);
/* Pads a level as `padded` describes. */
cv::Mat world_pad_panorama(const cv::Mat &panorama);
