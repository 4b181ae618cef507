#pragma once
/*
 * The JPEG decoder of the matcher: reads a picture's header first and decodes only a picture that
 * is what the attempt asked for, straight to 8-bit grey.  A picture is refused when it is no JPEG
 * file, is larger than the bounds below in bytes or pixels, has a size other than the one asked
 * for, is in a colour space that has no grey (CMYK, YCCK), is cut short or damaged (any warning of
 * the decoder counts), or has more progressive scans than the decoder's own limit.  No picture is
 * ever filled in: what decodes is all of the file.  Plain functions, any thread, no exception.
 */
#include <glib.h>

#include <opencv2/core.hpp>

/* The largest picture decoded whatever was asked: 4096 x 4096 pixels (16 MiB of grey), in a file
 * of at most 16 MiB. */
#define JPEG_MAX_PIXELS (4096 * 4096)
#define JPEG_MAX_BYTES (16 * 1024 * 1024)

/* The size a picture must have: WIDTH x HEIGHT, or HEIGHT x WIDTH as well when TURNED_TOO (a
 * sensor mounted on its side); 0 x 0 for any size within the bounds. */
struct jpeg_expected_size {
    gint width;
    gint height;
    gboolean turned_too;
};

/* Reads the header of the SIZE bytes at DATA: TRUE with the picture's size in *WIDTH, *HEIGHT when
 * it may be decoded, else FALSE with why in *REASON (newly allocated). */
gboolean jpeg_check_header(const guint8 *data, guint64 size, const jpeg_expected_size *expected,
                           gint *width, gint *height, char **reason);

/* The picture at DATA decoded to grey into *OUT, after jpeg_check_header has passed it: TRUE, or
 * FALSE with *OUT empty and why in *REASON (newly allocated). */
gboolean jpeg_decode_grey(const guint8 *data, guint64 size, const jpeg_expected_size *expected,
                          cv::Mat *out, char **reason);
