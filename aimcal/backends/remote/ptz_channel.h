#pragma once
/*
 * The channel to the remote PTZ camera's HTTP API: the remote camera control service opens it and
 * names a local stream socket, whose far end relays each request line to the remote camera and
 * its answer back (wire format in remote_pexil.h).  The operations here work on this thread's
 * channel, the descriptor `ptz_channel_socket` of its remote state (remote_state.h); the commands
 * under them (ptz_channel_commands.h) take any descriptor.  An exchange whose request cannot be
 * sent closes the channel: its far end is gone or stuck.  Any other failure leaves it open.
 *
 * Calling order: ptz_channel_open, any number of exchanges one after the other, ptz_channel_close.
 */
#include <glib.h>

#include "backends/remote/remote_state.h"

/*
 * Every single send and receive on the channel socket, and the connect, gives up after this long,
 * so a far end that stops answering fails the exchange instead of holding the thread.  A relay
 * that goes quiet therefore costs at most one bound per receive an exchange makes (the request, up
 * to 12 header bytes and up to 20 pieces of content).
 */
#define PTZ_CHANNEL_IO_TIMEOUT_MS 5000

/* A JPEG snapshot: exactly `length` bytes of `data`, not terminated. */
struct remote_image {
    guint64 length;
    guint8 *data;
};

void remote_image_free(remote_image *image);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(remote_image, remote_image_free)

/*
 * Asks the remote camera control service for the channel and connects to it; the descriptor, or
 * -1 (logged) with the channel closed.  Needs this thread's proxies (dbus_proxies_init).  A
 * channel this thread still has open is closed first.
 */
gint ptz_channel_open(void);
/*
 * A new stream socket connected to the channel socket at PATH (cut to the 107 characters a socket
 * address holds), with the send and receive bounds applied; or -1 (logged).
 */
gint ptz_channel_connect(const gchar *path);
/* Closes this thread's channel, if open. */
void ptz_channel_close(void);

/* The remote camera's snapshot resolutions: 0, or -1.  See
 * remote_ptz_channel_cmd_get_resolutions. */
gint ptz_channel_get_resolutions(gint **widths, gint **heights, gint *count);
/* Sets *moving to 1, then polls the movement status up to five times, 500 ms after each answer,
 * while it stays set; 0 (read *moving), or the negative result of a failed poll. */
gint ptz_channel_is_moving(gint *moving);
/* The PTZ camera's position once it has stopped moving: 0; -1 while it moves; else the failing
 * step's non-zero result. */
gint dbus_connection_ptz_position(gdouble *pan, gdouble *tilt);
/* The PTZ camera's position as it reports it, for a caller that has just seen it stand still:
 * one exchange, no movement polls.  0, or the exchange's non-zero result. */
gint ptz_channel_get_position(gdouble *pan, gdouble *tilt);
/* A JPEG snapshot at width x height (free it), or NULL. */
remote_image *ptz_channel_get_image(gint width, gint height);
