/*
 * The video pipeline's view modes, com.orvo.Lumo1, object
 * /com/orvo/Lumo1/Mode, interface com.orvo.Lumo1.Mode, which the video
 * library (platform/lumo) talks to:
 *
 *   GetInfo() -> (a{ss} info)
 *   Apply(a{ss} settings) -> ()
 *
 * The info map holds "view_mode.name", the live mode ("single" at first),
 * and "available_view_modes", the modes Apply takes, comma-separated
 * ("single,quad").  Apply switches the live mode to settings
 * ["view_mode.name"] when that is one of the available modes; without it, or
 * with another mode, it answers InvalidArgs and changes nothing.  Other keys
 * of the settings are recorded and otherwise ignored.
 *
 * The live mode is kept in the state file, when there is one, rewritten
 * atomically on every change, so it outlives restarts (the temporary files of
 * rewrites that never finished are removed at the start); a missing or broken
 * file gives "single" (and says so in the log); a file that cannot be
 * written fails Apply with org.freedesktop.DBus.Error.IOError.  Records of
 * Apply carry "settings" (an object), those of GetInfo "info" (answered).
 *
 * The control interface may set or remove any key of the info map, the live
 * mode included (a removed "view_mode.name" is missing from GetInfo until
 * something sets it again; the state file keeps the last mode).
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"

struct video_pipeline;

/* STATE_PATH is the state file, or NULL to keep the live mode in memory only. */
video_pipeline *video_pipeline_new(const char *state_path, call_log *log, fault_registry *faults,
                                   GError **error);
void video_pipeline_free(video_pipeline *video);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(video_pipeline, video_pipeline_free)

bus_service *video_pipeline_get_service(video_pipeline *video);

/* The info map as a{ss} (floating), keys sorted. */
GVariant *video_pipeline_get_info(const video_pipeline *video);
/* Sets KEY of the info map to VALUE, as is; "view_mode.name" also goes to the
 * state file.  FALSE with ERROR (nothing changed) when that write fails. */
gboolean video_pipeline_set_key(video_pipeline *video, const char *key, const char *value,
                                GError **error);
/* Removes KEY from the info map; FALSE when it had no such key. */
gboolean video_pipeline_remove_key(video_pipeline *video, const char *key);
