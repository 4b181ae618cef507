/*
 * Fuzz target over the path from fetched image bytes to a match result: create_matcher, then
 * image_match for each sensor and image_match_get_result after a success, the result scored and
 * its centre found as the attempt does it (objectMatchIsGood, calcObjectCenter), then
 * destroy_matcher.
 *
 * Input: byte 0 is the attempt's shape: bits 0 and 1 the number of sensor images (0 to 2; 3
 * counts as 2), bits 2 and 3 the wide flags of sensors 0 and 1.  Bytes 1-2 and 3-4 are the byte
 * counts of the sensor images (little endian, cut to what is left); the images follow in order,
 * and every byte after them is the PTZ snapshot.  A count of 0 is a sensor whose image was not
 * fetched.
 *
 * The records ask for no size, so any picture within the decoder's bounds is matched; so that each
 * input stays quick, one whose header claims more than FUZZ_MAX_IMAGE_PIXELS (the seeds' images
 * are at most 480 x 270) is left out.  The decoder's own bounds are fuzz_jpeg_header's.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

#include "workflow/auto/image_matcher.h"
#include "workflow/auto/image_matcher_classes.h"
#include "workflow/auto/jpeg_decoder.h"
#include "workflow/auto/auto_run_values.h"
#include "workflow/auto/match_evaluation.h"

#define SENSORS_MAX 2
#define HEADER_BYTES (1 + 2 * SENSORS_MAX)
/* A decoded image may have at most 512 x 512 pixels' worth, and 4096 pixels a side. */
#define FUZZ_MAX_IMAGE_PIXELS 262144

/* The service's log lines are formatted, so a bad argument shows, and then dropped. */
extern "C" void syslog(int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_free(g_strdup_vprintf(format, args));
    va_end(args);
}

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/* What create_matcher must have built from RECORDS: one slot per record, and the reduced
 * snapshot besides the full one when both kinds of sensor were fetched. */
gint expected_slots(const encoded_image *records, gint sensors)
{
    bool wide = false, narrow = false;
    for (gint i = 0; i < sensors; i++) {
        if (records[i].data) {
            wide = wide || records[i].wide;
            narrow = narrow || !records[i].wide;
        }
    }
    return sensors + 1 + (wide && narrow ? 1 : 0);
}

void check_no_result(gint id)
{
    gfloat corners[8];
    gint width = 0, height = 0;
    check(image_match_get_result(id, corners, &width, &height) == 0);
}

/* The result as the attempt goes on with it: the outline scored against the fields of view of
 * the run's table (a wide sensor 80 degrees, a narrow one 35, the PTZ camera 60), and its centre. */
void evaluate(const encoded_image *records, gint sensors, gint id, const gfloat corners[8],
              gint width, gint height)
{
    gdouble hfov[SENSORS_MAX + 1];
    gint wide[SENSORS_MAX + 1];
    for (gint i = 0; i < sensors; i++) {
        wide[i] = records[i].wide;
        hfov[i] = wide[i] ? 80.0 : 35.0;
    }
    hfov[sensors] = 60.0;
    wide[sensors] = 0;
    const fov_table table = { hfov, wide };
    auto_calibration_camera_count = static_cast<guint>(sensors);
    const gint score = objectMatchIsGood(id, corners, width, height, &table);
    check(score >= 0 && score <= 100);
    gint x = -2, y = -2;
    calcObjectCenter(corners, &x, &y);
    check((x == -1 && y == -1) || (x != -2 && y != -2));
}

void check_result(const encoded_image *records, gint sensors, gint id)
{
    gfloat corners[8];
    gint width = 0, height = 0;
    check(image_match_get_result(id, corners, &width, &height) == 1);
    check(width > 0 && height > 0);
    /* A wide sensor is its own scene, at its matching size. */
    if (records[id].wide)
        check((width == 960 && height == 720) || (width == 720 && height == 960));
    evaluate(records, sensors, id, corners, width, height);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

/* TRUE when RECORD's header claims a picture too large to match quickly. */
static bool too_large_to_match(const encoded_image &record)
{
    gint width = 0, height = 0;
    g_autofree char *refused = nullptr;
    return record.data &&
           jpeg_check_header(record.data, record.size, nullptr, &width, &height, &refused) &&
           static_cast<gint64>(width) * height > FUZZ_MAX_IMAGE_PIXELS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER_BYTES)
        return 0;
    const gint sensors = MIN(data[0] & 3, SENSORS_MAX);
    const uint8_t *next = data + HEADER_BYTES;
    size_t left = size - HEADER_BYTES;
    encoded_image records[SENSORS_MAX + 1] = {};
    for (gint i = 0; i < sensors; i++) {
        const size_t length = MIN(left,
                                  static_cast<size_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8));
        /* The matcher only reads the bytes: they can stay where the fuzzer keeps them. */
        records[i].data = length ? const_cast<guint8 *>(next) : nullptr;
        records[i].size = length;
        records[i].wide = (data[0] >> (2 + i)) & 1;
        next += length;
        left -= length;
    }
    encoded_image &snapshot = records[sensors];
    snapshot.data = left ? const_cast<guint8 *>(next) : nullptr;
    snapshot.size = left;
    snapshot.is_remote = 1;
    snapshot.wide = 1;

    for (gint i = 0; i <= sensors; i++)
        if (too_large_to_match(records[i]))
            return 0;
    if (!create_matcher(records, sensors + 1)) {
        check(current_matcher == nullptr);
        check(image_match(0) == 0);
        check_no_result(0);
        return 0;
    }
    check(current_matcher != nullptr);
    check(current_matcher->count == expected_slots(records, sensors));
    bool matched = false;
    for (gint id = 0; id < sensors; id++) {
        check((current_matcher->images[id] != nullptr) == (records[id].data != nullptr));
        if (image_match(id)) {
            check_result(records, sensors, id);
            matched = true;
        } else if (!matched) {
            check_no_result(id); /* no result without a match */
        }
    }
    destroy_matcher();
    check(current_matcher == nullptr);
    return 0;
}
