/*
 * frametap: grabbing encoded frames from the host camera's image sensors.
 *
 *   frametap_stream *stream = frametap_open_stream("image/jpeg",
 *                                                  "compression=25&resolution=800x600&camera=2");
 *   frametap_frame *frame = frametap_get_frame(stream);
 *   size_t size = frametap_frame_size(frame);      // 0: no frame after all
 *   unsigned char *jpeg = frametap_frame_data(frame); // frame released; g_free(jpeg) later
 *   frametap_close_stream(stream);
 *
 * A stream is one media type and one property string: "key=value" pairs
 * joined by "&", the keys camera (1 to 4, required), resolution (WxH) and
 * compression (0 to 100).  Each frame is one complete file of the media
 * type ("image/jpeg" is the one offered).
 *
 * The frames come from the camera's frame service on the D-Bus system bus
 * (com.orvo.FrameTap1); connecting to the bus and every exchange with the
 * service are bounded (5 s).  Failures return NULL (or 0) and are logged
 * with the GLib log domain "frametap" at warning level.  Streams and frames
 * may be used from any thread, each by one thread at a time.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct frametap_stream frametap_stream;
typedef struct frametap_frame frametap_frame;

/* Opens a stream; NULL when an argument is missing, the bus cannot be
 * reached or the frame service is not running. */
frametap_stream *frametap_open_stream(const char *media_type, const char *properties);

/* Grabs one frame; NULL when the frame service refuses or does not answer. */
frametap_frame *frametap_get_frame(frametap_stream *stream);

/* Number of bytes of the frame; 0 for an empty frame or a NULL one. */
size_t frametap_frame_size(const frametap_frame *frame);

/* Hands the frame's bytes to the caller, who releases them with g_free, and
 * releases the frame itself: the handle is gone afterwards.  NULL (and the
 * frame still released) for an empty frame; NULL for a NULL frame. */
unsigned char *frametap_frame_data(frametap_frame *frame);

/* Releases a frame that was not handed over with frametap_frame_data,
 * bytes included.  NULL is ignored. */
void frametap_frame_free(frametap_frame *frame);

/* Releases the stream.  NULL is ignored. */
void frametap_close_stream(frametap_stream *stream);

#ifdef __cplusplus
}
#endif
