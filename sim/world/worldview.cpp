/*
 * worldview: the simulated world on an engineer's desk.
 *
 *   worldview [--scene FILE] scene                         the effective scene, as a scene file
 *   worldview [--scene FILE] panorama OUT                  the panorama
 *   worldview [--scene FILE] ptz PAN TILT [WxH] OUT        a PTZ snapshot (default 1280x720)
 *   worldview [--scene FILE] sensor N [WxH] OUT            host sensor N (0..3; default native size)
 *   worldview [--scene FILE] view PAN TILT ROLL HFOV VFOV WxH OUT   any pinhole view
 *   worldview [--scene FILE] truth N U V [WxH]             pan and tilt of pixel (U, V) of sensor N
 *   worldview [--scene FILE] grid [WxH]                    which automatic-calibration grid
 *                                                          positions see which sensor
 *
 * OUT ending in .jpg is written with world_encode_jpeg at --compression (default 25, the
 * calibration's setting); any other ending goes to cv::imwrite.  --realism off leaves noise,
 * exposure and distortion out.
 */
#include "world.h"

#include <opencv2/imgcodecs.hpp>

#include "workflow/auto/auto_parameters.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Returns the exit status 2, so that main can end with `return usage()`. A command line that makes
// no sense gives 2, while a scene that fails to load, a world that cannot be built or an image
// that cannot be written gives 1.
static int usage()
{
    fprintf(stderr,
            "usage: worldview [--scene FILE] [--compression N] [--realism off]\n"
            "         scene | panorama OUT | ptz PAN TILT [WxH] OUT | sensor N [WxH] OUT |\n"
            "         view PAN TILT ROLL HFOV VFOV WxH OUT | truth N U V [WxH] | grid [WxH]\n");
    return 2;
}

// The %c after the height only matches when text is left over, so "1280x720" converts two items
// and is taken, while "1280x720p" converts three and "1280" one, and both are refused. Zero and
// negative sizes are refused too. The outputs may have been changed even when the result is false,
// so a default size does not survive a failed call.
static bool parse_size(const char *text, int *width, int *height)
{
    char tail = 0;
    return sscanf(text, "%dx%d%c", width, height, &tail) == 2 && *width > 0 && *height > 0;
}

// Accepts the text only when the whole of it is one finite number. g_ascii_strtod reads a decimal
// point whatever the locale.
static bool parse_number(const char *text, double *out)
{
    char *end = nullptr;
    *out = g_ascii_strtod(text, &end);
    // In turn these refuse text with no number at its start (which includes an empty argument),
    // trailing text such as "12deg", and "nan", "inf" or an overflow such as "1e999".
    return end != text && !*end && std::isfinite(*out);
}

// Returns the exit status for main: 0 once the file is written, 1 after a message on stderr. The
// compression setting only reaches the JPEG branch.
static int write_image(const cv::Mat &image, const char *path, int compression)
{
    if (image.empty()) {
        fprintf(stderr, "worldview: nothing rendered\n");
        return 1;
    }
    // The suffix test is case-sensitive, so "a.JPG" goes to cv::imwrite and does not use the
    // compression setting.
    if (g_str_has_suffix(path, ".jpg") || g_str_has_suffix(path, ".jpeg")) {
        std::vector<guchar> jpeg;
        g_autoptr(GError) error = nullptr;
        // The file is only touched when encoding succeeded, so at most one of the two calls sets
        // the error. The size is passed along because JPEG data contains zero bytes.
        if (!world_encode_jpeg(image, compression, &jpeg, &error) ||
            !g_file_set_contents(path, (const gchar *)jpeg.data(), (gssize)jpeg.size(), &error)) {
            fprintf(stderr, "worldview: %s\n", error->message);
            return 1;
        }
    } else {
        // cv::imwrite can fail by returning false or by throwing; both end in the same message
        // below.
        bool written = false;
        try {
            written = cv::imwrite(path, image);
        } catch (const cv::Exception &) {
            written = false; /* no writer for that file name's ending */
        }
        if (!written) {
            fprintf(stderr, "worldview: cannot write %s\n", path);
            return 1;
        }
    }
    printf("%s: %dx%d\n", path, image.cols, image.rows);
    return 0;
}

/* Share (0..1) of a grid of points of image A (direction function) that falls inside image B. */
template <typename From, typename Into>
static double share_inside(From from, Into into, int width, int height, int into_width,
                           int into_height)
{
    // Samples 21 x 21 = 441 points, borders included: for a width of 1280 they lie 64 pixels
    // apart, from 0 to 1280. An overlap that falls between the points is not seen.
    int inside = 0, total = 0;
    for (int j = 0; j <= 20; ++j)
        for (int i = 0; i <= 20; ++i) {
            double pan, tilt, u, v;
            from(i * width / 20.0, j * height / 20.0, &pan, &tilt);
            ++total;
            // u and v are read only after into() has returned true. The far edges count as inside,
            // to match the samples, which reach the full width and height themselves.
            if (into(pan, tilt, &u, &v) && u >= 0 && u <= into_width && v >= 0 && v <= into_height)
                ++inside;
        }
    // The cast avoids integer division, which would give 0 for every share below 1. The total is
    // 441, so it cannot be zero.
    return (double)inside / total;
}

// Measures the overlap of each sensor with each grid position in both directions, since either
// image may be the smaller one.
static int grid_report(const world *world, int width, int height)
{
    const world_scene *scene = world_get_scene(world);
    printf("PTZ %dx%d, hfov %.2f, vfov %.2f\n", width, height, scene->ptz.reference_hfov,
           world_ptz_vfov(world, width, height));
    for (int s = 0; s < WORLD_SENSOR_COUNT; ++s) {
        const world_sensor &sensor = scene->sensors[s];
        // Decides which share earns the "wholly inside" mark: for a wide sensor the PTZ view must
        // lie in the sensor image, otherwise the sensor image must lie in the PTZ view. Equal
        // angles count as narrow.
        bool wide = sensor.hfov > scene->ptz.reference_hfov;
        printf("sensor%d: pan %.2f tilt %.2f roll %.2f hfov %.2f vfov %.2f (%s)\n", s, sensor.pan,
               sensor.tilt, sensor.roll, sensor.hfov, sensor.vfov,
               wide ? "wide: PTZ view searched in the sensor image"
                    : "narrow: sensor image searched in the PTZ view");
        for (double tilt : auto_grid_tilts)
            for (double pan : auto_grid_pans) {
                // The four lambdas capture the loop variables by reference and are used only
                // within the same round. They come in pairs: one turns a pixel of the first image
                // into a direction, the other turns that direction into a pixel of the second.
                auto sensor_dir = [&](double u, double v, double *p, double *t) {
                    world_sensor_pixel_direction(world, s, u, v, sensor.width, sensor.height, p, t);
                };
                auto in_ptz = [&](double p, double t, double *u, double *v) {
                    return world_ptz_direction_pixel(world, pan, tilt, p, t, width, height, u, v);
                };
                auto ptz_dir = [&](double u, double v, double *p, double *t) {
                    world_ptz_pixel_direction(world, pan, tilt, u, v, width, height, p, t);
                };
                auto in_sensor = [&](double p, double t, double *u, double *v) {
                    return world_sensor_direction_pixel(world, s, p, t, sensor.width, sensor.height,
                                                        u, v);
                };
                double sensor_in_ptz = share_inside(sensor_dir, in_ptz, sensor.width, sensor.height,
                                                    width, height);
                double ptz_in_sensor = share_inside(ptz_dir, in_sensor, width, height, sensor.width,
                                                    sensor.height);
                // Comparing exactly works because a share is a count divided by 441. Both shares
                // are needed: a small view can slip between the samples of a large one, while its
                // own samples all hit.
                if (sensor_in_ptz == 0.0 && ptz_in_sensor == 0.0)
                    continue;
                // Rounding can print 100% for a view that is not wholly inside: 440 of 441 points
                // is 99.77. The mark compares the unrounded share with 1.0, so it tells the two
                // apart.
                printf("  grid (%5.0f, %4.0f): %3.0f%% of the sensor image in the PTZ view, "
                       "%3.0f%% of the PTZ view "
                       "in the sensor image%s\n",
                       pan, tilt, 100 * sensor_in_ptz, 100 * ptz_in_sensor,
                       (!wide && sensor_in_ptz == 1.0) || (wide && ptz_in_sensor == 1.0)
                           ? "  <- wholly inside"
                           : "");
            }
    }
    return 0;
}

int main(int argc, char **argv)
{
    g_autofree gchar *scene_path = nullptr;
    gint compression = 25;
    g_autofree gchar *realism = nullptr;
    GOptionEntry entries[] = { { "scene", 's', 0, G_OPTION_ARG_FILENAME, &scene_path,
                                 "scene file (default: the built-in scene)", "FILE" },
                               { "compression", 'c', 0, G_OPTION_ARG_INT, &compression,
                                 "JPEG compression 0..100 (default 25)", "N" },
                               { "realism", 'r', 0, G_OPTION_ARG_STRING, &realism,
                                 "\"off\": no noise, exposure or distortion", "on|off" },
                               { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr } };
    g_autoptr(GOptionContext)
        context = g_option_context_new("COMMAND ... - the simulated world's views");
    g_option_context_add_main_entries(context, entries, nullptr);
    /* Negative angles ("-35") are arguments, not options. */
    g_option_context_set_ignore_unknown_options(context, TRUE);
    // Shared by option parsing, scene loading and world_new(). Each failure returns at once, so
    // the error is still unset at the next call.
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "worldview: %s\n", error->message);
        return 2;
    }
    // Parsing has taken the known options out of argv, so argv[1] is the command wherever the
    // options stood. Unknown ones stay and count as arguments.
    if (argc < 2)
        return usage();

    world_scene scene;
    world_scene_default(&scene);
    if (scene_path && !world_scene_load(scene_path, &scene, &error)) {
        fprintf(stderr, "worldview: %s\n", error->message);
        return 1;
    }
    // Only the exact word "off" has an effect. Blur and fog go as well, and each sensor's own
    // distortion is cleared so that none is left beside the scene-wide zero. This must come before
    // both the "scene" command and world_new(), which use the changed scene.
    if (realism && !strcmp(realism, "off")) {
        scene.realism.noise_sigma = 0.0;
        for (double &gain : scene.realism.exposure)
            gain = 1.0;
        scene.realism.distortion_k1 = 0.0;
        scene.realism.blur_sigma = 0.0;
        scene.realism.fog = 0.0;
        for (world_sensor &sensor : scene.sensors)
            sensor.distortion_k1.reset();
    }
    const char *command = argv[1];
    char **args = argv + 2;
    int count = argc - 2;

    // Handled before the world is built, as printing needs only the scene.
    if (!strcmp(command, "scene")) {
        g_autofree gchar *text = world_scene_to_data(&scene);
        fputs(text, stdout);
        return 0;
    }
    g_autoptr(world) world = world_new(&scene, &error);
    if (!world) {
        fprintf(stderr, "worldview: %s\n", error->message);
        return 1;
    }
    int width = 0, height = 0;
    // Set by parse_number() inside the conditions below, whose && order keeps them from being read
    // unset. A condition that fails falls through to the usage text at the end.
    double a, b, c, d, e;
    if (!strcmp(command, "panorama") && count == 1)
        return write_image(world_get_panorama(world), args[0], compression);
    // OUT is the last argument with or without a size: "10 -5 a.jpg" has it at args[2], "10 -5
    // 640x360 a.jpg" at args[3].
    if (!strcmp(command, "ptz") && (count == 3 || count == 4) && parse_number(args[0], &a) &&
        parse_number(args[1], &b)) {
        width = 1280, height = 720;
        if (count == 4 && !parse_size(args[2], &width, &height))
            return usage();
        return write_image(world_render_ptz(world, a, b, width, height), args[count - 1],
                           compression);
    }
    // The range check comes before the cast, so the index into the sensors is valid.
    if (!strcmp(command, "sensor") && (count == 2 || count == 3) && parse_number(args[0], &a) &&
        a >= 0 && a < WORLD_SENSOR_COUNT) {
        const world_sensor &s = scene.sensors[(int)a];
        // A sensor mounted on its side swaps its default size: 1920x1080 becomes 1080x1920. A size
        // given on the command line is used as typed.
        bool portrait = s.mounting_rotation == 90 || s.mounting_rotation == 270;
        width = portrait ? s.height : s.width, height = portrait ? s.width : s.height;
        if (count == 3 && !parse_size(args[1], &width, &height))
            return usage();
        return write_image(world_render_sensor(world, (int)a, width, height), args[count - 1],
                           compression);
    }
    if (!strcmp(command, "view") && count == 7 && parse_number(args[0], &a) &&
        parse_number(args[1], &b) && parse_number(args[2], &c) && parse_number(args[3], &d) &&
        parse_number(args[4], &e) && parse_size(args[5], &width, &height))
        return write_image(world_render(world, a, b, c, d, e, width, height), args[6], compression);
    if (!strcmp(command, "truth") && (count == 3 || count == 4) && parse_number(args[0], &a) &&
        a >= 0 && a < WORLD_SENSOR_COUNT && parse_number(args[1], &b) &&
        parse_number(args[2], &c)) {
        const world_sensor &s = scene.sensors[(int)a];
        // The default is the sensor's width and height from the scene, without the swap for
        // mounting rotation that the "sensor" command makes. U and V are positions in an image of
        // this size.
        width = s.width, height = s.height;
        if (count == 4 && !parse_size(args[3], &width, &height))
            return usage();
        double pan, tilt;
        world_sensor_pixel_direction(world, (int)a, b, c, width, height, &pan, &tilt);
        printf("sensor%d pixel (%g, %g) of %dx%d: pan %.6f tilt %.6f\n", (int)a, b, c, width,
               height, pan, tilt);
        return 0;
    }
    if (!strcmp(command, "grid") && count <= 1) {
        width = 1280, height = 720;
        if (count == 1 && !parse_size(args[0], &width, &height))
            return usage();
        return grid_report(world, width, height);
    }
    // Reached by an unknown command, a wrong number of arguments or a value that does not parse.
    return usage();
}
