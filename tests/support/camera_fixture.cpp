/*
 * Gives each test its own camera and temporary folder, passing the suite's overrides as an
 * environment list; teardown ends the camera before deleting the folder that may hold its scene
 * file.
 */
#include "camera_fixture.h"

#include <glib.h>

#include <filesystem>

void CameraTest::SetUp()
{
    g_autoptr(GError) error = NULL;
    work_dir = g_dir_make_tmp("camera-test-XXXXXX", &error);
    ASSERT_NE(work_dir, nullptr) << error->message;
    std::vector<std::string> pairs = extra_env();
    if (scene_text()) {
        std::string scene = std::string(work_dir) + "/test.scene";
        ASSERT_TRUE(g_file_set_contents(scene.c_str(), scene_text(), -1, &error)) << error->message;
        pairs.push_back("SIMCAM_SCENE=" + scene);
    }
    std::vector<const char *> env_list;
    env_list.reserve(pairs.size() + 1);
    // The list borrows each string's characters, so pairs must stay unchanged while the list is in
    // use.
    for (const std::string &pair : pairs)
        env_list.push_back(pair.c_str());
    env_list.push_back(NULL);
    sim_env_options options = {};
    options.env = env_list.data();
    env = sim_env_up(&options, &error);
    ASSERT_NE(env, nullptr) << error->message;
    bus = sim_env_bus(env, &error);
    ASSERT_NE(bus, nullptr) << error->message;
}

// GoogleTest calls this even when an assertion ended SetUp early, so env and work_dir may still be
// null.
void CameraTest::TearDown()
{
    g_clear_pointer(&env, sim_env_free);
    if (work_dir) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir, ignored);
        g_clear_pointer(&work_dir, g_free);
    }
}
