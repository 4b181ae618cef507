/*
 * Log routing: sends the GLib log output of the process to the system log (syslog(3), with the
 * program's name as identity and the daemon facility).
 *
 * Levels map to priorities as follows: G_LOG_LEVEL_ERROR and the service level 1 << 8
 * (OV_LOG_LEVEL_ERROR) to LOG_ERR, G_LOG_LEVEL_CRITICAL to LOG_CRIT, G_LOG_LEVEL_WARNING to
 * LOG_WARNING, G_LOG_LEVEL_MESSAGE to LOG_NOTICE, G_LOG_LEVEL_INFO to LOG_INFO and
 * G_LOG_LEVEL_DEBUG to LOG_DEBUG (debug records only when G_MESSAGES_DEBUG names their domain or
 * "all"); any other user-defined level to LOG_NOTICE. A record's log domain, when it has one, is
 * written before the message as "DOMAIN: "; line feeds at the end of a message are left out. Both
 * the g_log() API and structured logging are routed (the latter through the process's one log
 * writer).
 *
 * Fatal levels stay fatal: a record at a level G_DEBUG or g_log_set_always_fatal made fatal
 * (before the first call) is written, then the process ends as GLib ends it.
 *
 * Calling it again changes nothing: it may be called at every request.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The service's own error level. */
#define OV_LOG_LEVEL_ERROR (1 << G_LOG_LEVEL_USER_SHIFT)

void ov_log_syslog(void);

G_END_DECLS
