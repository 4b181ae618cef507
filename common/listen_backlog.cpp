/*
 * Parses the kernel's limit as a decimal number; text without leading digits or a value outside 0
 * to G_MAXINT gives -1.
 */
#include "listen_backlog.h"

#define LISTEN_BACKLOG_CAP_FILE "/proc/sys/net/core/somaxconn"

int listen_backlog_cap(void)
{
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(LISTEN_BACKLOG_CAP_FILE, &text, nullptr, nullptr))
        return -1;
    gchar *end = nullptr;
    gint64 cap = g_ascii_strtoll(text, &end, 10);
    if (end == text || cap < 0 || cap > G_MAXINT)
        return -1;
    return static_cast<int>(cap);
}
