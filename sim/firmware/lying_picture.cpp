/*
 * Encodes a shrunken view as a JPEG, then overwrites the size in its header.
 */
#include "lying_picture.h"

#include <opencv2/imgproc.hpp>

#include "world.h"

#define LYING_PICTURE_SIDE 32
#define LYING_PICTURE_BYTES 2048

gboolean lying_picture_encode(const cv::Mat &view, int compression, int claimed_side,
                              std::vector<guchar> *jpeg, GError **error)
{
    g_return_val_if_fail(jpeg, FALSE);
    // A JPEG frame header stores each side in 16 bits.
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
    // Encoding comes first, since the claim is patched into the finished bytes.
    if (!world_encode_jpeg(small, compression, jpeg, error))
        return FALSE;
    if (!world_jpeg_claim_size(jpeg, claimed_side, claimed_side)) {
        g_set_error(error, WORLD_ERROR, WORLD_ERROR_ENCODE, "no frame header in the encoded view");
        return FALSE;
    }
    // Pads only: a 900-byte file grows to 2048, a longer one keeps its length.
    if (jpeg->size() < LYING_PICTURE_BYTES)
        jpeg->resize(LYING_PICTURE_BYTES, 0);
    return TRUE;
}
