#pragma once
/*
 * The D-Bus proxies of the firmware services the calibration reaches: the remote camera control
 * (its OpenChannel serves the channel of ptz_channel.h), the PTZ agent's four channel objects and
 * the lens service's four objects.
 *
 * The set belongs to the thread that made it and lives in that thread's remote state
 * (remote_state.h).  Each thread that talks to the firmware (the request thread for every manual
 * operation, a calibration thread for its whole run) calls dbus_proxies_init at the start of its
 * operation and dbus_proxies_free at its end, and both touch that thread's own set only, so one
 * thread can never release or replace proxies another thread is still using.  The same holds for
 * the channel descriptor.  A thread that ends with its set or channel still open has them
 * released as it exits.
 *
 * The proxies are made on the shared system bus connection and every call through them is bounded
 * (system_bus.h).
 */
#include <gio/gio.h>

#include "backends/remote/remote_state.h"

#define PTZ_CONTROL_BUS_NAME "com.orvo.RemoteCameraControl.PTZ"
#define PTZ_CONTROL_OBJECT_PATH "/com/orvo/RemoteCameraControl/PTZ"
#define PTZ_CONTROL_INTERFACE "com.orvo.RemoteCameraControl.PTZ.Pexil"

#define PTZ_AGENT_BUS_NAME "com.orvo.RemotePtzAgent1"
#define PTZ_AGENT_OBJECT_PREFIX "/com/orvo/RemotePtzAgent1/Channel/"
#define PTZ_AGENT_INTERFACE "com.orvo.RemotePtzAgent1.Channel"

#define LENS_BUS_NAME "com.orvo.M12LensSelectionFov"
#define LENS_OBJECT_PREFIX "/com/orvo/M12LensSelectionFov/"
#define LENS_INTERFACE "com.orvo.M12LensSelectionFov"

/*
 * Creates this thread's nine proxies (and marks its channel closed).  At the first that cannot be
 * created (a bus that cannot be reached in time fails the first) it releases those made so far
 * and returns FALSE.  A set and a channel this thread already holds are released first, so
 * calling it twice leaks nothing.
 */
gboolean dbus_proxies_init(void);
/* Releases this thread's set; harmless on an empty or partly created set. */
void dbus_proxies_free(void);

/* One bounded call on PROXY whose reply, when not NULL, is of REPLY_TYPE (system_bus_call). */
GVariant *remote_dbus_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters,
                           const GVariantType *reply_type, GError **error);

/* The value of a Properties.Get reply "(v)" when it is of TYPE; otherwise NULL with an error. */
GVariant *remote_dbus_property_value(GVariant *reply, const GVariantType *type, GError **error);
