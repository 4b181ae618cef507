#include "viewpick_camera.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <filesystem>

#include "program_camera.h"

namespace viewpick_test {

namespace {

GVariant *control(const char *method, GVariant *parameters, const char *reply_type = nullptr)
{
    return program_camera_control(method, parameters, reply_type);
}

/* A control call whose answer says nothing. */
void command(const char *method, GVariant *parameters)
{
    program_camera_command(method, parameters);
}

std::string compact(json_t *value)
{
    if (json_is_string(value))
        return json_string_value(value);
    char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
    std::string result = text ? text : "";
    free(text);
    return result;
}

} // namespace

sim_env *camera()
{
    return program_camera();
}

void reset_camera()
{
    g_autoptr(GError) error = nullptr;
    sim_env *env = camera();
    ASSERT_NE(env, nullptr);
    ASSERT_TRUE(sim_env_clear_faults(env, &error)) << error->message;
    for (const char *service : { "auto-rotation", "parameters", "video" })
        set_absent(service, false);
    set_rotations({ 0, 0, 0, 0 });
    set_video_key("available_view_modes", "single,quad");
    set_video_key("view_mode.name", "single");
    set_parameter("no");
    clear_records();
}

void set_rotations(const std::array<int, 4> &degrees)
{
    for (int sensor = 0; sensor < 4; sensor++) {
        command("SetAutoRotation", g_variant_new("(ii)", sensor, degrees[sensor]));
    }
}

std::string video_mode()
{
    g_autoptr(GVariant) reply = control("GetVideoInfo", nullptr, "(a{ss})");
    if (!reply)
        return "";
    g_autoptr(GVariant) info = g_variant_get_child_value(reply, 0);
    const char *mode = nullptr;
    return g_variant_lookup(info, "view_mode.name", "&s", &mode) ? mode : "";
}

void set_video_key(const std::string &key, const std::string &value)
{
    command("SetVideoInfo", g_variant_new("(ss)", key.c_str(), value.c_str()));
}

void remove_video_key(const std::string &key)
{
    command("RemoveVideoInfo", g_variant_new("(s)", key.c_str()));
}

std::string parameter(const std::string &name)
{
    g_autoptr(GVariant) reply = control("GetParameter", g_variant_new("(s)", name.c_str()), "(s)");
    const char *value = nullptr;
    if (!reply)
        return "";
    g_variant_get(reply, "(&s)", &value);
    return value;
}

void set_parameter(const std::string &value, const std::string &name)
{
    command("SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()));
}

void set_fault(const std::string &target, const std::string &mode)
{
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_set_fault(camera(), target.c_str(), mode.c_str(), &error))
        << target << ": " << error->message;
}

void set_absent(const std::string &service, bool absent)
{
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_set_service_absent(camera(), service.c_str(), absent, &error))
        << service << ": " << error->message;
}

void clear_records()
{
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(sim_env_clear_records(camera(), &error)) << error->message;
}

std::vector<std::string> calls(const std::string &service, const std::string &call,
                               const std::vector<std::string> &members)
{
    std::vector<std::string> lines;
    g_autoptr(GError) error = nullptr;
    json_t *records = sim_env_get_records(camera(), &error);
    EXPECT_NE(records, nullptr) << error->message;
    size_t index;
    json_t *record;
    json_array_foreach(records, index, record)
    {
        if (compact(json_object_get(record, "service")) != service)
            continue;
        std::string name = compact(json_object_get(record, "call"));
        if (!call.empty() && name != call)
            continue;
        std::string line = compact(json_object_get(record, "path")) + " " + name;
        for (const auto &member : members)
            if (json_t *value = json_object_get(record, member.c_str()))
                line += " " + member + "=" + compact(value);
        if (json_object_get(record, "error"))
            line += " error";
        lines.push_back(line);
    }
    json_decref(records);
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
    EXPECT_TRUE(g_file_set_contents(path_.c_str(), contents.c_str(), -1, &error))
        << error->message;
}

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
