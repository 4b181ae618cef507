/*
 * Builds response texts as jansson object trees. Data responses pass through json_data_response
 * and failures through json_error_response. Both write the header first, add one "data" or "error"
 * member, and let json_dump_response turn the tree into text and release it. Ownership moves
 * inward: values given to the "_new" setters belong to the tree from then on, so one release of
 * the outer object frees everything.
 */
#include "api/json_response.h"

#include <stdlib.h>

#include "calibration_common/api_error.h"

json_t *json_string_repaired(const gchar *text)
{
    // jansson makes no string from invalid UTF-8 and returns NULL, and a NULL value leaves the
    // member out of the object. Checking first keeps the member; text must not be NULL.
    if (g_utf8_validate(text, -1, nullptr))
        return json_string(text);
    // Bytes that are not valid UTF-8 become the replacement character U+FFFD and the rest of the
    // text stays as it was.
    g_autofree gchar *valid = g_utf8_make_valid(text, -1);
    return json_string(valid);
}

// Call this before adding the body, since members are dumped in the order they were set. A NULL
// method is written as an empty string, so the member is present even when the request's method
// could not be read.
void add_response_header(json_t *object, const api_version *version, const gchar *context,
                         const gchar *method)
{
    g_assert(object);
    if (version) {
        g_autofree gchar *text = api_version_to_string(version);
        json_object_set_new(object, "apiVersion", json_string(text));
    }
    if (context)
        json_object_set_new(object, "context", json_string_repaired(context));
    json_object_set_new(object, "method", json_string_repaired(method ? method : ""));
}

gchar *json_dump_response(json_t *object)
{
    char *dumped = json_dumps(object, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    // Releases the children too, so the caller must not touch the object or a value it put there
    // after this.
    json_decref(object);
    g_assert(dumped); /* only fails when out of memory */
    // jansson's text is released with free() while callers use g_free, hence the copy into GLib's
    // memory.
    gchar *text = g_strdup(dumped);
    free(dumped);
    return text;
}

// Takes over the reference to data. Unlike json_error_response, it insists on a method name.
gchar *json_data_response(const api_version *version, const gchar *context, const gchar *method,
                          json_t *data)
{
    g_assert(method);
    json_t *object = json_object();
    add_response_header(object, version, context, method);
    json_object_set_new(object, "data", data);
    return json_dump_response(object);
}

static json_t *single_member(const gchar *key, json_t *value)
{
    g_assert(key);
    json_t *data = json_object();
    json_object_set_new(data, key, value);
    return data;
}

// The empty object keeps "data" present, as {}, when a method has nothing to report.
gchar *json_success_response(const api_version *version, const gchar *context, const gchar *method)
{
    return json_data_response(version, context, method, json_object());
}

gchar *json_integer_response(const api_version *version, const gchar *context, const gchar *method,
                             const gchar *key, json_int_t value)
{
    return json_data_response(version, context, method, single_member(key, json_integer(value)));
}

gchar *json_string_response(const api_version *version, const gchar *context, const gchar *method,
                            const gchar *key, const gchar *value)
{
    return json_data_response(version, context, method,
                              single_member(key, json_string_repaired(value)));
}

gchar *json_boolean_response(const api_version *version, const gchar *context, const gchar *method,
                             const gchar *key, gboolean value)
{
    return json_data_response(version, context, method, single_member(key, json_boolean(value)));
}

gchar *json_supported_versions_response(const api_version *version, const gchar *context)
{
    /* The versions up to the one the client speaks: a client of an older version is answered as
     * before the later ones came, and asks in a later one to learn of it. */
    json_t *versions = json_array();
    // List order is kept. With 1.0, 1.1 and 1.2 in the list, a client speaking 1.1 gets the first
    // two; without a version no entry is skipped.
    for (GList *l = supported_api_versions; l; l = l->next) {
        const auto *entry = static_cast<const api_version *>(l->data);
        if (version && !api_version_at_least(version, entry->major, entry->minor))
            continue;
        g_autofree gchar *text = api_version_to_string(entry);
        json_array_append_new(versions, json_string(text));
    }
    return json_data_response(version, context, "getSupportedVersions",
                              single_member("apiVersions", versions));
}

// Borrows the error, which the caller still has to free. The method may be NULL here.
gchar *json_error_response(const api_version *version, const gchar *context, const gchar *method,
                           const GError *error)
{
    json_t *object = json_object();
    add_response_header(object, version, context, method);
    json_t *error_object = json_object();
    // The code goes out as it stands; the error's domain is not looked at.
    json_object_set_new(error_object, "code",
                        json_integer(error ? error->code : API_ERROR_UNEXPECTED));
    json_object_set_new(error_object, "message",
                        error ? json_string_repaired(error->message)
                              : json_string("Unexpected error"));
    json_object_set_new(object, "error", error_object);
    return json_dump_response(object);
}
