#define G_LOG_DOMAIN "camsim-state"

#include "state_temporaries.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <errno.h>

#include "rewrite_temporaries.h"

void state_temporaries_remove(const char *path)
{
    g_return_if_fail(path);
    g_autoptr(GError) error = NULL;
    g_autoptr(GPtrArray) temporaries = rewrite_temporaries_find(path, &error);
    if (!temporaries) {
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_warning("%s: cannot look for temporary files left behind: %s", path, error->message);
        return;
    }
    for (guint i = 0; i < temporaries->len; i++) {
        const char *temporary = static_cast<const char *>(temporaries->pdata[i]);
        if (g_unlink(temporary) != 0)
            g_warning("%s: cannot remove the temporary file %s: %s", path, temporary,
                      g_strerror(errno));
        else
            g_message("%s: removed the temporary file %s of a rewrite that never finished", path,
                      temporary);
    }
}
