/*
 * Turns the state of the simulated camera into strings that tests compare directly, and gives the
 * service a configuration file apart from the real one. The camera helpers query program_camera()
 * anew on each call, so they show the state at that moment. A config_file owns a temporary folder
 * and the VIEWPICK_CONFIG_FILE variable from construction to destruction. The variable belongs to
 * the whole process, so two such objects must not overlap.
 */
#include "viewpick_state.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <filesystem>

#include "api/camsim_api.h"
#include "program_camera.h"

namespace viewpick_test {

std::string video_mode()
{
    return video_info(program_camera(), CAMSIM_VIDEO_KEY_MODE);
}

std::string view_parameter()
{
    return camera_parameter(program_camera(), "root.Image.I4.Enabled");
}

std::vector<std::string> calls(const std::string &service, const std::string &call,
                               const std::vector<std::string> &members)
{
    std::vector<std::string> lines;
    // An empty CALL is passed on as null, to match on the service alone.
    const record_match match = { service.c_str(), call.empty() ? nullptr : call.c_str() };
    g_autoptr(json_t) records = camera_records(program_camera(), match);
    size_t index;
    json_t *record;
    json_array_foreach(records, index, record)
    {
        std::string line = record_member(record, "path") + " " + record_member(record, "call");
        // Members appear in the caller's order, not the record's, and absent ones are left out.
        for (const auto &member : members)
            if (json_object_get(record, member.c_str()))
                line += " " + member + "=" + record_member(record, member.c_str());
        if (json_object_get(record, "error"))
            line += " error";
        lines.push_back(line);
    }
    return lines;
}

config_file::config_file()
{
    g_autofree char *dir = g_dir_make_tmp("viewpick-config-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    dir_ = dir ? dir : "/nonexistent";
    path_ = dir_ + "/viewpick.conf";
    g_setenv("VIEWPICK_CONFIG_FILE", path_.c_str(), TRUE);
}

config_file::~config_file()
{
    g_unsetenv("VIEWPICK_CONFIG_FILE");
    std::error_code failure;
    std::filesystem::remove_all(dir_, failure);
}

bool config_file::exists() const
{
    return g_file_test(path_.c_str(), G_FILE_TEST_EXISTS);
}

// A missing file and an empty one both read as "".
std::string config_file::read() const
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path_.c_str(), &text, nullptr, nullptr))
        return "";
    return text;
}

void config_file::write(const std::string &contents) const
{
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(g_file_set_contents(path_.c_str(), contents.c_str(), -1, &error)) << error->message;
}

// Parses the file as a key file, so layout and comments do not matter as they do for read().
std::string config_file::stored_mode() const
{
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, path_.c_str(), G_KEY_FILE_NONE, nullptr))
        return "";
    g_autofree char *mode = g_key_file_get_string(keys, "general", "view_mode", nullptr);
    return mode ? mode : "";
}

std::string config_text(const std::string &mode)
{
    return "[general]\nview_mode=" + mode + "\n";
}

} // namespace viewpick_test
