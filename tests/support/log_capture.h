#pragma once
/*
 * The service's system log inside a test program: simsyslog, built into the program, appends every
 * syslog(3) record as "<priority> <message>" to the file named by SIMCAM_SYSLOG_FILE, which a
 * capture points at a fresh file of its own for as long as it lives.  Make captures while only
 * the test's own thread runs: the variable is read by every thread that logs.
 */
#include <string>
#include <vector>

class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    /* Every line so far, "err Failed to ..." */
    std::vector<std::string> lines() const;
    /* How many lines are exactly LINE. */
    size_t count(const std::string &line) const;
    /* How many lines begin with PREFIX. */
    size_t count_prefix(const std::string &prefix) const;
    /* All lines joined, for failure messages. */
    std::string text() const;

private:
    std::string dir_;
    std::string path_;
};
