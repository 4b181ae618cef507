/*
 * Looks up the limit in a table by clamped index: freedom 0 reads 63.657, 25 reads 3.169.
 */
#include "calibration_common/significance.h"

gdouble student_t_one_percent(gint freedom)
{
    static const gdouble limits[] = { 63.657, 9.925, 5.841, 4.604, 4.032,
                                      3.707,  3.499, 3.355, 3.250, 3.169 };
    return limits[CLAMP(freedom, 1, 10) - 1];
}
