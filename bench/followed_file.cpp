/*
 * Follows a growing file by reopening it on each call: offset marks the bytes already read, and
 * partial carries an unfinished line over to the next call.
 */
#include "followed_file.h"

#include <stdio.h>

void follow_from_end(followed_file *file)
{
    FILE *f = fopen(file->path.c_str(), "r");
    if (f) {
        fseek(f, 0, SEEK_END);
        file->offset = ftell(f);
        fclose(f);
    }
}

std::vector<std::string> follow_lines(followed_file *file)
{
    std::vector<std::string> lines;
    FILE *f = fopen(file->path.c_str(), "r");
    if (!f)
        return lines;
    fseek(f, file->offset, SEEK_SET);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        file->partial.append(buffer, n);
        file->offset += (long)n;
    }
    fclose(f);
    size_t start = 0, end;
    while ((end = file->partial.find('\n', start)) != std::string::npos) {
        lines.push_back(file->partial.substr(start, end - start));
        start = end + 1;
    }
    // Only the unfinished tail stays: after "ab", a newline and "cd", "ab" is returned and "cd"
    // waits.
    file->partial.erase(0, start);
    return lines;
}
