/*
 * Fills one image record per call, from the remote channel for the snapshot id and from the frame
 * library for a position in the camera list. Both ways note the size asked for, against which the
 * matcher's decoding checks the picture. The camera list and snapshot size are run-wide values
 * that must be set before a call.
 */
#include "workflow/auto/image_acquisition.h"

#include <stdio.h>
#include <syslog.h>

#include "backends/remote/ptz_channel.h"
#include "frametap.h"
#include "workflow/auto/auto_parameters.h"
#include "workflow/auto/auto_run_values.h"

#define SENSOR_MEDIA_TYPE "image/jpeg"
/* Long enough for the longest property string (43 characters); snprintf cuts anything longer. */
#define SENSOR_PROPERTIES_SIZE 50

gint read_image(gint id, encoded_image *record, gint wide)
{
    if (id == REMOTE_IMAGE_ID) {
        record->wide = wide;
        g_autoptr(remote_image)
            snapshot = ptz_channel_get_image(remote_snapshot_width, remote_snapshot_height);
        if (!snapshot) {
            syslog(LOG_ERR, "Error: Could not read image file!\n");
            return 0;
        }
        /* The record takes the bytes over; only the holder goes. */
        record->size = snapshot->length;
        record->data = static_cast<guint8 *>(g_steal_pointer(&snapshot->data));
        record->is_remote = 1;
        record->asked_width = remote_snapshot_width;
        record->asked_height = remote_snapshot_height;
        return 1;
    }
    record->is_remote = 0;
    record->wide = wide;
    // The id indexes the camera list directly, so the caller has to keep it below the camera
    // count.
    return get_sensor_image(auto_calibration_cameras[id], record, &record->size, wide);
}

gint get_sensor_image(gint camera, encoded_image *record, guint64 *size_out, gint wide)
{
    if (!record || !size_out)
        return 0;
    const gint width = wide ? WIDE_GRAB_WIDTH : NARROW_GRAB_WIDTH;
    const gint height = wide ? WIDE_GRAB_HEIGHT : NARROW_GRAB_HEIGHT;
    char properties[SENSOR_PROPERTIES_SIZE];
    // A wide grab from camera 2 asks for "compression=25&resolution=1280x960&camera=2", which is
    // the full 43 characters.
    snprintf(properties, sizeof properties, "%s%dx%d%s%d", "compression=25&resolution=", width,
             height, "&camera=", camera);
    frametap_stream *stream = frametap_open_stream(SENSOR_MEDIA_TYPE, properties);
    if (!stream) {
        syslog(LOG_ERR, "Error: Could not open stream!\n%s\n", properties);
        return 0;
    }
    frametap_frame *frame = frametap_get_frame(stream);
    if (!frame) {
        syslog(LOG_ERR, "Error: Could not read frame data!\n");
        frametap_close_stream(stream);
        return 0;
    }
    *size_out = frametap_frame_size(frame);
    if (*size_out == 0) {
        syslog(LOG_ERR, "Error: Could not get sensor image size\n");
        // The bytes have not been taken over yet, so the frame must still be freed here, ahead of
        // its stream.
        frametap_frame_free(frame);
        frametap_close_stream(stream);
        return 0;
    }
    /* The record takes the frame's bytes over; the frame handle goes with this call. */
    record->data = frametap_frame_data(frame);
    if (!record->data) {
        syslog(LOG_ERR, "Error: Could not get sensor image\n");
        frametap_close_stream(stream);
        return 0;
    }
    frametap_close_stream(stream);
    record->asked_width = width;
    record->asked_height = height;
    return 1;
}
