/*
 * The video pipeline's view modes: the mode the pipeline presents now and its capabilities, read
 * and changed through the pipeline's service on the system bus.
 *
 * A LumoMode is the system's mode instance; a LumoMap a set of text keys and values describing a
 * mode ("view_mode.name" = "quad") or the capabilities ("available_view_modes" =
 * "single,quad"). Both are GObjects, released with g_object_unref. Calls are synchronous and
 * bounded (5 s); errors are in the GIO error domain with the service's D-Bus error message
 * (without the "GDBus.Error:NAME: " part) after what was being done ("reading the view mode: ",
 * "applying the view mode: "): G_IO_ERROR_INVALID_ARGUMENT for settings the pipeline refuses,
 * G_IO_ERROR_NOT_CONNECTED when the pipeline's service is not on the bus, G_IO_ERROR_TIMED_OUT
 * when it does not answer in time, G_IO_ERROR_FAILED for any other refusal; a local failure (a
 * closed connection) keeps its own GIO code.
 *
 * A mode instance uses the process's shared system bus connection (g_bus_get_sync) and turns off
 * its exit-on-close: the process goes on when the bus goes away, and the calls then fail.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define LUMO_TYPE_MODE (lumo_mode_get_type())
G_DECLARE_FINAL_TYPE(LumoMode, lumo_mode, LUMO, MODE, GObject)

#define LUMO_TYPE_MAP (lumo_map_get_type())
G_DECLARE_FINAL_TYPE(LumoMap, lumo_map, LUMO, MAP, GObject)

/* The mode instance; NULL with ERROR when the system bus cannot be reached. */
LumoMode *lumo_mode_new(GError **error);
/* The current mode and capabilities as one map; NULL with ERROR when the pipeline does not
 * answer. */
LumoMap *lumo_mode_get_info(LumoMode *mode, GError **error);
/* Switches the pipeline to the mode MAP describes; FALSE with ERROR when it refuses (an unknown
 * mode name, no "view_mode.name") or does not answer. */
gboolean lumo_mode_apply(LumoMode *mode, LumoMap *map, GError **error);

LumoMap *lumo_map_new(void);
/* KEY's text, or DEFAULT_VALUE when the map has no such key. SECTION is reserved and must be NULL.
 * The text stays owned by the map. */
const gchar *lumo_map_get_string(LumoMap *map, const gchar *key, const gchar *section,
                                 const gchar *default_value);
void lumo_map_set_string(LumoMap *map, const gchar *key, const gchar *value);

G_END_DECLS
