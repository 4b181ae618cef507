/*
 * Reads system log files for tests and points this process's own log at a temporary file. The
 * counting, joining and waiting methods all go through lines(), which reads the file afresh on
 * each call, so two calls in a row may see different contents while a program is still logging.
 */
#include "log_capture.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <stdexcept>

#define POLL_INTERVAL_US (20 * G_TIME_SPAN_MILLISECOND)

std::vector<std::string> log_file::lines() const
{
    std::vector<std::string> result;
    g_auto(GStrv) parts = sim_env_read_log_file(path_.c_str());
    for (char **line = parts; *line; line++)
        result.emplace_back(*line);
    return result;
}

size_t log_file::count(const std::string &line) const
{
    size_t n = 0;
    for (const auto &l : lines())
        n += l == line;
    return n;
}

size_t log_file::count_prefix(const std::string &prefix) const
{
    size_t n = 0;
    // A line shorter than the prefix compares unequal; an empty prefix matches every line.
    for (const auto &l : lines())
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

size_t log_file::count_containing(const std::string &text) const
{
    size_t n = 0;
    for (const auto &l : lines())
        n += l.find(text) != std::string::npos;
    return n;
}

std::string log_file::text() const
{
    std::string all;
    for (const auto &l : lines())
        all += l + "\n";
    return all;
}

std::string log_file::wait_line(const std::string &text, double timeout_s) const
{
    const gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
    for (;;) {
        // The file is searched before the clock is checked, so a timeout of 0 still gets one look
        // and the last sleep is followed by another.
        for (const auto &l : lines())
            if (l.find(text) != std::string::npos)
                return l;
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(POLL_INTERVAL_US);
    }
    // ADD_FAILURE does not leave the function, so the caller goes on with the empty string.
    ADD_FAILURE() << "no line with \"" << text << "\" in " << path_ << " within " << timeout_s
                  << " s:\n"
                  << this->text();
    return "";
}

log_capture::log_capture()
{
    g_autofree char *dir = g_dir_make_tmp("test-log-XXXXXX", nullptr);
    if (!dir)
        throw std::runtime_error("no folder for the system log");
    dir_ = dir;
    // Only the name is chosen here; until something is logged the file is missing, which reads as
    // no lines.
    path_ = dir_ + "/syslog.log";
    g_setenv("SIMCAM_SYSLOG_FILE", path_.c_str(), TRUE);
}

log_capture::~log_capture()
{
    g_unsetenv("SIMCAM_SYSLOG_FILE");
    // The file goes first because g_rmdir removes only an empty folder.
    g_remove(path_.c_str());
    g_rmdir(dir_.c_str());
}

void expect_line_prefixes(const log_file &log, const std::vector<std::string> &prefixes)
{
    const std::vector<std::string> lines = log.lines();
    // ASSERT_EQ returns on a mismatch, which keeps the index below within both vectors.
    ASSERT_EQ(lines.size(), prefixes.size()) << log.text();
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i].substr(0, prefixes[i].size()), prefixes[i]) << "line " << i + 1;
}

log_file camera_log(const sim_env *camera)
{
    // Without a camera, or without the key in its env file, the path is empty and the log reads as
    // having no lines.
    const char *path = camera ? sim_env_get(camera, "SIMCAM_SYSLOG_FILE") : nullptr;
    return log_file(path ? path : "");
}
