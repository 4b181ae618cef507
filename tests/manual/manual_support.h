#pragma once
/*
 * What the in-process manual calibration tests share: the simulated camera of the test program
 * (camsim on a private system bus, up from the first test to the last, with this process's system
 * bus pointed at it and the events declared), requests through the dispatcher with their exact
 * replies, camsim's records, faults, and the simulated world's ground truth.
 *
 * Every test starts from reset_camera(): no manual or automatic calibration, no debug category,
 * no fault, every service present, every calibration record of the PTZ agent empty, no records of
 * calls, and the PTZ camera at rest at its home position.
 */
#include <jansson.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim_env.h"
#include "json_autoptr.h"

namespace manual_test {

/* The PTZ camera's position between tests. */
constexpr double home_pan = 0.0;
constexpr double home_tilt = -40.0;

/* The camera of this program (brought up on first use). */
sim_env *camera();
/* Back to the starting state described above. */
void reset_camera();

/* A request through the dispatcher, and its reply. */
std::string api(const std::string &request);
/* The request text of METHOD with PARAMS (a JSON object's text, or empty for none). */
std::string request(const std::string &method, const std::string &params = "");
/* api(request(...)). */
std::string call(const std::string &method, const std::string &params = "");

/* The dispatcher's exact replies. */
std::string error_reply(const std::string &method, int code, const std::string &message);
std::string empty_reply(const std::string &method);

/* camsim's records of SERVICE (and CALL and object PATH, unless empty), in the order it saw them. */
std::vector<json_t *> records(const std::string &service, const std::string &call = "",
                              const std::string &path = "");
/* Releases what records() handed out. */
void release(std::vector<json_t *> &list);
/* A record's member as compact JSON text (strings without quotes; "" when missing). */
std::string member(json_t *record, const char *key);

void set_fault(const std::string &target, const std::string &mode);
void set_absent(const std::string &service, bool absent);

/* Moves the PTZ camera through the control interface and waits (bounded) until it stands still. */
void move_ptz(double pan, double tilt);
/* AbsoluteMove through the PTZ agent itself, as the firmware would be asked (faults apply). */
void agent_absolute_move(double pan, double tilt);
/* Writes a calibration record into the PTZ agent directly (object 1 to 4). */
void agent_set_calibration(int object, double pan, double tilt, unsigned status, unsigned type);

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

/* A parsed reply (test failure and NULL when it is no JSON). */
json_t *parse(const std::string &text);

} // namespace manual_test
