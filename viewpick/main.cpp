/*
 * viewpick, the view-mode service: restores the stored view mode into the video pipeline, then
 * serves the view-mode API through the HTTP handler library from the default main loop until the
 * process is terminated.  SIGTERM and SIGINT keep their default action.
 *
 * Every back end but the configuration file works through the one system bus connection, which
 * never comes back once closed.  So when the bus goes away (a restart of the bus daemon) the main
 * loop ends, the HTTP handler and the back ends are released in turn, and the program exits with
 * status 1: the service manager starts it again (Restart=always), on the new bus.  A socket that
 * cannot be made at start ends it the same way, before the main loop.
 *
 * A change of the view mode that the firmware cut short (a service gone or restarted half-way)
 * leaves its places apart; once the service serves, the stored mode is applied again until every
 * place holds it (pik_view_sync).  A failed restore at start is only logged, as before.
 */
#define G_LOG_DOMAIN "viewpick"

#include <signal.h>
#include <string.h>

#include <glib.h>

#include "backends/pik_dbus.h"
#include "backends/pik_lumo.h"
#include "backends/pik_persistent.h"
#include "api/pik_cgi_methods.h"
#include "api/pik_view_sync.h"
#include "intake/pik_http.h"
#include "log/pik_log.h"
#include "ovhttp.h"
#include "ovlog.h"
#include "program_version.h"
#include "service_manager.h"

namespace {

void ignore_sigpipe(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGPIPE);
    action.sa_flags = 0;
    sigaction(SIGPIPE, &action, NULL);
}

gboolean is_known_mode(const char *mode)
{
    guint index = 0;
    return pik_view_mode_from_string(mode, &index);
}

/* Only logs: the pipeline's list restricts nothing. */
void check_available_modes(const char *available)
{
    g_auto(GStrv) tokens = g_strsplit(available, ",", -1);
    for (char **token = tokens; *token; token++)
        if (!is_known_mode(*token))
            pik_log_error("%sUnrecognized view mode: %s", *token);
}

void apply_single(void)
{
    if (!pik_set_view_mode(0))
        pik_log_error("%sError setting view mode: single");
}

/* Brings the pipeline into line with the stored mode; applying also stores the mode.  Only a
 * known mode is left as it is when both hold it: an unknown one is never kept. */
void restore_view_mode(const char *stored, const char *live)
{
    if (strcmp(stored, live) == 0 && is_known_mode(stored))
        return;
    guint index = 0;
    if (pik_view_mode_from_string(stored, &index)) {
        if (pik_view_mode_is_allowed(index)) {
            if (!pik_set_view_mode(index))
                pik_log_error("%sError setting view mode: %s", stored);
        } else {
            apply_single();
        }
        return;
    }
    /* A hand-edited file: a known live mode that may be set now is kept and becomes the stored
     * one; any other live mode gives way to "single", as a stored mode that may not be set does.
     * An undefined mode is never applied. */
    pik_log_error("%sUnrecognized view mode: %s", stored);
    if (pik_view_mode_from_string(live, &index) &&
        (pik_view_mode_allowed_rotated(index) || pik_view_mode_is_allowed(index)))
        pik_persistent_set_view_mode(live);
    else
        apply_single();
}

/* Puts the places of the mode together again after a change that did not reach them all: the
 * stored mode (the one the service reports) goes to every place, under the restore's rotation
 * rule.  A rotation that cannot be read yet (the firmware still coming back) waits for the next
 * try, rather than giving way to "single", since the stored mode was allowed when it was set. */
void realign_view_mode(void)
{
    g_autofree char *stored = pik_persistent_get_view_mode();
    guint index = 0;
    if (!pik_view_mode_from_string(stored, &index))
        index = 0;
    gboolean rotated = FALSE;
    if (!pik_dbus_is_rotated(&rotated)) {
        pik_view_sync_note(FALSE);
        return;
    }
    if (rotated && !pik_view_mode_allowed_rotated(index))
        index = 0;
    pik_set_view_mode(index);
}

void end_on_bus_loss(gpointer data)
{
    pik_log_error("%sLost the system bus connection");
    g_main_loop_quit(static_cast<GMainLoop *>(data));
}

} // namespace

int main(int argc, char **argv)
{
    if (program_version_requested(argc, argv, "viewpick"))
        return 0;
    ignore_sigpipe();
    ov_log_syslog();

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    pik_persistent_init();
    pik_dbus_init();
    pik_dbus_watch_closed(end_on_bus_loss, loop);
    pik_lumo_init();

    g_autofree char *available = pik_lumo_get_available_view_modes();
    check_available_modes(available);
    g_autofree char *live = pik_lumo_get_view_mode();
    if (!is_known_mode(live))
        pik_log_error("%sUnrecognized view mode: %s", live);
    g_autofree char *stored = pik_persistent_get_view_mode();
    restore_view_mode(stored, live);
    g_clear_pointer(&available, g_free);
    g_clear_pointer(&live, g_free);
    g_clear_pointer(&stored, g_free);

    /* Without its socket (the handler logs why) the service would look alive and answer nobody:
     * it ends at once instead, with the status the service manager restarts it for. */
    OvHttpHandler *handler = ov_http_handler_new(pik_http_callback, NULL);
    if (handler) {
        pik_view_sync_start(realign_view_mode);
        service_manager_ready();
        g_main_loop_run(loop);
        /* Only the loss of the bus ends the loop. */
        service_manager_stopping();
        pik_view_sync_stop();
        ov_http_handler_free(handler);
    }
    pik_lumo_free();
    pik_dbus_free();
    pik_persistent_free();
    g_main_loop_unref(loop);
    return 1;
}
