/*
 * Builds a file of shell assignments in memory and replaces the target in one go.
 */
#include "env_file.h"

std::string env_file_quote(const std::string &value)
{
    std::string quoted = "'";
    for (char c : value) {
        // Nothing but ' is special inside single quotes; it's comes out as 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

gboolean env_file_write(const std::string &path, const env_file_entries &entries, GError **error)
{
    std::string text;
    for (const auto &entry : entries)
        text += std::string(entry.first) + "=" + env_file_quote(entry.second) + "\n";
    return g_file_set_contents(path.c_str(), text.c_str(), -1, error);
}
