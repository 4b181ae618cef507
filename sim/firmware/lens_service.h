/*
 * The firmware's lens service, com.orvo.M12LensSelectionFov: one object per
 * host sensor, /com/orvo/M12LensSelectionFov/0 to /3 (counted from 0),
 * interface com.orvo.M12LensSelectionFov with two read-only properties, the
 * fields of view of the lens at its wide end in degrees:
 *
 *   OpticsWideHFoV d
 *   OpticsWideVFoV d
 *
 * Read with org.freedesktop.DBus.Properties.Get; records carry "interface",
 * "property" and "value".
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"

struct lens_fov {
    double hfov;
    double vfov;
};

struct lens_service;

/* FOVS: one entry per sensor, sensor 0 first (copied). */
lens_service *lens_service_new(const lens_fov *fovs, call_log *log, fault_registry *faults,
                               GError **error);
void lens_service_free(lens_service *lens);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(lens_service, lens_service_free)

bus_service *lens_service_get_service(lens_service *lens);
