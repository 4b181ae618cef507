/*
 * Automatic cleanup for Jansson values: g_autoptr(json_t) releases one
 * reference when the variable goes out of scope.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(json_t, json_decref)
