/*
 * Lets g_autoptr(json_t) drop its reference when the variable leaves scope.
 */
#pragma once
#include <glib.h>
#include <jansson.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(json_t, json_decref)
