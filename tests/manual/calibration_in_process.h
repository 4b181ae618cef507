#pragma once
/*
 * The calibration service inside a manual calibration test program, on the program's simulated
 * camera (program_camera.h: camsim on a private system bus, up from the first test to the last,
 * with the service's events declared on it): the PTZ agent called as the firmware would be, and
 * the simulated world's ground truth; requests go through the dispatcher (dispatcher_requests.h).
 *
 * Every test starts from reset_calibration_state(): no manual or automatic calibration, no debug
 * category, the service's bus proxies and channel closed, the camera as reset_camera leaves it,
 * the events declared anew, every calibration record of the PTZ agent empty, no lens model or
 * earlier record kept, no records of calls, and the PTZ camera at rest at its home position.
 */
#include <jansson.h>

#include <string>

#include "dispatcher_requests.h"
#include "program_camera.h"

namespace manual_test {

/* The PTZ camera's position between tests. */
constexpr double home_pan = 0.0;
constexpr double home_tilt = -40.0;

/* Back to the starting state described above. */
void reset_calibration_state();

/* AbsoluteMove through the PTZ agent itself, as the firmware would be asked (faults apply). */
void agent_absolute_move(double pan, double tilt);
/* Writes a calibration record into the PTZ agent directly (object 1 to 4). */
void agent_set_calibration(int object, double pan, double tilt, unsigned status, unsigned type);
/* The PTZ agent's record of object 1 to 4 read from the agent itself: "PAN TILT STATUS TYPE", the
 * angles as g_ascii_dtostr writes them ("" when it cannot be read). */
std::string agent_calibration(int object);

struct direction {
    double pan;
    double tilt;
};
/* Where the spot at normalised (x, y) of CAMERA's image lies, in PTZ pan/tilt (ground truth). */
direction true_direction(int camera, double x, double y);
/* Where the centre of CAMERA's image lies (ground truth). */
direction true_centre(int camera);
/* The lens service's fields of view of CAMERA (from the ground truth), horizontal first. */
direction field_of_view(int camera);
/* The operator's part: the PTZ camera steered onto the spot at (x, y) of CAMERA's image. */
direction aim(int camera, double x, double y);

/* The request path of the PTZ agent's object for CAMERA, and of its lens object. */
std::string agent_path(int camera);
std::string lens_path(int camera);

} // namespace manual_test
