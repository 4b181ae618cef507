#pragma once
/*
 * What a thread holds of the remote access: its proxy set (dbus_proxies.h makes it) and its
 * channel descriptor (ptz_channel.h opens it).
 *
 * All of it is thread_local.  Each thread that talks to the firmware (the request thread for every
 * manual operation, a calibration thread for its whole run) has its own, and everything here and
 * in the modules that use it touches the calling thread's own only, so one thread can never
 * release, replace or close what another is still using, and no lock is needed.
 *
 * This module only keeps and releases the state; how the proxies are made and what goes over the
 * channel is for the modules above it.
 */
#include <gio/gio.h>

/* Host sensors, and so channel objects of the PTZ agent and lens objects. */
constexpr gint camera_count = 4;

/* This thread's proxy set; an entry that is not created is NULL. */
extern thread_local GDBusProxy *ptz_channel_proxy;
extern thread_local GDBusProxy *ptz_proxy[camera_count];
extern thread_local GDBusProxy *lens_proxy[camera_count];

/* This thread's channel descriptor; -1 while no channel is open. */
extern thread_local gint ptz_channel_socket;

/*
 * Has whatever this thread still holds when it ends released then: its channel closed, its
 * proxies freed.  Call it before the thread first takes anything; calling it again does nothing.
 */
void remote_state_release_at_thread_exit(void);
/* Releases this thread's proxies; harmless on an empty or partly created set. */
void remote_state_free_proxies(void);
/* Closes this thread's channel descriptor, if open, and marks the channel closed. */
void remote_state_close_channel(void);
