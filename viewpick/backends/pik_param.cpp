#define G_LOG_DOMAIN "viewpick-param"

#include "backends/pik_param.h"

#include "log/pik_log.h"
#include "ovparameter.h"

gboolean pik_param_set_view_mode(guint index, gboolean *mirrored)
{
    if (mirrored)
        *mirrored = FALSE;
    g_autoptr(GError) error = NULL;
    g_autoptr(OvParameter) handle = ov_parameter_new(PIK_PARAM_APP_NAME, &error);
    if (!handle)
        return FALSE;
    const char *value = index == 1 ? "yes" : "no";
    gboolean set = ov_parameter_set(handle, PIK_PARAM_VIEW_MODE, value, TRUE, &error);
    if (!set)
        pik_log_error("%sError setting parameter %s to %s (%s)", PIK_PARAM_VIEW_MODE, value,
                      error ? error->message : "no error given");
    if (mirrored)
        *mirrored = set;
    /* The mirror is a courtesy to the rest of the camera: a refusal does not fail the mode. */
    return TRUE;
}
