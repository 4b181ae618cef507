/*
 * Camera parameters: named text values ("root.Image.I4.Enabled" = "yes") kept by the camera's
 * parameter service on the system bus, shared by everything on the camera.
 *
 * Every call is synchronous and bounded (5 s). Errors are in the GIO error domain, with the
 * service's D-Bus error message.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _OvParameter OvParameter;

/* A handle for the application APP_NAME (it names the writer in the service's records). NULL with
 * ERROR when the system bus or the parameter service cannot be reached. */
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
