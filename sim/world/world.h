#pragma once
/*
 * The simulated world seen from the camera's mounting point: one 360-degree surround (an
 * equirectangular panorama), the remote PTZ camera and the four host sensors, and the renderer
 * that shows what any of them sees.
 *
 * Angles are degrees in the PTZ camera's own frame, the one in which it reports and accepts
 * positions.  Pan grows to the right (clockwise seen from above), in (-180, 180]; tilt grows
 * upwards, 0 at the horizon, -90 straight down.  The direction of (pan, tilt) is
 *     d = (cos(tilt) sin(pan), sin(tilt), cos(tilt) cos(pan))      (x right, y up, z ahead)
 *
 * Camera model (shared with the geometry library in platform/gimbalgeo): a pinhole whose optical
 * axis points at (pan, tilt), turned by roll about that axis (positive roll turns the image
 * clockwise as the viewer sees it).  For an image of width w and height h with fields of view
 * hfov and vfov, the focal lengths are fx = (w / 2) / tan(hfov / 2) and fy = (h / 2) / tan(vfov / 2)
 * and pixel (u, v) (u to the right, v down, continuous, pixel (w/2, h/2) on the axis, pixel index i
 * sampled at coordinate i) looks along
 *     f + ((u - w/2) / fx) r - ((v - h/2) / fy) up
 * with f the axis, r = (cos pan, 0, -sin pan) and up = f x r before roll is applied.
 */
#include <glib.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#define WORLD_SENSOR_COUNT 4

struct world_resolution {
    int width;
    int height;
};

struct world_ptz {
    double pan;            /* pose when the scene starts */
    double tilt;
    double reference_hfov; /* horizontal field of view at the zoom in use, degrees */
    std::vector<world_resolution> resolutions; /* offered snapshot sizes, in the camera's order */
    double speed;          /* degrees per second along the larger of the pan and tilt distances */
    double ready_after;    /* seconds after start until it reports ready */
};

struct world_sensor {
    double pan;  /* true direction of the image centre */
    double tilt;
    double roll;
    double hfov; /* true fields of view of the lens at its wide end */
    double vfov;
    int width;   /* native image size */
    int height;
    int mounting_rotation; /* 0, 90, 180 or 270 */
};

struct world_realism {
    double noise_sigma;         /* grey levels of Gaussian sensor noise; 0 = off */
    double exposure[WORLD_SENSOR_COUNT + 1]; /* brightness gain per sensor, then the PTZ camera; 1 = off */
    double distortion_k1;       /* radial lens distortion of the host sensors; 0 = off */
};

struct world_scene {
    std::string panorama;   /* image file; empty = generated from seed */
    guint32 seed;
    int panorama_width;     /* of the generated panorama (height is half of it) */
    world_ptz ptz;
    world_sensor sensors[WORLD_SENSOR_COUNT];
    world_realism realism;
};

/* The scene that ships with the simulated camera. */
void world_scene_default(world_scene *scene);
/* Reads a scene file (documented in docs/scene-format.md); values it leaves out keep the default. */
gboolean world_scene_load(const char *path, world_scene *scene, GError **error);

struct world;

/* Loads or generates the panorama.  NULL with error when the panorama cannot be had. */
world *world_new(const world_scene *scene, GError **error);
void world_free(world *world);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(world, world_free)
const world_scene *world_get_scene(const world *world);

/* What a camera at (pan, tilt, roll) with the given fields of view and size sees (BGR, 8 bit). */
cv::Mat world_render(const world *world, double pan, double tilt, double roll, double hfov, double vfov,
                     int width, int height);
/* The same for host sensor `sensor` (0..3) at its mounting, with its realism settings. */
cv::Mat world_render_sensor(const world *world, int sensor, int width, int height);
/* The PTZ camera's view at (pan, tilt), with its field of view for that image size. */
cv::Mat world_render_ptz(const world *world, double pan, double tilt, int width, int height);
/* JPEG with the camera's compression setting (0..100, higher = smaller file, as on the camera). */
gboolean world_encode_jpeg(const cv::Mat &image, int compression, std::vector<guchar> *jpeg, GError **error);

/* Ground truth: the pan and tilt at which pixel (u, v) of sensor `sensor`'s image of the given size
 * lies; the image centre gives the sensor's own pan and tilt. */
void world_sensor_pixel_direction(const world *world, int sensor, double u, double v, int width, int height,
                                  double *pan, double *tilt);
/* Vertical field of view of the PTZ camera for an image of the given size. */
double world_ptz_vfov(const world *world, int width, int height);
