/*
 * The service's HTTP callback: each request the HTTP handler library hands over goes through the
 * request framework with the service's version list and method table, and the response text it
 * gives is written to the request's output stream.
 */
#pragma once

#include <gio/gio.h>

#include "ovhttp.h"

/* The OvHttpCallback of the service.  REMOTE_USER, the user the web server authenticated, gives
 * the caller's access level; the request's Content-Type, Origin and Host headers, read from
 * HANDLER, whether it is served at all.  USER_DATA is not used. */
void pik_http_callback(OvHttpHandler *handler, const gchar *method, const gchar *body,
                       const gchar *remote_user, GOutputStream *output, gpointer user_data);

/* Writes all of TEXT to STREAM; FALSE when the stream refuses (the caller may ignore it). */
gboolean pik_write_response(GDataOutputStream *stream, const char *text);
