/* The host sensors' poses now: the scene's, turned by knocks (world.h). */
#include "world_internal.h"

#include <cmath>

// Knocks add up on the stored poses while the scene's own sensor entries stay untouched, so
// unknocking restores the scene's pose however many knocks came before. Reads, knocks and unknocks
// hold pose_lock; world_init_poses writes without it, so it must finish before other threads use
// the world.
static bool valid_sensor(int sensor)
{
    return sensor >= 0 && sensor < WORLD_SENSOR_COUNT;
}

static world_pose scene_pose(const world *world, int sensor)
{
    const world_sensor &s = world->scene.sensors[sensor];
    return world_pose{ s.pan, s.tilt, s.roll };
}

void world_init_poses(world *world)
{
    for (int i = 0; i < WORLD_SENSOR_COUNT; ++i)
        world->poses[i] = scene_pose(world, i);
}

world_pose world_sensor_pose(const world *world, int sensor)
{
    g_return_val_if_fail(world && valid_sensor(sensor), (world_pose{ 0.0, 0.0, 0.0 }));
    // The pose is copied out under the lock, so pan, tilt and roll come from the same knock.
    std::lock_guard<std::mutex> hold(world->pose_lock);
    return world->poses[sensor];
}

gboolean world_sensor_knock(world *world, int sensor, double pan, double tilt, double roll,
                            GError **error)
{
    g_return_val_if_fail(world && valid_sensor(sensor), FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    // NaN must be caught here: both comparisons of the tilt range check below are false for it.
    if (!std::isfinite(pan) || !std::isfinite(tilt) || !std::isfinite(roll)) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_KNOCK,
                    "knock (%g, %g, %g) of sensor %d is not finite", pan, tilt, roll, sensor);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(world->pose_lock);
    world_pose &pose = world->poses[sensor];
    // The limit applies to the accumulated tilt: from 80, a knock of 10 gives 90 and is accepted,
    // while 15 gives 95 and fails with the pose unchanged.
    const double turned_tilt = pose.tilt + tilt;
    if (turned_tilt < -90.0 || turned_tilt > 90.0) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_KNOCK,
                    "knock (%g, %g, %g) would turn sensor %d from tilt %g to %g, beyond -90..90",
                    pan, tilt, roll, sensor, pose.tilt, turned_tilt);
        return FALSE;
    }
    pose = world_pose{ world_wrap_pan(pose.pan + pan), turned_tilt,
                       world_wrap_pan(pose.roll + roll) };
    return TRUE;
}

void world_sensor_unknock(world *world, int sensor)
{
    g_return_if_fail(world && valid_sensor(sensor));
    std::lock_guard<std::mutex> hold(world->pose_lock);
    world->poses[sensor] = scene_pose(world, sensor);
}
