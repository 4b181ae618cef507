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
 * clockwise as the viewer sees it: a spot straight above the image centre at roll 0 appears up
 * and to the right of it at a positive roll).  For an image of width w and height h with fields
 * of view hfov and vfov, the focal lengths are fx = (w / 2) / tan(hfov / 2) and
 * fy = (h / 2) / tan(vfov / 2) and pixel (u, v) (u to the right, v down, continuous, pixel
 * (w/2, h/2) on the axis, pixel index i sampled at coordinate i) looks along
 *     f + ((u - w/2) / fx) r' - ((v - h/2) / fy) up'
 * with f the axis, r = (cos pan, 0, -sin pan), up = f x r, and after roll
 *     r' = cos(roll) r + sin(roll) up,   up' = cos(roll) up - sin(roll) r.
 *
 * The panorama: column x, row y of a W x H image (H = W / 2) is sampled at
 *     pan = -180 + (x + 0.5) * 360 / W,   tilt = 90 - (y + 0.5) * 180 / H
 * (left edge pan -180, centre column pan 0, top edge straight up, bottom edge straight down).
 *
 * Every function may be called from any thread; the renderer keeps its caches behind a lock.
 */
#include <glib.h>

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#define WORLD_SENSOR_COUNT 4

/* Errors of this module: scene files and values, panoramas, encoding. */
#define WORLD_ERROR (world_error_quark())
GQuark world_error_quark(void);
enum world_error_code {
    WORLD_ERROR_SCENE,    /* a scene value is missing, malformed or out of range */
    WORLD_ERROR_PANORAMA, /* the panorama file cannot be read or is not equirectangular */
    WORLD_ERROR_ENCODE,   /* an image cannot be encoded */
    WORLD_ERROR_KNOCK,    /* a knock is not finite or would tilt a sensor beyond -90..90 */
};

struct world_resolution {
    int width;
    int height;
};

struct world_ptz {
    double pan; /* pose when the scene starts */
    double tilt;
    double reference_hfov; /* horizontal field of view at the zoom in use, degrees, at every size;
                            * the pixels are square, so the vertical one follows from the size */
    std::vector<world_resolution> resolutions; /* offered snapshot sizes, in the camera's order */
    double speed;       /* degrees per second along the larger of the pan and tilt distances */
    double ready_after; /* seconds after start until it reports ready */
};

/*
 * A host sensor.  pan, tilt and roll are those of the image the firmware delivers: the firmware's
 * auto rotation turns a sensor mounted at 90, 180 or 270 degrees back upright, so the delivered
 * image always shows the scene upright; at 90 and 270 it is a portrait image (native height x
 * native width) whose horizontal field of view is the lens's vfov and vertical one its hfov.
 * At any requested size the delivered image keeps its horizontal field of view and the native
 * pixel aspect; a size of another aspect than the (rotated) native one crops or extends it
 * vertically.
 */
struct world_sensor {
    double pan; /* true direction of the image centre when the scene starts (world_sensor_pose) */
    double tilt;
    double roll;
    double
        hfov; /* true fields of view of the lens at its wide end, along the native width and height */
    double vfov;
    int width; /* native image size */
    int height;
    int mounting_rotation; /* 0, 90, 180 or 270 */
    /* This lens's radial distortion (world_realism's model); unset = the realism default. */
    std::optional<double> distortion_k1;
    /* The horizontal field of view the lens service reports (nominal lenses are off by a percent or
     * two); unset = the true hfov.  The reported vfov follows with the lens's own aspect
     * (world_sensor_reported_fov). */
    std::optional<double> reported_hfov;
};

/* What the panorama shows: the generated surround, or the surround under a periodic facade of
 * tiles (regular windows every few degrees, the same in every direction), hard to match. */
enum world_pattern {
    WORLD_PATTERN_NATURAL,
    WORLD_PATTERN_TILES,
};

struct world_realism {
    double noise_sigma; /* grey levels of Gaussian sensor noise, every camera; 0 = off */
    double exposure[WORLD_SENSOR_COUNT +
                    1]; /* brightness gain per sensor, then the PTZ camera; 1 = off */
    /* Radial lens distortion of the host sensors; 0 = off.  With normalised image coordinates
     * (a, b) = ((u - w/2) / fx, (v - h/2) / fy), a pixel looks along the pinhole ray of
     * (a, b) * (1 + k1 * (a^2 + b^2)): k1 > 0 is barrel distortion (the image edges see further out
     * than hfov and vfov say), k1 < 0 pincushion.  The default of every sensor; a sensor's own
     * distortion_k1 overrides it. */
    double distortion_k1;
    /* Little texture, every camera: a Gaussian blur of blur_sigma pixels (0 = off), then a blend
     * of fog (0 = off, 1 = nothing but grey) toward a flat grey. */
    double blur_sigma;
    double fog;
};

struct world_scene {
    std::string panorama; /* image file; empty = generated from seed */
    guint32 seed;
    int panorama_width; /* of the generated panorama (height is half of it) */
    world_pattern pattern;
    world_ptz ptz;
    world_sensor sensors[WORLD_SENSOR_COUNT];
    world_realism realism;
};

/* The scene that ships with the simulated camera (sim/scenes/default.scene). */
void world_scene_default(world_scene *scene);
/* Reads a scene file (documented in docs/scene-format.md); values it leaves out keep the default.
 * On failure the error names the file (and the group and key at fault) and `scene` is unchanged. */
gboolean world_scene_load(const char *path, world_scene *scene, GError **error);
/* Checks every value of a scene (ranges, resolutions, mounting); the error names the value. */
gboolean world_scene_validate(const world_scene *scene, GError **error);
/* The scene as scene-file text that world_scene_load reads back to the same values (g_free it). */
gchar *world_scene_to_data(const world_scene *scene);
/* vfov of a lens with square pixels: 2 atan(tan(hfov / 2) * height / width). */
double world_square_vfov(double hfov, int width, int height);
/* The distortion k1 of sensor `sensor` (0..3): its own, else the realism default. */
double world_sensor_k1(const world_scene *scene, int sensor);
/* The fields of view the lens service reports for sensor `sensor`: reported_hfov (else hfov) and
 * 2 atan(tan(reported_hfov / 2) * tan(vfov / 2) / tan(hfov / 2)). */
void world_sensor_reported_fov(const world_scene *scene, int sensor, double *hfov, double *vfov);

struct world;

/* A host sensor's pose: pan, tilt and roll of its delivered image, as in world_sensor. */
struct world_pose {
    double pan;
    double tilt;
    double roll;
};

/* Loads or generates the panorama.  NULL with error when the panorama cannot be had or the scene
 * is invalid (world_scene_validate). */
world *world_new(const world_scene *scene, GError **error);
void world_free(world *world);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(world, world_free)
/* The scene as given to world_new; a knocked sensor's pose now is world_sensor_pose's. */
const world_scene *world_get_scene(const world *world);
/* The panorama (BGR, 8 bit, W x W/2), borrowed for the life of the world. */
cv::Mat world_get_panorama(const world *world);

/* What a camera at (pan, tilt, roll) with the given fields of view and size sees (BGR, 8 bit), with
 * no realism settings.  The render functions take sizes of 1 to 16384 a side and fields of view
 * strictly between 0 and 180; anything else is a programming error (a critical warning and an
 * empty image).  Remap tables are cached: asking again for a view seen recently costs only the
 * resampling. */
cv::Mat world_render(const world *world, double pan, double tilt, double roll, double hfov,
                     double vfov, int width, int height);
/* The same for host sensor `sensor` (0..3) at its mounting, with its realism settings.  The size
 * is that of the delivered (upright) image; see world_sensor. */
cv::Mat world_render_sensor(const world *world, int sensor, int width, int height);
/* The PTZ camera's view at (pan, tilt), with its field of view for that image size. */
cv::Mat world_render_ptz(const world *world, double pan, double tilt, int width, int height);
/* JPEG with the camera's compression setting (0..100, higher = smaller file, as on the camera;
 * JPEG quality 100 - compression, at least 1).  FALSE with error for an empty image or a setting outside 0..100. */
gboolean world_encode_jpeg(const cv::Mat &image, int compression, std::vector<guchar> *jpeg,
                           GError **error);
/* Rewrites the size that JPEG's frame header claims to WIDTH x HEIGHT (1 to 65535 each), leaving
 * the data as it is, so that the file lies about its size; FALSE when it has no frame header. */
gboolean world_jpeg_claim_size(std::vector<guchar> *jpeg, int width, int height);

/*
 * Knocks: a host sensor turned on its mount while the world runs (so that a calibration stored
 * for it goes stale).  A sensor starts at its scene pose (pan0, tilt0, roll0); a knock by
 * (pan, tilt, roll) adds each angle to the pose it has now:
 *     (world_wrap_pan(pan0 + pan), tilt0 + tilt, world_wrap_pan(roll0 + roll))
 * In the camera model above, that turns the sensor's frame (r', up', f) by `roll` about its optical
 * axis f, then by `tilt` (upwards) about its horizontal axis r, then by `pan` (to the right) about
 * the vertical y axis, each axis as it lay before the knock.  A knock of 0, 0, 0 changes nothing;
 * two knocks give the pose of one by their sums (up to rounding).  A knock that is not finite or
 * whose tilt would leave -90..90 is refused (WORLD_ERROR_KNOCK) and the pose stays.  Thread-safe.
 *
 * From the moment a knock returns, every ground-truth and render function of the sensor follows
 * the new pose (a frame whose rendering began before may still show the old one); remap tables are
 * keyed by the pose, so one made for the old pose never serves the new one.
 */
/* The sensor's pose now: its scene pose, turned by the knocks since. */
world_pose world_sensor_pose(const world *world, int sensor);
gboolean world_sensor_knock(world *world, int sensor, double pan, double tilt, double roll,
                            GError **error);
/* Puts sensor `sensor` back at its scene pose. */
void world_sensor_unknock(world *world, int sensor);

/* Ground truth: the pan and tilt at which pixel (u, v) of sensor `sensor`'s image of the given size
 * lies (roll, mounting and lens distortion included); the image centre gives the sensor's own pan
 * and tilt. */
void world_sensor_pixel_direction(const world *world, int sensor, double u, double v, int width,
                                  int height, double *pan, double *tilt);
/* Where the direction (pan, tilt) lies in sensor `sensor`'s image of the given size; FALSE when it
 * lies behind the sensor (the pixel may lie outside the image). */
gboolean world_sensor_direction_pixel(const world *world, int sensor, double pan, double tilt,
                                      int width, int height, double *u, double *v);
/* Fields of view of sensor `sensor`'s delivered image of the given size. */
void world_sensor_fov(const world *world, int sensor, int width, int height, double *hfov,
                      double *vfov);
/* Vertical field of view of the PTZ camera for an image of the given size. */
double world_ptz_vfov(const world *world, int width, int height);
/* Ground truth for the PTZ camera at (ptz_pan, ptz_tilt): the direction of pixel (u, v) of its
 * image of the given size, and back (FALSE when the direction lies behind the camera). */
void world_ptz_pixel_direction(const world *world, double ptz_pan, double ptz_tilt, double u,
                               double v, int width, int height, double *pan, double *tilt);
gboolean world_ptz_direction_pixel(const world *world, double ptz_pan, double ptz_tilt, double pan,
                                   double tilt, int width, int height, double *u, double *v);

/* PTZ movement at the scene's speed: both axes move together, pan the short way round, and the
 * move takes max(|pan distance|, |tilt distance|) / speed seconds. */
double world_ptz_move_seconds(const world *world, double from_pan, double from_tilt, double to_pan,
                              double to_tilt);
/* The pose `elapsed` seconds after a move from (from_pan, from_tilt) to (to_pan, to_tilt) began
 * (the target itself once the move is over); the pan in (-180, 180]. */
void world_ptz_pose_at(const world *world, double from_pan, double from_tilt, double to_pan,
                       double to_tilt, double elapsed, double *pan, double *tilt);

/* The same direction as a pan in (-180, 180]. */
double world_wrap_pan(double pan);
