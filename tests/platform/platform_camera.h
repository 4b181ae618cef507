/*
 * The simulated camera for the bus libraries' tests: camsim on a private system bus, up once per
 * test program, with DBUS_SYSTEM_BUS_ADDRESS pointing the process at it, and the few things the
 * tests ask of it.
 */
#pragma once

#include <gio/gio.h>
#include <jansson.h>

#include <string>

#include "sim_env.h"

sim_env *platform_camera(void);

/* Back to the start: no faults, every service present, the video pipeline in "single" with
 * both modes available and no other keys, "root.Image.I4.Enabled" at "no", no records. */
void reset_platform_camera(void);

/* The records of CALL by SERVICE, oldest first (a new reference). */
json_t *platform_records(const char *service, const char *call);

/* A control method's reply (a new reference), or NULL after a test failure. */
GVariant *platform_control(const char *method, GVariant *parameters, const char *reply_type);

/* The same for a method whose reply does not matter. */
void platform_control_call(const char *method, GVariant *parameters);

/* What the camera's video pipeline holds under KEY, or "" when it holds nothing there. */
std::string live_video_info(const char *key);

/* A JSON value as compact text. */
std::string json_text(const json_t *value);
