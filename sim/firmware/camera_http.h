/*
 * The camera's own HTTP endpoints under /camera/, which the web server proxies to: the sensors'
 * and the PTZ camera's description, their images, the PTZ camera's position and moves, and the
 * event producer's events as a server-sent event stream (docs/camera-endpoints.md).
 *
 * HTTP/1.x on a unix socket, one request per connection: the request head (at most 8 KiB) must
 * arrive within 5 s; the answer is sent and the connection closed, except the event stream, which
 * stays open and gets every event as the producer receives it (a client that does not take what
 * is written, beyond a bound, is dropped).  Everything runs on the main context.
 *
 * Every request is recorded in the call log under the service "camera-http": "call" (what was
 * asked: "info", "image", "position", "move", "events" or "unknown"), "method", "target" (path
 * and query as sent), "status", "connection", and "error" (the answer's text) when refused.
 */
#pragma once

#include <glib.h>

#include "auto_rotation.h"
#include "bus_service.h"
#include "calibration_store.h"
#include "call_log.h"
#include "event_producer.h"
#include "ptz_camera.h"
#include "world.h"

/* What the endpoints read and steer; all borrowed, and all must outlive the endpoints.  The
 * services are those whose absence the endpoints answer with 503. */
struct camera_http_sources {
    const world *scene_world;
    ptz_camera *camera;
    calibration_store *store;
    auto_rotation *rotation;
    event_producer *producer;
    call_log *log;
    bus_service *ptz_agent;
    bus_service *lens;
    bus_service *frames;
    bus_service *rotation_service;
};

struct camera_http;

/* Listens on SOCKET_PATH (a stale socket there is replaced), mode 0660; the producer's listener
 * is the endpoints' from here on. */
camera_http *camera_http_new(const char *socket_path, const camera_http_sources *sources,
                             GError **error);
void camera_http_free(camera_http *http);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(camera_http, camera_http_free)
