#pragma once
/*
 * The calibration service inside an automatic calibration test program, on the program's simulated
 * camera (program_camera.h) with a scene of this folder: the service's events declared on it, the
 * run on the test's own thread or on its own "calibration thread", and what the firmware's side
 * recorded of it: state events, calibration records, frame requests, moves.  Requests go through
 * the dispatcher (dispatcher_requests.h).
 *
 * Every test starts from reset_auto_state(): no run (one still ending is waited for), no manual
 * session, no debug category, no proxies or channel of the test's thread, the camera as
 * reset_camera leaves it, the events declared anew, every calibration record empty and no earlier
 * record kept, the PTZ camera at rest at its home position, and no records of calls.
 */
#include <jansson.h>

#include <string>
#include <vector>

#include "dispatcher_requests.h"
#include "program_camera.h"
#include "calibration_common/calibration_sensors.h"

namespace auto_test {

using manual_test::api;
using manual_test::call;
using manual_test::empty_reply;
using manual_test::error_reply;
using manual_test::request;

/* The PTZ camera's position between tests. */
constexpr double home_pan = 0.0;
constexpr double home_tilt = -40.0;
/* How long a test waits at most for a run to end. */
constexpr double run_timeout_s = 150.0;

/* The path of scene file NAME of this folder. */
std::string scene_path(const char *name);
/* The program's camera with scene NAME: camsim alone, or with aimcal and nginx (WEB).  Call it
 * once, at namespace scope. */
bool use_scene(const char *name, bool web = false);

/* Back to the starting state described above. */
void reset_auto_state();

/* A camera list as the start method's parser makes it (released by the run). */
calibration_sensors *new_sensors(const std::vector<int> &cameras);
/* The run of CAMERAS on this very thread, accepted as the start method accepts it. */
void run_here(calibration_sensors *sensors);
/* Waits up to TIMEOUT_S until no run is active; FALSE with a test failure otherwise. */
bool wait_idle(double timeout_s = run_timeout_s);

/* One automatic calibration state event as the event producer received it. */
struct state_event {
    json_int_t seq;
    std::string state;
    std::string sources;
    int sensors[4];
    int progress;
    int error_code;
};
std::vector<state_event> state_events();
/* "STATE PROGRESS ERROR" of each event, for comparisons. */
std::vector<std::string> event_summaries(const std::vector<state_event> &events);
/* The progress values the run sends as RUNNING after attempts 1 to COUNT. */
std::vector<std::string> running_summaries(int count);

/* The PTZ agent's record of CAMERA, read from the agent itself. */
struct agent_record {
    double pan;
    double tilt;
    unsigned status;
    unsigned type;
};
agent_record agent_record_of(int camera);
/* Writes CAMERA's record into the PTZ agent directly. */
void agent_set_record(int camera, const agent_record &record);
/* The records the run wrote, "CHANNEL STATUS TYPE" each, in order. */
std::vector<std::string> calibration_writes();
/* The camera number of every frame stream opened, in order. */
std::vector<int> frame_cameras();
/* The pan and tilt of every AbsoluteMove, "PAN TILT" each, in order. */
std::vector<std::string> moves();

/* The simulated world's truth: where CAMERA's image centre lies. */
struct direction {
    double pan;
    double tilt;
};
direction true_centre(int camera);
/* Degrees between two directions on the sphere. */
double angle_between(const direction &a, const direction &b);

} // namespace auto_test
