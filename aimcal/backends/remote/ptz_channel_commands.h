#pragma once
/*
 * The four things asked of the remote camera over a channel descriptor, and the reading of their
 * replies.  Each returns 0 or -1 and logs its failures.  Each takes a descriptor FD, or in its _on
 * form a link that tells the caller whether the request could not be sent (remote_pexil.h).
 */
#include <glib.h>

#include "backends/remote/remote_pexil.h"

/*
 * The offered snapshot sizes, from "WxH,WxH,...": *count complete pairs in *widths and *heights
 * (new arrays with room for at least one entry; the caller frees them).  A malformed entry ends
 * the list with the pairs before it, and is still 0.
 */
gint remote_ptz_channel_cmd_get_resolutions(gint fd, gint **widths, gint **heights, gint *count);
gint remote_ptz_channel_cmd_get_resolutions_on(remote_pexil_link *link, gint **widths,
                                               gint **heights, gint *count);
/* Clears *moving when the status reply says "moving=no"; anything else leaves it as it was. */
gint remote_ptz_channel_cmd_is_ptz_moving(gint fd, gint *moving);
gint remote_ptz_channel_cmd_is_ptz_moving_on(remote_pexil_link *link, gint *moving);
/* Writes the "pan" and "tilt" items of the position reply: 0 with both written, -1 with neither
 * when the reply lacks either or holds no number for one. */
gint remote_ptz_channel_cmd_get_ptz_position(gint fd, gdouble *pan, gdouble *tilt);
gint remote_ptz_channel_cmd_get_ptz_position_on(remote_pexil_link *link, gdouble *pan,
                                                gdouble *tilt);
/* A JPEG snapshot at width x height: *data (new, g_free) of *length bytes. */
gint remote_ptz_channel_cmd_get_image(gint fd, gint width, gint height, guint8 **data,
                                      guint64 *length);
gint remote_ptz_channel_cmd_get_image_on(remote_pexil_link *link, gint width, gint height,
                                         guint8 **data, guint64 *length);
