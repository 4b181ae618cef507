#pragma once
/*
 * The release a program belongs to, for `PROGRAM --version`: the project's version, which the
 * package carries too.
 */
#include <glib.h>

G_BEGIN_DECLS

/* The release's version, as "1.1.0". */
const char *program_version(void);

/* TRUE when the only argument is --version, after "PROGRAM VERSION" went to standard output: the
 * caller then ends with status 0. */
gboolean program_version_requested(int argc, char **argv, const char *program);

G_END_DECLS
