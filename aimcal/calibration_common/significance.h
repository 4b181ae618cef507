#pragma once
/*
 * The significance gate that both calibrations put a fitted parameter through: a value counts as
 * determined by the data when it stands further from its nominal value, in standard errors, than
 * chance would put it once in a hundred.
 */
#include <glib.h>

/* Student's t that a quotient exceeds by chance once in a hundred (either sign), for 1 to 10
 * degrees of FREEDOM; fewer take the value of 1, more the value of 10. */
gdouble student_t_one_percent(gint freedom);
