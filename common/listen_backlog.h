#pragma once
/*
 * The kernel's cap on a listening socket's backlog (net.core.somaxconn): listen() takes any
 * backlog and silently keeps it to this, so a service that needs a deep backlog says so when the
 * cap is lower.
 */
#include <glib.h>

G_BEGIN_DECLS

/* The cap, or -1 when it cannot be read. */
int listen_backlog_cap(void);

G_END_DECLS
