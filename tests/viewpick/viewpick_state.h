#pragma once
/*
 * The simulated camera of a view-mode test program: camsim on a private system bus, up from the
 * first test that asks for it to the end of the program, with this process's system bus pointed
 * at it (GIO keeps one system bus connection per process).
 *
 * reset_camera() brings the firmware back to where every test starts: no fault, every service
 * present, no sensor rotated, the video pipeline in "single" offering "single,quad", the parameter
 * "root.Image.I4.Enabled" at "no", and no records of calls.
 *
 * config_file is a configuration file of the service in a fresh folder, named by
 * VIEWPICK_CONFIG_FILE while it lives.
 */
#include <gio/gio.h>
#include <jansson.h>

#include <array>
#include <string>
#include <vector>

#include "sim_env.h"

namespace viewpick_test {

sim_env *camera();
void reset_camera();

/* Degrees of the four sensors' auto rotation, sensor 0 first. */
void set_rotations(const std::array<int, 4> &degrees);
/* The video pipeline's live mode ("" when its map has none). */
std::string video_mode();
void set_video_key(const std::string &key, const std::string &value);
void remove_video_key(const std::string &key);
/* The camera parameter's value. */
std::string parameter(const std::string &name = "root.Image.I4.Enabled");
void set_parameter(const std::string &value, const std::string &name = "root.Image.I4.Enabled");

void set_fault(const std::string &target, const std::string &mode);
void set_absent(const std::string &service, bool absent);
void clear_records();

/* One line per call camsim recorded of SERVICE (and CALL unless empty), in order:
 * "PATH CALL" followed by " MEMBER=VALUE" for each of MEMBERS the record has (compact JSON,
 * strings without quotes), and " error" for a refused call. */
std::vector<std::string> calls(const std::string &service, const std::string &call = "",
                               const std::vector<std::string> &members = {});

class config_file {
public:
    config_file();
    ~config_file();
    config_file(const config_file &) = delete;
    config_file &operator=(const config_file &) = delete;

    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }
    bool exists() const;
    /* The whole file ("" when missing). */
    std::string read() const;
    void write(const std::string &contents) const;
    /* The stored mode as GLib reads it: "general"/"view_mode", or "" when the file has none. */
    std::string stored_mode() const;

private:
    std::string dir_;
    std::string path_;
};

/* "[general]\nview_mode=MODE\n", the file as the service writes it. */
std::string config_text(const std::string &mode);

} // namespace viewpick_test
