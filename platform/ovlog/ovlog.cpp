#define G_LOG_DOMAIN "ovlog"

#include "ovlog.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

/* Levels fatal at the time of set-up (G_DEBUG=fatal-criticals and the like). Messages of the
 * older g_log() API are made fatal by GLib itself; structured ones only by the writer. */
static GLogLevelFlags fatal_levels;

static int priority_of(guint level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return LOG_ERR;
    if (level & G_LOG_LEVEL_CRITICAL)
        return LOG_CRIT;
    if (level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    if (level & G_LOG_LEVEL_DEBUG)
        return LOG_DEBUG;
    if (level & OV_LOG_LEVEL_ERROR)
        return LOG_ERR;
    return LOG_NOTICE;
}

/* Debug records only for the domains G_MESSAGES_DEBUG names, or "all". */
static gboolean dropped(guint level, const gchar *domain)
{
    if (!(level & G_LOG_LEVEL_DEBUG) ||
        (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                  G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)))
        return FALSE;
    const gchar *wanted = g_getenv("G_MESSAGES_DEBUG");
    if (!wanted || !*wanted)
        return TRUE;
    if (strcmp(wanted, "all") == 0)
        return FALSE;
    g_auto(GStrv) domains = g_strsplit_set(wanted, " ,", -1);
    for (gchar **name = domains; *name; name++) {
        if (g_str_equal(*name, "all") || (domain && g_str_equal(*name, domain)))
            return FALSE;
    }
    return TRUE;
}

/* One record: "DOMAIN: MESSAGE", the message's trailing line feeds left out. */
static void write_record(guint level, const gchar *domain, const gchar *message, gssize length)
{
    if (dropped(level, domain))
        return;
    int saved_errno = errno;
    if (!message)
        message = "";
    gsize size = length < 0 ? strlen(message) : (gsize)length;
    while (size > 0 && (message[size - 1] == '\n' || message[size - 1] == '\r'))
        size--;
    if (domain && *domain)
        syslog(priority_of(level), "%s: %.*s", domain, (int)size, message);
    else
        syslog(priority_of(level), "%.*s", (int)size, message);
    errno = saved_errno;
}

/* User-defined levels (OV_LOG_LEVEL_ERROR) lie outside the range C++ gives the enumeration: a
 * level is read as its bits, not as an enumerator. */
static guint level_bits(const GLogLevelFlags *level)
{
    guint bits;
    memcpy(&bits, level, sizeof bits);
    return bits;
}

static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    write_record(level_bits(&level), domain, message, -1);
}

static GLogWriterOutput on_structured_log(GLogLevelFlags log_level, const GLogField *fields,
                                          gsize n_fields, gpointer)
{
    guint level = level_bits(&log_level);
    const gchar *domain = NULL;
    const gchar *message = NULL;
    gssize message_length = -1;
    gboolean old_api = FALSE;
    for (gsize i = 0; i < n_fields; i++) {
        if (g_str_equal(fields[i].key, "MESSAGE")) {
            message = static_cast<const gchar *>(fields[i].value);
            message_length = fields[i].length;
        } else if (g_str_equal(fields[i].key, "GLIB_DOMAIN")) {
            domain = static_cast<const gchar *>(fields[i].value);
        } else if (g_str_equal(fields[i].key, "GLIB_OLD_LOG_API")) {
            old_api = TRUE;
        }
    }
    write_record(level, domain, message, message_length);
    /* GLib ends the process after the writer for G_LOG_LEVEL_ERROR only; the other fatal levels
     * are the writer's to honour, the way GLib ends it. */
    if (!old_api && (level & fatal_levels) && !(level & G_LOG_FLAG_RECURSION))
        G_BREAKPOINT();
    return G_LOG_WRITER_HANDLED;
}

void ov_log_syslog(void)
{
    static gsize installed = 0;
    if (!g_once_init_enter(&installed))
        return;
    const gchar *identity = g_get_prgname();
    if (!identity || !*identity)
        identity = program_invocation_short_name;
    /* openlog keeps the pointer: an interned copy lives as long as the process. */
    openlog(g_intern_string(identity), LOG_PID, LOG_DAEMON);
    fatal_levels = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
    g_log_set_always_fatal(fatal_levels);
    fatal_levels = static_cast<GLogLevelFlags>(fatal_levels & ~G_LOG_LEVEL_ERROR);
    g_log_set_default_handler(on_log, NULL);
    g_log_set_writer_func(on_structured_log, NULL, NULL);
    g_once_init_leave(&installed, 1);
}
