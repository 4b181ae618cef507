#pragma once
/*
 * Builders of every response text.  Each returns newly allocated text (g_free it), dumped with a
 * two-space indent and members in insertion order.
 */
#include <glib.h>
#include <jansson.h>

#include "api/api_version.h"

/* "apiVersion" (when a version is given), "context" (when given), then always "method". */
void add_response_header(json_t *object, const api_version *version, const gchar *context,
                         const gchar *method);
/* Dumps a finished response object; consumes the reference to `object`. */
gchar *json_dump_response(json_t *object);
/* The header, then "data" (consumed); for method-specific responses. */
gchar *json_data_response(const api_version *version, const gchar *context, const gchar *method,
                          json_t *data);
/* A JSON string for text that may not be valid UTF-8 (it is repaired, never dropped). */
json_t *json_string_repaired(const gchar *text);

gchar *json_success_response(const api_version *version, const gchar *context, const gchar *method);
gchar *json_integer_response(const api_version *version, const gchar *context, const gchar *method,
                             const gchar *key, json_int_t value);
gchar *json_string_response(const api_version *version, const gchar *context, const gchar *method,
                            const gchar *key, const gchar *value);
gchar *json_boolean_response(const api_version *version, const gchar *context, const gchar *method,
                             const gchar *key, gboolean value);
gchar *json_supported_versions_response(const api_version *version, const gchar *context);
/* Without an error: code 8001 "Unexpected error". */
gchar *json_error_response(const api_version *version, const gchar *context, const gchar *method,
                           const GError *error);
