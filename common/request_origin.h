/*
 * Whether a request that changes something comes from the camera's own pages.  A browser names
 * the page a request comes from in its Origin header ("http://HOST[:PORT]", or "null" for an
 * opaque page); a request without one comes from a client other than a browser (curl, scripts),
 * which a foreign page cannot drive.  A request from a browser is the camera's own when its
 * Origin names the host and port the browser addressed, that is the request's Host header as the
 * web server forwards it.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* TRUE when ORIGIN is NULL (no Origin header), or an http or https origin whose host and port
 * equal HOST (host names without regard to case; a scheme's default port written or left out
 * alike).  FALSE for anything else: "null", another host or port, a path, user or other scheme
 * in ORIGIN, or a NULL or empty HOST. */
gboolean request_origin_is_own(const char *origin, const char *host);

G_END_DECLS
