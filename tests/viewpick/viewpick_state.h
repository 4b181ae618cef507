#pragma once
/*
 * What the view-mode tests read and set around the service, on the program's simulated camera
 * (program_camera.h; every test starts from reset_view_mode_camera): the firmware's state as the
 * service sees it, the calls camsim recorded as lines, and the service's configuration file.
 */
#include <string>
#include <vector>

namespace viewpick_test {

/* The video pipeline's live mode ("" when its map has none). */
std::string video_mode();
/* The camera parameter that follows the view mode. */
std::string view_parameter();

/* One line per call camsim recorded of SERVICE (and CALL unless empty), in order:
 * "PATH CALL" followed by " MEMBER=VALUE" for each of MEMBERS the record has (compact JSON,
 * strings without quotes), and " error" for a refused call. */
std::vector<std::string> calls(const std::string &service, const std::string &call = "",
                               const std::vector<std::string> &members = {});

/* A configuration file of the service in a fresh folder, named by VIEWPICK_CONFIG_FILE while it
 * lives. */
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
