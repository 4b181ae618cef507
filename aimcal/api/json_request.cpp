#include "api/json_request.h"

#include <errno.h>

#include "calibration_common/api_error.h"
#include "json_autoptr.h"

json_t *load_json_root(const gchar *text, GError **error)
{
    g_return_val_if_fail(!error || !*error, nullptr);
    g_assert(text);

    json_error_t parse_error;
    // With no flags, jansson takes just an object or an array as the root. An array passes here
    // and then fails as a missing key.
    json_t *root = json_loads(text, 0, &parse_error);
    if (!root)
        g_set_error_literal(error, API_ERROR, API_ERROR_LOAD_JSON,
                            "Failed to load JSON from HTTP POST data");
    return root;
}

json_t *parse_params(json_t *root, GError **error)
{
    g_return_val_if_fail(!error || !*error, nullptr);
    g_assert(root);

    // The type is not checked: "params": 5 is returned as it is, and the lookup in it then reports
    // a missing key.
    json_t *params = json_object_get(root, "params");
    if (!params)
        g_set_error(error, API_ERROR, API_ERROR_MISSING_KEY,
                    "Failed to find key '%s' in JSON input", "params");
    return params;
}

gboolean parse_value(json_t *parent, value_type kind, const gchar *key, gpointer out,
                     GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(parent);
    g_assert(key);
    g_assert(out);

    /* json_object_get answers NULL for a parent that is not an object. */
    json_t *value = json_object_get(parent, key);
    if (!value) {
        g_set_error(error, API_ERROR, API_ERROR_MISSING_KEY,
                    "Failed to find key '%s' in JSON input", key);
        return FALSE;
    }

    gboolean ok = FALSE;
    switch (kind) {
    case VALUE_INT:
        /* Out-of-range integers are refused rather than wrapped into another value. */
        if (json_is_integer(value) && json_integer_value(value) >= G_MININT32 &&
            json_integer_value(value) <= G_MAXINT32) {
            *static_cast<gint32 *>(out) = static_cast<gint32>(json_integer_value(value));
            ok = TRUE;
        }
        break;
    // Takes 3 as well as 3.0; VALUE_INT refuses 3.0, which jansson reads as a real.
    case VALUE_DOUBLE:
        if (json_is_number(value)) {
            *static_cast<gdouble *>(out) = json_number_value(value);
            ok = TRUE;
        }
        break;
    case VALUE_BOOLEAN:
        if (json_is_boolean(value)) {
            *static_cast<gboolean *>(out) = json_is_true(value) ? TRUE : FALSE;
            ok = TRUE;
        }
        break;
    case VALUE_STRING:
        // Copied, because the value's own text goes away with the document.
        if (json_is_string(value)) {
            *static_cast<gchar **>(out) = g_strdup(json_string_value(value));
            ok = TRUE;
        }
        break;
    case VALUE_ARRAY:
        if (json_is_array(value) && json_array_size(value) > 0) {
            *static_cast<json_t **>(out) = value;
            ok = TRUE;
        }
        break;
    default:
        g_assert_not_reached();
    }
    // A wrong type, an integer out of range and an empty array get this same error.
    if (!ok)
        g_set_error(error, API_ERROR, API_ERROR_INVALID_TYPE,
                    "Invalid JSON input value type for key '%s'", key);
    return ok;
}

gboolean parse_version_number(const gchar *text, gint32 *out)
{
    g_assert(text);
    g_assert(out);

    gchar *end = nullptr;
    // A successful conversion leaves errno alone, so it is cleared first; otherwise an old ERANGE
    // would refuse a good number.
    errno = 0;
    gint64 value = g_ascii_strtoll(text, &end, 10);
    int conversion_errno = errno;
    // Refuses empty text and anything left over, such as "1a" or a trailing blank.
    if (end == text || *end != '\0')
        return FALSE;
    /* Only digits after optional blanks and a sign count as a number. */
    const gchar *p = text;
    while (g_ascii_isspace(*p))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    if (!g_ascii_isdigit(*p))
        return FALSE;
    if (conversion_errno == ERANGE || value < G_MININT32 || value > G_MAXINT32)
        return FALSE;
    if (value == 0 && conversion_errno != 0)
        return FALSE;
    *out = static_cast<gint32>(value);
    return TRUE;
}

gboolean json_parse_api_version(const gchar *text, api_version **out, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(text);
    g_assert(out);

    g_autoptr(json_t) root = load_json_root(text, error);
    if (!root)
        return FALSE;
    g_autofree gchar *version_text = nullptr;
    if (!parse_value(root, VALUE_STRING, "apiVersion", &version_text, error))
        return FALSE;

    g_auto(GStrv) pieces = g_strsplit(version_text, ".", 3);
    // Filled locally, so *out is written only once both numbers are valid.
    api_version parsed = {};
    if (g_strv_length(pieces) != 2 || !parse_version_number(pieces[0], &parsed.major) ||
        !parse_version_number(pieces[1], &parsed.minor)) {
        g_set_error_literal(error, API_ERROR, API_ERROR_UNSUPPORTED_VERSION,
                            "The requested API version is not supported by this implementation.");
        return FALSE;
    }
    *out = static_cast<api_version *>(g_memdup2(&parsed, sizeof parsed));
    return TRUE;
}

static gboolean parse_root_string(const gchar *text, const gchar *key, gchar **out, GError **error)
{
    g_autoptr(json_t) root = load_json_root(text, error);
    if (!root)
        return FALSE;
    return parse_value(root, VALUE_STRING, key, out, error);
}

gboolean json_parse_called_method(const gchar *text, gchar **out, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(text);
    g_assert(out);
    return parse_root_string(text, "method", out, error);
}

gboolean json_parse_context(const gchar *text, gchar **out, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(text);
    g_assert(out);

    // Collected locally so that the error code can be examined even when the caller passed no
    // error slot.
    g_autoptr(GError) local_error = nullptr;
    if (parse_root_string(text, "context", out, &local_error))
        return TRUE;
    /* The context is optional: only its absence is forgiven. */
    if (g_error_matches(local_error, API_ERROR, API_ERROR_MISSING_KEY))
        return TRUE;
    g_propagate_error(error, g_steal_pointer(&local_error));
    return FALSE;
}

gboolean json_parse_param(const gchar *text, value_type kind, const gchar *key, gpointer out,
                          GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(text);

    g_autoptr(json_t) root = load_json_root(text, error);
    if (!root)
        return FALSE;
    // Borrowed from root, which must stay alive until the value has been read.
    json_t *params = parse_params(root, error);
    if (!params)
        return FALSE;
    return parse_value(params, kind, key, out, error);
}

gboolean get_json_header_information(const gchar *text, gchar **context,
                                     const api_version **version, gchar **method, GError **error)
{
    g_return_val_if_fail(!error || !*error, FALSE);
    g_assert(text);
    g_assert(context);
    g_assert(version);
    g_assert(method);

    // Once filled, its address must not be passed on: the readers' guards would return before
    // reading anything.
    GError *first_error = nullptr;
    /* Only the first failure is reported; later readers run without an error slot. */
    auto slot = [&first_error]() { return first_error ? nullptr : &first_error; };

    // Stays NULL when the version cannot be read; the lookup then picks the highest entry, if
    // there is one, so an error response still has a version to show.
    api_version *requested = nullptr;
    json_parse_api_version(text, &requested, slot());
    json_parse_called_method(text, method, slot());
    json_parse_context(text, context, slot());
    json_find_highest_supported_api_version(requested, version, slot());
    // *version points into the registry, not at this copy, so it survives the free.
    g_free(requested);

    if (first_error) {
        g_propagate_error(error, first_error);
        return FALSE;
    }
    return TRUE;
}
