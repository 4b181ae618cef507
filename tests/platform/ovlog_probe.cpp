/* Routes its log to syslog and logs the records its arguments name, four arguments each:
 * API ("log" for g_log, "structured" for g_log_structured), LEVEL (the number of the GLib level
 * flag), DOMAIN ("-" for none) and MESSAGE.  The routing is asked for again before every
 * record, as the view-mode service does at every request. */

#include <glib.h>

#include <stdlib.h>

#include "ovlog.h"

int main(int argc, char **argv)
{
    ov_log_syslog();
    for (int i = 1; i + 3 < argc; i += 4) {
        ov_log_syslog();
        /* Kept as a number: levels above the GLib ones lie outside the enumeration's range. */
        long level = strtol(argv[i + 1], NULL, 10);
        const char *domain = g_str_equal(argv[i + 2], "-") ? NULL : argv[i + 2];
        const char *message = argv[i + 3];
        if (g_str_equal(argv[i], "structured"))
            g_log_structured(domain, static_cast<GLogLevelFlags>(level), "MESSAGE", "%s", message);
        else
            g_log(domain, static_cast<GLogLevelFlags>(level), "%s", message);
    }
    return 0;
}
