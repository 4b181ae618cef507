// Reads and switches the video pipeline's mode through one shared mode instance, which
// pik_lumo_init creates and pik_lumo_free drops. The readers fetch a fresh info map for each call
// and fall back to "none", while the setter sends a settings map holding just the mode name.
#define G_LOG_DOMAIN "viewpick-lumo"

#include "backends/pik_lumo.h"

#include "lumo.h"

namespace {

LumoMode *mode_instance = NULL;

/* Reads the mode info map, as an error when there is no instance to ask. */
LumoMap *get_info(GError **error)
{
    // Setting an error here lets the readers treat a lacking instance and a failed query alike.
    if (!mode_instance) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                            "no video mode instance");
        return NULL;
    }
    return lumo_mode_get_info(mode_instance, error);
}

} // namespace

void pik_lumo_init(void)
{
    // A failed attempt leaves the pointer NULL, so a later call tries again.
    if (mode_instance)
        return;
    g_autoptr(GError) error = NULL;
    mode_instance = lumo_mode_new(&error);
    if (!mode_instance)
        g_warning("failed to get system instance: %s", error ? error->message : "no error given");
}

void pik_lumo_free(void)
{
    g_clear_object(&mode_instance);
}

char *pik_lumo_get_view_mode(void)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(LumoMap) info = get_info(&error);
    if (!info) {
        g_warning("failed to get mode info: %s\n", error->message);
        return g_strdup(PIK_LUMO_NONE);
    }
    // The string is copied before the map is released on return; the copy belongs to the caller.
    return g_strdup(lumo_map_get_string(info, PIK_LUMO_KEY_VIEW_MODE, NULL, PIK_LUMO_NONE));
}

char *pik_lumo_get_available_view_modes(void)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(LumoMap) info = get_info(&error);
    if (!info) {
        g_warning("failed to get system caps: %s\n", error->message);
        return g_strdup(PIK_LUMO_NONE);
    }
    return g_strdup(lumo_map_get_string(info, PIK_LUMO_KEY_AVAILABLE, NULL, PIK_LUMO_NONE));
}

gboolean pik_lumo_set_view_mode(const char *mode)
{
    g_return_val_if_fail(mode, FALSE);
    g_autoptr(LumoMap) settings = lumo_map_new();
    if (!settings) {
        g_warning("Failed to create mode_settings\n");
        return FALSE;
    }
    lumo_map_set_string(settings, PIK_LUMO_KEY_VIEW_MODE, mode);
    g_autoptr(GError) error = NULL;
    gboolean applied = FALSE;
    // Without an instance the error is filled in by hand and applied stays FALSE, so both kinds of
    // failure end in the one warning below.
    if (!mode_instance)
        g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED,
                            "no video mode instance");
    else
        applied = lumo_mode_apply(mode_instance, settings, &error);
    if (!applied) {
        g_warning("failed to apply mode settings: %s\n", error ? error->message : "no error given");
        return FALSE;
    }
    return TRUE;
}
