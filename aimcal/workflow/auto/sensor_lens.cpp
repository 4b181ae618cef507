/*
 * Gathers matched points per camera in file-level arrays and hands them all to the lens fit. Each
 * attempt takes a new number before its matches are added; the pairs carry that number, which lets
 * the fit tell the current attempt's from earlier ones. Fitting leaves the pairs in place, so a
 * later fit sees them again together with newer ones.
 */
#include "workflow/auto/sensor_lens.h"

#include <vector>

#include "workflow/auto/image_matcher.h"

namespace {

constexpr gint sensors = 4;

std::vector<lens_pair> run_pairs[sensors];
/* The size of each sensor's picture as matched. */
gint picture_width[sensors], picture_height[sensors];
guint attempt = 0;

bool known(gint camera)
{
    return camera >= 1 && camera <= sensors;
}

} // namespace

void sensor_lens_reset(void)
{
    // Swapping with an empty vector releases the storage too, which clear() would keep.
    for (std::vector<lens_pair> &pairs : run_pairs)
        std::vector<lens_pair>().swap(pairs);
    for (gint i = 0; i < sensors; i++)
        picture_width[i] = picture_height[i] = 0;
    attempt = 0;
}

void sensor_lens_next_attempt(void)
{
    attempt++;
}

guint sensor_lens_add_match(gint camera, gdouble ptz_pan, gdouble ptz_tilt, gdouble ptz_hfov,
                            gint snapshot_width, gint snapshot_height)
{
    g_autofree gdouble *sensor = nullptr;
    g_autofree gdouble *snapshot = nullptr;
    gint width = 0, height = 0;
    const guint count = image_match_get_pairs(&sensor, &snapshot, &width, &height);
    // Leaving before the size is written keeps the one stored with earlier pairs.
    if (!known(camera) || count == 0 || snapshot_width <= 0 || snapshot_height <= 0)
        return 0;
    picture_width[camera - 1] = width;
    picture_height[camera - 1] = height;
    const lens_model ptz = { ptz_pan,
                             ptz_tilt,
                             0.0,
                             ptz_hfov,
                             lens_square_vfov(ptz_hfov, snapshot_width, snapshot_height),
                             0.0 };
    std::vector<lens_pair> &pairs = run_pairs[camera - 1];
    guint added = 0;
    for (guint i = 0; i < count; i++) {
        // Coordinates lie interleaved, so pair 3 reads elements 6 and 7; the zero pan and tilt are
        // filled in by the next call.
        lens_pair pair = { sensor[2 * i], sensor[2 * i + 1], 0.0, 0.0, attempt };
        if (!lens_model_pixel_direction(&ptz, snapshot[2 * i], snapshot[2 * i + 1], &pair.pan,
                                        &pair.tilt))
            continue;
        pairs.push_back(pair);
        added++;
    }
    return added;
}

gboolean sensor_lens_picture(gint camera, gint *width, gint *height)
{
    g_assert(width && height);
    // Width 0 marks a camera without a stored picture size.
    if (!known(camera) || picture_width[camera - 1] <= 0)
        return FALSE;
    *width = picture_width[camera - 1];
    *height = picture_height[camera - 1];
    return TRUE;
}

gboolean sensor_lens_fit(gint camera, const lens_model *start, gint sensor_width, lens_fit *fit,
                         gboolean *current_kept, GError **error)
{
    g_assert(start && fit && current_kept);
    *current_kept = FALSE;
    if (!known(camera)) {
        g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_TOO_FEW, "no sensor %d", camera);
        return FALSE;
    }
    const std::vector<lens_pair> &pairs = run_pairs[camera - 1];
    // One flag per pair, in the same order; gboolean because std::vector<bool> offers no data()
    // pointer.
    std::vector<gboolean> kept(pairs.size());
    // Normalised x spans -1 to 1, so half the width converts to pixels: 1920 gives 960 per unit.
    if (!lens_model_fit(pairs.data(), static_cast<guint>(pairs.size()), start, sensor_width / 2.0,
                        fit, kept.data(), error))
        return FALSE;
    // A single kept pair of this attempt is enough.
    for (size_t i = 0; i < pairs.size(); i++)
        if (pairs[i].position == attempt && kept[i])
            *current_kept = TRUE;
    return TRUE;
}
