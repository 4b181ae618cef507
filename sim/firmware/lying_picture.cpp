#include "lying_picture.h"

#include <opencv2/imgproc.hpp>

#include "world.h"

#define LYING_PICTURE_SIDE 32
#define LYING_PICTURE_BYTES 2048

/* The offset of the frame header's marker (start of frame, not DHT, JPG or DAC) in JPEG, or 0. */
static gsize frame_header_at(const std::vector<guchar> &jpeg)
{
    gsize at = 2;
    while (at + 9 < jpeg.size() && jpeg[at] == 0xff) {
        const guchar marker = jpeg[at + 1];
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc)
            return at;
        at += 2 + ((gsize)jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return 0;
}

gboolean lying_picture_encode(const cv::Mat &view, int compression, int claimed_side,
                              std::vector<guchar> *jpeg, GError **error)
{
    g_return_val_if_fail(jpeg, FALSE);
    if (claimed_side < 1 || claimed_side > 65535) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "a header cannot claim %d pixels",
                    claimed_side);
        return FALSE;
    }
    cv::Mat small;
    try {
        cv::resize(view, small, cv::Size(LYING_PICTURE_SIDE, LYING_PICTURE_SIDE));
    } catch (const cv::Exception &e) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "no view to shrink: %s", e.what());
        return FALSE;
    }
    if (!world_encode_jpeg(small, compression, jpeg, error))
        return FALSE;
    const gsize at = frame_header_at(*jpeg);
    if (at == 0) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "no frame header in the encoded view");
        return FALSE;
    }
    /* Length, precision, then height and width, most significant byte first. */
    (*jpeg)[at + 5] = (*jpeg)[at + 7] = (guchar)(claimed_side >> 8);
    (*jpeg)[at + 6] = (*jpeg)[at + 8] = (guchar)(claimed_side & 0xff);
    if (jpeg->size() < LYING_PICTURE_BYTES)
        jpeg->resize(LYING_PICTURE_BYTES, 0);
    return TRUE;
}
