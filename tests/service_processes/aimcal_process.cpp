/*
 * Builds aimcal's environment from the camera and a test's changes, then leaves spawning, polling
 * and waiting to service_process. start() also records socket_path, which wait_for_socket() needs.
 */
#include "aimcal_process.h"

bool aimcal_process::start(sim_env *env, const std::vector<change> &changes, GError **error)
{
    GStrv environment = sim_env_child_environment(env);
    for (const auto &c : changes) {
        if (c.unset)
            environment = g_environ_unsetenv(environment, c.name.c_str());
        else
            environment = g_environ_setenv(environment, c.name.c_str(), c.value.c_str(), TRUE);
    }
    // Looked up after the changes, so it is the path the child really gets; "" when the variable
    // was removed.
    const char *socket = g_environ_getenv(environment, "FCGI_SOCKET_NAME");
    socket_path = socket ? socket : "";
    g_autofree char *program = sim_env_program(env, "aimcal");
    return service_process::start(program, environment, sim_env_get(env, "SIMCAM_SYSLOG_PRELOAD"),
                                  error);
}

bool aimcal_process::wait_for_socket(double timeout_s) const
{
    return service_process::wait_for_socket(socket_path, timeout_s);
}

int aimcal_process::wait_exit(double timeout_s)
{
    return wait_end(timeout_s) ? exit_status() : -1;
}
