/*
 * The camera's parameter store, com.orvo.ParamStore1, object
 * /com/orvo/ParamStore1, interface com.orvo.ParamStore1, which the
 * parameter library (platform/ovparameter) talks to:
 *
 *   Set(s app, s name, s value, b sync) -> ()
 *   Get(s name) -> (s value)
 *
 * Set of a new name creates it; Get of an unknown name answers
 * com.orvo.ParamStore1.Error.NotFound.  A name must be a valid key file key
 * (no "=", no line breaks, no surrounding spaces), else InvalidArgs.
 *
 * The values start from the defaults ("root.Image.I4.Enabled" = "no") with
 * the parameter file's on top, when there is one; every change rewrites the
 * file atomically, so values outlive restarts, and the temporary files of
 * rewrites that never finished are removed at the start (state_temporaries.h).
 * A missing or broken file
 * leaves the defaults (and says so in the log); a file that cannot be
 * written fails Set with org.freedesktop.DBus.Error.IOError and keeps the
 * old value.  Records carry "app", "name", "value" and "sync" of a Set, and
 * "name" and (answered) "value" of a Get.
 */
#pragma once

#include <glib.h>

#include "bus_service.h"
#include "call_log.h"
#include "fault_registry.h"

struct parameter_store;

/* PATH is the parameter file, or NULL to keep the values in memory only. */
parameter_store *parameter_store_new(const char *path, call_log *log, fault_registry *faults,
                                     GError **error);
void parameter_store_free(parameter_store *store);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(parameter_store, parameter_store_free)

bus_service *parameter_store_get_service(parameter_store *store);

/* NAME's value (owned by the store), or NULL when there is none. */
const char *parameter_store_get(const parameter_store *store, const char *name);
/* Sets NAME to VALUE as APP, writing the file; FALSE with ERROR
 * (G_IO_ERROR_INVALID_ARGUMENT for a name that cannot be kept, or the write's
 * error) and no change otherwise. */
gboolean parameter_store_set(parameter_store *store, const char *app, const char *name,
                             const char *value, GError **error);
