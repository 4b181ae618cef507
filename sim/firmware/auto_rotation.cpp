// Serves a fixed rotation angle per host sensor over D-Bus, through one bus service with one
// object per sensor. auto_rotation_new builds all objects from the same method table and gives
// each a pointer to its own angle. The handler reads the angle through that pointer on every call,
// so a value stored by auto_rotation_set shows in the next answer without touching the bus
// objects.
#define G_LOG_DOMAIN "camsim-rotation"

#include "auto_rotation.h"

#include "api/camsim_api.h"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.Positioning.AutoRotation">
    <method name="GetAutoRotation">
      <arg name="degrees" type="i" direction="out"/>
    </method>
  </interface>
</node>
)";

// The bus objects keep pointers into degrees, so the struct must stay at one address for as long
// as the service exists.
struct auto_rotation {
    bus_service *service;
    int degrees[CAMSIM_SENSOR_COUNT];
};

static void handle_get_auto_rotation(bus_call *call, GVariant *, void *user_data)
{
    const int *degrees = static_cast<const int *>(user_data);
    const fault *fault = bus_call_get_fault(call);
    // Answers "()" where "(i)" is declared, which the checked bus_call_return is not meant for.
    // The record then carries no "degrees".
    if (fault && g_str_equal(fault->name, "empty-reply")) {
        bus_call_return_unchecked(call, g_variant_new_tuple(NULL, 0));
        return;
    }
    // A "value" fault replaces the number in this answer only; the stored angle stays as it is.
    gint32 answer = fault && g_str_equal(fault->name, "value") ? (gint32)fault->number : *degrees;
    json_t *record = bus_call_get_record(call);
    if (record)
        json_object_set_new(record, "degrees", json_integer(answer));
    bus_call_return(call, g_variant_new("(i)", answer));
}

static const char *const rotation_faults[] = { "value:N", "empty-reply", NULL };

static const bus_method rotation_methods[] = {
    { "GetAutoRotation", handle_get_auto_rotation, rotation_faults },
    { NULL, NULL, NULL },
};

auto_rotation *auto_rotation_new(const int *degrees, call_log *log, fault_registry *faults,
                                 GError **error)
{
    g_return_val_if_fail(degrees, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // On an early return the cleanup function frees the half-built rotation together with the
    // objects added so far.
    g_autoptr(auto_rotation) rotation = g_new0(auto_rotation, 1);
    rotation->service = bus_service_new(CAMSIM_SERVICE_AUTO_ROTATION, CAMSIM_AUTO_ROTATION_BUS_NAME,
                                        log, faults);
    for (guint i = 0; i < CAMSIM_SENSOR_COUNT; i++) {
        rotation->degrees[i] = degrees[i];
        g_autofree char *path = g_strdup_printf("%s%u", CAMSIM_AUTO_ROTATION_PATH_PREFIX, i);
        g_autofree char *key = g_strdup_printf("%u", i);
        bus_object_info info = {};
        info.path = path;
        info.key = key;
        info.introspection_xml = introspection_xml;
        info.interface_name = CAMSIM_AUTO_ROTATION_INTERFACE;
        info.methods = rotation_methods;
        // The handler gets the address of this sensor's slot, not the slot's value.
        info.user_data = &rotation->degrees[i];
        if (!bus_service_add(rotation->service, &info, error)) {
            g_prefix_error(error, "auto rotation service: ");
            return NULL;
        }
    }
    return static_cast<auto_rotation *>(g_steal_pointer(&rotation));
}

void auto_rotation_free(auto_rotation *rotation)
{
    if (!rotation)
        return;
    g_clear_pointer(&rotation->service, bus_service_free);
    g_free(rotation);
}

bus_service *auto_rotation_get_service(auto_rotation *rotation)
{
    g_return_val_if_fail(rotation, NULL);
    return rotation->service;
}

int auto_rotation_get(const auto_rotation *rotation, int sensor)
{
    // A sensor outside 0 to 3 logs a critical and yields 0, which reads like a real angle.
    g_return_val_if_fail(rotation && sensor >= 0 && sensor < CAMSIM_SENSOR_COUNT, 0);
    return rotation->degrees[sensor];
}

void auto_rotation_set(auto_rotation *rotation, int sensor, int degrees)
{
    // Only the sensor is checked; any degrees value is stored and answered as given.
    g_return_if_fail(rotation && sensor >= 0 && sensor < CAMSIM_SENSOR_COUNT);
    g_info("sensor %d: auto rotation %d -> %d degrees", sensor, rotation->degrees[sensor], degrees);
    rotation->degrees[sensor] = degrees;
}
