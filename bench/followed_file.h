/* A file that grows, such as camsim's record log or a service's log, read line by line as it is
 * written: each call gives the complete lines added since the last one. */
#pragma once

#include <string>
#include <vector>

struct followed_file {
    std::string path;
    long offset = 0;
    std::string partial; /* the start of a line not ended yet */
};

/* Skips what FILE holds now: only lines written from here on are followed. */
void follow_from_end(followed_file *file);

/* The complete lines written since the last call (none when the file is not there). */
std::vector<std::string> follow_lines(followed_file *file);
