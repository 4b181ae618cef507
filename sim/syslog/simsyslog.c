/*
 * The simulated camera's system log.
 *
 * Preloaded into a service (LD_PRELOAD), this takes the place of the C
 * library's syslog calls.  When SIMCAM_SYSLOG_FILE names a file, every record
 * is appended to it as one line "<priority> <message>", written with a single
 * write(2) so that lines from several threads never interleave.  Without that
 * variable the records go on to the real syslog.
 */
#define _GNU_SOURCE
/* This file defines the logging functions themselves: the fortified headers' wrappers and macros
 * must not stand in for the definitions. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

typedef void (*vsyslog_fn)(int, const char *, va_list);

static const char *priority_name(int priority)
{
    static const char *const names[] = { "emerg",   "alert",  "crit", "err",
                                         "warning", "notice", "info", "debug" };
    return names[LOG_PRI(priority)];
}

static void write_record(const char *path, int priority, const char *format, va_list args)
{
    char line[8192];
    int saved_errno = errno;
    int head = snprintf(line, sizeof line, "%s ", priority_name(priority));
    errno = saved_errno; /* keeps %m meaningful */
    int body = vsnprintf(line + head, sizeof line - (size_t)head - 1, format, args);
    if (body < 0)
        return;
    size_t len = (size_t)head + (size_t)body;
    if (len > sizeof line - 2)
        len = sizeof line - 2;
    line[len++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, len);
    (void)ignored;
    close(fd);
}

static void route(int priority, const char *format, va_list args)
{
    const char *path = getenv("SIMCAM_SYSLOG_FILE");
    if (path && *path) {
        write_record(path, priority, format, args);
        return;
    }
    vsyslog_fn real = (vsyslog_fn)dlsym(RTLD_NEXT, "vsyslog");
    if (real)
        real(priority, format, args);
}

void vsyslog(int priority, const char *format, va_list args)
{
    route(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    route(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list args)
{
    (void)flag;
    route(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list args;
    va_start(args, format);
    route(priority, format, args);
    va_end(args);
}
