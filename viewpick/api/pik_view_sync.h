/*
 * Keeping the places of the view mode together: a change that did not reach every place (the
 * video pipeline or the parameter store failed or went away half-way, the file could not be
 * written) leaves them apart, and once the process has started it the mode is applied again,
 * first PIK_VIEW_SYNC_FIRST_MS after the failure and then at doubling intervals up to
 * PIK_VIEW_SYNC_LONGEST_MS, until a change reaches every place.
 *
 * Main thread only; the tries run from the default main context.
 */
#pragma once

#include <glib.h>

#define PIK_VIEW_SYNC_FIRST_MS 500u
#define PIK_VIEW_SYNC_LONGEST_MS 30000u

/* From now on, places left apart have APPLY_AGAIN called until they hold one mode again; it
 * applies a mode and so tells the outcome through pik_view_sync_note. */
void pik_view_sync_start(void (*apply_again)(void));
/* No more tries; drops a pending one. */
void pik_view_sync_stop(void);

/* The outcome of applying a mode: TRUE when every place took it.  Before pik_view_sync_start,
 * and after pik_view_sync_stop, nothing follows from it. */
void pik_view_sync_note(gboolean in_line);
