/*
 * The temporary files of a state file's atomic rewrites (rewrite_temporaries.h) that a camsim
 * killed in between left behind.  A store removes those of its own file when it starts, before it
 * reads the file.
 */
#pragma once

/* Removes the regular files named PATH's name, a dot and six letters or
 * digits in PATH's folder, saying so; nothing else there. */
void state_temporaries_remove(const char *path);
