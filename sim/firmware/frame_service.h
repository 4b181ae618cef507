/*
 * The host sensors' frame service, com.orvo.FrameTap1, object
 * /com/orvo/FrameTap1, interface com.orvo.FrameTap1, which the frame
 * grabbing library (platform/frametap) talks to:
 *
 *   GetFrame(s media_type, s properties) -> (ay frame)
 *
 * MEDIA_TYPE must be "image/jpeg" (else org.freedesktop.DBus.Error.NotSupported).
 * PROPERTIES is "key=value" pairs joined by "&":
 *   camera       1 to 4, the host sensor (required)
 *   resolution   WxH, up to 4096x4096 (default: the sensor's delivered size,
 *                native width x height, or height x width when mounted at 90
 *                or 270 degrees)
 *   compression  0 to 100 (default 25)
 * for example "compression=25&resolution=800x600&camera=2"; a missing
 * camera, an unknown key or a bad value is refused with InvalidArgs.  The
 * frame is one complete JPEG file of the sensor's view as the world renders
 * it.  Records carry "media_type", "properties", "request" ({"camera",
 * "width", "height", "compression"}, once parsed) and "size" (bytes
 * answered).
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"
#include "world.h"

struct frame_service;

/* WORLD must outlive the service. */
frame_service *frame_service_new(const world *world, call_log *log, fault_registry *faults,
                                 GError **error);
void frame_service_free(frame_service *frames);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(frame_service, frame_service_free)

bus_service *frame_service_get_service(frame_service *frames);

/* Sensor SENSOR's (0 to 3) delivered image size when none is asked for. */
void frame_service_default_size(const world *world, int sensor, int *width, int *height);
