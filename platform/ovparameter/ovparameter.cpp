// Reads and writes text parameters through a service on the system bus, using blocking calls with
// a time limit. A handle exists only once the bus is connected and the service's name has been
// seen to have an owner; after that each set or get is one method call through call(). A failed
// call passes through propagate_call_error, which turns it into a GIO error saying what was being
// done.
#define G_LOG_DOMAIN "ovparameter"

#include "ovparameter.h"

#include "bounded_bus.h"
#include "platform_bus.h"

#define PARAMETER_BUS_NAME "com.orvo.ParamStore1"
#define PARAMETER_OBJECT_PATH "/com/orvo/ParamStore1"
#define PARAMETER_INTERFACE "com.orvo.ParamStore1"
#define PARAMETER_ERROR_NOT_FOUND "com.orvo.ParamStore1.Error.NotFound"

struct _OvParameter {
    GDBusConnection *bus;
    // Own copy, sent as the first argument of Set; Get does not carry it.
    gchar *app_name;
};

/* --- calls --- */

/* The GIO error code for a failed call's error. */
static int io_code_of(const GError *error, const gchar *remote_name)
{
    // The service's own error name is checked first, because it has a direct GIO equivalent; other
    // errors go through the shared mapping.
    if (remote_name && g_str_equal(remote_name, PARAMETER_ERROR_NOT_FOUND))
        return G_IO_ERROR_NOT_FOUND;
    return bounded_bus_io_code(error, remote_name);
}

/* Hands on a failed call's ERROR (taken) as a GIO error with the service's own message,
 * prefixed with what was being done. */
static void propagate_call_error(GError **dest, GError *error, const gchar *what, const gchar *name)
{
    g_autoptr(GError) call_error = error;
    // The remote name has to be read before the strip below, which removes it from the message.
    // "GDBus.Error:com.orvo.ParamStore1.Error.NotFound: no such name", met while reading X, ends
    // up as "reading X: no such name" with G_IO_ERROR_NOT_FOUND.
    g_autofree gchar *remote_name = g_dbus_error_get_remote_error(call_error);
    int code = io_code_of(call_error, remote_name);
    g_dbus_error_strip_remote_error(call_error);
    g_set_error(dest, G_IO_ERROR, code, "%s %s: %s", what, name, call_error->message);
}

/* Within PLATFORM_BUS_TIMEOUT_MS and the calling thread's deadline (bounded_bus.h). */
static GVariant *call(OvParameter *handle, const gchar *method, GVariant *parameters,
                      const gchar *reply_type, GError **error)
{
    return bounded_bus_call(handle->bus, PARAMETER_BUS_NAME, PARAMETER_OBJECT_PATH,
                            PARAMETER_INTERFACE, method, parameters, G_VARIANT_TYPE(reply_type),
                            PLATFORM_BUS_TIMEOUT_MS, error);
}

/* TRUE when the parameter service is on BUS; FALSE with ERROR otherwise. */
static gboolean service_present(GDBusConnection *bus, GError **error)
{
    GError *call_error = NULL;
    // The question goes to the bus daemon and not to the service, so an absent service gives a
    // plain FALSE answer instead of a failed call.
    g_autoptr(GVariant) reply = bounded_bus_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", PARAMETER_BUS_NAME), G_VARIANT_TYPE("(b)"),
        PLATFORM_BUS_TIMEOUT_MS, &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "looking for", PARAMETER_BUS_NAME);
        return FALSE;
    }
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    if (!present)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                    "the parameter service %s is not on the bus", PARAMETER_BUS_NAME);
    return present;
}

OvParameter *ov_parameter_new(const gchar *app_name, GError **error)
{
    g_return_val_if_fail(app_name, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(GDBusConnection) bus = bounded_bus_get_system(PLATFORM_BUS_TIMEOUT_MS, error);
    if (!bus) {
        g_prefix_error(error, "connecting to the system bus: ");
        return NULL;
    }
    // Checked only here: a service that leaves the bus later shows up as an error of the next set
    // or get.
    if (!service_present(bus, error))
        return NULL;
    OvParameter *handle = g_new0(OvParameter, 1);
    handle->bus = static_cast<GDBusConnection *>(g_steal_pointer(&bus));
    handle->app_name = g_strdup(app_name);
    return handle;
}

void ov_parameter_free(OvParameter *handle)
{
    if (!handle)
        return;
    // Drops this handle's reference without closing the connection, which other users in the
    // process may share.
    g_clear_object(&handle->bus);
    g_free(handle->app_name);
    g_free(handle);
}

gboolean ov_parameter_set(OvParameter *handle, const gchar *name, const gchar *value,
                          gboolean do_sync, GError **error)
{
    // A NULL argument returns FALSE with ERROR left unset, so a caller must not read the error's
    // message without checking it.
    g_return_val_if_fail(handle && name && value, FALSE);
    g_return_val_if_fail(!error || !*error, FALSE);
    GError *call_error = NULL;
    g_autoptr(GVariant)
        reply = call(handle, "Set", g_variant_new("(sssb)", handle->app_name, name, value, do_sync),
                     "()", &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "setting", name);
        return FALSE;
    }
    return TRUE;
}

gchar *ov_parameter_get(OvParameter *handle, const gchar *name, GError **error)
{
    g_return_val_if_fail(handle && name, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    GError *call_error = NULL;
    g_autoptr(GVariant) reply = call(handle, "Get", g_variant_new("(s)", name), "(s)", &call_error);
    if (!reply) {
        propagate_call_error(error, call_error, "reading", name);
        return NULL;
    }
    gchar *value = NULL;
    // The "s" format copies the string, so the value outlives the reply and the caller frees it
    // with g_free.
    g_variant_get(reply, "(s)", &value);
    return value;
}
