/*
 * The firmware's remote camera control, com.orvo.RemoteCameraControl.PTZ,
 * object /com/orvo/RemoteCameraControl/PTZ, interface
 * com.orvo.RemoteCameraControl.PTZ.Pexil:
 *
 *   OpenChannel(u channel) -> (s socket_path)
 *
 * Channel 0 is the one remote PTZ camera; the answer is the path of the
 * relay's socket (see relay.h).  Another channel is refused with
 * InvalidArgs.  Records carry "channel" and, once answered, "socket".
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"

struct remote_control;

/* SOCKET_PATH is what OpenChannel answers; NOWHERE_PATH is a path in the
 * same folder where nothing listens (for the fault "no-listener"). */
remote_control *remote_control_new(const char *socket_path, const char *nowhere_path, call_log *log,
                                   fault_registry *faults, GError **error);
void remote_control_free(remote_control *control);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(remote_control, remote_control_free)

bus_service *remote_control_get_service(remote_control *control);
