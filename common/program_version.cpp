/*
 * Handles --version only as the sole argument; otherwise it prints nothing and leaves the command
 * line to the caller.
 */
#include "program_version.h"

#include <stdio.h>
#include <string.h>

const char *program_version(void)
{
    return MULTISENSOR_PTZ_VERSION;
}

gboolean program_version_requested(int argc, char **argv, const char *program)
{
    if (argc != 2 || strcmp(argv[1], "--version") != 0)
        return FALSE;
    printf("%s %s\n", program, program_version());
    fflush(stdout);
    return TRUE;
}
