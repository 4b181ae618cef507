// Works out the camera's pose on demand instead of stepping it: the struct keeps a start, a target
// and a start time, and pose_at derives the rest from the clock through the world's model. Each
// new move starts from the pose of that moment. Readiness is a fixed instant set at creation;
// movements neither wait for it nor change it.
#define G_LOG_DOMAIN "camsim-ptz"

#include "ptz_camera.h"

struct ptz_camera {
    const world *scene_world;
    gint64 ready_at_us;
    /* The movement under way, or the last one. */
    double from_pan;
    double from_tilt;
    double to_pan;
    double to_tilt;
    gint64 started_us;
    gboolean endless;
};

ptz_camera *ptz_camera_new(const world *world)
{
    g_return_val_if_fail(world, NULL);
    const world_ptz *ptz = &world_get_scene(world)->ptz;
    ptz_camera *camera = g_new0(ptz_camera, 1);
    gint64 now = g_get_monotonic_time();
    camera->scene_world = world;
    // ready_after is in seconds and the clock in microseconds: 1.5 becomes now + 1500000.
    camera->ready_at_us = now + (gint64)(ptz->ready_after * G_TIME_SPAN_SECOND);
    camera->from_pan = camera->to_pan = world_wrap_pan(ptz->pan);
    camera->from_tilt = camera->to_tilt = ptz->tilt;
    camera->started_us = now;
    return camera;
}

void ptz_camera_free(ptz_camera *camera)
{
    g_free(camera);
}

static ptz_pose pose_at(const ptz_camera *camera, gint64 now)
{
    double elapsed = (double)(now - camera->started_us) / G_TIME_SPAN_SECOND;
    ptz_pose pose;
    world_ptz_pose_at(camera->scene_world, camera->from_pan, camera->from_tilt, camera->to_pan,
                      camera->to_tilt, elapsed, &pose.pan, &pose.tilt);
    // An endless movement keeps this set even after arriving; another one clears it once elapsed
    // reaches the move's duration.
    pose.moving = camera->endless ||
                  elapsed < world_ptz_move_seconds(camera->scene_world, camera->from_pan,
                                                   camera->from_tilt, camera->to_pan,
                                                   camera->to_tilt);
    return pose;
}

void ptz_camera_move_to(ptz_camera *camera, double pan, double tilt, gboolean endless)
{
    g_return_if_fail(camera && tilt >= -90.0 && tilt <= 90.0);
    gint64 now = g_get_monotonic_time();
    // Has to come before the fields are overwritten, as pose_at reads them. One clock reading ends
    // the old movement and starts the new one, so no time is lost between them.
    ptz_pose from = pose_at(camera, now);
    camera->from_pan = from.pan;
    camera->from_tilt = from.tilt;
    camera->to_pan = world_wrap_pan(pan);
    camera->to_tilt = tilt;
    camera->started_us = now;
    camera->endless = endless;
    g_debug("moving from (%g, %g) to (%g, %g) in %.3f s%s", from.pan, from.tilt, camera->to_pan,
            tilt,
            world_ptz_move_seconds(camera->scene_world, from.pan, from.tilt, camera->to_pan, tilt),
            endless ? ", never stopping" : "");
}

ptz_pose ptz_camera_get_pose(const ptz_camera *camera)
{
    g_return_val_if_fail(camera, ptz_pose{});
    return pose_at(camera, g_get_monotonic_time());
}

gboolean ptz_camera_is_ready(const ptz_camera *camera)
{
    g_return_val_if_fail(camera, FALSE);
    return g_get_monotonic_time() >= camera->ready_at_us;
}
