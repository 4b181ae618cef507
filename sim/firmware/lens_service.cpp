// Publishes each host sensor's wide-end fields of view as two read-only D-Bus properties.
// lens_service_new copies the angles and registers one object per sensor, handing each a pointer
// to its own entry, from which get_fov answers the reads.
#define G_LOG_DOMAIN "camsim-lens"

#include "lens_service.h"

#include "api/camsim_api.h"

static const char introspection_xml[] = R"(
<node>
  <interface name="com.orvo.M12LensSelectionFov">
    <property name="OpticsWideHFoV" type="d" access="read"/>
    <property name="OpticsWideVFoV" type="d" access="read"/>
  </interface>
</node>
)";

struct lens_service {
    bus_service *service;
    // The objects' user data points into this array, so it must stay in place until the service is
    // freed.
    lens_fov fovs[CAMSIM_SENSOR_COUNT];
};

static GVariant *get_fov(bus_call *call, const char *property, void *user_data)
{
    const lens_fov *fov = static_cast<const lens_fov *>(user_data);
    const fault *fault = bus_call_get_fault(call);
    // The fault replaces the angle unchecked: "value:-1.5" answers -1.5.
    if (fault && g_str_equal(fault->name, "value"))
        return g_variant_new_double(fault->number);
    return g_variant_new_double(g_str_equal(property, "OpticsWideHFoV") ? fov->hfov : fov->vfov);
}

// The objects offer properties only, so the method table holds just its end marker.
static const bus_method no_methods[] = { { NULL, NULL, NULL } };

static const char *const fov_faults[] = { "value:D", NULL };

static const bus_property lens_properties[] = {
    { "OpticsWideHFoV", get_fov, fov_faults },
    { "OpticsWideVFoV", get_fov, fov_faults },
    { NULL, NULL, NULL },
};

lens_service *lens_service_new(const lens_fov *fovs, call_log *log, fault_registry *faults,
                               GError **error)
{
    g_return_val_if_fail(fovs, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    g_autoptr(lens_service) lens = g_new0(lens_service, 1);
    lens->service = bus_service_new(CAMSIM_SERVICE_LENS, CAMSIM_LENS_BUS_NAME, log, faults);
    for (guint i = 0; i < CAMSIM_SENSOR_COUNT; i++) {
        lens->fovs[i] = fovs[i];
        // Path and key are freed at the end of each pass; sensor 2 gets the prefix followed by
        // "2".
        g_autofree char *path = g_strdup_printf("%s%u", CAMSIM_LENS_PATH_PREFIX, i);
        g_autofree char *key = g_strdup_printf("%u", i);
        bus_object_info info = {};
        info.path = path;
        info.key = key;
        info.introspection_xml = introspection_xml;
        info.interface_name = CAMSIM_LENS_INTERFACE;
        info.methods = no_methods;
        info.properties = lens_properties;
        info.user_data = &lens->fovs[i];
        // One failed object fails the whole service: the autoptr frees lens along with its bus
        // service.
        if (!bus_service_add(lens->service, &info, error)) {
            g_prefix_error(error, "lens service: ");
            return NULL;
        }
    }
    return static_cast<lens_service *>(g_steal_pointer(&lens));
}

void lens_service_free(lens_service *lens)
{
    if (!lens)
        return;
    // Freed before lens, whose fovs the objects point into.
    g_clear_pointer(&lens->service, bus_service_free);
    g_free(lens);
}

bus_service *lens_service_get_service(lens_service *lens)
{
    g_return_val_if_fail(lens, NULL);
    return lens->service;
}
