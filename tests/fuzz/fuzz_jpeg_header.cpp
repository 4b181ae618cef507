/*
 * Fuzz target: any bytes through the matcher's JPEG header check and, when it passes, the decoding
 * to grey.  The first input byte picks the size asked for (any, a narrow or a wide sensor's, a
 * snapshot's); the rest is the file.  What passes is within the bounds and of the size asked for,
 * and decodes to exactly that size or not at all.
 */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>

#include "workflow/auto/jpeg_decoder.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

const jpeg_expected_size asked_sizes[] = {
    { 0, 0, FALSE },
    { 800, 600, TRUE },
    { 1280, 960, TRUE },
    { 640, 360, FALSE },
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const jpeg_expected_size &asked = asked_sizes[data[0] % G_N_ELEMENTS(asked_sizes)];
    const guint8 *file = data + 1;
    const guint64 length = size - 1;
    gint width = 0, height = 0;
    g_autofree char *refused = nullptr;
    if (!jpeg_check_header(file, length, &asked, &width, &height, &refused)) {
        check(refused != nullptr);
        return 0;
    }
    check(width > 0 && height > 0 && static_cast<gint64>(width) * height <= JPEG_MAX_PIXELS);
    if (asked.width != 0)
        check((width == asked.width && height == asked.height) ||
              (asked.turned_too && width == asked.height && height == asked.width));
    cv::Mat grey;
    g_autofree char *failed = nullptr;
    if (jpeg_decode_grey(file, length, &asked, &grey, &failed)) {
        check(grey.cols == width && grey.rows == height && grey.type() == CV_8UC1);
        check(grey.isContinuous() || grey.step >= static_cast<size_t>(width));
    } else {
        check(grey.empty() && failed != nullptr);
    }
    return 0;
}
