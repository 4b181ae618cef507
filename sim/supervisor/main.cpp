/*
 * simcam: starts and stops the simulated camera, all of it living in one folder (see simcam.h).
 *
 *   simcam up DIR [--scene FILE] [--no-aimcal] [--no-viewpick] [--no-nginx] [--watch-pid PID]
 *   simcam down DIR
 *   simcam restart-viewpick DIR
 *
 * up returns once the camera serves and leaves it running under its supervisor, the same program
 * started as "simcam supervise DIR --report-fd FD [up's options]".  Messages go to standard
 * output as "simcam: ...", failures to standard error with exit status 1; a wrong command line
 * exits 2.
 */

#include <glib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "simcam.h"
#include "supervisor.h"

namespace {

int usage(void)
{
    fprintf(stderr, "usage: simcam up DIR [--scene FILE] [--no-aimcal] [--no-viewpick] "
                    "[--no-nginx]\n"
                    "                     [--watch-pid PID]\n"
                    "       simcam down DIR\n"
                    "       simcam restart-viewpick DIR\n");
    return 2;
}

void print_message(gboolean warning, const char *text, gpointer)
{
    FILE *out = warning ? stderr : stdout;
    fprintf(out, "simcam: %s\n", text);
    fflush(out);
}

int failed(const GError *error)
{
    fprintf(stderr, "simcam: %s\n", error->message);
    return 1;
}

gboolean parse_number(const char *text, int *number)
{
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(text, 10, 1, G_MAXINT, &value, NULL))
        return FALSE;
    *number = (int)value;
    return TRUE;
}

/* Up's options from ARGV; supervise also takes --report-fd. FALSE for a wrong command line. */
gboolean parse_up(int argc, char **argv, gboolean supervise, simcam_options *options,
                  int *report_fd)
{
    options->aimcal = options->viewpick = options->nginx = TRUE;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (g_str_equal(arg, "--no-aimcal"))
            options->aimcal = FALSE;
        else if (g_str_equal(arg, "--no-viewpick"))
            options->viewpick = FALSE;
        else if (g_str_equal(arg, "--no-nginx"))
            options->nginx = FALSE;
        else if (value && g_str_equal(arg, "--scene"))
            options->scene = argv[++i];
        else if ((value && g_str_equal(arg, "--watch-pid") &&
                  parse_number(value, &options->watch_pid)) ||
                 (supervise && value && g_str_equal(arg, "--report-fd") &&
                  parse_number(value, report_fd)))
            i++; /* the value taken */
        else
            return FALSE;
    }
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const char *command = argv[1];
    std::string dir = argv[2];
    if (!g_path_is_absolute(dir.c_str())) {
        fprintf(stderr, "simcam: DIR must be an absolute path\n");
        return 2;
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    int rest = argc - 3;
    char **more = argv + 3;
    g_autoptr(GError) error = NULL;

    if (g_str_equal(command, "up") || g_str_equal(command, "supervise")) {
        gboolean supervise = g_str_equal(command, "supervise");
        simcam_options options = {};
        int report_fd = -1;
        if (!parse_up(rest, more, supervise, &options, &report_fd))
            return usage();
        g_autofree char *self = g_file_read_link("/proc/self/exe", &error);
        if (!self)
            return failed(error);
        if (supervise) {
            supervisor_options supervisor = {
                dir.c_str(),
                { options.scene, options.aimcal, options.viewpick, options.nginx },
                options.watch_pid,
                report_fd,
                self,
            };
            return supervisor_run(&supervisor);
        }
        options.program = self;
        return simcam_up(dir.c_str(), &options, NULL, print_message, NULL, &error) ? 0
                                                                                   : failed(error);
    }
    if (rest != 0)
        return usage();
    if (g_str_equal(command, "down"))
        return simcam_down(dir.c_str(), print_message, NULL, &error) ? 0 : failed(error);
    if (g_str_equal(command, "restart-viewpick"))
        return simcam_restart_viewpick(dir.c_str(), print_message, NULL, &error) ? 0
                                                                                 : failed(error);
    return usage();
}
