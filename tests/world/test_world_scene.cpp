/* Scenes: the shipped scene files, reading and writing, refusals that name what is wrong. */
#include "world.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <string>

namespace {

// Returned by value, so a .c_str() taken from the result is valid only within the statement that
// makes the call; the tests call it inside the load statement itself.
std::string scene_path(const char *name)
{
    return std::string(WORLD_SCENES_DIR) + "/" + name;
}

// Compares field by field with exact equality, doubles included, so a value that loses its last
// bit on the way through a file fails. A NaN fails too, even against another NaN, so a marker for
// "not given" has to compare equal to itself. A field added to the scene is covered by the tests
// below once it is also listed here.
void expect_same_scene(const world_scene &a, const world_scene &b)
{
    EXPECT_EQ(a.panorama, b.panorama);
    EXPECT_EQ(a.seed, b.seed);
    EXPECT_EQ(a.panorama_width, b.panorama_width);
    EXPECT_EQ(a.pattern, b.pattern);
    EXPECT_EQ(a.ptz.pan, b.ptz.pan);
    EXPECT_EQ(a.ptz.tilt, b.ptz.tilt);
    EXPECT_EQ(a.ptz.reference_hfov, b.ptz.reference_hfov);
    // Fatal because the loop indexes both lists by the length of a. It leaves just this helper:
    // the fields further down stay uncompared and the calling test goes on.
    ASSERT_EQ(a.ptz.resolutions.size(), b.ptz.resolutions.size());
    for (size_t i = 0; i < a.ptz.resolutions.size(); ++i) {
        EXPECT_EQ(a.ptz.resolutions[i].width, b.ptz.resolutions[i].width) << i;
        EXPECT_EQ(a.ptz.resolutions[i].height, b.ptz.resolutions[i].height) << i;
    }
    EXPECT_EQ(a.ptz.speed, b.ptz.speed);
    EXPECT_EQ(a.ptz.ready_after, b.ptz.ready_after);
    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        // Adds the sensor number to each failure message of this pass, as the comparisons
        // themselves do not show it.
        SCOPED_TRACE(testing::Message() << "sensor" << i);
        const world_sensor &s = a.sensors[i], &t = b.sensors[i];
        EXPECT_EQ(s.pan, t.pan);
        EXPECT_EQ(s.tilt, t.tilt);
        EXPECT_EQ(s.roll, t.roll);
        EXPECT_EQ(s.hfov, t.hfov);
        EXPECT_EQ(s.vfov, t.vfov);
        EXPECT_EQ(s.width, t.width);
        EXPECT_EQ(s.height, t.height);
        EXPECT_EQ(s.mounting_rotation, t.mounting_rotation);
        EXPECT_EQ(s.distortion_k1, t.distortion_k1);
        EXPECT_EQ(s.reported_hfov, t.reported_hfov);
    }
    EXPECT_EQ(a.realism.noise_sigma, b.realism.noise_sigma);
    // The bound is inclusive because exposure has one gain per sensor and one more after them, at
    // index WORLD_SENSOR_COUNT.
    for (int i = 0; i <= WORLD_SENSOR_COUNT; ++i)
        EXPECT_EQ(a.realism.exposure[i], b.realism.exposure[i]) << i;
    EXPECT_EQ(a.realism.distortion_k1, b.realism.distortion_k1);
    EXPECT_EQ(a.realism.blur_sigma, b.realism.blur_sigma);
    EXPECT_EQ(a.realism.fog, b.realism.fog);
}

/* A scene file in a fresh folder; removed with the folder. */
struct temp_scene {
    // Declared before path, whose initializer reads it: members are initialised in the order of
    // declaration, and both before the constructor's body writes the file. The string belongs to
    // this object and is freed by the destructor, so an instance is used in place and not copied.
    gchar *folder = g_dir_make_tmp("world-scene-XXXXXX", nullptr);
    std::string path = std::string(folder) + "/test.scene";

    explicit temp_scene(const std::string &text)
    {
        // The length -1 makes GLib measure the text up to its terminating zero. ASSERT macros
        // cannot be used in a constructor, so a failed write is recorded and the test still runs
        // on.
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    }
    // Empties the folder before removing it, since g_rmdir refuses a folder that still has
    // entries. Listing the entries, rather than removing path alone, also takes away files that a
    // test has added, such as site.png.
    ~temp_scene()
    {
        GDir *dir = g_dir_open(folder, 0, nullptr);
        // Ends at the NULL after the last entry, or at once when the folder could not be opened.
        // The name belongs to the GDir, so the full path is built as a separate string.
        while (const char *name = dir ? g_dir_read_name(dir) : nullptr) {
            g_autofree gchar *file = g_build_filename(folder, name, nullptr);
            g_remove(file);
        }
        if (dir)
            g_dir_close(dir);
        g_rmdir(folder);
        g_free(folder);
    }
};

/* Loading `text` fails with a message that contains every one of `words`. */
void expect_refused(const std::string &text, std::initializer_list<const char *> words)
{
    // Stays in scope to the end of the function, because the message is searched for its path and
    // the folder goes away with it.
    temp_scene file(text);
    world_scene scene;
    world_scene_default(&scene);
    scene.seed = 4242; /* untouched on failure */
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(world_scene_load(file.path.c_str(), &scene, &error));
    ASSERT_TRUE(error);
    // The path is required in each refusal, whatever the words are; with an empty list this is the
    // whole check of the message.
    EXPECT_NE(std::string(error->message).find(file.path), std::string::npos) << error->message;
    for (const char *word : words)
        EXPECT_NE(std::string(error->message).find(word), std::string::npos)
            << "\"" << word << "\" not in: " << error->message;
    // Catches a loader that writes to the caller's scene before it has found the error. The seed
    // is the one field looked at.
    EXPECT_EQ(scene.seed, 4242u);
}

} // namespace

TEST(SceneFiles, DefaultSceneFileEqualsTheBuiltInScene)
{
    // Neither scene is prepared by the test beyond the call below: loaded goes to the loader as it
    // is, so a successful load has to fill in every field that is compared.
    world_scene built_in, loaded;
    world_scene_default(&built_in);
    g_autoptr(GError) error = nullptr;
    // The streamed message is evaluated only if the assertion fails, so error is not read while it
    // is still null. The other load checks rely on this too.
    ASSERT_TRUE(world_scene_load(scene_path("default.scene").c_str(), &loaded, &error))
        << error->message;
    expect_same_scene(loaded, built_in);
}

TEST(SceneFiles, DefaultSceneHasTheAgreedNumbers)
{
    world_scene s;
    world_scene_default(&s);
    EXPECT_TRUE(s.panorama.empty());
    EXPECT_EQ(s.ptz.reference_hfov, 60.0);
    ASSERT_EQ(s.ptz.resolutions.size(), 4u);
    // The order counts as well as the sizes: entry i of the scene is compared with row i.
    const int expected[4][2] = { { 1920, 1080 }, { 1280, 720 }, { 800, 450 }, { 640, 360 } };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.ptz.resolutions[i].width, expected[i][0]);
        EXPECT_EQ(s.ptz.resolutions[i].height, expected[i][1]);
    }
    // Unlike its neighbours this is a range, 100 to 140 with both ends accepted.
    EXPECT_NEAR(s.ptz.speed, 120.0, 20.0);
    EXPECT_EQ(s.ptz.ready_after, 1.0);
    // Everything from 60 degrees up counts as wide, so the two counters together cover all the
    // sensors.
    int narrow = 0, wide = 0;
    for (const world_sensor &sensor : s.sensors) {
        EXPECT_EQ(sensor.width, 1280);
        EXPECT_EQ(sensor.height, 960);
        // Square pixels on a 1280 x 960 image: the tangent of half the vertical field is 960 /
        // 1280 = 0.75 of the horizontal one. Dividing by 360 instead of 180 halves the angle while
        // turning it into radians. For hfov 90 the half tangent is 1, atan(0.75) is 36.87 degrees
        // and vfov is 73.74.
        EXPECT_DOUBLE_EQ(sensor.vfov, 2.0 * std::atan(std::tan(sensor.hfov * M_PI / 360.0) * 0.75) *
                                          180.0 / M_PI);
        // Each sensor has to be slightly off the nominal mounting: a tilt of -41.2 passes, while
        // -40 itself and -43 fail. The roll is held the same way between 0 and 1 degree, both ends
        // excluded.
        EXPECT_NE(sensor.tilt, -40.0);
        EXPECT_LT(std::fabs(sensor.tilt + 40.0), 3.0);
        EXPECT_NE(sensor.roll, 0.0);
        EXPECT_LT(std::fabs(sensor.roll), 1.0);
        EXPECT_EQ(sensor.mounting_rotation, 0);
        (sensor.hfov < 60.0 ? narrow : wide)++;
    }
    EXPECT_EQ(narrow, 2);
    EXPECT_EQ(wide, 2);
    EXPECT_EQ(s.realism.noise_sigma, 0.0);
    EXPECT_EQ(s.realism.distortion_k1, 0.0);
    for (double gain : s.realism.exposure)
        EXPECT_EQ(gain, 1.0);
}

TEST(SceneFiles, BenchSceneIsAnotherSceneForAccuracyWork)
{
    world_scene bench, built_in;
    world_scene_default(&built_in);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(world_scene_load(scene_path("bench.scene").c_str(), &bench, &error))
        << error->message;
    EXPECT_NE(bench.seed, built_in.seed);
    // Two extremes have to occur somewhere in the scene, and they need two different sensors: one
    // at exactly tilt -40 and roll 0, another at least 6 degrees away in tilt, such as -34 or -46.
    bool on_nominal = false, far_from_it = false;
    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        EXPECT_NE(bench.sensors[i].pan, built_in.sensors[i].pan);
        EXPECT_NE(bench.sensors[i].hfov, built_in.sensors[i].hfov);
        if (bench.sensors[i].tilt == -40.0 && bench.sensors[i].roll == 0.0)
            on_nominal = true;
        if (std::fabs(bench.sensors[i].tilt + 40.0) >= 6.0)
            far_from_it = true;
    }
    EXPECT_TRUE(on_nominal);
    EXPECT_TRUE(far_from_it);
}

TEST(SceneFiles, WrittenSceneReadsBackTheSame)
{
    world_scene scene;
    world_scene_default(&scene);
    // The space, backslash and tab have to survive writing and reading unchanged. The path is
    // absolute, so the loader must not put the scene file's folder in front of it.
    scene.panorama = "/some where/odd\\name\t.jpg";
    scene.seed = 99;
    scene.ptz.pan = -123.456;
    scene.ptz.resolutions = { { 1280, 960 }, { 640, 480 } };
    // The sum is 0.30000000000000004 as a double, which takes 17 significant digits to write. A
    // writer that stops at 15 gives 0.3, and the exact comparison fails.
    scene.sensors[2].roll = 0.1 + 0.2; /* not a short decimal */
    // The loader derives vfov from hfov when the key is absent, so this value comes back only if
    // the writer puts it in the file.
    scene.sensors[3].vfov = 70.0;      /* not square pixels */
    scene.sensors[1].mounting_rotation = 270;
    scene.realism.noise_sigma = 2.5;
    scene.realism.exposure[4] = 0.8;
    scene.realism.distortion_k1 = 0.05;
    scene.realism.blur_sigma = 0.7;
    scene.realism.fog = 0.35;
    scene.pattern = WORLD_PATTERN_TILES;
    // The general distortion set above is 0.05, so leaving this zero out of the file would turn
    // sensor0's lens into a distorted one on reading.
    scene.sensors[0].distortion_k1 = 0.0; /* its own, though it equals no default */
    scene.sensors[3].distortion_k1 = 0.1 + 0.03;
    scene.sensors[2].reported_hfov = 30.45;
    // Kept to the end of the test, so that a failed load can print the text it was given.
    g_autofree gchar *text = world_scene_to_data(&scene);
    temp_scene file(text);
    world_scene loaded;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(world_scene_load(file.path.c_str(), &loaded, &error)) << error->message << "\n"
                                                                      << text;
    expect_same_scene(loaded, scene);
}

TEST(SceneFiles, LeftOutValuesKeepTheDefault)
{
    temp_scene file("[ptz]\ntilt=-10\n[sensor1]\nhfov=50\n");
    world_scene loaded, built_in;
    world_scene_default(&built_in);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(world_scene_load(file.path.c_str(), &loaded, &error)) << error->message;
    EXPECT_EQ(loaded.ptz.tilt, -10.0);
    /* A lens given by its horizontal field of view alone has square pixels. */
    EXPECT_EQ(loaded.sensors[1].hfov, 50.0);
    // For square pixels the half tangent is tan(25) * 960 / 1280, about 0.35, which gives a vfov
    // of about 38.55 degrees instead of the built-in sensor's value.
    EXPECT_DOUBLE_EQ(loaded.sensors[1].vfov, world_square_vfov(50.0, 1280, 960));
    // With the two given values and the derived one put back, the full comparison shows that no
    // other field moved.
    loaded.ptz.tilt = built_in.ptz.tilt;
    loaded.sensors[1].hfov = built_in.sensors[1].hfov;
    loaded.sensors[1].vfov = built_in.sensors[1].vfov;
    expect_same_scene(loaded, built_in);
}

TEST(SceneFiles, PansAreWrappedAndPanoramaPathsFollowTheFile)
{
    temp_scene file("[panorama]\nfile=site.png\n[ptz]\npan=190\n[sensor0]\npan=-200\n");
    world_scene loaded;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(world_scene_load(file.path.c_str(), &loaded, &error)) << error->message;
    // 190 - 360 = -170, and for the sensor below -200 + 360 = 160. Whole degrees are exact in a
    // double, so plain equality is enough.
    EXPECT_EQ(loaded.ptz.pan, -170.0);
    EXPECT_EQ(loaded.sensors[0].pan, 160.0);
    // A relative name is joined to the folder of the scene file, not to the working directory. No
    // site.png is written here, so the load has to succeed without opening the image.
    EXPECT_EQ(loaded.panorama, std::string(file.folder) + "/site.png");
}

TEST(SceneFiles, MissingFileNamesTheFile)
{
    world_scene scene;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(world_scene_load("/nonexistent/folder/none.scene", &scene, &error));
    ASSERT_TRUE(error);
    // The file system's own error code has to come through, so that a caller can tell an absent
    // file from a broken one.
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT));
    EXPECT_NE(std::string(error->message).find("/nonexistent/folder/none.scene"), std::string::npos)
        << error->message;
}

TEST(SceneFiles, BrokenFilesNameTheFileAndTheKey)
{
    // There is no group or key to name yet, so just the path is required in the message.
    expect_refused("this is not a key file\n", {});
    expect_refused("[sensor1]\nhfov=wide\n", { "[sensor1]", "hfov", "wide" });
    expect_refused("[sensor2]\nhfov=200\n", { "[sensor2]", "hfov", "200" });
    expect_refused("[sensor3]\nmounting_rotation=45\n", { "[sensor3]", "mounting_rotation" });
    expect_refused("[sensor0]\nwidth=12.5\n", { "[sensor0]", "width" });
    // An unknown key is an error rather than ignored; otherwise a misspelt key would silently
    // leave the default in force.
    expect_refused("[ptz]\nzoom=2\n", { "[ptz]", "zoom", "unknown key" });
    // Sensors are numbered 0 to 3, so this is the first number past the end.
    expect_refused("[sensor4]\npan=0\n", { "[sensor4]", "unknown group" });
    expect_refused("[ptz]\nresolutions=1280by720\n", { "[ptz]", "resolutions", "1280by720" });
    expect_refused("[ptz]\nresolutions=\n", { "[ptz]", "resolutions" });
    expect_refused("[ptz]\ntilt=-95\n", { "[ptz]", "tilt" });
    expect_refused("[ptz]\nspeed=0\n", { "[ptz]", "speed" });
    expect_refused("[panorama]\nwidth=1000\n", { "[panorama]", "width" });
    expect_refused("[panorama]\nseed=-1\n", { "[panorama]", "seed" });
    // Three gains do not fill the five places, four sensors and one more.
    expect_refused("[realism]\nexposure=1;1;1\n", { "[realism]", "exposure" });
    expect_refused("[realism]\ndistortion_k1=-0.5\n", { "[realism]", "distortion_k1" });
    /* Each sensor's own distortion is held to the same range and to an unfolded image. */
    expect_refused("[sensor1]\ndistortion_k1=1.5\n", { "[sensor1]", "distortion_k1", "1.5" });
    // By the formula in pinhole::ray, a radius r becomes r * (1 + k1 * r * r). With k1 = -0.2 this
    // stops growing at r = sqrt(1 / 0.6), about 1.29, and points further out fold back over the
    // image.
    expect_refused("[sensor3]\ndistortion_k1=-0.2\n", { "[sensor3]", "distortion_k1", "folds" });
    // The value is written under [realism], so that is the key to blame, but the message also has
    // to name the sensor whose lens cannot take it.
    expect_refused("[realism]\ndistortion_k1=-0.2\n", { "[realism]", "distortion_k1", "sensor3" });
    expect_refused("[sensor0]\nreported_hfov=0.5\n", { "[sensor0]", "reported_hfov" });
    expect_refused("[panorama]\npattern=stripes\n", { "[panorama]", "pattern", "stripes" });
    expect_refused("[realism]\nfog=1.5\n", { "[realism]", "fog" });
    expect_refused("[realism]\nblur_sigma=-1\n", { "[realism]", "blur_sigma" });
}

TEST(SceneFiles, SensorLensesDefaultToTheRealismAndTheTruth)
{
    /* The default distortion folds sensor3's wide image over; its own k1 saves it. */
    temp_scene file("[realism]\ndistortion_k1=-0.2\n[sensor3]\ndistortion_k1=0\n"
                    "[sensor1]\nhfov=80\nvfov=60\nreported_hfov=81.2\n");
    world_scene loaded;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(world_scene_load(file.path.c_str(), &loaded, &error)) << error->message;
    // The last 0.0 is sensor3's own value: a given zero has to override the general -0.2 and not
    // be read as "nothing given".
    const double k1[WORLD_SENSOR_COUNT] = { -0.2, -0.2, -0.2, 0.0 };
    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i) {
        EXPECT_EQ(world_sensor_k1(&loaded, i), k1[i]) << i;
        double hfov, vfov;
        world_sensor_reported_fov(&loaded, i, &hfov, &vfov);
        if (i == 1) {
            /* The reported vfov keeps the lens's own aspect. */
            EXPECT_EQ(hfov, 81.2);
            // Half of the true 80 x 60 degrees is 40 and 30, so the ratio of tangents is about
            // 0.688. Applied to the reported 81.2 it gives a vfov of about 61.06, not the 60.9
            // that scaling the angles would give.
            EXPECT_NEAR(std::tan(vfov * M_PI / 360.0) / std::tan(hfov * M_PI / 360.0),
                        std::tan(M_PI / 6.0) / std::tan(40.0 * M_PI / 180.0), 1e-12);
        } else {
            // Without a reported value the true angles have to come back exactly, with no rounding
            // from a trip through tangents.
            EXPECT_EQ(hfov, loaded.sensors[i].hfov) << i;
            EXPECT_EQ(vfov, loaded.sensors[i].vfov) << i;
        }
    }
}

/* The shipped hard scenes load, each with its feature, and each has two narrow (28 to 40 degrees)
 * and two wide (70 to 110) sensors. */
TEST(SceneFiles, HardScenesLoadWithTheirFeatures)
{
    // A plain function pointer is enough because the lambdas below capture nothing; one that
    // captured a variable would not convert to it.
    struct hard_case {
        const char *file;
        bool (*feature)(const world_scene &);
    };
    const hard_case cases[] = {
        { "fog.scene",
          [](const world_scene &s) { return s.realism.fog > 0.0 && s.realism.blur_sigma > 0.0; } },
        { "pattern.scene", [](const world_scene &s) { return s.pattern == WORLD_PATTERN_TILES; } },
        { "unseen.scene",
          [](const world_scene &s) {
              // One narrow sensor is enough whose lower image edge, tilt less half of vfov, is
              // above 30 degrees. With tilt 50 and vfov 30 the edge is at 35 and passes. Roll is
              // left out of this estimate.
              for (const world_sensor &sensor : s.sensors)
                  if (sensor.hfov < 40.0 && sensor.tilt - sensor.vfov / 2.0 > 30.0)
                      return true;
              return false;
          } },
        { "dim-ptz.scene",
          [](const world_scene &s) {
              // The gain after those of the sensors is halved while sensor 0 keeps 1.0. Both
              // numbers are exact in binary, so == is reliable here.
              return s.realism.exposure[WORLD_SENSOR_COUNT] == 0.5 && s.realism.exposure[0] == 1.0;
          } },
    };
    for (const hard_case &c : cases) {
        SCOPED_TRACE(c.file);
        world_scene scene;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(world_scene_load(scene_path(c.file).c_str(), &scene, &error)) << error->message;
        EXPECT_TRUE(c.feature(scene));
        int narrow = 0, wide = 0;
        for (const world_sensor &sensor : scene.sensors) {
            // Each comparison adds 0 or 1. A sensor between 40 and 70 degrees counts in neither
            // range, so two of each leaves no sensor outside them.
            narrow += sensor.hfov >= 28.0 && sensor.hfov <= 40.0;
            wide += sensor.hfov >= 70.0 && sensor.hfov <= 110.0;
        }
        EXPECT_EQ(narrow, 2);
        EXPECT_EQ(wide, 2);
    }
}

TEST(SceneFiles, PanoramaFromAFile)
{
    temp_scene file("[panorama]\nfile=site.png\n");
    // Twice as wide as high, the shape of a full equirectangular panorama. The random pixels make
    // a shifted, flipped or channel-swapped copy show up, and PNG is lossless, so a largest
    // difference of exactly 0 can be asked for.
    cv::Mat image(256, 512, CV_8UC3);
    cv::randu(image, 0, 255);
    ASSERT_TRUE(cv::imwrite(std::string(file.folder) + "/site.png", image));
    world_scene scene;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(world_scene_load(file.path.c_str(), &scene, &error)) << error->message;
    g_autoptr(world) w = world_new(&scene, &error);
    ASSERT_TRUE(w) << error->message;
    cv::Mat panorama = world_get_panorama(w);
    ASSERT_EQ(panorama.size(), image.size());
    EXPECT_EQ(cv::norm(panorama, image, cv::NORM_INF), 0.0);

    /* Not equirectangular, or not there: refused, naming the file. */
    ASSERT_TRUE(
        cv::imwrite(std::string(file.folder) + "/site.png", image(cv::Rect(0, 0, 300, 256))));
    g_clear_error(&error);
    // The file is now 300 x 256, no longer 2:1. The scene holds just the path, so this new world
    // reads the changed image.
    EXPECT_FALSE(world_new(&scene, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error, WORLD_ERROR, WORLD_ERROR_PANORAMA));
    EXPECT_NE(std::string(error->message).find("site.png"), std::string::npos) << error->message;
    g_remove((std::string(file.folder) + "/site.png").c_str());
    // GLib wants the error empty before it is passed to another call; a leftover one would also
    // satisfy the checks below without a new failure.
    g_clear_error(&error);
    EXPECT_FALSE(world_new(&scene, &error));
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->message).find("site.png"), std::string::npos) << error->message;
}

TEST(SceneFiles, InvalidScenesAreRefusedByTheWorld)
{
    world_scene scene;
    world_scene_default(&scene);
    // Set directly in the structure, past the loader's checks, so world_new has to find it by
    // itself. Its message uses the same group and key names as a scene file.
    scene.sensors[0].hfov = 0.0;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(world_new(&scene, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error, WORLD_ERROR, WORLD_ERROR_SCENE));
    EXPECT_NE(std::string(error->message).find("[sensor0] hfov"), std::string::npos)
        << error->message;
}
