/* Scenes: the default one, scene files (docs/scene-format.md), checks. */
#include "world_internal.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>

// The second argument names the function this defines, world_error_quark(); the first only becomes
// the text of the error domain, spaces included.
G_DEFINE_QUARK(world - error - quark, world_error)

static const char *const sensor_groups[WORLD_SENSOR_COUNT] = { "sensor0", "sensor1", "sensor2",
                                                               "sensor3" };

// Gives the vertical field that makes pixels square: the tangents of the half angles, not the
// angles, are in the ratio of the sides. A field of 90 degrees at 16:9 gives 2 * atan(0.5625) =
// 58.7. Width must not be zero.
double world_square_vfov(double hfov, int width, int height)
{
    return 2.0 * std::atan(std::tan(hfov * M_PI / 360.0) * height / width) * 180.0 / M_PI;
}

// A sensor's own value wins even when it is 0, which switches distortion off for that sensor
// alone; one without a value takes the realism default.
double world_sensor_k1(const world_scene *scene, int sensor)
{
    g_return_val_if_fail(scene && sensor >= 0 && sensor < WORLD_SENSOR_COUNT, 0.0);
    return scene->sensors[sensor].distortion_k1.value_or(scene->realism.distortion_k1);
}

// What the camera says about its lens, which may differ from the fields that world_sensor_fov()
// renders with. A reported horizontal field keeps the true ratio of the tangents: a lens of 80 x
// 64.4 degrees reported as 60 is given 46.8 vertically. Without one, both true values are
// returned.
void world_sensor_reported_fov(const world_scene *scene, int sensor, double *hfov, double *vfov)
{
    g_return_if_fail(scene && sensor >= 0 && sensor < WORLD_SENSOR_COUNT && hfov && vfov);
    const world_sensor &s = scene->sensors[sensor];
    *hfov = s.reported_hfov.value_or(s.hfov);
    *vfov = s.reported_hfov
                ? 2.0 *
                      std::atan(std::tan(*hfov * M_PI / 360.0) * std::tan(s.vfov * M_PI / 360.0) /
                                std::tan(s.hfov * M_PI / 360.0)) *
                      180.0 / M_PI
                : s.vfov;
}

// Sets every part of the sensor that the rest of the code here reads, clearing the optional values
// too, so a scene that was used before does not keep an old override.
static void set_sensor(world_sensor *sensor, double pan, double tilt, double roll, double hfov)
{
    sensor->pan = pan;
    sensor->tilt = tilt;
    sensor->roll = roll;
    sensor->hfov = hfov;
    sensor->width = 1280;
    sensor->height = 960;
    sensor->vfov = world_square_vfov(hfov, sensor->width, sensor->height);
    sensor->mounting_rotation = 0;
    sensor->distortion_k1.reset();
    sensor->reported_hfov.reset();
}

// These are also the values a scene file falls back on, since world_scene_load() starts from them
// and changes only what the file names.
void world_scene_default(world_scene *scene)
{
    g_return_if_fail(scene);
    scene->panorama.clear();
    scene->seed = 1;
    // Gives 22.8 pixels a degree. It is a multiple of 256, as world_scene_validate() demands of a
    // generated panorama.
    scene->panorama_width = 8192;
    scene->pattern = WORLD_PATTERN_NATURAL;

    scene->ptz.pan = 0.0;
    scene->ptz.tilt = -20.0;
    scene->ptz.reference_hfov = 60.0;
    scene->ptz.resolutions = { { 1920, 1080 }, { 1280, 720 }, { 800, 450 }, { 640, 360 } };
    scene->ptz.speed = 120.0;
    scene->ptz.ready_after = 1.0;

    /* Two narrow sensors, each wholly inside the PTZ camera's 60 x 36.9 degree view at one grid
     * position ((30, -35) and (-150, -35)), and two wide ones between grid pans; all near, none
     * exactly at, the nominal tilt -40. */
    set_sensor(&scene->sensors[0], 33.0, -38.5, 0.3, 35.0);
    set_sensor(&scene->sensors[1], 118.0, -41.5, -0.4, 80.0);
    set_sensor(&scene->sensors[2], -148.0, -39.2, 0.2, 30.0);
    set_sensor(&scene->sensors[3], -62.0, -42.3, -0.25, 105.0);

    // Neutral values: with them apply_realism() skips all of its steps. The loop covers the PTZ
    // camera's gain as well as the sensors'.
    scene->realism.noise_sigma = 0.0;
    for (double &gain : scene->realism.exposure)
        gain = 1.0;
    scene->realism.distortion_k1 = 0.0;
    scene->realism.blur_sigma = 0.0;
    scene->realism.fog = 0.0;
}

/* ---- checks ---- */

static gboolean range_error(GError **error, const char *group, const char *key, double value,
                            double low, double high)
{
    // Returns FALSE so that a check can report the fault and fail in a single statement.
    g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE, "[%s] %s: %g is out of range (%g to %g)",
                group, key, value, low, high);
    return FALSE;
}

static gboolean check_range(GError **error, const char *group, const char *key, double value,
                            double low, double high)
{
    // The test for finite values is needed because a NaN is neither below the low limit nor above
    // the high one. Both limits are themselves allowed.
    if (!std::isfinite(value) || value < low || value > high)
        return range_error(error, group, key, value, low, high);
    return TRUE;
}

static gboolean check_size(GError **error, const char *group, const char *what, int width,
                           int height)
{
    if (width < 16 || width > 8192 || height < 16 || height > 8192) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                    "[%s] %s: %dx%d is out of range (16 to 8192 a side)", group, what, width,
                    height);
        return FALSE;
    }
    return TRUE;
}

// Stops at the first fault and reports that one. The scene is not changed, so a pan of 270 passes
// and stays 270; world_scene_load() does the wrapping afterwards.
gboolean world_scene_validate(const world_scene *scene, GError **error)
{
    g_return_val_if_fail(scene, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);

    // The width applies only to a generated panorama; a file brings its own, which load_panorama()
    // checks. A multiple of 256 has an even number of rows through both halvings in
    // build_levels().
    if (scene->panorama.empty()) {
        if (scene->panorama_width < 512 || scene->panorama_width > 32000 ||
            scene->panorama_width % 256) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                        "[panorama] width: %d must be a multiple of 256 from 512 to 32000",
                        scene->panorama_width);
            return FALSE;
        }
    }
    // The lower limit on speed keeps the division in world_ptz_move_seconds() away from zero, and
    // the limits on the field of view keep its half angle clear of 90 degrees, where the tangent
    // has no finite value.
    const world_ptz &ptz = scene->ptz;
    if (!check_range(error, "ptz", "pan", ptz.pan, -360.0, 360.0) ||
        !check_range(error, "ptz", "tilt", ptz.tilt, -90.0, 90.0) ||
        !check_range(error, "ptz", "reference_hfov", ptz.reference_hfov, 1.0, 170.0) ||
        !check_range(error, "ptz", "speed", ptz.speed, 0.1, 10000.0) ||
        !check_range(error, "ptz", "ready_after", ptz.ready_after, 0.0, 3600.0))
        return FALSE;
    if (ptz.resolutions.empty()) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE, "[ptz] resolutions: the list is empty");
        return FALSE;
    }
    for (const world_resolution &r : ptz.resolutions)
        if (!check_size(error, "ptz", "resolutions", r.width, r.height))
            return FALSE;

    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        const world_sensor &s = scene->sensors[i];
        const char *g = sensor_groups[i];
        // The optional reported field is tested only when it is set. The sensor's own distortion
        // is left to the last loop, which has to look at the lens as a whole.
        if (!check_range(error, g, "pan", s.pan, -360.0, 360.0) ||
            !check_range(error, g, "tilt", s.tilt, -90.0, 90.0) ||
            !check_range(error, g, "roll", s.roll, -180.0, 180.0) ||
            !check_range(error, g, "hfov", s.hfov, 1.0, 170.0) ||
            !check_range(error, g, "vfov", s.vfov, 1.0, 170.0) ||
            !check_size(error, g, "width x height", s.width, s.height) ||
            (s.reported_hfov &&
             !check_range(error, g, "reported_hfov", *s.reported_hfov, 1.0, 170.0)))
            return FALSE;
        // world_sensor_fov() swaps the sides for exactly 90 and 270, so any other angle would be
        // treated as upright without a word.
        if (s.mounting_rotation != 0 && s.mounting_rotation != 90 && s.mounting_rotation != 180 &&
            s.mounting_rotation != 270) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                        "[%s] mounting_rotation: %d is not 0, 90, 180 or 270", g,
                        s.mounting_rotation);
            return FALSE;
        }
    }

    const world_realism &r = scene->realism;
    if (!check_range(error, "realism", "noise_sigma", r.noise_sigma, 0.0, 100.0))
        return FALSE;
    // Covers all the gains, the PTZ camera's included. A gain of zero, which would leave only
    // black, is below the lower limit.
    for (double gain : r.exposure)
        if (!check_range(error, "realism", "exposure", gain, 0.05, 20.0))
            return FALSE;
    if (!check_range(error, "realism", "distortion_k1", r.distortion_k1, -1.0, 1.0) ||
        !check_range(error, "realism", "blur_sigma", r.blur_sigma, 0.0, 50.0) ||
        !check_range(error, "realism", "fog", r.fog, 0.0, 1.0))
        return FALSE;
    /* The pixel-to-ray mapping r -> r (1 + k1 r^2) must keep growing out to every image corner of
     * every sensor; a sensor that takes the realism default is reported against that key. */
    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        const world_sensor &s = scene->sensors[i];
        // Names the key the user has to edit: the sensor's group if it sets its own value,
        // otherwise the shared default.
        const char *group = s.distortion_k1 ? sensor_groups[i] : "realism";
        const double k1 = world_sensor_k1(scene, i);
        // The realism default has passed the same range check above, so only a sensor's own value
        // needs it here.
        if (s.distortion_k1 && !check_range(error, group, "distortion_k1", k1, -1.0, 1.0))
            return FALSE;
        // The tangents of the half angles are the offsets of the image edges on the plane at
        // distance 1, so th^2 + tv^2 is the squared radius of a corner.
        double th = std::tan(s.hfov * M_PI / 360.0), tv = std::tan(s.vfov * M_PI / 360.0);
        // 1 + 3 k1 r^2 is the slope of the mapping and is smallest at the corner when k1 is
        // negative. For 105 degrees at 4:3, r^2 is 2.65: k1 = -0.12 leaves a slope of 0.04 and
        // passes, while -0.13 gives -0.03 and is refused. A positive k1 cannot fold the image.
        if (k1 < 0.0 && 1.0 + 3.0 * k1 * (th * th + tv * tv) <= 0.0) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                        "[%s] distortion_k1: %g folds the image of %s over (the lens is too "
                        "wide for it)",
                        group, k1, sensor_groups[i]);
            return FALSE;
        }
    }
    return TRUE;
}

/* ---- reading ---- */

namespace {

/* Reads one file's groups and keys, remembering which keys it used so that unknown ones (typing
 * errors) are refused. */
struct reader {
    // Borrowed: the caller keeps the key file alive while it is read and frees it afterwards.
    GKeyFile *file;
    // Entries have the form group, line break, key. read_scene() relies on that separator when it
    // cuts the group name out again.
    std::set<std::string> used;

    bool has(const char *group, const char *key)
    {
        // A missing group counts as a missing key; the lookup error is deliberately not asked for.
        return g_key_file_has_key(file, group, key, nullptr);
    }
    // The getters call this before they look for the key, so a key that is known but absent is
    // recorded too. That is how a group present in the file without keys is still recognised.
    void use(const char *group, const char *key) { used.insert(std::string(group) + "\n" + key); }
    // Takes ownership of cause and frees it once its message has been copied into the new error.
    // The caller must not touch it again.
    static gboolean fail(GError **error, GError *cause, const char *group, const char *key)
    {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE, "[%s] %s: %s", group, key,
                    cause->message);
        g_error_free(cause);
        return FALSE;
    }
    // An absent key is a success and leaves *out alone, which is how defaults survive. *out is
    // also left alone when the text is refused, so it changes only for a valid number.
    gboolean get_double(const char *group, const char *key, double *out, GError **error)
    {
        use(group, key);
        if (!has(group, key))
            return TRUE;
        GError *local = nullptr;
        g_autofree gchar *text = g_key_file_get_string(file, group, key, &local);
        if (!text)
            return fail(error, local, group, key);
        g_strstrip(text);
        gchar *end = nullptr;
        // Parses with a decimal point whatever the user's locale, so a scene file means the same
        // on every machine.
        double value = g_ascii_strtod(text, &end);
        // Refuses an empty value, anything left after the number, as in "12deg", and the words for
        // infinity and NaN, which strtod itself would accept.
        if (!*text || *end || !std::isfinite(value)) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE, "[%s] %s: \"%s\" is not a number",
                        group, key, text);
            return FALSE;
        }
        *out = value;
        return TRUE;
    }
    /* A key that sets an optional value; absent leaves *out as it is. */
    gboolean get_optional(const char *group, const char *key, std::optional<double> *out,
                          GError **error)
    {
        // A scratch value, because get_double() cannot write into an optional. Its content does
        // not matter when the key is absent.
        double value = out->value_or(0.0);
        if (!get_double(group, key, &value, error))
            return FALSE;
        // Without this test an absent key would turn an empty optional into a set value of 0 and
        // so override the shared default.
        if (has(group, key))
            *out = value;
        return TRUE;
    }
    // Both limits are included. The result is 64 bits wide so that an unsigned 32-bit seed fits;
    // callers narrow it after the limits have been applied.
    gboolean get_int(const char *group, const char *key, gint64 low, gint64 high, gint64 *out,
                     GError **error)
    {
        use(group, key);
        if (!has(group, key))
            return TRUE;
        GError *local = nullptr;
        g_autofree gchar *text = g_key_file_get_string(file, group, key, &local);
        if (!text)
            return fail(error, local, group, key);
        g_strstrip(text);
        gint64 value = 0;
        if (!g_ascii_string_to_signed(text, 10, low, high, &value, &local))
            return fail(error, local, group, key);
        *out = value;
        return TRUE;
    }
    // Leaves *out alone when the key is absent, so an empty result can mean either no key or an
    // empty value. The caller has to ask has() to tell them apart.
    gboolean get_string(const char *group, const char *key, std::string *out, GError **error)
    {
        use(group, key);
        if (!has(group, key))
            return TRUE;
        GError *local = nullptr;
        g_autofree gchar *text = g_key_file_get_string(file, group, key, &local);
        if (!text)
            return fail(error, local, group, key);
        *out = text;
        return TRUE;
    }
};

} // namespace

static gboolean parse_resolution(const char *text, world_resolution *out)
{
    int width = 0, height = 0;
    char tail = 0;
    // The last conversion catches anything behind the size, so exactly two results are wanted:
    // "1920x1080" gives 2, "1920x1080p" gives 3 and "1920" gives 1. Blanks around the numbers are
    // allowed; the range is left to check_size().
    if (sscanf(text, " %d x %d %c", &width, &height, &tail) != 2)
        return FALSE;
    out->width = width;
    out->height = height;
    return TRUE;
}

static gboolean read_scene(reader *in, const char *folder, world_scene *scene, GError **error)
{
    // Fills the scene as it goes, so after a failure it is partly changed; world_scene_load()
    // therefore passes a local copy. Every key must be asked for before the search for unknown
    // ones at the end.
    gint64 number = 0;
    std::string file;
    if (!in->get_string("panorama", "file", &file, error))
        return FALSE;
    // A relative path is taken from the folder of the scene file, not from the current directory,
    // so a scene and its panorama can be moved together.
    if (!file.empty() && !g_path_is_absolute(file.c_str())) {
        g_autofree gchar *joined = g_build_filename(folder, file.c_str(), nullptr);
        file = joined;
    }
    scene->panorama = file;
    // Starting from the present value keeps it when the key is absent. The limits passed to
    // get_int() make the cast back to the narrower type lossless.
    number = scene->seed;
    if (!in->get_int("panorama", "seed", 0, G_MAXUINT32, &number, error))
        return FALSE;
    scene->seed = (guint32)number;
    number = scene->panorama_width;
    if (!in->get_int("panorama", "width", 0, G_MAXINT, &number, error))
        return FALSE;
    scene->panorama_width = (int)number;
    // Stays empty when the key is absent, which keeps the default pattern. An empty value in the
    // file is different: has() is true and it is refused.
    std::string pattern;
    if (!in->get_string("panorama", "pattern", &pattern, error))
        return FALSE;
    if (pattern == "tiles") {
        scene->pattern = WORLD_PATTERN_TILES;
    } else if (pattern == "natural") {
        scene->pattern = WORLD_PATTERN_NATURAL;
    } else if (in->has("panorama", "pattern")) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                    "[panorama] pattern: \"%s\" is not natural or tiles", pattern.c_str());
        return FALSE;
    }

    world_ptz &ptz = scene->ptz;
    if (!in->get_double("ptz", "pan", &ptz.pan, error) ||
        !in->get_double("ptz", "tilt", &ptz.tilt, error) ||
        !in->get_double("ptz", "reference_hfov", &ptz.reference_hfov, error) ||
        !in->get_double("ptz", "speed", &ptz.speed, error) ||
        !in->get_double("ptz", "ready_after", &ptz.ready_after, error))
        return FALSE;
    // The list is read straight from the key file and not through a getter, so the key has to be
    // recorded by hand or it would be refused as unknown below.
    in->use("ptz", "resolutions");
    if (in->has("ptz", "resolutions")) {
        GError *local = nullptr;
        gsize count = 0;
        g_auto(GStrv)
            list = g_key_file_get_string_list(in->file, "ptz", "resolutions", &count, &local);
        if (!list)
            return reader::fail(error, local, "ptz", "resolutions");
        // A list in the file replaces the default sizes and is not added to them.
        ptz.resolutions.clear();
        for (gsize i = 0; i < count; ++i) {
            world_resolution r;
            if (!parse_resolution(list[i], &r)) {
                g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                            "[ptz] resolutions: \"%s\" is not WIDTHxHEIGHT", list[i]);
                return FALSE;
            }
            ptz.resolutions.push_back(r);
        }
    }

    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        const char *g = sensor_groups[i];
        world_sensor &s = scene->sensors[i];
        // get_int() works on 64-bit numbers, so these carry the defaults in and the file's values
        // out.
        gint64 width = s.width, height = s.height, rotation = s.mounting_rotation;
        if (!in->get_double(g, "pan", &s.pan, error) ||
            !in->get_double(g, "tilt", &s.tilt, error) ||
            !in->get_double(g, "roll", &s.roll, error) ||
            !in->get_double(g, "hfov", &s.hfov, error) ||
            !in->get_double(g, "vfov", &s.vfov, error) ||
            !in->get_int(g, "width", 0, 100000, &width, error) ||
            !in->get_int(g, "height", 0, 100000, &height, error) ||
            !in->get_int(g, "mounting_rotation", G_MININT, G_MAXINT, &rotation, error) ||
            !in->get_optional(g, "distortion_k1", &s.distortion_k1, error) ||
            !in->get_optional(g, "reported_hfov", &s.reported_hfov, error))
            return FALSE;
        // Stored before the vertical field is derived, which divides by the new width. With
        // hfov=60 alone on a 1280x960 sensor the result is 46.8 degrees. A rotation such as 45
        // gets through here and is refused by world_scene_validate().
        s.width = (int)width;
        s.height = (int)height;
        s.mounting_rotation = (int)rotation;
        /* A lens given by its horizontal field of view alone has square pixels. */
        if (!in->has(g, "vfov") &&
            (in->has(g, "hfov") || in->has(g, "width") || in->has(g, "height")) && s.width > 0 &&
            s.height > 0)
            s.vfov = world_square_vfov(s.hfov, s.width, s.height);
    }

    world_realism &r = scene->realism;
    if (!in->get_double("realism", "noise_sigma", &r.noise_sigma, error) ||
        !in->get_double("realism", "distortion_k1", &r.distortion_k1, error) ||
        !in->get_double("realism", "blur_sigma", &r.blur_sigma, error) ||
        !in->get_double("realism", "fog", &r.fog, error))
        return FALSE;
    in->use("realism", "exposure");
    if (in->has("realism", "exposure")) {
        GError *local = nullptr;
        gsize count = 0;
        g_autofree gdouble *list = g_key_file_get_double_list(in->file, "realism", "exposure",
                                                              &count, &local);
        if (!list)
            return reader::fail(error, local, "realism", "exposure");
        // The count must match exactly: fewer would leave a camera's gain undecided and more would
        // run past the array in the loop below.
        if (count != WORLD_SENSOR_COUNT + 1) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE,
                        "[realism] exposure: %zu values given, 5 needed (sensor0 to sensor3, then "
                        "the PTZ camera)",
                        (size_t)count);
            return FALSE;
        }
        for (gsize i = 0; i < count; ++i)
            r.exposure[i] = list[i];
    }

    /* Anything left is a typing error. */
    gsize group_count = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(in->file, &group_count);
    for (gsize gi = 0; gi < group_count; ++gi) {
        gsize key_count = 0;
        g_auto(GStrv) keys = g_key_file_get_keys(in->file, groups[gi], &key_count, nullptr);
        bool known_group = false;
        // A group is known if at least one recorded entry starts with its name up to the line
        // break. Comparing the whole part before the break keeps "sensor" from passing as
        // "sensor0".
        for (const std::string &u : in->used)
            if (u.compare(0, u.find('\n'), groups[gi]) == 0)
                known_group = true;
        if (!known_group) {
            g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE, "[%s]: unknown group", groups[gi]);
            return FALSE;
        }
        // If listing the keys fails, the count is still zero and the null list is not touched.
        for (gsize ki = 0; ki < key_count; ++ki)
            if (!in->used.count(std::string(groups[gi]) + "\n" + keys[ki])) {
                g_set_error(error, WORLD_ERROR, WORLD_ERROR_SCENE, "[%s] %s: unknown key",
                            groups[gi], keys[ki]);
                return FALSE;
            }
    }
    return TRUE;
}

// Reads defaults, then the file, then checks the whole, and copies to *scene only at the end.
// After any failure the caller's scene is as it was, so a running configuration can be kept.
gboolean world_scene_load(const char *path, world_scene *scene, GError **error)
{
    g_return_val_if_fail(path && scene, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);

    g_autoptr(GKeyFile) file = g_key_file_new();
    GError *local = nullptr;
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &local)) {
        // Hands local over, or frees it when the caller wants no error; either way it must not be
        // freed here.
        g_propagate_prefixed_error(error, local, "scene file %s: ", path);
        return FALSE;
    }
    world_scene loaded;
    world_scene_default(&loaded);
    reader in{ file, {} };
    g_autofree gchar *folder = g_path_get_dirname(path);
    // The order matters: the checks see the finished scene, and they are skipped when reading
    // failed, so local is set at most once.
    if (!read_scene(&in, folder, &loaded, &local) || !world_scene_validate(&loaded, &local)) {
        g_propagate_prefixed_error(error, local, "scene file %s: ", path);
        return FALSE;
    }
    // Wrapped only after the checks, which judge the number as the user wrote it: 270 is accepted
    // and becomes -90, while 400 is refused and not quietly turned into 40.
    loaded.ptz.pan = world_wrap_pan(loaded.ptz.pan);
    for (world_sensor &s : loaded.sensors)
        s.pan = world_wrap_pan(s.pan);
    *scene = loaded;
    return TRUE;
}

/* ---- writing ---- */

/* The shortest decimal text that reads back as exactly `value`. */
static std::string number_text(double value)
{
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    // Whole numbers below this bound are held exactly by a double, so printing them without
    // decimals loses nothing.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        g_ascii_formatd(buffer, sizeof buffer, "%.0f", value); /* 120, not 1.2e+02 */
        return buffer;
    }
    // Tries more digits until the text reads back equal: 36.87 goes through 4e+01, 37 and 36.9
    // before 36.87 fits. Seventeen digits are enough for any finite double, so the loop cannot run
    // out without a match.
    for (int digits = 1; digits <= 17; ++digits) {
        char format[8];
        g_snprintf(format, sizeof format, "%%.%dg", digits);
        g_ascii_formatd(buffer, sizeof buffer, format, value);
        if (g_ascii_strtod(buffer, nullptr) == value)
            break;
    }
    return buffer;
}

// Writes text that world_scene_load() can read back. The caller frees it with g_free().
gchar *world_scene_to_data(const world_scene *scene)
{
    g_return_val_if_fail(scene, nullptr);
    GString *out = g_string_new(
        "# Scene of the simulated camera; see docs/scene-format.md.\n\n[panorama]\n");
    // A generated panorama has no file line, and its absence is what makes a reload generate it
    // again.
    if (!scene->panorama.empty()) {
        /* Escaped as GKeyFile reads strings back (backslashes, line breaks, leading blanks). */
        g_string_append(out, "file=");
        // Copies byte by byte, so text in UTF-8 passes through unharmed. A blank needs escaping
        // only in first place, where the key file reader would strip it.
        for (size_t i = 0; i < scene->panorama.size(); ++i) {
            char c = scene->panorama[i];
            if (c == '\\')
                g_string_append(out, "\\\\");
            else if (c == '\n')
                g_string_append(out, "\\n");
            else if (c == '\r')
                g_string_append(out, "\\r");
            else if (c == '\t')
                g_string_append(out, "\\t");
            else if (c == ' ' && i == 0)
                g_string_append(out, "\\s");
            else
                g_string_append_c(out, c);
        }
        g_string_append_c(out, '\n');
    }
    g_string_append_printf(out, "seed=%u\nwidth=%d\npattern=%s\n\n[ptz]\n", scene->seed,
                           scene->panorama_width,
                           scene->pattern == WORLD_PATTERN_TILES ? "tiles" : "natural");
    const world_ptz &ptz = scene->ptz;
    // The strings from number_text() are temporaries that live until the end of this statement,
    // long enough for the formatting to copy them.
    g_string_append_printf(
        out, "pan=%s\ntilt=%s\nreference_hfov=%s\nresolutions=", number_text(ptz.pan).c_str(),
        number_text(ptz.tilt).c_str(), number_text(ptz.reference_hfov).c_str());
    // Semicolons separate the entries, as g_key_file_get_string_list() expects by default.
    for (size_t i = 0; i < ptz.resolutions.size(); ++i)
        g_string_append_printf(out, "%s%dx%d", i ? ";" : "", ptz.resolutions[i].width,
                               ptz.resolutions[i].height);
    g_string_append_printf(out, "\nspeed=%s\nready_after=%s\n", number_text(ptz.speed).c_str(),
                           number_text(ptz.ready_after).c_str());
    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        const world_sensor &s = scene->sensors[i];
        // The vertical field is written even when it follows from the horizontal one; otherwise a
        // reload would replace a lens without square pixels by one with them.
        g_string_append_printf(
            out,
            "\n[%s]\npan=%s\ntilt=%s\nroll=%s\nhfov=%s\nvfov=%s\nwidth=%d\nheight=%d\n"
            "mounting_rotation=%d\n",
            sensor_groups[i], number_text(s.pan).c_str(), number_text(s.tilt).c_str(),
            number_text(s.roll).c_str(), number_text(s.hfov).c_str(), number_text(s.vfov).c_str(),
            s.width, s.height, s.mounting_rotation);
        // Left out when unset, so that after a reload the sensor still follows the realism
        // default.
        if (s.distortion_k1)
            g_string_append_printf(out, "distortion_k1=%s\n",
                                   number_text(*s.distortion_k1).c_str());
        if (s.reported_hfov)
            g_string_append_printf(out, "reported_hfov=%s\n",
                                   number_text(*s.reported_hfov).c_str());
    }
    const world_realism &r = scene->realism;
    g_string_append_printf(
        out, "\n[realism]\nnoise_sigma=%s\nexposure=", number_text(r.noise_sigma).c_str());
    // Runs one past the sensors for the PTZ camera, giving the five values that read_scene()
    // insists on.
    for (int i = 0; i <= WORLD_SENSOR_COUNT; ++i)
        g_string_append_printf(out, "%s%s", i ? ";" : "", number_text(r.exposure[i]).c_str());
    g_string_append_printf(out, "\ndistortion_k1=%s\nblur_sigma=%s\nfog=%s\n",
                           number_text(r.distortion_k1).c_str(), number_text(r.blur_sigma).c_str(),
                           number_text(r.fog).c_str());
    // Frees the GString but not its text, which now belongs to the caller.
    return g_string_free(out, FALSE);
}
