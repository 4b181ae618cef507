/*
 * The simulator's control interface, org.camsim.Control1: lets tests and
 * people read what the simulated services received, inject faults and make
 * services go away and come back.
 *
 *   GetRecords() -> s                 JSON array of the call records since
 *                                     the last clear, in order
 *   GetRecordsAfter(x seq) -> s       the same, of the records numbered after
 *                                     SEQ only
 *   GetRecordWindow() -> s            how many records memory keeps and holds,
 *                                     below
 *   GetDeclarations() -> s            JSON array of the event declarations
 *   ClearRecords()                    empties the records (not the log file)
 *   SetFault(s target, s mode)        see fault_registry.h
 *   ClearFaults()
 *   GetFaults() -> s                  {"active": {target: mode}, "targets": [...],
 *                                      "actions": {target: [action, ...]}}
 *   SetServiceAbsent(s service, b absent)
 *
 * and the simulated world behind the services:
 *
 *   GetTruth() -> s                   {"sensors": [...], "ptz": {...}}, below
 *   GetPixelDirection(i camera, d u, d v, i width, i height) -> (d pan, d tilt)
 *                                     the PTZ pan and tilt that look at pixel
 *                                     (u, v) of camera's (1 to 4) image of
 *                                     that size (0 x 0: its delivered size)
 *   MovePtz(d pan, d tilt)            moves the PTZ camera as AbsoluteMove
 *                                     would, unrecorded
 *   GetPtzPosition() -> (d pan, d tilt, b moving)
 *   GetPtzPixel(d pan, d tilt, i width, i height) -> (d u, d v, b in_front)
 *                                     where the direction (pan, tilt) lies in
 *                                     a width x height image of the PTZ
 *                                     camera's view now (0 x 0: the first
 *                                     offered resolution), fractions kept,
 *                                     and whether it lies in front of it
 *   GetSnapshot(i width, i height) -> ay
 *                                     the PTZ camera's view now as a JPEG
 *                                     (0 x 0: the first offered resolution)
 *   GetSensorImage(i camera, i width, i height) -> ay
 *                                     the camera's view as a JPEG (0 x 0: its
 *                                     delivered size)
 *   KnockSensor(i sensor, d pan, d tilt, d roll)
 *                                     turns sensor 0 to 3 on its mount by
 *                                     these degrees, added to its pose
 *                                     (world_sensor_knock); InvalidArgs for
 *                                     an angle that is not finite or a tilt
 *                                     that would leave -90..90
 *   UnknockSensor(i sensor)           puts it back at its scene pose
 *
 * and the firmware's state, past the faults and unrecorded:
 *
 *   GetAutoRotations() -> (ai degrees)
 *                                     what each sensor's (0 to 3) auto
 *                                     rotation object answers
 *   SetAutoRotation(i sensor, i degrees)
 *   GetParameter(s name) -> (s value) com.orvo.ParamStore1.Error.NotFound
 *                                     for an unknown name
 *   SetParameter(s name, s value)     as the application "camsimctl"
 *   GetVideoInfo() -> (a{ss} info)    the video pipeline's info map
 *   SetVideoInfo(s key, s value)      any key: "view_mode.name" sets the
 *                                     live mode (any text, not only an
 *                                     available one), "available_view_modes"
 *                                     the modes Apply takes
 *   RemoveVideoInfo(s key)            InvalidArgs when the map has no KEY
 *
 * GetTruth: "sensors" has one object per host sensor in camera order,
 * {"camera" (1 to 4), "sensor" (0 to 3), "pan", "tilt" (where the image
 * centre lies, in the PTZ camera's frame), "roll" (these three as knocked
 * now), "hfov", "vfov" (of the lens, as the lens service reports them),
 * "width", "height" (the delivered image), "mounting_rotation"}; "ptz" is
 * {"pan", "tilt", "moving" (now), "reference_hfov", "resolutions"
 * (["1920x1080", ...]), "speed", "ready_after"}.  JPEGs use the compression
 * 25.
 *
 * Records: memory keeps the latest ones only (call_log.h; camsim's
 * --record-window, 10000 by default), the log file every one.  GetRecords and
 * GetRecordsAfter answer org.camsim.Error.RecordsDropped, naming the records
 * and the file, when records they would answer have left memory, rather than
 * a shorter list.  GetRecordWindow: {"window", "held", "since_clear",
 * "last_seq", "file"} (call_log_window_to_json).
 *
 * Bad arguments answer org.freedesktop.DBus.Error.InvalidArgs; a service
 * that fails to go or come back answers org.camsim.Error.Failed.  The
 * control service itself takes no faults and records nothing.
 */
#pragma once

#include <glib.h>

#include "auto_rotation.h"
#include "bus_service.h"
#include "call_log.h"
#include "event_producer.h"
#include "fault_registry.h"
#include "parameter_store.h"
#include "ptz_camera.h"
#include "video_pipeline.h"
#include "world.h"

struct control;

/* The firmware state that the control interface reads and changes directly. */
struct control_firmware {
    auto_rotation *rotation;
    parameter_store *parameters;
    video_pipeline *video;
};

/* SERVICES (NULL-terminated) are the services that SetServiceAbsent may take
 * away, WORLD the one whose sensors KnockSensor turns; all arguments
 * (FIRMWARE's members too) must outlive the control service. */
control *control_new(call_log *log, fault_registry *faults, event_producer *producer,
                     bus_service *const *services, world *world, ptz_camera *camera,
                     const control_firmware *firmware, GError **error);
void control_free(control *control);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(control, control_free)

bus_service *control_get_service(control *control);
