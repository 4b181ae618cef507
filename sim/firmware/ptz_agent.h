/*
 * The firmware's PTZ agent, com.orvo.RemotePtzAgent1: one object per host
 * sensor, /com/orvo/RemotePtzAgent1/Channel/1 to /4, interface
 * com.orvo.RemotePtzAgent1.Channel:
 *
 *   property PtzReady u            0 until the PTZ camera is ready, then 1
 *   GetPtzSpaces() -> (a(u(dd)(dd)) x4, a(u(ddd)), a(u(dd)) x3)
 *   AbsoluteMove((u(bd)(bd)), (udd), (u(bd)), (ud))
 *   SetCalibrationData((dduu))     pan, tilt, status, type of this channel
 *   GetCalibrationData() -> ((dduu))
 *
 * The PTZ camera is one: every channel object reports it and moves it.  The
 * calibration records belong to the channel objects and live in the
 * calibration store.  AbsoluteMove heads for group 1's pan and tilt, in
 * degrees in space 2 (pan -180 to 180, tilt -90 to 90) or normalised in
 * space 1 (-1 to 1 for both); a false flag holds that axis where it is;
 * groups 2 to 4 (speed, zoom, zoom speed) are accepted and have no effect,
 * the zoom being fixed.  Another space or a value out of range is refused
 * with InvalidArgs.
 *
 * The spaces, entry by entry (ranges are minimum, maximum):
 *   1 absolute pan/tilt   (1, (-1, 1), (-1, 1)), (2, (-180, 180), (-90, 90))
 *   2 relative pan/tilt   (1, (-1, 1), (-1, 1)), (2, (-360, 360), (-180, 180))
 *   3 continuous pan/tilt (1, (-1, 1), (-1, 1))
 *   4 pan/tilt speed      (1, (0, 1), (0, 1))
 *   5 absolute zoom       (1, (0, 0, 1)), (2, (F, F, F)): current, widest,
 *                         narrowest; space 1 normalised, space 2 the
 *                         horizontal field of view F in degrees
 *   6 relative zoom       (1, (-1, 1))
 *   7 continuous zoom     (1, (-1, 1))
 *   8 zoom speed          (1, (0, 1))
 *
 * Records beside the common members (fault targets in docs/camsim-faults.md):
 *   AbsoluteMove          "move": {"pan_tilt": {"space", "pan": {"set",
 *                         "value"}, "tilt": {...}}, "pan_tilt_speed":
 *                         {"space", "pan", "tilt"}, "zoom": {"space", "zoom":
 *                         {"set", "value"}}, "zoom_speed": {"space", "speed"}}
 *   SetCalibrationData    "calibration": {"pan", "tilt", "status", "type"}
 *   GetCalibrationData    "calibration" as answered
 *   Get                   "interface", "property", "value" as answered
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "calibration_store.h"
#include "call_log.h"
#include "fault_registry.h"
#include "ptz_camera.h"

struct ptz_agent;

/* REFERENCE_HFOV is the PTZ camera's horizontal field of view in degrees.
 * CAMERA and STORE must outlive the agent. */
ptz_agent *ptz_agent_new(ptz_camera *camera, calibration_store *store, double reference_hfov,
                         call_log *log, fault_registry *faults, GError **error);
void ptz_agent_free(ptz_agent *agent);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ptz_agent, ptz_agent_free)

bus_service *ptz_agent_get_service(ptz_agent *agent);
