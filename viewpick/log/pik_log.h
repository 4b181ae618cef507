/*
 * The service's error lines: they go out at the service's own log level (OV_LOG_LEVEL_ERROR,
 * routed to LOG_ERR by ov_log_syslog).  Their formats begin with "%s", a prefix for the message
 * that this service leaves empty.
 */
#pragma once

#include <glib.h>

#include "ovlog.h"

#define pik_log_error(format, ...)                                                                 \
    g_log(G_LOG_DOMAIN, (GLogLevelFlags)OV_LOG_LEVEL_ERROR, format, "", ##__VA_ARGS__)
