// Schedules repeated tries after a failed change of mode, using one timer at most. Each try calls
// the registered function, whose outcome comes back through pik_view_sync_note and either ends the
// series or arms the next, longer wait.
#define G_LOG_DOMAIN "viewpick-sync"

#include "api/pik_view_sync.h"

namespace {

void (*apply_again)(void) = NULL;
guint retry_source = 0;
guint interval_ms = 0; /* of the try pending or last made; 0 while the places agree */
gboolean apart = FALSE;

gboolean on_retry(gpointer)
{
    // Cleared before the call: the source ends on return, and a leftover id would make a failing
    // try look already scheduled, ending the series.
    retry_source = 0;
    apply_again();
    return G_SOURCE_REMOVE;
}

} // namespace

void pik_view_sync_start(void (*apply)(void))
{
    g_return_if_fail(apply);
    apply_again = apply;
    apart = FALSE;
    interval_ms = 0;
}

void pik_view_sync_stop(void)
{
    g_clear_handle_id(&retry_source, g_source_remove);
    apply_again = NULL;
    apart = FALSE;
    interval_ms = 0;
}

void pik_view_sync_note(gboolean in_line)
{
    if (!apply_again)
        return;
    if (in_line) {
        if (apart)
            g_message("The view mode holds in every place again");
        g_clear_handle_id(&retry_source, g_source_remove);
        apart = FALSE;
        interval_ms = 0;
        return;
    }
    if (!apart)
        g_message("A change of the view mode did not reach every place: it is applied again "
                  "until it does");
    apart = TRUE;
    if (retry_source)
        return; /* a request failed while a try was already due */
    // Waits run 500, 1000, 2000 and so on to 16000, then 30000 instead of 32000.
    interval_ms = interval_ms ? MIN(interval_ms * 2, PIK_VIEW_SYNC_LONGEST_MS)
                              : PIK_VIEW_SYNC_FIRST_MS;
    retry_source = g_timeout_add(interval_ms, on_retry, NULL);
}
