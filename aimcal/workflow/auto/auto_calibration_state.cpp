#include "workflow/auto/auto_calibration_state.h"

namespace {

/* The word: the phase in its low four bits (two's complement, so -1 is 0xf), the holder above. */
constexpr gint phase_bits = 4;
constexpr gint phase_mask = (1 << phase_bits) - 1;

gint auto_calibration_word = AUTO_CALIBRATION_IDLE;

gint word_of(auto_calibration_holder holder, gint phase)
{
    return (static_cast<gint>(holder) << phase_bits) | (phase & phase_mask);
}

gint phase_of(gint word)
{
    const gint bits = word & phase_mask;
    return bits > (phase_mask >> 1) ? bits - (1 << phase_bits) : bits;
}

auto_calibration_holder holder_of(gint word)
{
    return static_cast<auto_calibration_holder>(static_cast<guint>(word) >> phase_bits);
}

gboolean try_start_as(auto_calibration_holder holder)
{
    return g_atomic_int_compare_and_exchange(&auto_calibration_word, AUTO_CALIBRATION_IDLE,
                                             word_of(holder, AUTO_CALIBRATION_RUNNING));
}

void abort_as(auto_calibration_holder holder)
{
    g_atomic_int_compare_and_exchange(&auto_calibration_word,
                                      word_of(holder, AUTO_CALIBRATION_RUNNING),
                                      word_of(holder, AUTO_CALIBRATION_ABORT_REQUESTED));
}

} // namespace

gint auto_calibration_get_state(void)
{
    return phase_of(g_atomic_int_get(&auto_calibration_word));
}

void auto_calibration_get_state_and_holder(gint *state, auto_calibration_holder *holder)
{
    g_assert(state && holder);
    const gint word = g_atomic_int_get(&auto_calibration_word);
    *state = phase_of(word);
    *holder = holder_of(word);
}

gboolean auto_calibration_try_start(void)
{
    return try_start_as(AUTO_CALIBRATION_HOLDER_RUN);
}

gboolean auto_calibration_try_start_check(void)
{
    return try_start_as(AUTO_CALIBRATION_HOLDER_CHECK);
}

void auto_calibration_abort(void)
{
    abort_as(AUTO_CALIBRATION_HOLDER_RUN);
}

void auto_calibration_abort_check(void)
{
    abort_as(AUTO_CALIBRATION_HOLDER_CHECK);
}

void auto_calibration_set_failed(void)
{
    /* Only the holder's own thread fails it, so the holder read here is the one that stays;
     * an abort asked meanwhile gives way to the failure. */
    const gint word = g_atomic_int_get(&auto_calibration_word);
    g_atomic_int_set(&auto_calibration_word, word_of(holder_of(word), AUTO_CALIBRATION_FAILED));
}

void auto_calibration_set_idle(void)
{
    g_atomic_int_set(&auto_calibration_word, AUTO_CALIBRATION_IDLE);
}
