/*
 * The JSON CGI request framework: one HTTP request in, one complete CGI-style response text out.
 *
 * The framework checks the HTTP method, parses the body (one request object or a batch array of
 * them), validates each request's envelope ("method", "apiVersion", "context", "params"),
 * resolves the answering API version, derives the caller's access level, finds the method in the
 * application's table, runs its handler and wraps the outcome in the response envelope:
 *
 *   Status: 200 OK\r\nContent-Type: application/json\r\n\r\n
 *   {"apiVersion": "1.0", "context": "...", "method": "...", "data": {...}}\r\n
 *
 * with "error": {"code": N, "message": "..."} in place of "data" for a refused request.  Only an
 * internal failure answers "Status: 500 Internal Server Error\r\n\r\n" without a body.
 *
 * A batch is answered with an array of envelopes, one per request in order.  A batch of more than
 * OVCGI_BATCH_LIMIT requests is refused whole, before any of them runs, with one envelope holding
 * the error 2005, as a body that is no JSON is with 4000.  The body itself comes read and bounded
 * by the web server and the HTTP handler library.
 *
 * The application supplies a NULL-terminated list of supported versions and a NULL-terminated
 * method table.  Nothing here knows what the methods do.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

/* One supported API version. */
struct ovcgi_version {
    guint32 major;
    guint32 minor;
};

/*
 * A method handler: PARAMS is the request's "params" object (NULL when it has none, borrowed) and
 * *RESPONSE is NULL on entry.  On success the handler may leave a new data object in *RESPONSE
 * (none: the framework answers an empty object); on failure a new error object
 * (ovcgi_error_new), or nothing, which the framework answers with the 500 text.
 */
typedef gboolean (*ovcgi_handler)(json_t *params, json_t **response);

struct ovcgi_method_desc {
    guint32 required_level;
    ovcgi_handler handler; /* NULL: a built-in method of the framework */
};

/* The descriptor of a method for one API major version, or NULL. */
typedef const ovcgi_method_desc *(*ovcgi_method_desc_lookup)(guint32 major);

struct ovcgi_method {
    const char *name;
    ovcgi_method_desc_lookup get_desc;
};

/* A group whose members have a level, searched in table order. */
struct ovcgi_access_level {
    const char *group;
    guint32 level;
};

/* "admin" 4, "operator" 3, "viewer" 2, then an entry with a NULL group. */
extern const ovcgi_access_level ovcgi_access_levels[];

#define OVCGI_LEVEL_NONE 0u
#define OVCGI_LEVEL_ANONYMOUS 1u
#define OVCGI_ANONYMOUS_USER "anonymous"
#define OVCGI_GET_SUPPORTED_VERSIONS "getSupportedVersions"

/* The most requests one batch may hold.  The service's clients (the demo, the benchmarks, the web
 * tests) send one request at a time; the largest batch that makes sense asks each method once and
 * reads a setViewMode back with getViewModeInfo: four requests.  16 leaves four times that while
 * keeping a batch of the dearest method (setViewMode) short, so that one body cannot hold the
 * single-threaded service, and every other client, for long. */
#define OVCGI_BATCH_LIMIT 16

/* The framework's error codes. */
enum ovcgi_error_code {
    OVCGI_ERROR_NO_MEMORY = 2000,
    OVCGI_ERROR_ACCESS_FORBIDDEN = 2001,
    OVCGI_ERROR_HTTP_METHOD = 2002,
    OVCGI_ERROR_API_VERSION = 2003,
    OVCGI_ERROR_METHOD = 2004,
    OVCGI_ERROR_BATCH_SIZE = 2005, /* more than OVCGI_BATCH_LIMIT requests in one batch */
    OVCGI_ERROR_INVALID_JSON = 4000,
    OVCGI_ERROR_MISSING_PARAMETER = 4001,
    OVCGI_ERROR_PARAMETER_TYPE = 4002,
    OVCGI_ERROR_INTERNAL = 8000,
};

#define OVCGI_RESPONSE_HEAD "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"
#define OVCGI_RESPONSE_500 "Status: 500 Internal Server Error\r\n\r\n"

/* The only request body type served. */
#define OVCGI_CONTENT_TYPE "application/json"

/* The headers of an HTTP request that decide whether it is served at all (each NULL when the
 * request has none). */
struct ovcgi_request_headers {
    const char *content_type; /* served only when exactly OVCGI_CONTENT_TYPE */
    const char *origin;       /* the page a browser sends the request from */
    const char *host;         /* the host and port the client addressed */
};

/*
 * Answers one HTTP request.  VERSION_LIST holds at least one version; HTTP_METHOD is the
 * request's method ("POST" is the only one served); HEADERS its headers; BODY may be NULL; CALLER
 * is the user the web server authenticated (NULL or "" for nobody), whose groups give the access
 * level.  *RESPONSE receives a new response text (g_free), or NULL when the answer could not be
 * serialised.  Returns TRUE.
 *
 * Before the body is read, a request whose content type is not OVCGI_CONTENT_TYPE is answered
 * with the error 4000, and one from another site's page (request_origin_is_own) with 2001, as a
 * web page's form or script could send them with the caller's login but without the caller.
 */
gboolean ovcgi_handle_request(const ovcgi_version *const *version_list,
                              const ovcgi_method *const *method_list, const char *http_method,
                              const ovcgi_request_headers *headers, const char *body,
                              const char *caller, char **response);

/* The access level of CALLER: 0 for NULL, "" or an unknown user, 1 for "anonymous", else the level
 * of the first group of ovcgi_access_levels whose member list holds the user, or 0. */
guint32 ovcgi_access_level_of(const char *caller);

/* A new envelope with "apiVersion" ("%u.%u"), "context" (only when CONTEXT is given) and "method"
 * ("unknown" for a NULL METHOD), or NULL. */
json_t *ovcgi_response_new(const char *method, guint32 major, guint32 minor, const char *context);

/* A new error object {"code", "message"}, or NULL when MESSAGE is NULL. */
json_t *ovcgi_error_new(int code, const char *message);

/* Attaches ERROR (taking it; NULL stands for the internal error 8000) as the envelope's "error".
 * FALSE when ENVELOPE is NULL or the member cannot be set. */
gboolean ovcgi_set_error(json_t *envelope, json_t *error);
