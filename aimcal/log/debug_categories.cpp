/*
 * Keeps the debug switches as bits of one atomic word, which readers load whole and a category
 * name changes one bit at a time or clears.
 */
#include "log/debug_categories.h"

#include <string.h>

static gint debug_flags = 0;

gint debug_categories(void)
{
    return g_atomic_int_get(&debug_flags);
}

gboolean set_debug_category(const gchar *name)
{
    static const struct {
        const char *name;
        gint bit;
    } categories[] = {
        { "ManualCalibration", DEBUG_MANUAL_CALIBRATION },
        { "CalibrationSession", DEBUG_CALIBRATION_SESSION },
        { "AutoCalibration", DEBUG_AUTO_CALIBRATION },
        { "Match", DEBUG_MATCH },
    };

    // A null name is a caller's error and stops at the assertion; an unknown name just returns
    // FALSE.
    g_assert(name);
    if (strcmp(name, "None") == 0) {
        g_atomic_int_set(&debug_flags, 0);
        return TRUE;
    }
    // Names must match exactly, case included. "Match" sent twice sets 0x8 and then clears it.
    for (const auto &category : categories) {
        if (strcmp(name, category.name) == 0) {
            /* Only the intake thread writes the flags, so read-modify-write needs no loop. */
            g_atomic_int_set(&debug_flags, g_atomic_int_get(&debug_flags) ^ category.bit);
            return TRUE;
        }
    }
    return FALSE;
}
