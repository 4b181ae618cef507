/* g_autoptr(json_t): a Jansson value released with json_decref when it goes out of scope. */
#pragma once

#include <glib.h>
#include <jansson.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(json_t, json_decref)
