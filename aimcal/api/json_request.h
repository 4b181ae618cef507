#pragma once
/*
 * Readers of the request envelope.  Each takes the raw request text and parses it anew; none keeps
 * a document between calls.
 */
#include <glib.h>
#include <jansson.h>

#include "api/api_version.h"

enum value_type {
    VALUE_INT = 0,     /* JSON integer -> gint32 */
    VALUE_DOUBLE = 1,  /* JSON integer or real -> gdouble */
    VALUE_BOOLEAN = 2, /* true/false -> gboolean */
    VALUE_STRING = 3,  /* string -> newly allocated gchar* */
    VALUE_ARRAY = 4,   /* non-empty array -> json_t* borrowed from the document */
};

/* The parsed document (caller releases it), or NULL with error 4000. */
json_t *load_json_root(const gchar *text, GError **error);
/* The "params" member, borrowed from `root`, or NULL with error 4001. */
json_t *parse_params(json_t *root, GError **error);
gboolean parse_value(json_t *parent, value_type kind, const gchar *key, gpointer out,
                     GError **error);
gboolean parse_version_number(const gchar *text, gint32 *out);

gboolean json_parse_api_version(const gchar *text, api_version **out, GError **error);
gboolean json_parse_called_method(const gchar *text, gchar **out, GError **error);
gboolean json_parse_context(const gchar *text, gchar **out, GError **error);
/* One parameter of "params"; for VALUE_ARRAY keep the document yourself (see load_json_root). */
gboolean json_parse_param(const gchar *text, value_type kind, const gchar *key, gpointer out,
                          GError **error);

/*
 * Reads the whole envelope.  All four readers always run; the first error wins and later ones are
 * dropped, while their outputs are still filled as far as they get.  *version is always set (see
 * json_find_highest_supported_api_version).
 */
gboolean get_json_header_information(const gchar *text, gchar **context,
                                     const api_version **version, gchar **method, GError **error);
