/*
 * The temporary files of a file's atomic rewrites.  A rewrite with g_file_set_contents (or
 * g_key_file_save_to_file) writes "FILE.XXXXXX" beside FILE, six letters or digits in place of
 * the X, and renames it over FILE; a process that ends in between leaves that file behind.  A
 * writer removes those of its own file when it starts, before it reads the file.
 */
#pragma once

#include <glib.h>

/* The regular files in PATH's folder named PATH's name, a dot and six letters or digits, as full
 * paths; nothing else there.  NULL with ERROR when the folder cannot be read. */
GPtrArray *rewrite_temporaries_find(const char *path, GError **error);
