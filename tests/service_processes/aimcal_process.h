#pragma once
/*
 * aimcal run as the web server would start it, on the simulated camera (service_process.h): its
 * environment comes from the camera (bus address, socket path, the simulated system log) with a
 * test's changes on top.
 */
#include <gio/gio.h>

#include <string>
#include <vector>

#include "service_process.h"
#include "sim_env.h"

struct aimcal_process : service_process {
    std::string socket_path;

    /* Changes: ("NAME", "value") sets, ("NAME", "", true) removes. */
    struct change {
        std::string name;
        std::string value;
        bool unset = false;
    };

    /* Starts aimcal; FALSE with error when it could not be spawned. */
    bool start(sim_env *env, const std::vector<change> &changes, GError **error);
    /* Waits up to timeout_s for the FastCGI socket to appear. */
    bool wait_for_socket(double timeout_s) const;
    /* Waits up to timeout_s for the process to end; its exit status, or -1 when it did not end
     * (or a signal ended it). */
    int wait_exit(double timeout_s);
};
