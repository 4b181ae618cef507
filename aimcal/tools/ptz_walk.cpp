/*
 * ptz_walk: steers the PTZ camera through positions with the calibration service's own remote
 * access code (D-Bus client and remote camera channel) and saves what the camera sees at each.
 * A desk tool for the simulated camera and for a real one alike.
 *
 *   ptz_walk OUTDIR PAN,TILT [PAN,TILT ...]
 */
#include <stdio.h>
#include <stdlib.h>

#include <glib.h>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"

namespace {

struct connection {
    gboolean ok = dbus_proxies_init();
    ~connection()
    {
        ptz_channel_close();
        dbus_proxies_free();
    }
};

/* Waits, a bounded number of rounds, until the camera has stopped; FALSE when it does not. */
gboolean wait_until_stopped(void)
{
    for (int round = 0; round < 8; round++) {
        gint moving = 1;
        if (ptz_channel_is_moving(&moving) != 0)
            return FALSE;
        if (!moving)
            return TRUE;
    }
    return FALSE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: ptz_walk OUTDIR PAN,TILT [PAN,TILT ...]\n");
        return 2;
    }
    const char *folder = argv[1];
    connection c;
    if (!c.ok || ptz_channel_open() < 0) {
        fprintf(stderr, "ptz_walk: cannot reach the PTZ camera\n");
        return 1;
    }

    g_autofree gint *widths = nullptr;
    g_autofree gint *heights = nullptr;
    gint count = 0;
    if (ptz_channel_get_resolutions(&widths, &heights, &count) != 0 || count == 0) {
        fprintf(stderr, "ptz_walk: no resolution list\n");
        return 1;
    }
    /* The largest offered size that is at most 1280 pixels wide, else the first. */
    gint width = widths[0], height = heights[0];
    for (gint i = 0; i < count; i++)
        if (widths[i] <= 1280 && (width > 1280 || widths[i] > width)) {
            width = widths[i];
            height = heights[i];
        }
    printf("resolutions offered:");
    for (gint i = 0; i < count; i++)
        printf(" %dx%d", widths[i], heights[i]);
    printf("; snapshots at %dx%d\n", width, height);

    for (int i = 2; i < argc; i++) {
        double pan = 0, tilt = 0;
        if (sscanf(argv[i], "%lf,%lf", &pan, &tilt) != 2) {
            fprintf(stderr, "ptz_walk: '%s' is not PAN,TILT\n", argv[i]);
            return 2;
        }
        if (ptz_absolute_move(pan, tilt) != 0 || !wait_until_stopped()) {
            fprintf(stderr, "ptz_walk: the camera did not reach %s\n", argv[i]);
            return 1;
        }
        gdouble at_pan = 0, at_tilt = 0;
        if (dbus_connection_ptz_position(&at_pan, &at_tilt) != 0)
            return 1;
        g_autoptr(remote_image) image = ptz_channel_get_image(width, height);
        if (!image)
            return 1;
        g_autofree gchar *name = g_strdup_printf("ptz_%+07.2f_%+07.2f.jpg", at_pan, at_tilt);
        g_autofree gchar *path = g_build_filename(folder, name, nullptr);
        g_autoptr(GError) error = nullptr;
        if (!g_file_set_contents(path, reinterpret_cast<const gchar *>(image->data),
                                 static_cast<gssize>(image->length), &error)) {
            fprintf(stderr, "ptz_walk: %s\n", error->message);
            return 1;
        }
        printf("moved to pan %8.3f tilt %8.3f: %s (%llu bytes)\n", at_pan, at_tilt, path,
               static_cast<unsigned long long>(image->length));
    }
    return 0;
}
