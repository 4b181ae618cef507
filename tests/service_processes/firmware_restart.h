#pragma once
/*
 * The camera's firmware going away under a running service, as a test makes it happen: a part of
 * the simulated camera (the bus, camsim) stopped behind its supervisor's back, and camsim started
 * again the way the supervisor started it, as a restarted firmware would come back.  Every wait is
 * bounded.
 */
#include <gio/gio.h>

#include "sim_env.h"

/* Sends SIGNAL to the camera part NAME ("dbus", "camsim": DIR/NAME.pid) and waits up to TIMEOUT_S
 * for its end (DIR/NAME.exit); FALSE with ERROR when it has no pid file or did not end. */
bool stop_camera_part(sim_env *camera, const char *name, int signal, double timeout_s,
                      GError **error);

/* camsim run again by the test, with the command line and environment of the camera's own. */
class camsim_again {
public:
    camsim_again() = default;
    ~camsim_again();
    camsim_again(const camsim_again &) = delete;
    camsim_again &operator=(const camsim_again &) = delete;

    /* Stops the camera's camsim (SIGTERM) and starts one like it, its output in
     * DIR/camsim-again.log; TRUE once every bus name of it is owned, within TIMEOUT_S for each
     * step. */
    bool restart(sim_env *camera, double timeout_s, GError **error);

private:
    GSubprocess *process_ = nullptr;
};
