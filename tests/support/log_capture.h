#pragma once
/*
 * The simulated system log as tests read it.  simsyslog (built into a test program, or preloaded
 * into a service) appends every syslog(3) record as "<priority> <message>" to the file named by
 * SIMCAM_SYSLOG_FILE.
 *
 * log_file reads one such file: the camera's (camera_log), a service program's own, any other.
 * log_capture is the log of this very process: it points SIMCAM_SYSLOG_FILE at a fresh file of
 * its own for as long as it lives.  Make captures while only the test's own thread runs: the
 * variable is read by every thread that logs.
 */
#include <string>
#include <utility>
#include <vector>

#include "sim_env.h"

class log_file {
public:
    explicit log_file(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }
    /* Every line so far, "err Failed to ..."; none when the file is missing. */
    std::vector<std::string> lines() const;
    /* How many lines are exactly LINE, begin with PREFIX, or contain TEXT. */
    size_t count(const std::string &line) const;
    size_t count_prefix(const std::string &prefix) const;
    size_t count_containing(const std::string &text) const;
    /* All lines joined, for failure messages. */
    std::string text() const;
    /* Waits up to TIMEOUT_S for a line containing TEXT: the line, or "" with a test failure. */
    std::string wait_line(const std::string &text, double timeout_s) const;

protected:
    log_file() = default;
    std::string path_;
};

class log_capture : public log_file {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

private:
    std::string dir_;
};

/* The log holds exactly one line for each of PREFIXES, in order, each beginning with its prefix;
 * a test failure otherwise. */
void expect_line_prefixes(const log_file &log, const std::vector<std::string> &prefixes);

/* aimcal's system log on the camera (SIMCAM_SYSLOG_FILE of its env file). */
log_file camera_log(const sim_env *camera);
