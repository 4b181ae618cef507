/*
 * DIR/env, what a shell sources to reach the camera: NAME='VALUE' lines, each value quoted for
 * the shell (a ' inside becomes '\''), written whole or not at all.
 */
#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<const char *, std::string>> env_file_entries;

/* VALUE in single quotes for a shell. */
std::string env_file_quote(const std::string &value);

/* Writes ENTRIES to PATH, in their order, through a temporary file and a rename. */
gboolean env_file_write(const std::string &path, const env_file_entries &entries, GError **error);
