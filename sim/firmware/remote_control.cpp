#define G_LOG_DOMAIN "camsim-remote-control"

#include "remote_control.h"

#include "api/camsim_api.h"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.RemoteCameraControl.PTZ.Pexil">
    <method name="OpenChannel">
      <arg name="channel" type="u" direction="in"/>
      <arg name="socket_path" type="s" direction="out"/>
    </method>
  </interface>
</node>
)";

struct remote_control {
    bus_service *service;
    char *socket_path;
    char *nowhere_path;
};

static void describe_call(const char *, GVariant *parameters, json_t *record, void *)
{
    guint32 channel = 0;
    g_variant_get(parameters, "(u)", &channel);
    json_object_set_new(record, "channel", json_integer(channel));
}

static void handle_open_channel(bus_call *call, GVariant *parameters, void *user_data)
{
    const remote_control *control = static_cast<const remote_control *>(user_data);
    guint32 channel = 0;
    g_variant_get(parameters, "(u)", &channel);
    if (channel != 0) {
        bus_call_return_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                              "no remote camera on channel %u (only 0)", channel);
        return;
    }
    const fault *fault = bus_call_get_fault(call);
    const char *path = fault && g_str_equal(fault->name, "no-listener") ? control->nowhere_path
                                                                        : control->socket_path;
    json_t *record = bus_call_get_record(call);
    if (record)
        json_object_set_new(record, "socket", json_string(path));
    bus_call_return(call, g_variant_new("(s)", path));
}

static const char *const open_faults[] = { "no-listener", NULL };

static const bus_method control_methods[] = {
    { "OpenChannel", handle_open_channel, open_faults },
    { NULL, NULL, NULL },
};

remote_control *remote_control_new(const char *socket_path, const char *nowhere_path, call_log *log,
                                   fault_registry *faults, GError **error)
{
    g_return_val_if_fail(socket_path && nowhere_path, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(remote_control) control = g_new0(remote_control, 1);
    control->socket_path = g_strdup(socket_path);
    control->nowhere_path = g_strdup(nowhere_path);
    control->service = bus_service_new(CAMSIM_SERVICE_REMOTE_CONTROL,
                                       CAMSIM_REMOTE_CONTROL_BUS_NAME, log, faults);
    if (!bus_service_add_object(control->service, CAMSIM_REMOTE_CONTROL_OBJECT_PATH,
                                introspection_xml, CAMSIM_REMOTE_CONTROL_INTERFACE, control_methods,
                                describe_call, control, error)) {
        g_prefix_error(error, "remote camera control: ");
        return NULL;
    }
    return static_cast<remote_control *>(g_steal_pointer(&control));
}

void remote_control_free(remote_control *control)
{
    if (!control)
        return;
    g_clear_pointer(&control->service, bus_service_free);
    g_free(control->socket_path);
    g_free(control->nowhere_path);
    g_free(control);
}

bus_service *remote_control_get_service(remote_control *control)
{
    g_return_val_if_fail(control, NULL);
    return control->service;
}
