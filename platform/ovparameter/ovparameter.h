/*
 * Camera parameters: named text values ("root.Image.I4.Enabled" = "yes") kept by the camera's
 * parameter service on the system bus, shared by everything on the camera.
 *
 * Every call is synchronous and bounded (5 s). Errors are in the GIO error domain, with the
 * service's D-Bus error message (without the "GDBus.Error:NAME: " part) after what was being
 * done ("setting NAME: ...", "reading NAME: ..."): G_IO_ERROR_NOT_FOUND for an unknown name,
 * G_IO_ERROR_INVALID_ARGUMENT for a name or value the service refuses, G_IO_ERROR_NOT_CONNECTED
 * when the service is not on the bus, G_IO_ERROR_TIMED_OUT when it does not answer in time,
 * G_IO_ERROR_FAILED for any other refusal; a local failure (a closed connection) keeps its own
 * GIO code.
 *
 * A handle uses the process's shared system bus connection (g_bus_get_sync) and turns off its
 * exit-on-close: the process goes on when the bus goes away, and the calls then fail.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _OvParameter OvParameter;

/* A handle for the application APP_NAME (it names the writer in the service's records). NULL with
 * ERROR when the system bus or the parameter service cannot be reached (G_IO_ERROR_NOT_CONNECTED
 * when the service is not on the bus). */
OvParameter *ov_parameter_new(const gchar *app_name, GError **error);
void ov_parameter_free(OvParameter *handle);

/* Sets NAME to VALUE. DO_SYNC asks the service to have the value on permanent storage before it
 * answers. */
gboolean ov_parameter_set(OvParameter *handle, const gchar *name, const gchar *value,
                          gboolean do_sync, GError **error);
/* NAME's value (newly allocated), or NULL with ERROR (G_IO_ERROR_NOT_FOUND for an unknown name). */
gchar *ov_parameter_get(OvParameter *handle, const gchar *name, GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(OvParameter, ov_parameter_free)

G_END_DECLS
