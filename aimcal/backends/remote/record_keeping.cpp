#include "backends/remote/record_keeping.h"

#include <syslog.h>

#include <string>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_agent.h"
#include "calibration_common/earlier_records.h"

namespace {

constexpr guint cameras = 4;

} // namespace

gint record_keeping_remember(guint camera)
{
    calibration_data data = {};
    if (get_calibration_record(static_cast<gint>(camera) - 1, &data) != 0)
        return -1;
    earlier_record record = {};
    record.pan = data.pan;
    record.tilt = data.tilt;
    record.status = data.status == CALIBRATION_STATUS_IN_PROGRESS
                        ? static_cast<guint>(CALIBRATION_STATUS_NOT_CALIBRATED)
                        : data.status;
    record.type = data.type;
    record.has_lens = lens_store_load(camera, &record.lens);
    gboolean kept = FALSE;
    g_autoptr(GError) error = nullptr;
    if (!earlier_records_keep(camera, &record, &kept, &error)) {
        syslog(LOG_WARNING, "Failed to keep the calibration record of sensor %u: %s", camera,
               error->message);
        return -1;
    }
    return kept ? 1 : 0;
}

void record_keeping_forget(guint camera)
{
    g_autoptr(GError) error = nullptr;
    if (!earlier_records_drop(camera, &error))
        syslog(LOG_WARNING, "Failed to forget the earlier calibration record of sensor %u: %s",
               camera, error->message);
}

gint record_keeping_put_back(guint camera)
{
    earlier_record record = {};
    if (!earlier_records_load(camera, &record))
        return 0;
    if (set_calibration_data(camera - 1, record.status, record.type, record.pan, record.tilt) != 0)
        return -1;
    g_autoptr(GError) error = nullptr;
    const gboolean lens_back = record.has_lens ? lens_store_save(camera, &record.lens, &error)
                                               : lens_store_forget(camera, &error);
    if (!lens_back)
        syslog(LOG_WARNING, "Failed to put back the lens model of sensor %u: %s", camera,
               error->message);
    syslog(LOG_INFO,
           "Put back the earlier calibration record of sensor %u: status %u, type %u, pan %.2f, "
           "tilt %.2f%s",
           camera, record.status, record.type, record.pan, record.tilt,
           record.has_lens ? ", with its lens model" : "");
    record_keeping_forget(camera);
    return 1;
}

void record_keeping_restore(void)
{
    earlier_records_remove_temporaries();
    gboolean any = FALSE;
    for (guint camera = 1; camera <= cameras; camera++) {
        earlier_record record;
        any = any || earlier_records_load(camera, &record);
    }
    if (!any)
        return;

    std::string left;
    if (dbus_proxies_init()) {
        for (guint camera = 1; camera <= cameras; camera++)
            if (record_keeping_put_back(camera) < 0)
                left += (left.empty() ? "" : ", ") + std::to_string(camera);
    } else {
        left = "all";
    }
    dbus_proxies_free();
    g_autoptr(GError) error = nullptr;
    if (left.empty() && !earlier_records_clear(&error))
        syslog(LOG_WARNING, "Failed to clear the earlier calibration records: %s", error->message);
    if (!left.empty())
        syslog(LOG_WARNING,
               "Failed to put back the calibration records of an attempt that never ended "
               "(sensors: %s); they stay kept",
               left.c_str());
}
