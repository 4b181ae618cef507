/*
 * The simulated camera of one test program: camsim alone on a private system bus, up from the
 * start of the program's tests to their end (GIO keeps one system bus connection per process, so
 * the bus must not change under it), with DBUS_SYSTEM_BUS_ADDRESS pointing this process at it.
 * Linking this in registers it as a GoogleTest environment.
 *
 * A program that needs more than camsim (aimcal, viewpick, nginx) says so once, at namespace
 * scope:
 *
 *   const bool configured = program_camera_configure([] {
 *       sim_env_options options = {};
 *       options.nginx = true;
 *       return options;
 *   }());
 */
#pragma once

#include <gio/gio.h>
#include <jansson.h>

#include "sim_env.h"

/* The parts to bring up (copied; pointers in it must outlive the program).  Always TRUE. */
bool program_camera_configure(const sim_env_options &options);

/* The camera; NULL after a test failure when it could not come up. */
sim_env *program_camera(void);

/* A control method's reply (a new reference), or NULL after a test failure. */
GVariant *program_camera_control(const char *method, GVariant *parameters,
                                 const char *reply_type);
/* The same for a method whose reply does not matter. */
void program_camera_command(const char *method, GVariant *parameters);

/* A new array of the records of SERVICE (and of CALL unless NULL), in the order camsim saw them;
 * empty after a test failure. */
json_t *program_camera_records(const char *service, const char *call);
