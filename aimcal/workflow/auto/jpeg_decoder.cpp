/*
 * Turns JPEG bytes into an 8-bit grey OpenCV matrix through TurboJPEG, or into a newly allocated
 * text saying why not. Both entry points make a decompressor of their own for the call and run the
 * same header checks, so no state is shared between calls. Decoding goes on to allocate pixels
 * only once those checks have bounded the picture's size.
 */
#include "workflow/auto/jpeg_decoder.h"

#include <turbojpeg.h>

#include <exception>

/* A JPEG file starts with its start-of-image marker. */
#define JPEG_SOI_FIRST 0xff
#define JPEG_SOI_SECOND 0xd8

namespace {

/* A decompressor handle released on every path. */
struct decompressor {
    tjhandle handle = tjInitDecompress();
    decompressor() = default;
    // A copy would hold the same handle, and the second destructor would destroy it again.
    decompressor(const decompressor &) = delete;
    decompressor &operator=(const decompressor &) = delete;
    ~decompressor()
    {
        if (handle)
            tjDestroy(handle);
    }
};

gboolean size_is_expected(const jpeg_expected_size *expected, gint width, gint height)
{
    // Only 0 x 0 lifts the restriction: 640 x 0 matches nothing, since the header check has
    // already refused zero sides.
    if (!expected || (expected->width == 0 && expected->height == 0))
        return TRUE;
    if (width == expected->width && height == expected->height)
        return TRUE;
    // With 640 x 480 expected, a 480 x 640 picture passes only here, and only when turned_too is
    // set.
    return expected->turned_too && width == expected->height && height == expected->width;
}

// Runs the cheapest tests first and writes the width and height only on success; each refusal sets
// the reason exactly once.
gboolean check_header_with(tjhandle handle, const guint8 *data, guint64 size,
                           const jpeg_expected_size *expected, gint *width, gint *height,
                           char **reason)
{
    if (!data || size < 2 || data[0] != JPEG_SOI_FIRST || data[1] != JPEG_SOI_SECOND) {
        *reason = g_strdup("no JPEG file");
        return FALSE;
    }
    // This bound also keeps the later casts of the size to unsigned long from cutting it where
    // that type has 32 bits.
    if (size > JPEG_MAX_BYTES) {
        *reason = g_strdup_printf("%" G_GUINT64_FORMAT " bytes, more than %d", size,
                                  JPEG_MAX_BYTES);
        return FALSE;
    }
    if (!handle) {
        *reason = g_strdup_printf("no decompressor: %s", tjGetErrorStr2(nullptr));
        return FALSE;
    }
    int w = 0, h = 0, subsampling = 0, colour_space = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &w, &h, &subsampling,
                            &colour_space) != 0) {
        *reason = g_strdup_printf("unreadable header: %s", tjGetErrorStr2(handle));
        return FALSE;
    }
    // The product is taken in 64 bits because 65535 x 65535 would overflow an int and could slip
    // under the limit. Exactly 4096 x 4096 still passes.
    if (w <= 0 || h <= 0 || static_cast<gint64>(w) * h > JPEG_MAX_PIXELS) {
        *reason = g_strdup_printf("header says %dx%d, more than %d pixels", w, h, JPEG_MAX_PIXELS);
        return FALSE;
    }
    // A refusal implies that expected is not NULL, so the message can read it.
    if (!size_is_expected(expected, w, h)) {
        *reason = g_strdup_printf("header says %dx%d, %dx%d asked for", w, h, expected->width,
                                  expected->height);
        return FALSE;
    }
    if (colour_space == TJCS_CMYK || colour_space == TJCS_YCCK) {
        *reason = g_strdup_printf("%dx%d in %s, which has no grey", w, h,
                                  colour_space == TJCS_CMYK ? "CMYK" : "YCCK");
        return FALSE;
    }
    *width = w;
    *height = h;
    return TRUE;
}

} // namespace

gboolean jpeg_check_header(const guint8 *data, guint64 size, const jpeg_expected_size *expected,
                           gint *width, gint *height, char **reason)
{
    g_return_val_if_fail(width && height && reason, FALSE);
    decompressor decoder;
    return check_header_with(decoder.handle, data, size, expected, width, height, reason);
}

gboolean jpeg_decode_grey(const guint8 *data, guint64 size, const jpeg_expected_size *expected,
                          cv::Mat *out, char **reason)
{
    g_return_val_if_fail(out && reason, FALSE);
    // Emptied before anything can fail, so a caller's earlier picture never survives a refusal.
    out->release();
    decompressor decoder;
    gint width = 0, height = 0;
    if (!check_header_with(decoder.handle, data, size, expected, &width, &height, reason))
        return FALSE;
    try {
        // Decoded into a local matrix, so a failure halfway leaves the caller's empty; a failed
        // allocation throws and ends in the catch below.
        cv::Mat grey(height, width, CV_8UC1);
        /* A warning (a file cut short, damaged data) stops the decoding: nothing is filled in.
         * The scan limit refuses a progressive file whose many scans would cost the CPU. */
        if (tjDecompress2(decoder.handle, data, static_cast<unsigned long>(size), grey.data, width,
                          static_cast<int>(grey.step), height, TJPF_GRAY,
                          TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
            *reason = g_strdup_printf("%dx%d does not decode: %s", width, height,
                                      tjGetErrorStr2(decoder.handle));
            return FALSE;
        }
        *out = grey;
        return TRUE;
    } catch (const std::exception &e) {
        *reason = g_strdup_printf("%dx%d: %s", width, height, e.what());
        return FALSE;
    }
}
