/*
 * A simulated camera of its own for every test: camsim on a private system bus, brought up in
 * SetUp and down in TearDown, with the test's own connection to that bus.  Tests drive it with
 * camera_control.h, passing env.  This process's system bus is left alone; a test of code that
 * uses it points DBUS_SYSTEM_BUS_ADDRESS at the camera itself.
 *
 * A suite changes what comes up by overriding scene_text() (a scene file's text, written into the
 * test's own folder) and extra_env() (more "NAME=VALUE" for simcam).
 */
#pragma once

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

#include "camera_control.h"
#include "sim_env.h"

class CameraTest : public ::testing::Test {
protected:
    /* Scene file text for this suite, or NULL for the default scene. */
    virtual const char *scene_text() const { return NULL; }
    /* More "NAME=VALUE" for simcam (the scene's is added). */
    virtual std::vector<std::string> extra_env() const { return {}; }

    void SetUp() override;
    void TearDown() override;

    sim_env *env = nullptr;
    GDBusConnection *bus = nullptr; /* borrowed from env */
    char *work_dir = nullptr;       /* the test's own files */
};
