/*
 * The stored view mode: the service's configuration file, a GLib key file with the group
 * "general" and the key "view_mode" ("single" or "quad").  A missing file, group or key means
 * "single".
 *
 * The file is PIK_PERSISTENT_DEFAULT_PATH, or the file named by the environment variable
 * PIK_PERSISTENT_PATH_VARIABLE when that is set and not empty (read by pik_persistent_init).
 * Every save replaces the whole file atomically (a temporary file renamed over it); the temporary
 * files of saves that never finished (the process ended between writing and renaming) are
 * removed by pik_persistent_init.
 *
 * One process-wide key file, set up at start and released at shutdown; main thread only.
 */
#pragma once

#include <glib.h>

#define PIK_PERSISTENT_DEFAULT_PATH "/usr/local/packages/viewpick/localdata/viewpick.conf"
#define PIK_PERSISTENT_PATH_VARIABLE "VIEWPICK_CONFIG_FILE"

/* Removes the temporary files of unfinished saves beside the file ("FILE.XXXXXX", six letters or
 * digits), then opens the file, or creates it empty when it does not exist; does nothing when
 * open already.
 * A file that cannot be created leaves the service without one (logged). */
void pik_persistent_init(void);
void pik_persistent_free(void);

/* The stored mode (newly allocated), "single" when the file has none or cannot be read. */
char *pik_persistent_get_view_mode(void);
/* Stores MODE and saves the file; FALSE (logged) when it cannot be saved. */
gboolean pik_persistent_set_view_mode(const char *mode);

/* The file in use (owned here), or NULL before pik_persistent_init. */
const char *pik_persistent_path(void);
