/*
 * The simulated camera for the bus libraries' tests: camsim on a private system bus, up once per
 * test program (program_camera.h, whose calls the tests use too), and the few things they ask of
 * it beyond those.
 */
#pragma once

#include <gio/gio.h>
#include <jansson.h>

#include <string>

#include "program_camera.h"

/* Back to the start: no faults, every service present, the video pipeline in "single" with
 * both modes available and no other keys, "root.Image.I4.Enabled" at "no", no records. */
void reset_platform_camera(void);

/* What the camera's video pipeline holds under KEY, or "" when it holds nothing there. */
std::string live_video_info(const char *key);

/* A JSON value as compact text. */
std::string json_text(const json_t *value);
