/*
 * The video pipeline's view mode, through the video library's mode instance: the live mode
 * ("view_mode.name"), the modes the pipeline offers ("available_view_modes", comma-separated), and
 * switching the mode.  "none" stands for a value the pipeline does not give.
 *
 * One process-wide mode instance, set up at start and released at shutdown; main thread only.
 */
#pragma once

#include <glib.h>

#define PIK_LUMO_KEY_VIEW_MODE "view_mode.name"
#define PIK_LUMO_KEY_AVAILABLE "available_view_modes"
#define PIK_LUMO_NONE "none"

/* Obtains the mode instance (a critical message when it cannot); does nothing when it exists. */
void pik_lumo_init(void);
void pik_lumo_free(void);

/* The live mode's name, or "none" (newly allocated either way). */
char *pik_lumo_get_view_mode(void);
/* The comma-separated list of modes the pipeline offers, or "none" (newly allocated). */
char *pik_lumo_get_available_view_modes(void);
/* Switches the pipeline to MODE; FALSE (logged) when it does not. */
gboolean pik_lumo_set_view_mode(const char *mode);
