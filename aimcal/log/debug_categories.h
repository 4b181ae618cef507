#pragma once
/* Run-time debug categories: one word of flags, empty at every start, switched through the API. */
#include <glib.h>

enum debug_category_bit {
    DEBUG_MANUAL_CALIBRATION = 0x1,
    DEBUG_CALIBRATION_SESSION = 0x2,
    DEBUG_AUTO_CALIBRATION = 0x4,
    DEBUG_MATCH = 0x8,
};

/* The current flags; any thread. */
gint debug_categories(void);
/* Toggles the named category ("None" clears all); FALSE for any other name. */
gboolean set_debug_category(const gchar *name);
