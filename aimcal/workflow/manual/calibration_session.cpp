/*
 * Keeps the growing arrays of one manual calibration and moves each point through its stages. A
 * target is opened, gets a PTZ position that makes it pending and counted, and is then committed
 * or dropped. The pending position stays outside the pan and tilt arrays until the commit, while x
 * and y hold the open target from the start.
 */
#include "workflow/manual/calibration_session.h"

calibration_session *calibration_session_new(void)
{
    // Zeroed memory matters: calibration_session_reset frees the four arrays, so they must be null
    // in a new session.
    return static_cast<calibration_session *>(g_try_malloc0(sizeof(calibration_session)));
}

static void free_arrays(calibration_session *session)
{
    g_clear_pointer(&session->x, g_free);
    g_clear_pointer(&session->y, g_free);
    g_clear_pointer(&session->pan, g_free);
    g_clear_pointer(&session->tilt, g_free);
}

void calibration_session_reset(calibration_session *session)
{
    g_assert(session);
    session->camera = G_MAXUINT;
    session->width = 0;
    session->height = 0;
    free_arrays(session);
    session->on_target = FALSE;
    session->target_open = FALSE;
    session->count = 0;
}

void calibration_session_free(calibration_session *session)
{
    if (!session)
        return;
    free_arrays(session);
    g_free(session);
}

/* The arrays grow one entry at a time, to exactly `entries`. */
static gdouble *grow(gdouble *array, guint entries)
{
    return static_cast<gdouble *>(g_realloc_n(array, entries, sizeof(gdouble)));
}

/* Where the open target is kept: after the committed points, or the pending point itself. */
static guint open_target_index(const calibration_session *session)
{
    return session->on_target ? session->count - 1 : session->count;
}

void calibration_session_set_target(calibration_session *session, gfloat x, gfloat y)
{
    g_assert(session);
    // A target that is already open is overwritten in its slot. With two committed points the
    // arrays grow to 3 entries and the target goes to index 2.
    if (!session->target_open) {
        session->x = grow(session->x, session->count + 1);
        session->y = grow(session->y, session->count + 1);
    }
    session->x[open_target_index(session)] = x;
    session->y[open_target_index(session)] = y;
    session->target_open = TRUE;
}

gboolean calibration_session_set_ptz_position(calibration_session *session, gfloat pan, gfloat tilt)
{
    g_assert(session);
    if (!session->target_open)
        return FALSE;
    session->pending_pan = pan;
    session->pending_tilt = tilt;
    session->on_target = TRUE;
    // The point counts from here on. When count goes from 2 to 3 the target stays at index 2, now
    // found as count - 1.
    session->count++;
    return TRUE;
}

gboolean calibration_session_commit(calibration_session *session)
{
    g_assert(session);
    /* Only a pending point has a position to commit. */
    if (!session->target_open || !session->on_target)
        return FALSE;
    session->pan = grow(session->pan, session->count);
    session->tilt = grow(session->tilt, session->count);
    session->pan[session->count - 1] = session->pending_pan;
    session->tilt[session->count - 1] = session->pending_tilt;
    session->on_target = FALSE;
    session->target_open = FALSE;
    return TRUE;
}

void calibration_session_drop_last(calibration_session *session)
{
    g_assert(session);
    g_assert(session->count > 0);
    session->count--;
    // When a pending point is dropped, target_open stays set, so its target is open again at index
    // count and can take a new position.
    session->on_target = FALSE;
}

gboolean calibration_session_get_target(const calibration_session *session, gfloat *x, gfloat *y)
{
    g_assert(session);
    g_assert(x);
    g_assert(y);
    if (!session->target_open)
        return FALSE;
    *x = static_cast<gfloat>(session->x[open_target_index(session)]);
    *y = static_cast<gfloat>(session->y[open_target_index(session)]);
    return TRUE;
}
