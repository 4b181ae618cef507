/*
 * A GoogleTest test driving a simulated camera (sim_env.h) through camsim's control interface and
 * reading what camsim recorded.  Every function works on any camera: the program's
 * (program_camera.h), a test's own (camera_fixture.h) or one a test brings up itself.  A call
 * camsim refuses fails the test, with camsim's message, where it happens; the functions that
 * answer then answer nothing (NULL, an empty array, "").
 *
 *   set_fault(camera, "ptz-agent.AbsoluteMove", "error");
 *   g_autoptr(json_t) moves = camera_records(camera, { "ptz-agent", "AbsoluteMove" });
 *   EXPECT_EQ(record_member(json_array_get(moves, 0), "error"), "");
 */
#pragma once

#include <gio/gio.h>
#include <jansson.h>

#include <array>
#include <string>

#include "json_autoptr.h"
#include "sim_env.h"

/* A control method's reply (a new reference; PARAMETERS may be floating), or NULL. */
GVariant *camera_control(sim_env *camera, const char *method, GVariant *parameters,
                         const char *reply_type = nullptr);
/* The same for a method whose reply says nothing. */
void camera_command(sim_env *camera, const char *method, GVariant *parameters = nullptr);

/* A call to one of camsim's firmware services on the camera's bus, as a client on the camera
 * makes it (5 s limit): the reply, or NULL with ERROR.  PARAMETERS may be floating. */
GVariant *camera_bus_call(sim_env *camera, const char *bus_name, const std::string &path,
                          const char *interface, const char *method, GVariant *parameters,
                          GError **error);

/* The PTZ agent's calibration record of OBJECT (1 to 4) read from the agent itself, "PAN TILT
 * STATUS TYPE" with the angles as g_ascii_dtostr writes them; "" with a test failure when it
 * cannot be read. */
std::string agent_calibration_text(sim_env *camera, int object);

/* Faults ("service.Method" or "service/N.Method", and a mode as camsimctl takes it). */
void set_fault(sim_env *camera, const std::string &target, const std::string &mode);
void clear_faults(sim_env *camera);
/* Drops a service's bus name, as a dying process would, or brings it back. */
void set_absent(sim_env *camera, const std::string &service, bool absent);
void clear_records(sim_env *camera);

/* Back to where every test starts: no fault, every service present, no sensor knocked, no
 * records. */
void reset_camera(sim_env *camera);
/* reset_camera, and the view-mode firmware back at its start as well: the video pipeline in
 * "single" offering "single,quad" and no other key, the parameter "root.Image.I4.Enabled" at
 * "no", and no sensor rotated. */
void reset_view_mode_camera(sim_env *camera);

/* Which records: each member that is set must match. */
struct record_match {
    const char *service = nullptr;
    const char *call = nullptr;
    const char *path = nullptr;
    const char *topic = nullptr;
    bool accepted_only = false; /* only calls camsim did not refuse (no "error" member) */
    json_int_t after_seq = 0;   /* only records numbered after this one */
};

/* A new array of the matching records, in the order camsim saw them. */
json_t *camera_records(sim_env *camera, const record_match &match = {});
/* The last matching record (a new reference), or NULL when there is none. */
json_t *camera_last_record(sim_env *camera, const record_match &match);
/* Waits up to TIMEOUT_S until camsim holds COUNT matching records: a new array of all of them,
 * or NULL with a test failure. */
json_t *wait_records(sim_env *camera, const record_match &match, size_t count, double timeout_s);
/* The highest record number so far (0 when there is none). */
json_int_t last_record_seq(sim_env *camera);
/* How many records camsim keeps in memory and holds now (GetRecordWindow): {"window", "held",
 * "since_clear", "last_seq", "file"}, a new reference, or NULL.  camsim's memory keeps the latest
 * "window" records only; the readers above fail the test when records they would read have left
 * it (the event log file, sim_env_read_event_log, has every one). */
json_t *camera_record_window(sim_env *camera);

/* A record's member as text: a string as it is, anything else as compact JSON text in the
 * record's order, "" when the member is missing. */
std::string record_member(const json_t *record, const char *key);
/* VALUE as compact JSON text ("(null)" for NULL); _sorted with the keys of every object sorted,
 * for maps whose order says nothing. */
std::string json_text(const json_t *value);
std::string json_text_sorted(const json_t *value);

/* The simulated world's ground truth (GetTruth), parsed: a new reference, or NULL. */
json_t *camera_truth(sim_env *camera);
/* Where the spot at normalised (X, Y) of sensor CAMERA's (1 to 4) image looks, as PTZ pan and
 * tilt (GetPixelDirection at the sensor's own size, ground truth): FALSE with a test failure when
 * the camera cannot tell. */
bool true_pixel_direction(sim_env *camera, int sensor_camera, double x, double y, double *pan,
                          double *tilt);
/* Moves the PTZ camera through the control interface and waits until it stands still. */
void move_ptz(sim_env *camera, double pan, double tilt);
/* Waits up to TIMEOUT_S until the PTZ camera stands still; FALSE when it still moves. */
bool wait_ptz_still(sim_env *camera, double timeout_s);

/* Turns sensor SENSOR (0 to 3) on its mount by these degrees, added to its pose (KnockSensor,
 * world_sensor_knock), as a calibration stored for it goes stale; unknock_sensor puts it back. */
void knock_sensor(sim_env *camera, int sensor, double pan, double tilt, double roll);
void unknock_sensor(sim_env *camera, int sensor);
/* Degrees of the four sensors' auto rotation, sensor 0 first. */
void set_rotations(sim_env *camera, const std::array<int, 4> &degrees);
/* What the video pipeline's info map holds under KEY ("" when nothing), and changes to it. */
std::string video_info(sim_env *camera, const std::string &key);
void set_video_info(sim_env *camera, const std::string &key, const std::string &value);
void remove_video_info(sim_env *camera, const std::string &key);
/* A camera parameter as the parameter store holds it, past the faults ("" when unreadable). */
std::string camera_parameter(sim_env *camera, const std::string &name);
void set_camera_parameter(sim_env *camera, const std::string &name, const std::string &value);
