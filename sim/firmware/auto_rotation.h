/*
 * The firmware's auto rotation service, com.orvo.Positioning.AutoRotation:
 * one object per host sensor, /com/orvo/Positioning/AutoRotation/0 to /3
 * (counted from 0, keys "0" to "3" in fault targets), interface
 * com.orvo.Positioning.AutoRotation:
 *
 *   GetAutoRotation() -> (i degrees)
 *
 * how far the sensor's image is turned to show the scene upright: the
 * scene's mounting_rotation of the sensor at the start, changed at run time
 * through the control interface.  Records carry "degrees" (answered).
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"

struct auto_rotation;

/* DEGREES: one value per sensor, sensor 0 first (copied). */
auto_rotation *auto_rotation_new(const int *degrees, call_log *log, fault_registry *faults,
                                 GError **error);
void auto_rotation_free(auto_rotation *rotation);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(auto_rotation, auto_rotation_free)

bus_service *auto_rotation_get_service(auto_rotation *rotation);

/* SENSOR is 0 to CAMSIM_SENSOR_COUNT - 1. */
int auto_rotation_get(const auto_rotation *rotation, int sensor);
void auto_rotation_set(auto_rotation *rotation, int sensor, int degrees);
