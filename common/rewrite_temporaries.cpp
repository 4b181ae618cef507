/*
 * Lists the leftovers of a file's atomic rewrites by scanning its folder, matching names first and
 * checking the file type only for those that match; deleting them is left to the caller.
 */
#include "rewrite_temporaries.h"

#include <glib/gstdio.h>

#include <string.h>
#include <sys/stat.h>

/* The length of the part g_mkstemp fills in. */
#define TEMPORARY_SUFFIX_LENGTH 6

namespace {

gboolean is_temporary_name(const char *name, const char *base)
{
    size_t base_length = strlen(base);
    // Equal prefixes mean NAME has at least base_length characters, so reading the next one stays
    // in bounds. For base "a.conf", "a.conf.Xy12Zq" passes, while "a.conf.bak" fails on its
    // three-character suffix.
    if (strncmp(name, base, base_length) != 0 || name[base_length] != '.')
        return FALSE;
    const char *suffix = name + base_length + 1;
    if (strlen(suffix) != TEMPORARY_SUFFIX_LENGTH)
        return FALSE;
    for (const char *c = suffix; *c; c++)
        if (!g_ascii_isalnum(*c))
            return FALSE;
    return TRUE;
}

} // namespace

GPtrArray *rewrite_temporaries_find(const char *path, GError **error)
{
    g_return_val_if_fail(path, NULL);
    g_autofree char *folder = g_path_get_dirname(path);
    g_autofree char *base = g_path_get_basename(path);
    g_autoptr(GDir) dir = g_dir_open(folder, 0, error);
    if (!dir)
        return NULL;
    GPtrArray *found = g_ptr_array_new_with_free_func(g_free);
    for (const char *name; (name = g_dir_read_name(dir));) {
        if (!is_temporary_name(name, base))
            continue;
        char *temporary = g_build_filename(folder, name, NULL);
        GStatBuf st;
        // lstat does not follow links, so a symbolic link with a matching name is left out, as is
        // a file that vanished since the folder was read.
        if (g_lstat(temporary, &st) == 0 && S_ISREG(st.st_mode))
            g_ptr_array_add(found, temporary);
        else
            g_free(temporary);
    }
    return found;
}
