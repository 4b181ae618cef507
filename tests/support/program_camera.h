/*
 * The simulated camera of one test program: camsim alone on a private system bus, up from the
 * start of the program's tests to their end (GIO keeps one system bus connection per process, so
 * the bus must not change under it), with DBUS_SYSTEM_BUS_ADDRESS pointing this process at it.
 * Linking this in registers it as a GoogleTest environment.  Tests drive it with
 * camera_control.h, passing program_camera().
 *
 * A program that needs more than camsim (aimcal, viewpick, nginx), or that has to set up its own
 * use of the bus once the camera is up and end it before the camera goes, says so once, at
 * namespace scope:
 *
 *   const bool configured = program_camera_configure([] {
 *       sim_env_options options = {};
 *       options.nginx = true;
 *       return options;
 *   }(), start_events, stop_events);
 */
#pragma once

#include <string>

#include <gio/gio.h>
#include <jansson.h>

#include "camera_control.h"
#include "sim_env.h"

/* The parts to bring up (copied; pointers in it must outlive the program); AFTER_UP runs once
 * the camera is up (it may fail the test), BEFORE_DOWN before it goes down.  Always TRUE. */
bool program_camera_configure(const sim_env_options &options, void (*after_up)() = nullptr,
                              void (*before_down)() = nullptr);

/* The camera; NULL after a test failure when it could not come up. */
sim_env *program_camera(void);

/* One calibration API request through the camera's web server with the operator's credentials
 * (the camera must run nginx); the reply's body, and a test failure unless the status is 200. */
std::string program_camera_api_post(const std::string &body);
