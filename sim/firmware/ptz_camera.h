/*
 * The one remote PTZ camera: where it looks, where it is heading and whether
 * it has become ready.
 *
 * Movements follow the world's PTZ model (world_ptz_pose_at): the scene's
 * speed along the larger of the pan and tilt distances, both axes arriving
 * together, pan the shorter way round and in (-180, 180].  A new target
 * turns the camera from wherever it is at that moment.  Time is the
 * monotonic clock; the camera reports ready the scene's ready_after seconds
 * after it was made.
 */
#pragma once

#include <glib.h>

#include "world.h"

struct ptz_camera;

struct ptz_pose {
    double pan;
    double tilt;
    gboolean moving;
};

/* At rest at the scene's start pose.  WORLD must outlive the camera. */
ptz_camera *ptz_camera_new(const world *world);
void ptz_camera_free(ptz_camera *camera);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ptz_camera, ptz_camera_free)

/* Heads for (PAN, TILT), tilt within -90 to 90.  An ENDLESS movement gets
 * there but never reports that it has stopped, until the next move. */
void ptz_camera_move_to(ptz_camera *camera, double pan, double tilt, gboolean endless);

ptz_pose ptz_camera_get_pose(const ptz_camera *camera);
gboolean ptz_camera_is_ready(const ptz_camera *camera);
