/*
 * The request framework: whole response texts for the envelope rules, version negotiation, batches
 * and handler outcomes, with the service's own version list and method table and with a small
 * table of test methods; access levels of the test users (nss_users.h); the HTTP callback.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/ovcgijson.h"
#include "api/pik_cgi_methods.h"
#include "intake/pik_http.h"
#include "log_capture.h"
#include "nss_users.h"

namespace {

// Error envelopes go out under this head too: the status stays 200 and the outcome is told by the
// JSON alone. The empty line at the end closes the CGI headers, so the body follows directly.
const std::string head = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";
// The whole response when a handler fails without giving an error or when a method has no handler:
// headers only, with no content type and no envelope.
const std::string internal_error = "Status: 500 Internal Server Error\r\n\r\n";

// Adds the line end that the framework writes after the JSON. The tests compare whole responses,
// so a missing CRLF or a second one would fail nearly every case.
std::string ok(const std::string &json)
{
    return head + json + "\r\n";
}

// The message texts are written out here instead of being taken from the framework, so a changed
// wording there shows up as a failed comparison.
std::string message_of(int code)
{
    switch (code) {
    case 1000:
        return "Invalid parameter value.";
    case 2000:
        return "Failed to allocate memory.";
    case 2001:
        return "Access forbidden.";
    case 2002:
        return "HTTP request type not supported. Only POST supported.";
    case 2003:
        return "The requested API version is not supported.";
    case 2004:
        return "Method not supported.";
    case 2005:
        return "Batch too large. At most 16 requests supported.";
    case 4000:
        return "The provided JSON input was invalid.";
    case 4001:
        return "Mandatory input parameter was not found in the input.";
    case 4002:
        return "The type of a provided JSON parameter was incorrect.";
    case 8000:
        return "Internal error, could not complete request.";
    }
    // A code without a text above yields "?", which makes the comparison fail visibly instead of
    // matching by chance.
    return "?";
}

// Gives only the member, without outer braces, so that it can be put into an envelope as its
// outcome. The blanks after colons and commas matter, as the result is compared as text.
std::string error(int code)
{
    return "\"error\": {\"code\": " + std::to_string(code) + ", \"message\": \"" +
           message_of(code) + "\"}";
}

// The default is the empty object because a method that succeeds without giving data is still
// answered with "data": {}.
std::string data(const std::string &object = "{}")
{
    return "\"data\": " + object;
}

/* An envelope's text; CONTEXT is the JSON text of the echoed context, or "". */
std::string envelope(const std::string &method, const std::string &outcome,
                     const std::string &version = "1.0", const std::string &context = "")
{
    // The member order is part of the expectation: apiVersion, context, method, outcome. An empty
    // context drops the member altogether, so envelope("m", data()) gives {"apiVersion": "1.0",
    // "method": "m", "data": {}}. A string context has to be passed with its JSON quotes.
    return "{\"apiVersion\": \"" + version + "\", " +
           (context.empty() ? "" : "\"context\": " + context + ", ") + "\"method\": \"" + method +
           "\", " + outcome + "}";
}

const std::string versions_1_0 = data("{\"apiVersions\": [\"1.0\"]}");

/* A JSON request of a client that is no browser. */
const ovcgi_request_headers json_headers = { OVCGI_CONTENT_TYPE, nullptr, nullptr };

// Sends one request through the framework and returns the full response text. The call is expected
// to return TRUE whatever the outcome, so refused requests and the 500 response count as handled
// too.
std::string answer(const ovcgi_version *const *versions, const ovcgi_method *const *methods,
                   const char *http_method, const char *body, const char *caller,
                   const ovcgi_request_headers &headers = json_headers)
{
    g_autofree char *response = nullptr;
    EXPECT_TRUE(
        ovcgi_handle_request(versions, methods, http_method, &headers, body, caller, &response));
    return response ? response : "(no response)";
}

// The default caller is an operator because the service's methods need level 3; with a lower one
// each served case would end in error 2001.
std::string service(const char *http_method, const char *body, const char *caller = "operator")
{
    return answer(version_list, method_list, http_method, body, caller);
}

/* --- a table of test methods over four versions --- */

gboolean echo_handler(json_t *params, json_t **response)
{
    *response = json_pack("{s:O?}", "params", params);
    // With O the new object holds its own reference to params, so the request's one stays
    // untouched. The ? turns a null pointer into JSON null, which is why a request without params
    // is answered with {"params": null}.
    return TRUE;
}

// Succeeds and leaves the response unset, which the framework has to answer with an empty data
// object.
gboolean empty_handler(json_t *, json_t **)
{
    return TRUE;
}

gboolean refuse_handler(json_t *, json_t **response)
{
    *response = ovcgi_error_new(1234, "Refused.");
    // FALSE together with an object in the response means a refusal by the handler: the object
    // becomes the envelope's error, code 1234 included, and the status stays 200.
    return FALSE;
}

gboolean broken_handler(json_t *, json_t **)
{
    // FALSE with no object set leaves the framework nothing to report, so the whole request ends
    // in internal_error.
    return FALSE;
}

/* How often "count" ran. */
int count_runs = 0;

// Its only effect is the counter, by which the tests can tell that a refused request never reached
// a handler, whatever its answer says. The counter outlives a single test, so users reset it or
// compare it with an earlier value.
gboolean count_handler(json_t *, json_t **)
{
    count_runs++;
    return TRUE;
}

// The order in test_versions carries the expectations. It is not sorted by major, so a sorted list
// in the answer must come from the framework. Major 3 appears twice with 3.0 first, so a request
// for 3.9 is served as 3.0, and 3.0 is also the default as the first entry of the highest major.
const ovcgi_version v2_1 = { 2, 1 }, v1_0 = { 1, 0 }, v3_0 = { 3, 0 }, v3_4 = { 3, 4 };
const ovcgi_version *const test_versions[] = { &v2_1, &v1_0, &v3_0, &v3_4, nullptr };

// Defines a description, a lookup function and a table entry for one method. The lookup ignores
// the version it is given, so these methods exist in all four versions. The id also becomes the
// method name that requests use, through #id.
#define TEST_METHOD(id, level, handler)                                                            \
    const ovcgi_method_desc id##_desc = { level, handler };                                        \
    const ovcgi_method_desc *id##_lookup(guint32)                                                  \
    {                                                                                              \
        return &id##_desc;                                                                         \
    }                                                                                              \
    const ovcgi_method id##_method = { #id, id##_lookup };

// Two entries have no handler: builtin must fail with internal_error, while getSupportedVersions
// is answered by the framework itself. The methods of level 0 can be called without a user; the
// last three exist for the level comparison.
TEST_METHOD(echo, 0, echo_handler)
TEST_METHOD(empty, 0, empty_handler)
TEST_METHOD(refuse, 0, refuse_handler)
TEST_METHOD(broken, 0, broken_handler)
TEST_METHOD(count, 0, count_handler)
TEST_METHOD(builtin, 0, nullptr)
TEST_METHOD(getSupportedVersions, 0, nullptr)
TEST_METHOD(anonymous_level, 1, empty_handler)
TEST_METHOD(viewer_level, 2, empty_handler)
TEST_METHOD(admin_level, 4, empty_handler)

const ovcgi_method *const test_methods[] = {
    &echo_method,
    &empty_method,
    &refuse_method,
    &broken_method,
    &count_method,
    &builtin_method,
    &getSupportedVersions_method,
    &anonymous_level_method,
    &viewer_level_method,
    &admin_level_method,
    nullptr,
};

// Runs against the test tables, by default with no caller. That is access level 0, enough for the
// methods declared with 0.
std::string generic(const char *http_method, const char *body, const char *caller = nullptr)
{
    return answer(test_versions, test_methods, http_method, body, caller);
}

// The HTTP method and the body may be null, which stands for a request that lacks them. The name
// serves only to identify a failed case.
struct request_case {
    const char *name;
    const char *http_method;
    const char *body;
    std::string expected;
};

// setViewMode with the value 5 serves as a probe for versions: error 4002 comes from the handler
// and shows that the version was accepted, 2003 that it was not. So 1.7 is served as 1.0, since
// only the major has to match, while 2.0 is refused and 0.5, with major 0, falls back to the
// default.
TEST(Framework, EnvelopeRulesWithTheServiceTables)
{
    const std::string bad_value = "\"params\": {\"value\": 5}";
    // An error found before a method name could be read is reported under "unknown"; a name that
    // was read is echoed even if no such method exists. getSupportedVersions skips apiVersion and
    // params, yet a context of the wrong type still fails it. Contexts with % must come back
    // unchanged, so they may not be used as format strings. In a batch each element gets its own
    // envelope and a bad one does not stop those after it; a non-object is error 4001 there, but
    // 4000 as the whole body.
    const request_case cases[] = {
        { "GET", "GET", "{\"method\": \"getSupportedVersions\"}",
          ok(envelope("unknown", error(2002))) },
        { "no HTTP method", nullptr, "{\"method\": \"getSupportedVersions\"}",
          ok(envelope("unknown", error(2002))) },
        { "lower-case post", "post", "{\"method\": \"getSupportedVersions\"}",
          ok(envelope("unknown", error(2002))) },
        { "no body", "POST", nullptr, ok(envelope("unknown", error(8000))) },
        { "not JSON", "POST", "not json", ok(envelope("unknown", error(4000))) },
        { "empty body", "POST", "", ok(envelope("unknown", error(4000))) },
        { "a JSON string", "POST", "\"getSupportedVersions\"",
          ok(envelope("unknown", error(4000))) },
        { "version 1.7 answered as 1.0", "POST",
          "{\"apiVersion\": \"1.7\", \"method\": \"setViewMode\", \"params\": {\"value\": 5}}",
          ok(envelope("setViewMode", error(4002))) },
        { "version 1.0 and text after it", "POST",
          "{\"apiVersion\": \"1.0beta\", \"method\": \"setViewMode\", \"params\": {\"value\": 5}}",
          ok(envelope("setViewMode", error(4002))) },
        { "version 2.0", "POST",
          "{\"apiVersion\": \"2.0\", \"method\": \"setViewMode\", \"params\": {\"value\": 5}}",
          ok(envelope("setViewMode", error(2003))) },
        { "version \"1\"", "POST", "{\"apiVersion\": \"1\", \"method\": \"setViewMode\"}",
          ok(envelope("setViewMode", error(2003))) },
        { "six-digit major", "POST", "{\"apiVersion\": \"100001.0\", \"method\": \"setViewMode\"}",
          ok(envelope("setViewMode", error(2003))) },
        { "version as a number", "POST", "{\"apiVersion\": 1, \"method\": \"setViewMode\"}",
          ok(envelope("setViewMode", error(4002))) },
        { "version 0.5 is the default", "POST",
          "{\"apiVersion\": \"0.5\", \"method\": \"setViewMode\", \"params\": {\"value\": 5}}",
          ok(envelope("setViewMode", error(4002))) },
        { "no apiVersion", "POST", "{\"method\": \"setViewMode\"}",
          ok(envelope("setViewMode", error(4001))) },
        { "no method", "POST", "{\"apiVersion\": \"1.0\"}", ok(envelope("unknown", error(4001))) },
        { "method 5", "POST", "{\"apiVersion\": \"1.0\", \"method\": 5}",
          ok(envelope("unknown", error(4002))) },
        { "unknown method", "POST", "{\"apiVersion\": \"1.0\", \"method\": \"getViewmodeInfo\"}",
          ok(envelope("getViewmodeInfo", error(2004))) },
        { "getSupportedVersions without apiVersion", "POST",
          "{\"method\": \"getSupportedVersions\"}",
          ok(envelope("getSupportedVersions", versions_1_0)) },
        { "getSupportedVersions with a numeric apiVersion", "POST",
          "{\"method\": \"getSupportedVersions\", \"apiVersion\": 7}",
          ok(envelope("getSupportedVersions", versions_1_0)) },
        { "getSupportedVersions with apiVersion 9.9", "POST",
          "{\"method\": \"getSupportedVersions\", \"apiVersion\": \"9.9\"}",
          ok(envelope("getSupportedVersions", versions_1_0)) },
        { "getSupportedVersions does not read params", "POST",
          "{\"method\": \"getSupportedVersions\", \"params\": \"x\"}",
          ok(envelope("getSupportedVersions", versions_1_0)) },
        { "numeric context", "POST", "{\"method\": \"getSupportedVersions\", \"context\": 5}",
          ok(envelope("getSupportedVersions", error(4002))) },
        { "context with %", "POST",
          "{\"method\": \"getSupportedVersions\", \"context\": \"100% %s%d\"}",
          ok(envelope("getSupportedVersions", versions_1_0, "1.0", "\"100% %s%d\"")) },
        { "context echoed with an error", "POST", "{\"method\": 5, \"context\": \"a%nb\\n\"}",
          ok(envelope("unknown", error(4002), "1.0", "\"a%nb\\n\"")) },
        { "params a string", "POST",
          "{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\", \"params\": \"quad\"}",
          ok(envelope("setViewMode", error(4002))) },
        { "params an array", "POST",
          "{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\", \"params\": []}",
          ok(envelope("setViewMode", error(4002))) },
        { "the first error counts", "POST",
          "{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\", \"context\": 7, \"params\": 1}",
          ok(envelope("setViewMode", error(4002))) },
        { "method error first, the version still read", "POST",
          "{\"method\": 5, \"apiVersion\": \"2.0\"}", ok(envelope("unknown", error(4002))) },
        { "empty batch", "POST", "[]", ok("[]") },
        { "batch with a bad second element", "POST",
          "[{\"method\": \"getSupportedVersions\"}, {\"apiVersion\": \"1.0\"},"
          " {\"method\": \"getSupportedVersions\", \"context\": \"third\"}]",
          ok("[" + envelope("getSupportedVersions", versions_1_0) + ", " +
             envelope("unknown", error(4001)) + ", " +
             envelope("getSupportedVersions", versions_1_0, "1.0", "\"third\"") + "]") },
        { "batch of no objects", "POST", "[5, []]",
          ok("[" + envelope("unknown", error(4001)) + ", " + envelope("unknown", error(4001)) +
             "]") },
    };
    for (const auto &c : cases) {
        // All cases share one EXPECT, so the trace is what names the failing one. EXPECT rather
        // than ASSERT lets the remaining cases still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service(c.http_method, c.body), c.expected);
    }
}

TEST(Framework, WarnsOfBodiesThatAreNoJsonAndOfDeniedMethods)
{
    // Has to exist before the requests are made, as it collects the warnings they cause.
    log_capture log;
    service("POST", "not json");
    service("POST", "{\"method\": \"getSupportedVersions\"}", "viewer");
    // The part after "json string: " is the JSON parser's own wording, so it depends on the
    // library. The second warning comes from a viewer, level 2, calling a method that needs level
    // 3.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning viewpick-cgi: Failed to parse json string: '[' or '{' "
                               "expected near 'not'",
                               "warning viewpick-cgi: method denied; req. access level: 3",
                           }));
}

// Uses the count method so that the answer, the number of handler runs and the number of warnings
// can be checked together for each set of headers.
TEST(Framework, OnlyJsonFromNoOtherSiteReachesTheMethod)
{
    struct header_case {
        const char *name;
        ovcgi_request_headers headers;
        int refusal; /* 0: served */
    };
    // The three headers are the content type, the origin of the calling page and the host
    // addressed. The content type is compared exactly: capitals or an added charset already give
    // 4000, and it is checked before the origin, as the plain text case shows. An origin, if
    // present, must name the same host and port, so cam:8080 against cam:8081 gives 2001. A
    // request without an origin is served.
    const header_case cases[] = {
        { "no content type", { nullptr, nullptr, nullptr }, 4000 },
        { "a form", { "application/x-www-form-urlencoded", nullptr, "cam" }, 4000 },
        { "text", { "text/plain", "http://cam", "cam" }, 4000 },
        { "JSON with a charset", { "application/json; charset=utf-8", nullptr, nullptr }, 4000 },
        { "JSON in capitals", { "Application/JSON", nullptr, nullptr }, 4000 },
        { "JSON from another site", { OVCGI_CONTENT_TYPE, "http://evil.example", "cam" }, 2001 },
        { "JSON from another port", { OVCGI_CONTENT_TYPE, "http://cam:8080", "cam:8081" }, 2001 },
        { "JSON from an opaque page", { OVCGI_CONTENT_TYPE, "null", "cam" }, 2001 },
        { "JSON from a page, no host", { OVCGI_CONTENT_TYPE, "http://cam", nullptr }, 2001 },
        { "JSON from the camera's page", { OVCGI_CONTENT_TYPE, "http://cam:8080", "cam:8080" }, 0 },
        { "JSON from no page", { OVCGI_CONTENT_TYPE, nullptr, "cam" }, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        // The counter is shared with other tests and cases, so only the difference over this one
        // request is meaningful.
        int runs_before = count_runs;
        // A refusal names no method, although the body has one, and carries the default version
        // 3.0, which here is also the version asked for.
        std::string expected = c.refusal ? ok(envelope("unknown", error(c.refusal), "3.0"))
                                         : ok(envelope("count", data(), "3.0"));
        EXPECT_EQ(answer(test_versions, test_methods, "POST",
                         "{\"apiVersion\": \"3.0\", \"method\": \"count\"}", nullptr, c.headers),
                  expected);
        EXPECT_EQ(count_runs - runs_before, c.refusal ? 0 : 1);
        // A refusal leaves exactly one line in the log and a served request leaves none; the
        // capture is new for each case, so earlier lines do not count.
        EXPECT_EQ(log.lines().size(), c.refusal ? 1u : 0u);
    }
}

// Follows what a handler returns into the response, and which version is chosen when there are
// several. A request for 2.0 is answered as 2.1, because the minor plays no part in the choice. A
// handler's error stays within its own batch element, but an internal failure replaces the whole
// batch by the 500 response, even though the element before it succeeded.
TEST(Framework, HandlerOutcomesAndVersionsWithATestTable)
{
    // Sorted by major, while test_versions starts with 2.1. The two entries of major 3 are both
    // listed.
    const std::string sorted = data("{\"apiVersions\": [\"1.0\", \"2.1\", \"3.0\", \"3.4\"]}");
    const request_case cases[] = {
        { "data of the handler", "POST",
          "{\"apiVersion\": \"1.0\", \"method\": \"echo\", \"params\": {\"a\": [1, \"%s\"]}}",
          ok(envelope("echo", data("{\"params\": {\"a\": [1, \"%s\"]}}"))) },
        { "no params", "POST", "{\"apiVersion\": \"1.0\", \"method\": \"echo\"}",
          ok(envelope("echo", data("{\"params\": null}"))) },
        { "success without data", "POST", "{\"apiVersion\": \"2.0\", \"method\": \"empty\"}",
          ok(envelope("empty", data(), "2.1")) },
        { "first of equal majors", "POST", "{\"apiVersion\": \"3.9\", \"method\": \"empty\"}",
          ok(envelope("empty", data(), "3.0")) },
        { "major 0: the highest major", "POST", "{\"apiVersion\": \"0.0\", \"method\": \"empty\"}",
          ok(envelope("empty", data(), "3.0")) },
        { "unserved major", "POST", "{\"apiVersion\": \"4.0\", \"method\": \"empty\"}",
          ok(envelope("empty", error(2003), "3.0")) },
        { "request errors at the default version", "GET", "{}",
          ok(envelope("unknown", error(2002), "3.0")) },
        { "the handler's error", "POST", "{\"apiVersion\": \"1.0\", \"method\": \"refuse\"}",
          ok(envelope("refuse", "\"error\": {\"code\": 1234, \"message\": \"Refused.\"}")) },
        { "failure without error", "POST", "{\"apiVersion\": \"1.0\", \"method\": \"broken\"}",
          internal_error },
        { "no handler", "POST", "{\"apiVersion\": \"1.0\", \"method\": \"builtin\"}",
          internal_error },
        { "versions sorted by major", "POST", "{\"method\": \"getSupportedVersions\"}",
          ok(envelope("getSupportedVersions", sorted, "3.0")) },
        { "batch with an internal failure", "POST",
          "[{\"apiVersion\": \"1.0\", \"method\": \"empty\"},"
          " {\"apiVersion\": \"1.0\", \"method\": \"broken\"}]",
          internal_error },
        { "batch with a handler's error", "POST",
          "[{\"apiVersion\": \"1.0\", \"method\": \"empty\"},"
          " {\"apiVersion\": \"1.0\", \"method\": \"refuse\", \"context\": \"c\"}]",
          ok("[" + envelope("empty", data()) + ", " +
             envelope("refuse", "\"error\": {\"code\": 1234, \"message\": \"Refused.\"}", "1.0",
                      "\"c\"") +
             "]") },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(generic(c.http_method, c.body), c.expected);
    }
}

/* A batch of COUNT copies of REQUEST. */
std::string batch_of(size_t count, const std::string &request)
{
    // The separator is the one the framework writes between array elements, so the same helper
    // builds requests and expected answers: batch_of(2, "x") is "[x, x]", and a count of 0 gives
    // "[]".
    std::string text = "[";
    for (size_t i = 0; i < count; i++)
        text += (i ? ", " : "") + request;
    return text + "]";
}

TEST(Framework, BatchesUpToTheLimitRunAndLargerOnesRunNothing)
{
    struct batch_case {
        const char *name;
        size_t size;
        bool served;
    };
    // The sizes 16 and 17 lie on either side of the limit, so a comparison that is off by one
    // fails one of them.
    const batch_case cases[] = {
        { "one", 1, true },
        { "the limit", 16, true },
        { "one over the limit", 17, false },
        { "a megabyte of requests", 21845, false },
    };
    const std::string request = "{\"apiVersion\": \"1.0\", \"method\": \"count\"}";
    // A batch that is too large gets one single envelope, not an array, and at the default version
    // 3.0 although its requests all ask for 1.0.
    const std::string refused = ok(envelope("unknown", error(2005), "3.0"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        // Reset for each case, so that the count below can be compared with the batch size
        // directly.
        count_runs = 0;
        std::string answered = generic("POST", batch_of(c.size, request).c_str());
        if (c.served) {
            // One envelope per request, in an array even for a batch of one, and at version 1.0 as
            // each request asked.
            EXPECT_EQ(answered, ok(batch_of(c.size, envelope("count", data()))));
            EXPECT_EQ(count_runs, (int)c.size);
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(answered, refused);
            EXPECT_EQ(count_runs, 0) << "no request of a refused batch runs";
            EXPECT_EQ(log.lines(), std::vector<std::string>{
                                       "warning viewpick-cgi: Batch of " + std::to_string(c.size) +
                                       " requests refused, at most 16 served" });
        }
    }

    /* The service's own methods are refused the same way, before any back end is asked (this
     * process has none set up). */
    const std::string info = "{\"apiVersion\":\"1.0\",\"method\":\"getViewModeInfo\"}";
    // Each request has 47 characters and each separator two, so with the brackets the text is
    // 21845 * 47 + 21844 * 2 + 2 = 1070405 characters long. The check below keeps it above a
    // million if the request text is ever shortened.
    std::string operators_batch = batch_of(21845, info);
    EXPECT_GE(operators_batch.size(), 1000000u);
    EXPECT_EQ(service("POST", operators_batch.c_str()), ok(envelope("unknown", error(2005))));
}

TEST(Framework, AccessLevelsOfTheCaller)
{
    std::string self;
    // Adds a real account of the machine, the one running the test. If it has no passwd entry,
    // self stays empty and merely repeats the case of the empty name.
    if (struct passwd *entry = getpwuid(getuid()))
        self = entry->pw_name;
    struct level_case {
        const char *caller;
        guint32 level;
    };
    // No caller, an empty name and an unknown one all come out at level 0, as does an existing
    // user without a role. Names are case-sensitive: "operator" has level 3, "Operator" has 0.
    std::vector<level_case> cases = {
        { nullptr, 0 },         { "", 0 },         { "nobody-here", 0 }, { "admin", 4 },
        { "operator", 3 },      { "viewer", 2 },   { "guest", 0 },       { "anonymous", 1 },
        { NSS_USER_DEPUTY, 0 }, { "Operator", 0 },
    };
    // An account that bears one of the role names would have that role's level, so expecting 0 for
    // it would contradict the table. The case keeps a pointer into self, which therefore must
    // outlive cases and not change after this.
    if (self != "admin" && self != "operator" && self != "viewer" && self != "anonymous")
        cases.push_back({ self.c_str(), 0 });

    const char *const supported_versions = "{\"method\": \"getSupportedVersions\"}";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caller ? c.caller : "(no caller)");
        EXPECT_EQ(ovcgi_access_level_of(c.caller), c.level);
        /* Every method of the service needs an operator, its built-in one too. */
        EXPECT_EQ(service("POST", supported_versions, c.caller),
                  ok(envelope("getSupportedVersions", c.level >= 3 ? versions_1_0 : error(2001))));
        /* Past the level the handler refuses the value before it asks any back end. */
        EXPECT_EQ(service("POST",
                          "{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\", "
                          "\"params\": {\"value\": 5}}",
                          c.caller),
                  ok(envelope("setViewMode", error(c.level >= 3 ? 4002 : 2001))));
        /* The method is looked up before the level is compared. */
        EXPECT_EQ(service("POST", "{\"apiVersion\": \"1.0\", \"method\": \"none\"}", c.caller),
                  ok(envelope("none", error(2004))));
        // Levels are ordered, and a caller passes when its level is at least the required one: a
        // viewer with 2 gets through the first two methods and fails at admin_level with 2001. A
        // caller of level 0 fails all three.
        for (const auto &[method, required] : std::vector<std::pair<std::string, guint32>>{
                 { "anonymous_level", 1 }, { "viewer_level", 2 }, { "admin_level", 4 } }) {
            std::string body = "{\"apiVersion\": \"1.0\", \"method\": \"" + method + "\"}";
            EXPECT_EQ(generic("POST", body.c_str(), c.caller),
                      ok(envelope(method, c.level >= required ? data() : error(2001))))
                << method;
        }
    }
}

TEST(Framework, EnvelopeBuilders)
{
    // Takes over the reference to the value and drops it after dumping, so a builder's result can
    // be passed in directly and must not be used afterwards. Keeping the insertion order makes the
    // member order testable.
    auto text = [](json_t *value) {
        char *dumped = json_dumps(value, JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
        std::string result = dumped ? dumped : "(null)";
        // json_dumps returns an allocated string that the caller has to free; for a null result
        // free does nothing.
        free(dumped);
        json_decref(value);
        return result;
    };
    // A null method name becomes "unknown" and a null context leaves the member out.
    EXPECT_EQ(text(ovcgi_response_new(nullptr, 7, 12, nullptr)),
              "{\"apiVersion\": \"7.12\", \"method\": \"unknown\"}");
    // An empty context is not the same as none: it is echoed as "". The major is the largest
    // 32-bit value and must be printed unsigned, not as -1.
    EXPECT_EQ(text(ovcgi_response_new("m", 4294967295u, 0, "")),
              "{\"apiVersion\": \"4294967295.0\", \"context\": \"\", \"method\": \"m\"}");
    EXPECT_EQ(text(ovcgi_error_new(-3, "x")), "{\"code\": -3, \"message\": \"x\"}");
    // Without a message no error object is built, so callers have to expect null here. The null
    // error further down covers what then happens to the envelope.
    EXPECT_EQ(ovcgi_error_new(1, nullptr), nullptr);
    EXPECT_FALSE(ovcgi_set_error(nullptr, ovcgi_error_new(1, "x")));
    json_t *envelope_without_error = ovcgi_response_new("m", 1, 0, nullptr);
    // A null error still counts as set: the envelope gets the general error 8000, so a response
    // never goes out without an outcome because building its error failed.
    EXPECT_TRUE(ovcgi_set_error(envelope_without_error, nullptr));
    EXPECT_EQ(text(envelope_without_error),
              "{\"apiVersion\": \"1.0\", \"method\": \"m\", " + error(8000) + "}");
}

TEST(Framework, CallbackWritesTheWholeResponseAndLeavesTheStreamOpen)
{
    struct callback_case {
        const char *method;
        const char *body;
        const char *user;
        std::string expected;
    };
    /* Without a handler the callback has no headers to read: a POST has no content type. */
    const callback_case cases[] = {
        { "POST", "{\"method\": \"getSupportedVersions\", \"context\": \"c\"}", "admin",
          ok(envelope("unknown", error(4000))) },
        { "DELETE", nullptr, "operator", ok(envelope("unknown", error(2002))) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        g_autoptr(GOutputStream) output = g_memory_output_stream_new_resizable();
        pik_http_callback(nullptr, c.method, c.body, c.user, output, nullptr);
        // The stream belongs to the caller, who may still have to write or close it, so the
        // callback must leave it open. It is closed here only after this check.
        EXPECT_FALSE(g_output_stream_is_closed(output));
        ASSERT_TRUE(g_output_stream_close(output, nullptr, nullptr));
        auto *memory = G_MEMORY_OUTPUT_STREAM(output);
        // The stream's data has no terminating null character, so the length must be given. The
        // data size counts the bytes written, not the size of the buffer, which may be larger.
        std::string written(static_cast<const char *>(g_memory_output_stream_get_data(memory)),
                            g_memory_output_stream_get_data_size(memory));
        EXPECT_EQ(written, c.expected);
    }
}

} // namespace
