// Answers JSON requests, single or in batches, that arrive as the body of an HTTP POST.
// ovcgi_handle_request passes the body to answer_body, which checks the HTTP side and parses it;
// answer_request then reads each request, picks a version and lets exec_method check the caller's
// level and run the handler. An error that can be told goes into the envelope as "error"; a NULL
// or FALSE passed upwards ends as the fixed 500 text. The log domain is defined before the
// includes because GLib's logging macros pick it up from there.
#define G_LOG_DOMAIN "viewpick-cgi"

#include "api/ovcgijson.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ovlog.h"
#include "request_origin.h"

// Searched from the top, and the first group that lists the user decides, so the highest level has
// to come first: a user in both admin and viewer gets 4. The NULL group ends the search.
const ovcgi_access_level ovcgi_access_levels[] = {
    { "admin", 4 },
    { "operator", 3 },
    { "viewer", 2 },
    { NULL, 0 },
};

namespace {

/* Room for "%u.%u" of two 32-bit numbers. */
constexpr size_t version_text_size = 24;

struct error_text {
    int code;
    const char *message;
};

// The entry for OVCGI_ERROR_INTERNAL has to stay, because error_message falls back on it for codes
// not listed here.
const error_text error_texts[] = {
    { OVCGI_ERROR_NO_MEMORY, "Failed to allocate memory." },
    { OVCGI_ERROR_ACCESS_FORBIDDEN, "Access forbidden." },
    { OVCGI_ERROR_HTTP_METHOD, "HTTP request type not supported. Only POST supported." },
    { OVCGI_ERROR_API_VERSION, "The requested API version is not supported." },
    { OVCGI_ERROR_METHOD, "Method not supported." },
    { OVCGI_ERROR_BATCH_SIZE,
      "Batch too large. At most " G_STRINGIFY(OVCGI_BATCH_LIMIT) " requests supported." },
    { OVCGI_ERROR_INVALID_JSON, "The provided JSON input was invalid." },
    { OVCGI_ERROR_MISSING_PARAMETER, "Mandatory input parameter was not found in the input." },
    { OVCGI_ERROR_PARAMETER_TYPE, "The type of a provided JSON parameter was incorrect." },
    { OVCGI_ERROR_INTERNAL, "Internal error, could not complete request." },
};

const char *error_message(int code)
{
    for (const auto &entry : error_texts)
        if (entry.code == code)
            return entry.message;
    // Ends after one more call, as the internal error is in the table; without that entry it would
    // recurse without end.
    return error_message(OVCGI_ERROR_INTERNAL);
}

// Gives the caller a new reference, or NULL when it cannot be built; ovcgi_set_error accepts both.
json_t *framework_error(int code)
{
    return ovcgi_error_new(code, error_message(code));
}

/* What one request of the body asks for, as far as it could be read. */
struct ovcgi_request {
    const char *method;   /* borrowed from the request; NULL unless a string */
    gboolean has_version; /* an "apiVersion" was read and parsed */
    guint32 major;
    guint32 minor;
    const char *context; /* borrowed; NULL unless a string */
    json_t *params;      /* borrowed; NULL unless an object */
    int error;           /* the first error found, 0 for none */
};

// The first error wins, so the order of the checks in unpack_request decides which code the client
// sees. A request without a method and with a number as context is answered as a missing
// parameter.
void note_error(ovcgi_request *request, int code)
{
    if (!request->error)
        request->error = code;
}

/* Reads the members of REQUEST (any JSON value: a batch element need not be an object). */
void unpack_request(json_t *element, ovcgi_request *request)
{
    *request = {};
    // Jansson returns NULL here for a value that is not an object, so a batch element such as 5
    // needs no check of its own and ends as a missing parameter.
    json_t *method = json_object_get(element, "method");
    if (!method)
        note_error(request, OVCGI_ERROR_MISSING_PARAMETER);
    else if (!json_is_string(method))
        note_error(request, OVCGI_ERROR_PARAMETER_TYPE);
    else
        request->method = json_string_value(method);

    // This one method may come without "apiVersion", since a client calls it to learn the
    // versions. It is then answered at the default version, and its "params" are not read.
    gboolean supported_versions = request->method &&
                                  strcmp(request->method, OVCGI_GET_SUPPORTED_VERSIONS) == 0;
    if (!supported_versions) {
        json_t *version = json_object_get(element, "apiVersion");
        // Five digits at most are read per number, so neither can overflow. "1.2" gives 1 and 2,
        // "1" fails because just one number is found, and text after the second number is ignored.
        unsigned int major = 0, minor = 0;
        if (!version)
            note_error(request, OVCGI_ERROR_MISSING_PARAMETER);
        else if (!json_is_string(version))
            note_error(request, OVCGI_ERROR_PARAMETER_TYPE);
        else if (sscanf(json_string_value(version), "%5u.%5u", &major, &minor) != 2)
            note_error(request, OVCGI_ERROR_API_VERSION);
        else {
            request->has_version = TRUE;
            request->major = major;
            request->minor = minor;
        }
    }

    // Optional, but a value that is not a string is an error and is not echoed in the answer.
    json_t *context = json_object_get(element, "context");
    if (context && !json_is_string(context))
        note_error(request, OVCGI_ERROR_PARAMETER_TYPE);
    else if (context)
        request->context = json_string_value(context);

    // Read after the other members and only without an earlier error. Absent params are no error:
    // the handler then gets NULL.
    if (!request->error && !supported_versions) {
        json_t *params = json_object_get(element, "params");
        if (params && !json_is_object(params))
            note_error(request, OVCGI_ERROR_PARAMETER_TYPE);
        else
            request->params = params;
    }
}

/* The entry with the highest major number; of equal majors the first listed. */
const ovcgi_version *default_version(const ovcgi_version *const *version_list)
{
    // Needs at least one entry, which ovcgi_handle_request checks before anything else runs. The
    // strict comparison below keeps the first listed of equal majors.
    const ovcgi_version *best = version_list[0];
    for (const ovcgi_version *const *entry = version_list; *entry; entry++)
        if ((*entry)->major > best->major)
            best = *entry;
    return best;
}

/* The version that answers REQUEST; notes 2003 for a major nobody serves. */
const ovcgi_version *answering_version(const ovcgi_version *const *version_list,
                                       ovcgi_request *request)
{
    const ovcgi_version *fallback = default_version(version_list);
    // Major 0 is treated like no version at all, so "0.9" is answered by the highest major.
    if (!request->has_version || request->major == 0)
        return fallback;
    // Just the major number is matched. A request for 1.9 is served by a listed 1.2, and the
    // answer then says 1.2.
    for (const ovcgi_version *const *entry = version_list; *entry; entry++)
        if ((*entry)->major == request->major)
            return *entry;
    // The fallback is still returned with the error, because the envelope that reports it needs a
    // version.
    note_error(request, OVCGI_ERROR_API_VERSION);
    return fallback;
}

/* Sets "data" to DATA (taken); FALSE when it cannot be attached. */
gboolean set_data(json_t *envelope, json_t *data)
{
    if (!data)
        return FALSE;
    // Jansson takes over data even when this fails, so no path here releases it.
    return json_object_set_new(envelope, "data", data) == 0;
}

/* The built-in "getSupportedVersions": the versions sorted by major number, equal majors in the
 * order listed.  FALSE for the 500 text. */
gboolean get_supported_versions(const ovcgi_version *const *version_list, json_t *envelope)
{
    gsize count = 0;
    while (version_list[count])
        count++;
    // The try variant returns NULL where g_new0 would end the process, so the shortage can be
    // answered. Only the array is freed at the end; its entries belong to the caller's list.
    g_autofree const ovcgi_version **sorted = g_try_new0(const ovcgi_version *, count);
    if (!sorted)
        return ovcgi_set_error(envelope, framework_error(OVCGI_ERROR_NO_MEMORY));
    for (gsize i = 0; i < count; i++)
        sorted[i] = version_list[i];
    // Has to be a stable sort to keep equal majors as listed: 2.0, 1.3, 1.1 becomes 1.3, 1.1, 2.0.
    std::stable_sort(sorted, sorted + count, [](const ovcgi_version *a, const ovcgi_version *b) {
        return a->major < b->major;
    });

    json_t *versions = json_array();
    if (!versions)
        return FALSE;
    for (gsize i = 0; i < count; i++) {
        char text[version_text_size];
        g_snprintf(text, sizeof text, "%u.%u", sorted[i]->major, sorted[i]->minor);
        json_t *item = json_string(text);
        if (!item) {
            json_decref(versions);
            return ovcgi_set_error(envelope, framework_error(OVCGI_ERROR_NO_MEMORY));
        }
        if (json_array_append_new(versions, item) != 0) {
            json_decref(versions);
            return FALSE;
        }
    }
    json_t *data = json_object();
    if (!data || json_object_set_new(data, "apiVersions", versions) != 0) {
        json_decref(data);
        return FALSE;
    }
    return set_data(envelope, data);
}

/* Runs the method REQUEST names at VERSION for CALLER and attaches the outcome to ENVELOPE.
 * FALSE for the 500 text. */
gboolean exec_method(const ovcgi_version *const *version_list,
                     const ovcgi_method *const *method_list, const ovcgi_request *request,
                     const ovcgi_version *version, const char *caller, json_t *envelope)
{
    guint32 level = ovcgi_access_level_of(caller);

    const ovcgi_method *method = NULL;
    // strcmp can take request->method unchecked: this function runs only for a request without an
    // error, and a missing or mistyped method is one.
    for (const ovcgi_method *const *entry = method_list; *entry && !method; entry++)
        if (strcmp((*entry)->name, request->method) == 0)
            method = *entry;
    if (!method)
        return ovcgi_set_error(envelope, framework_error(OVCGI_ERROR_METHOD));

    // Asked by major number, so a method can differ between versions. A listed method without a
    // description for this major ends in the 500 text, not in "Method not supported".
    const ovcgi_method_desc *desc = method->get_desc ? method->get_desc(version->major) : NULL;
    if (!desc)
        return FALSE;
    // An equal level is enough: a method that requires 3 is open to operator and admin and refused
    // to viewer. The check comes before the handler, so a refused call has no effect.
    if (desc->required_level > level) {
        g_warning("%smethod denied; req. access level: %d", "", (int)desc->required_level);
        return ovcgi_set_error(envelope, framework_error(OVCGI_ERROR_ACCESS_FORBIDDEN));
    }

    // Contract with the handler: TRUE with data, or with NULL for an empty "data" object; FALSE
    // with an error object, or with NULL for the 500 text. The outcome's reference passes to the
    // envelope.
    if (desc->handler) {
        json_t *outcome = NULL;
        if (desc->handler(request->params, &outcome))
            return set_data(envelope, outcome ? outcome : json_object());
        if (!outcome)
            return FALSE;
        return ovcgi_set_error(envelope, outcome);
    }
    // The built-in answer is reached through a list entry whose description has no handler, so the
    // lookup and the level check above apply to it as well.
    if (strcmp(request->method, OVCGI_GET_SUPPORTED_VERSIONS) == 0)
        return get_supported_versions(version_list, envelope);
    return FALSE;
}

/* The envelope answering one request of the body, or NULL for the 500 text. */
json_t *answer_request(const ovcgi_version *const *version_list,
                       const ovcgi_method *const *method_list, json_t *element, const char *caller)
{
    ovcgi_request request;
    unpack_request(element, &request);
    const ovcgi_version *version = answering_version(version_list, &request);

    // Built before the error is looked at, so a refused request still gets its version, context
    // and method back.
    json_t *envelope = ovcgi_response_new(request.method, version->major, version->minor,
                                          request.context);
    if (!envelope)
        return NULL;
    // A request with a noted error never reaches a handler.
    gboolean attached = request.error ? ovcgi_set_error(envelope, framework_error(request.error))
                                      : exec_method(version_list, method_list, &request, version,
                                                    caller, envelope);
    if (!attached) {
        json_decref(envelope);
        return NULL;
    }
    return envelope;
}

/* An envelope that answers the whole body with one framework error, or NULL. */
json_t *answer_with_error(const ovcgi_version *const *version_list, int code)
{
    // Nothing of the body is used here, so the envelope has the default version, the method
    // "unknown" and no context.
    const ovcgi_version *version = default_version(version_list);
    json_t *envelope = ovcgi_response_new(NULL, version->major, version->minor, NULL);
    if (!envelope)
        return NULL;
    if (!ovcgi_set_error(envelope, framework_error(code))) {
        json_decref(envelope);
        return NULL;
    }
    return envelope;
}

/* The answer to the whole body: an envelope, an array of them for a batch, or NULL for the 500
 * text; *SILENT set when there is nothing to answer at all (an empty batch without memory for
 * its answer). */
json_t *answer_body(const ovcgi_version *const *version_list,
                    const ovcgi_method *const *method_list, const char *http_method,
                    const ovcgi_request_headers *headers, const char *body, const char *caller,
                    gboolean *silent)
{
    // The checks on the HTTP side come first and each returns at once, so no part of a refused
    // body is parsed or run.
    if (!http_method || strcmp(http_method, "POST") != 0)
        return answer_with_error(version_list, OVCGI_ERROR_HTTP_METHOD);
    // The whole value is compared, case included, so a different spelling or an added parameter is
    // refused.
    if (!headers->content_type || strcmp(headers->content_type, OVCGI_CONTENT_TYPE) != 0) {
        g_warning("%sRequest refused: content type '%s' is not " OVCGI_CONTENT_TYPE, "",
                  headers->content_type ? headers->content_type : "");
        return answer_with_error(version_list, OVCGI_ERROR_INVALID_JSON);
    }
    if (!request_origin_is_own(headers->origin, headers->host)) {
        g_warning("%sRequest refused: it comes from another site (Origin '%s', Host '%s')", "",
                  headers->origin, headers->host ? headers->host : "");
        return answer_with_error(version_list, OVCGI_ERROR_ACCESS_FORBIDDEN);
    }
    // A missing body is answered with an internal error inside an envelope, not with the 500 text.
    if (!body)
        return answer_with_error(version_list, OVCGI_ERROR_INTERNAL);

    json_error_t parse_error;
    // Without special flags Jansson accepts just an array or an object at the top, so a body of 5
    // is refused as invalid JSON.
    json_t *root = json_loads(body, 0, &parse_error);
    if (!root) {
        g_warning("%sFailed to parse json string: %s", "", parse_error.text);
        return answer_with_error(version_list, OVCGI_ERROR_INVALID_JSON);
    }

    // Tested before the first element runs: a batch one over the limit is refused as a whole, and
    // one exactly at the limit is served.
    if (json_is_array(root) && json_array_size(root) > OVCGI_BATCH_LIMIT) {
        g_warning("%sBatch of %zu requests refused, at most %d served", "", json_array_size(root),
                  OVCGI_BATCH_LIMIT);
        json_decref(root);
        return answer_with_error(version_list, OVCGI_ERROR_BATCH_SIZE);
    }

    json_t *answer = NULL;
    if (json_is_array(root)) {
        // An empty batch is answered with an empty array. If this array cannot be made, the loop
        // stops at the first element, before any handler has run.
        answer = json_array();
        *silent = !answer && json_array_size(root) == 0;
        size_t index;
        json_t *element;
        json_array_foreach(root, index, element)
        {
            if (!answer)
                break;
            json_t *envelope = answer_request(version_list, method_list, element, caller);
            // One envelope that fails turns the whole batch into the 500 text. The remaining
            // requests are then not run, but the effects of those before it stand. The append
            // takes over the envelope, also when it fails.
            if (!envelope || json_array_append_new(answer, envelope) != 0)
                g_clear_pointer(&answer, json_decref);
        }
    } else {
        answer = answer_request(version_list, method_list, root, caller);
    }
    // Released after the answer is complete, because the method, context and params of each
    // request point into it.
    json_decref(root);
    return answer;
}

} // namespace

guint32 ovcgi_access_level_of(const char *caller)
{
    if (!caller || !*caller)
        return OVCGI_LEVEL_NONE;
    // The name is looked up in the system's user database, and an account it does not know has no
    // level.
    struct passwd *entry = getpwnam(caller);
    if (!entry || !entry->pw_name)
        return OVCGI_LEVEL_NONE;
    /* The group lookups may reuse the password entry's storage. */
    g_autofree char *user = g_strdup(entry->pw_name);
    // Decided before the groups are read, so listing the anonymous user in one of them does not
    // raise its level.
    if (strcmp(user, OVCGI_ANONYMOUS_USER) == 0)
        return OVCGI_LEVEL_ANONYMOUS;
    for (const ovcgi_access_level *level = ovcgi_access_levels; level->group; level++) {
        // A group that does not exist on this system is skipped, and the lower ones are still
        // tried.
        struct group *group = getgrnam(level->group);
        if (!group || !group->gr_mem)
            continue;
        // Looks at the group's member list alone. A user who has the group as primary group but is
        // not in that list is not matched.
        for (char **member = group->gr_mem; *member; member++)
            if (strcmp(*member, user) == 0)
                return level->level;
    }
    return OVCGI_LEVEL_NONE;
}

json_t *ovcgi_response_new(const char *method, guint32 major, guint32 minor, const char *context)
{
    json_t *envelope = json_object();
    if (!envelope)
        return NULL;
    // The longest text, 4294967295.4294967295, has 21 characters and with its ending zero fits the
    // 24.
    char version[version_text_size];
    g_snprintf(version, sizeof version, "%u.%u", major, minor);
    // json_string returns NULL on failure and json_object_set_new reports a NULL value as an
    // error, so one test covers both. An absent context is left out instead of written as null.
    if (json_object_set_new(envelope, "apiVersion", json_string(version)) != 0 ||
        (context && json_object_set_new(envelope, "context", json_string(context)) != 0) ||
        json_object_set_new(envelope, "method", json_string(method ? method : "unknown")) != 0) {
        json_decref(envelope);
        return NULL;
    }
    return envelope;
}

json_t *ovcgi_error_new(int code, const char *message)
{
    // The resulting NULL is not lost: ovcgi_set_error replaces it with the internal error.
    if (!message)
        return NULL;
    json_t *error = json_object();
    if (!error)
        return NULL;
    if (json_object_set_new(error, "code", json_integer(code)) != 0 ||
        json_object_set_new(error, "message", json_string(message)) != 0) {
        json_decref(error);
        return NULL;
    }
    return error;
}

// Takes over error on each path, so a caller must not use or release it afterwards. TRUE means
// that it is attached to the envelope, which stays the caller's.
gboolean ovcgi_set_error(json_t *envelope, json_t *error)
{
    if (!error)
        error = framework_error(OVCGI_ERROR_INTERNAL);
    if (!envelope || !error) {
        json_decref(error);
        return FALSE;
    }
    return json_object_set_new(envelope, "error", error) == 0;
}

// Returns TRUE on each path, so the outcome is in *response: the answer's text, the 500 text, or
// NULL if there is nothing to send or the text could not be made. The caller owns that string and
// frees it with g_free.
gboolean ovcgi_handle_request(const ovcgi_version *const *version_list,
                              const ovcgi_method *const *method_list, const char *http_method,
                              const ovcgi_request_headers *headers, const char *body,
                              const char *caller, char **response)
{
    g_return_val_if_fail(response, TRUE);
    *response = NULL;
    // *response is already NULL at this point, so a wrong call leaves the caller with a defined
    // value. The test of version_list[0] is what default_version relies on.
    g_return_val_if_fail(version_list && version_list[0] && method_list && headers, TRUE);

    ov_log_syslog();
    gboolean silent = FALSE;
    json_t *answer = answer_body(version_list, method_list, http_method, headers, body, caller,
                                 &silent);
    if (!answer) {
        if (!silent)
            *response = g_strdup(OVCGI_RESPONSE_500);
        return TRUE;
    }
    // The flag keeps members in the order they were set: apiVersion, context, method, then data or
    // error.
    char *text = json_dumps(answer, JSON_PRESERVE_ORDER);
    json_decref(answer);
    if (text) {
        *response = g_strconcat(OVCGI_RESPONSE_HEAD, text, "\r\n", NULL);
        // Jansson allocates this text with malloc by default, so it goes back through free, while
        // *response is GLib's.
        free(text);
    }
    return TRUE;
}
