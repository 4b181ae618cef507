#include "log_capture.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <stdexcept>

log_capture::log_capture()
{
    g_autofree char *dir = g_dir_make_tmp("remote-log-XXXXXX", nullptr);
    if (!dir)
        throw std::runtime_error("no folder for the system log");
    dir_ = dir;
    path_ = dir_ + "/syslog.log";
    g_setenv("SIMCAM_SYSLOG_FILE", path_.c_str(), TRUE);
}

log_capture::~log_capture()
{
    g_unsetenv("SIMCAM_SYSLOG_FILE");
    g_remove(path_.c_str());
    g_rmdir(dir_.c_str());
}

std::vector<std::string> log_capture::lines() const
{
    std::vector<std::string> result;
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path_.c_str(), &text, nullptr, nullptr))
        return result;
    g_auto(GStrv) parts = g_strsplit(text, "\n", -1);
    for (char **line = parts; *line; line++)
        if (**line)
            result.emplace_back(*line);
    return result;
}

size_t log_capture::count(const std::string &line) const
{
    size_t n = 0;
    for (const auto &l : lines())
        n += l == line;
    return n;
}

size_t log_capture::count_prefix(const std::string &prefix) const
{
    size_t n = 0;
    for (const auto &l : lines())
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::string log_capture::text() const
{
    std::string all;
    for (const auto &l : lines())
        all += l + "\n";
    return all;
}
