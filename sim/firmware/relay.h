/*
 * The far end of the remote camera channel: a unix stream socket behind
 * which the remote PTZ camera's HTTP API answers request lines.  Any number
 * of connections, each carrying one exchange after the other:
 *
 *   GET orvo-cgi/param.cgi?action=list&group=Properties.Image.Resolution 1\n
 *   GET orvo-cgi/com/ptz.cgi?query=status 1\n
 *   GET orvo-cgi/com/ptz.cgi?query=position 1\n
 *   IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution=1280x720 1\n
 *
 * Each reply is a header line "STATUS LENGTH\n" and LENGTH bytes of content:
 *
 *   param      Properties.Image.Resolution=1920x1080,1280x720,...\n
 *   status     moving=yes\n while the camera moves, moving=no\n otherwise
 *   position   pan=P\ntilt=T\nzoom=1\n  (degrees, four decimals)
 *   image      a JPEG of the PTZ camera's view at its pose right now (also
 *              mid-movement), at the requested resolution (any size up to
 *              4096 x 4096) and compression (0 to 100, 25 when left out)
 *
 * A request the camera does not know answers 404, a malformed one (a tag
 * other than "1", a bad resolution or compression) 400, both with the
 * status line's text as content ("404 Not Found\n").  A line of more than
 * 1024 bytes without a line feed closes the connection, and so does a
 * client that takes more than 10 s to read (a part of) a reply.
 *
 * Every request is recorded before its reply goes out: "service": "relay",
 * "call" (param, status, position, image or unknown), "request" (the line as
 * received, line feed included), "connection" (numbered from 1), "header"
 * (the header bytes sent, or null when none), "status" and "length" as sent,
 * and "fault".  Faults, by the targets relay.param, relay.status,
 * relay.position and relay.image, are listed in docs/camsim-faults.md.
 *
 * Runs on the thread-default main context of its creator; snapshots are
 * rendered there too.
 */
#pragma once

#include <glib.h>

#include "call_log.h"
#include "fault_registry.h"
#include "ptz_camera.h"
#include "world.h"

struct relay;

/* Listens on SOCKET_PATH (a stale socket there is replaced); WORLD and
 * CAMERA must outlive the relay. */
relay *relay_new(const char *socket_path, const world *world, ptz_camera *camera, call_log *log,
                 fault_registry *faults, GError **error);
/* Closes every connection and removes the socket. */
void relay_free(relay *relay);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(relay, relay_free)

const char *relay_get_path(const relay *relay);
