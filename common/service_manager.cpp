/*
 * Reports readiness, life and shutdown through sd_notify; watchdog_source holds the feeding
 * timer's id, 0 while none runs.
 */
#include "service_manager.h"

#include <systemd/sd-daemon.h>

static guint watchdog_source = 0;

static gboolean feed_watchdog_cb(gpointer)
{
    (void)sd_notify(0, "WATCHDOG=1");
    return G_SOURCE_CONTINUE;
}

void service_manager_ready(void)
{
    (void)sd_notify(0, "READY=1");
    uint64_t interval_us = 0;
    if (watchdog_source == 0 && sd_watchdog_enabled(0, &interval_us) > 0 && interval_us > 0) {
        // Microseconds over 2000 give half the interval in milliseconds: 30000000 becomes 15000.
        // Below 2000 the division yields 0, raised to 1.
        const guint half_ms = MAX(1u, (guint)(interval_us / 2000));
        watchdog_source = g_timeout_add(half_ms, feed_watchdog_cb, nullptr);
        g_source_set_name_by_id(watchdog_source, "[service watchdog]");
    }
}

void service_manager_stopping(void)
{
    if (watchdog_source != 0)
        g_source_remove(watchdog_source);
    watchdog_source = 0;
    (void)sd_notify(0, "STOPPING=1");
}
