#pragma once
/*
 * A service program run as the camera runs it, from a test: its environment made by the test
 * (sim_env_child_environment gives the camera's), the simulated system log preloaded into it, and
 * every wait on it bounded.  The program is killed, if it still runs, when the value goes.
 */
#include <gio/gio.h>

#include <string>

/* ENVIRONMENT (taken) with LIBRARY first in LD_PRELOAD; under AddressSanitizer the preloaded
 * library comes before the sanitizer's runtime, which ASAN_OPTIONS is told to accept. */
GStrv environ_with_preload(GStrv environment, const char *library);

class service_process {
public:
    service_process() = default;
    ~service_process();
    service_process(const service_process &) = delete;
    service_process &operator=(const service_process &) = delete;

    /* Starts PROGRAM with ENVIRONMENT (taken) and SIMSYSLOG preloaded; FALSE with ERROR when it
     * could not be spawned. */
    bool start(const char *program, GStrv environment, const char *simsyslog, GError **error);
    /* Waits up to TIMEOUT_S for a socket at PATH; FALSE when the program ends first or the time
     * runs out. */
    bool wait_for_socket(const std::string &path, double timeout_s) const;
    /* Whether the program was started (and not killed since), and whether it has not ended. */
    bool started() const { return process_ != nullptr; }
    bool running() const;
    void send_signal(int signal) const;
    /* Waits up to TIMEOUT_S for the program to end; FALSE when it still runs. */
    bool wait_end(double timeout_s);
    /* After the end: the exit status, or -1 when a signal ended it; the signal, or 0. */
    int exit_status() const;
    int end_signal() const;
    /* Kills the program if it still runs and waits for its end. */
    void kill();

private:
    GSubprocess *process_ = nullptr;
};
