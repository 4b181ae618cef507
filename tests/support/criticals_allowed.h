#pragma once
/*
 * Criticals that a test provokes on purpose: while a criticals_allowed lives, GLib's criticals
 * are not fatal (the suite runs with G_DEBUG=fatal-criticals); the earlier setting comes back
 * after it.
 */
#include <glib.h>

class criticals_allowed {
public:
    criticals_allowed() : saved_(g_log_set_always_fatal(G_LOG_LEVEL_ERROR)) {}
    ~criticals_allowed() { g_log_set_always_fatal(saved_); }
    criticals_allowed(const criticals_allowed &) = delete;
    criticals_allowed &operator=(const criticals_allowed &) = delete;

private:
    GLogLevelFlags saved_;
};
