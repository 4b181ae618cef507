#pragma once
/*
 * aimcal run as the web server would start it, on the simulated camera: its environment comes
 * from the camera (bus address, socket path, the simulated system log) with a test's changes on
 * top.  Every wait is bounded.
 */
#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "sim_env.h"

struct aimcal_process {
    GSubprocess *process = nullptr;
    std::string socket_path;

    /* Changes: ("NAME", "value") sets, ("NAME", nullopt-like "") with unset=true removes. */
    struct change {
        std::string name;
        std::string value;
        bool unset = false;
    };

    aimcal_process() = default;
    aimcal_process(const aimcal_process &) = delete;
    aimcal_process &operator=(const aimcal_process &) = delete;
    ~aimcal_process();

    /* Starts aimcal; FALSE with error when it could not be spawned. */
    bool start(sim_env *env, const std::vector<change> &changes, GError **error);
    /* Waits up to timeout_s for the FastCGI socket to appear. */
    bool wait_for_socket(double timeout_s) const;
    void send_signal(int signal) const;
    /* Waits up to timeout_s for the process to end; its exit status, or -1 when it did not end. */
    int wait_exit(double timeout_s);
};
