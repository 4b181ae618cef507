/*
 * The JSON envelope of the calibration API, driven in process through the dispatcher: version
 * negotiation, the envelope members, every row of the method table, which error of a request
 * wins, and the readers and the version registry underneath.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/dispatch.h"
#include "calibration_common/api_error.h"
#include "api/api_version.h"
#include "json_autoptr.h"
#include "api/json_request.h"
#include "api/json_response.h"
#include "calibration_api_texts.h"
#include "table_cases.h"

namespace {

// Most tests here pass a literal request to the dispatcher through respond and compare the whole
// reply, so member order and indentation count too. The later tests call the layers below
// directly: the response builders, parse_value and json_parse_param, parse_version_number, and the
// list of supported versions. That list is global to the process and shared by the tests, so
// versions have to be registered before a request is sent and freed afterwards. The fixtures do
// this in SetUp and TearDown, and the last test does it by hand.
const char unsupported[] = "The requested API version is not supported by this implementation.";

std::string respond(const std::string &request)
{
    // The caller owns the reply; the returned string copies it before g_autofree releases it.
    g_autofree gchar *response = get_positioning_calibration_response(request.c_str());
    return response;
}

using calibration_api::error_reply;
using calibration_api::supported_versions_reply;

// The reply to a request without a context. Rows that send one pass it to supported_versions_reply
// as JSON text, with its quotes and escapes.
const std::string supported_versions = supported_versions_reply();

/* The service registers exactly version 1.0 before its first request. */
class with_version_1_0 : public testing::Test {
protected:
    // With a single entry, an accepted request can be answered in no version but 1.0; the choice
    // among several entries is tested by version_registry and service_versions.
    void SetUp() override { json_add_supported_api_version(1, 0); }
    // Registering the same version twice keeps both entries, so one left behind here would appear
    // as a duplicate in the list of a later test.
    void TearDown() override { json_free_supported_api_versions(); }
};

struct response_case {
    const char *name;
    std::string request;
    std::string expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// response_case. Without it, a failing row would be printed as raw bytes instead of its request.
void PrintTo(const response_case &c, std::ostream *out)
{
    *out << c.request;
}

// WithParamInterface adds GetParam without bringing in a second testing::Test base, which lets the
// parameterized fixture keep the set-up of with_version_1_0.
class response_cases : public with_version_1_0,
                       public testing::WithParamInterface<response_case> {};

// One body serves three instantiations: version_negotiation, envelope and error_precedence. A new
// case is a new row there, not a new test.
TEST_P(response_cases, answer_byte_for_byte)
{
    EXPECT_EQ(respond(GetParam().request), GetParam().expected);
}

// The version goes in as raw JSON, quotes included, which is how the rows "number", "null" and
// "array" can send something other than text.
std::string version_request(const std::string &version_member)
{
    return R"({"apiVersion": )" + version_member + R"(, "method": "getSupportedVersions"})";
}

// The method is echoed although the version is refused, because the method is read before the
// version is negotiated.
const std::string version_refused = error_reply("getSupportedVersions", 7000, unsupported);
// Code 4002 is kept for a version that is not a JSON string. A string that is no valid version,
// such as "1.x", gets 7000 like a version that is not supported.
const std::string version_not_text = error_reply(
    "getSupportedVersions", 4002, "Invalid JSON input value type for key 'apiVersion'");

// A version is two decimal numbers around one dot, and its major has to match a registered one.
// "01.00" reads as 1 and 0. "1.-1" asks for at least minor -1, which 1.0 meets, whereas "0.9" is
// refused although it is lower, because no major 0 is registered. The two wrapping rows are 2^32 +
// 1 and 2^32, which cut to 32 bits would become 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    version_negotiation, response_cases,
    testing::Values(
        response_case{ "plain", version_request(R"("1.0")"), supported_versions },
        response_case{ "leading_zeros", version_request(R"("01.00")"), supported_versions },
        response_case{ "negative_minor", version_request(R"("1.-1")"), supported_versions },
        response_case{ "signed_major", version_request(R"("+1.0")"), supported_versions },
        response_case{ "leading_blank", version_request(R"(" 1.0")"), supported_versions },
        response_case{ "major_only", version_request(R"("1")"), version_refused },
        response_case{ "three_parts", version_request(R"("1.0.0")"), version_refused },
        response_case{ "trailing_dot", version_request(R"("1.0.")"), version_refused },
        response_case{ "higher_minor", version_request(R"("1.5")"), version_refused },
        response_case{ "other_major", version_request(R"("2.0")"), version_refused },
        response_case{ "lower_major", version_request(R"("0.9")"), version_refused },
        response_case{ "negative_major", version_request(R"("-1.0")"), version_refused },
        response_case{ "letter_minor", version_request(R"("1.x")"), version_refused },
        response_case{ "empty_minor", version_request(R"("1.")"), version_refused },
        response_case{ "empty_major", version_request(R"(".0")"), version_refused },
        response_case{ "empty_text", version_request(R"("")"), version_refused },
        response_case{ "trailing_blank", version_request(R"("1.0 ")"), version_refused },
        response_case{ "hex_major", version_request(R"("0x1.0")"), version_refused },
        /* Out of the 32-bit range: refused, never wrapped onto 1.0. */
        response_case{ "major_wraps_to_1", version_request(R"("4294967297.0")"), version_refused },
        response_case{ "minor_wraps_to_0", version_request(R"("1.4294967296")"), version_refused },
        response_case{ "number", version_request("1.0"), version_not_text },
        response_case{ "integer", version_request("1"), version_not_text },
        response_case{ "null", version_request("null"), version_not_text },
        response_case{ "array", version_request(R"(["1.0"])"), version_not_text }),
    case_name());

INSTANTIATE_TEST_SUITE_P(
    envelope, response_cases,
    testing::Values(
        response_case{ "no_api_version", R"({"method": "getSupportedVersions"})",
                       error_reply("getSupportedVersions", 4001,
                                   "Failed to find key 'apiVersion' in JSON input") },
        response_case{ "no_method", R"({"apiVersion": "1.0"})",
                       error_reply("", 4001, "Failed to find key 'method' in JSON input") },
        response_case{ "empty_object", "{}",
                       error_reply("", 4001, "Failed to find key 'apiVersion' in JSON input") },
        response_case{ "method_not_text", R"({"apiVersion": "1.0", "method": 12})",
                       error_reply("", 4002, "Invalid JSON input value type for key 'method'") },
        response_case{
            "context_echoed",
            R"({"apiVersion": "1.0", "context": "abc", "method": "getSupportedVersions"})",
            supported_versions_reply(R"("abc")") },
        response_case{
            "context_after_method",
            R"({"method": "getSupportedVersions", "apiVersion": "1.0", "context": "abc"})",
            supported_versions_reply(R"("abc")") },
        response_case{
            "context_with_percent_signs",
            R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": "100% %s %d %n %%"})",
            supported_versions_reply(R"("100% %s %d %n %%")") },
        response_case{
            "context_non_ascii",
            R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": "Grüße 東京 ✓ caf\u00e9"})",
            supported_versions_reply(R"("Grüße 東京 ✓ café")") },
        response_case{
            "context_with_escapes",
            R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": "a \"b\" \\ c\nd/e"})",
            supported_versions_reply(R"("a \"b\" \\ c\nd/e")") },
        response_case{ "context_empty",
                       R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": ""})",
                       supported_versions_reply(R"("")") },
        response_case{ "context_number",
                       R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": 5})",
                       error_reply("getSupportedVersions", 4002,
                                   "Invalid JSON input value type for key 'context'") },
        response_case{
            "context_null",
            R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": null})",
            error_reply("getSupportedVersions", 4002,
                        "Invalid JSON input value type for key 'context'") },
        response_case{
            "context_left_out_of_errors",
            R"({"apiVersion": "2.0", "method": "getSupportedVersions", "context": "abc"})",
            version_refused },
        response_case{
            "method_wrong_case", R"({"apiVersion": "1.0", "method": "GetSupportedVersions"})",
            error_reply("GetSupportedVersions", 8002,
                        "Could not find implementation for method GetSupportedVersions") },
        response_case{
            "method_with_percent_signs", R"({"apiVersion": "1.0", "method": "get%s%n"})",
            error_reply("get%s%n", 8002, "Could not find implementation for method get%s%n") },
        response_case{ "method_empty", R"({"apiVersion": "1.0", "method": ""})",
                       error_reply("", 8002, "Could not find implementation for method ") },
        response_case{
            "method_with_trailing_blank",
            R"({"apiVersion": "1.0", "method": "getSupportedVersions "})",
            error_reply("getSupportedVersions ", 8002,
                        "Could not find implementation for method getSupportedVersions ") },
        response_case{
            "unknown_members_ignored",
            R"({"apiVersion": "1.0", "method": "getSupportedVersions", "params": 5, "extra": {}})",
            supported_versions },
        response_case{ "not_json", "hello",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "empty_body", "",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "unfinished_object",
                       R"({"apiVersion": "1.0", "method": "getSupportedVersions")",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "trailing_text",
                       R"({"apiVersion": "1.0", "method": "getSupportedVersions"} x)",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "invalid_utf8", "{\"apiVersion\": \"1.0\", \"method\": \"get\xff\"}",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "scalar_number", "42",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "scalar_string", R"("getSupportedVersions")",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "scalar_null", "null",
                       error_reply("", 4000, "Failed to load JSON from HTTP POST data") },
        response_case{ "array", R"(["1.0", "getSupportedVersions"])",
                       error_reply("", 4001, "Failed to find key 'apiVersion' in JSON input") }),
    case_name());

/* Each error is the first one raised; the requests carry every later fault as well. */
INSTANTIATE_TEST_SUITE_P(
    error_precedence, response_cases,
    testing::Values(
        response_case{ "version_missing_before_method", R"({"method": 1, "context": 2})",
                       error_reply("", 4001, "Failed to find key 'apiVersion' in JSON input") },
        response_case{
            "version_type_before_method", R"({"apiVersion": 1, "context": 2})",
            error_reply("", 4002, "Invalid JSON input value type for key 'apiVersion'") },
        response_case{ "version_text_before_method",
                       R"({"apiVersion": "1.x", "method": 1, "context": 2})",
                       error_reply("", 7000, unsupported) },
        response_case{ "version_text_before_context",
                       R"({"apiVersion": "1", "method": "nope", "context": 2})",
                       error_reply("nope", 7000, unsupported) },
        response_case{ "method_before_context", R"({"apiVersion": "1.0", "context": 2})",
                       error_reply("", 4001, "Failed to find key 'method' in JSON input") },
        response_case{
            "context_before_negotiation",
            R"({"apiVersion": "2.0", "method": "nope", "context": 2})",
            error_reply("nope", 4002, "Invalid JSON input value type for key 'context'") },
        response_case{ "negotiation_before_method_lookup",
                       R"({"apiVersion": "1.5", "method": "nope"})",
                       error_reply("nope", 7000, unsupported) },
        response_case{ "negotiation_before_handler",
                       R"({"apiVersion": "2.0", "method": "setDynamicSyslogDebug", "params": 1})",
                       error_reply("setDynamicSyslogDebug", 7000, unsupported) },
        response_case{ "handler_error_last",
                       R"({"apiVersion": "1.0", "method": "setDynamicSyslogDebug"})",
                       error_reply("setDynamicSyslogDebug", 4001,
                                   "Failed to find key 'params' in JSON input") }),
    case_name());

/* The automatic calibration rows reach their handlers: the start refuses a camera list that is
 * not an array before anything is started, the other two always answer. */
struct auto_row {
    // Serves as the method of the request and, in a failure report, as the printed form of the
    // row.
    const char *method;
    // The whole reply. The two success texts echo the context "c1"; the error text is built
    // without it.
    std::string expected;
};

void PrintTo(const auto_row &row, std::ostream *out)
{
    *out << row.method;
}

class calibration_rows : public with_version_1_0, public testing::WithParamInterface<auto_row> {};

TEST_P(calibration_rows, reach_their_handlers)
{
    std::string method = GetParam().method;
    // One set of parameters serves the three methods: "camera" is a number, which the start
    // refuses as a type error because it needs an array, and which does not keep the other two
    // from answering.
    std::string request = R"({"apiVersion": "1.0", "context": "c1", "method": ")" + method +
                          R"(", "params": {"camera": 1}})";
    EXPECT_EQ(respond(request), GetParam().expected);
}

// State 0 is expected because the start row is refused and so begins no run. No name generator is
// given, so gtest numbers these tests by row.
INSTANTIATE_TEST_SUITE_P(
    dispatch, calibration_rows,
    testing::Values(auto_row{ "startAutoCalibration",
                              error_reply("startAutoCalibration", 4002,
                                          "Invalid JSON input value type for key 'camera'") },
                    auto_row{ "abortAutoCalibration", "{\n"
                                                      "  \"apiVersion\": \"1.0\",\n"
                                                      "  \"context\": \"c1\",\n"
                                                      "  \"method\": \"abortAutoCalibration\",\n"
                                                      "  \"data\": {}\n"
                                                      "}" },
                    auto_row{ "getAutoCalibrationState",
                              "{\n"
                              "  \"apiVersion\": \"1.0\",\n"
                              "  \"context\": \"c1\",\n"
                              "  \"method\": \"getAutoCalibrationState\",\n"
                              "  \"data\": {\n"
                              "    \"state\": 0\n"
                              "  }\n"
                              "}" }));

/* The manual rows reach their handlers: each request fails there, before anything is connected. */
struct manual_row {
    const char *method;
    // Pasted into the request as raw JSON, so "{}" sends an empty object rather than a string.
    const char *params;
    // The code tells the reasons apart: 4001 for a missing key, 1000 for a value that is refused,
    // 16 when no calibration is active.
    int code;
    const char *message;
};

class manual_rows : public with_version_1_0, public testing::WithParamInterface<manual_row> {};

TEST_P(manual_rows, reach_their_handlers)
{
    const manual_row &row = GetParam();
    std::string request = std::string(R"({"apiVersion": "1.0", "context": "c1", "method": ")") +
                          row.method + R"(", "params": )" + row.params + "}";
    // The request carries context "c1" but the expected error does not, so a handler that echoed
    // the context in an error would fail here.
    EXPECT_EQ(respond(request), error_reply(row.method, row.code, row.message));
}

// The rows with code 16 depend on no manual calibration being active in the process. The method
// also becomes the test's name, so a second row for the same method would clash, as gtest wants
// these names unique.
INSTANTIATE_TEST_SUITE_P(
    dispatch, manual_rows,
    testing::Values(manual_row{ "startManualCalibration", R"({"camera": 1})", 4001,
                                "Failed to find key 'width' in JSON input" },
                    manual_row{ "saveManualCalibration", "{}", 16, "No active calibration" },
                    manual_row{ "skipManualCalibration", R"({"camera": 9})", 1000,
                                "Invalid value '9' for parameter 'camera'" },
                    manual_row{ "selectCalibrationTarget", R"({"camera": 1})", 4001,
                                "Failed to find key 'x' in JSON input" },
                    manual_row{ "onCalibrationTarget", "{}", 16, "No active calibration" },
                    manual_row{ "getCalibrationInformation", "{}", 16, "No active calibration" }),
    [](const testing::TestParamInfo<manual_row> &info) { return std::string(info.param.method); });

TEST_F(with_version_1_0, service_rows_answer)
{
    EXPECT_EQ(
        respond(R"({"apiVersion": "1.0", "context": "c2", "method": "getSupportedVersions"})"),
        supported_versions_reply(R"("c2")"));
    // "None" leaves every debug category off, so this request changes nothing for the tests that
    // run after it.
    EXPECT_EQ(respond(R"({"apiVersion": "1.0", "context": "c3", "method": "setDynamicSyslogDebug",)"
                      R"( "params": {"value": "None"}})"),
              R"({
  "apiVersion": "1.0",
  "context": "c3",
  "method": "setDynamicSyslogDebug",
  "data": {}
})");
}

// Calls the builders without a dispatcher, to pin which members disappear: a null version or a
// null context leaves its member out, whereas "method" stays and is empty when null is passed.
TEST(response_builders, shapes)
{
    const api_version version = { 1, 0 };
    struct built {
        // Owned by the row until the loop below takes it over and frees it.
        gchar *text;
        const char *expected;
    };
    // All five replies are built here, before the first comparison. A check that left the loop
    // early would leak the remaining texts, which is why the loop uses EXPECT and not ASSERT.
    const built cases[] = {
        { json_success_response(nullptr, nullptr, "m"), R"({
  "method": "m",
  "data": {}
})" },
        { json_integer_response(&version, "c", "m", "state", -3), R"({
  "apiVersion": "1.0",
  "context": "c",
  "method": "m",
  "data": {
    "state": -3
  }
})" },
        { json_string_response(&version, nullptr, "m", "name", "x y"), R"({
  "apiVersion": "1.0",
  "method": "m",
  "data": {
    "name": "x y"
  }
})" },
        { json_boolean_response(&version, nullptr, "m", "done", TRUE), R"({
  "apiVersion": "1.0",
  "method": "m",
  "data": {
    "done": true
  }
})" },
        /* Without an error. */
        { json_error_response(nullptr, nullptr, nullptr, nullptr), R"({
  "method": "",
  "error": {
    "code": 8001,
    "message": "Unexpected error"
  }
})" },
    };
    for (const auto &c : cases) {
        g_autofree gchar *text = c.text;
        EXPECT_STREQ(text, c.expected);
    }
}

/* ---- readers ---- */

struct loaded {
    // The one reference to the document that the test owns. Nodes looked up in it are borrowed and
    // must not be used after this object is gone.
    json_t *root;
    // A text that does not load is a mistake in the test itself, so the process stops here instead
    // of reporting a failed check. With flags of 0 the root has to be an object or an array.
    explicit loaded(const char *text) : root(json_loads(text, 0, nullptr)) { g_assert(root); }
    ~loaded() { json_decref(root); }
};

// "min" and "max" are the limits of gint32, and "above" and "below" lie one step outside them.
// "huge" is the largest signed 64-bit value, so it still loads as an integer and has to be refused
// by the reader, not the parser. "two" is an integer meant to be read as a double.
const char values_document[] = R"({
  "int": 7, "min": -2147483648, "max": 2147483647, "above": 2147483648, "below": -2147483649,
  "huge": 9223372036854775807, "real": 1.5, "two": 2, "text": "abc", "empty_text": "",
  "yes": true, "no": false, "nothing": null, "list": [1, 2], "empty_list": [], "object": {"a": 1}
})";

TEST(parse_value, reads_each_kind)
{
    loaded document(values_document);

    struct int_case {
        const char *key;
        gint32 expected;
    };
    // The limits themselves must pass, so a range check that excludes its end points fails here.
    for (const auto &c :
         { int_case{ "int", 7 }, int_case{ "min", G_MININT32 }, int_case{ "max", G_MAXINT32 } }) {
        SCOPED_TRACE(c.key);
        g_autoptr(GError) error = nullptr;
        gint32 value = 0;
        EXPECT_TRUE(parse_value(document.root, VALUE_INT, c.key, &value, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(value, c.expected);
    }

    struct double_case {
        const char *key;
        gdouble expected;
    };
    // A double may be written as a JSON integer. The three values are exact in binary, so
    // comparing them with EXPECT_EQ needs no tolerance.
    for (const auto &c : { double_case{ "two", 2.0 }, double_case{ "real", 1.5 },
                           double_case{ "min", -2147483648.0 } }) {
        SCOPED_TRACE(c.key);
        g_autoptr(GError) error = nullptr;
        gdouble value = 0;
        EXPECT_TRUE(parse_value(document.root, VALUE_DOUBLE, c.key, &value, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(value, c.expected);
    }

    {
        g_autoptr(GError) error = nullptr;
        // Both variables start at the opposite of the expected answer; a reader that reports
        // success but stores nothing is caught.
        gboolean yes = FALSE;
        gboolean no = TRUE;
        EXPECT_TRUE(parse_value(document.root, VALUE_BOOLEAN, "yes", &yes, &error));
        EXPECT_TRUE(parse_value(document.root, VALUE_BOOLEAN, "no", &no, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(yes, TRUE);
        EXPECT_EQ(no, FALSE);
    }

    // An empty string is a value like any other: it is read as an allocated empty text, not as
    // null and not as a missing key.
    for (const char *key : { "text", "empty_text" }) {
        SCOPED_TRACE(key);
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *value = nullptr;
        EXPECT_TRUE(parse_value(document.root, VALUE_STRING, key, &value, &error));
        EXPECT_EQ(error, nullptr);
        // Borrowed from the document. Comparing the pointers as well as the texts tells a copy
        // from a pointer into the document.
        const char *in_document = json_string_value(json_object_get(document.root, key));
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, in_document);
        EXPECT_NE(value, in_document) << "the text is a copy the caller owns";
    }

    {
        g_autoptr(GError) error = nullptr;
        // Not released here, unlike the string above: the node belongs to the document and is
        // valid while that lives.
        json_t *value = nullptr;
        EXPECT_TRUE(parse_value(document.root, VALUE_ARRAY, "list", &value, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(value, json_object_get(document.root, "list"))
            << "the array node of the document itself";
    }
}

TEST(parse_value, refuses_other_json_types)
{
    loaded document(values_document);
    struct refusal {
        value_type kind;
        const char *key;
    };
    // Conversion goes one way: an integer reads as a double, but 1.5 does not read as an integer,
    // nor does 7 as a boolean. A null member is present with the wrong type, so it gives 4002 and
    // not the missing-key error. An empty list is refused like a non-array, so whoever reads a
    // VALUE_ARRAY can count on at least one element.
    const refusal refusals[] = {
        { VALUE_INT, "real" },       { VALUE_INT, "above" },        { VALUE_INT, "below" },
        { VALUE_INT, "huge" },       { VALUE_INT, "text" },         { VALUE_INT, "yes" },
        { VALUE_INT, "nothing" },    { VALUE_DOUBLE, "text" },      { VALUE_DOUBLE, "yes" },
        { VALUE_DOUBLE, "nothing" }, { VALUE_DOUBLE, "list" },      { VALUE_BOOLEAN, "int" },
        { VALUE_BOOLEAN, "text" },   { VALUE_BOOLEAN, "nothing" },  { VALUE_STRING, "int" },
        { VALUE_STRING, "yes" },     { VALUE_STRING, "nothing" },   { VALUE_STRING, "list" },
        { VALUE_STRING, "object" },  { VALUE_ARRAY, "empty_list" }, { VALUE_ARRAY, "object" },
        { VALUE_ARRAY, "text" },
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << ", key " << r.key);
        g_autoptr(GError) error = nullptr;
        // Room and alignment for whichever type a kind stores, so that a reader which wrongly
        // succeeds writes inside this variable and the test fails in an orderly way.
        union {
            gint32 i;
            gdouble d;
            gboolean b;
            gchar *s;
            json_t *a;
        } out = {};
        EXPECT_FALSE(parse_value(document.root, r.kind, r.key, &out, &error));
        // Has to stop the test, because the message is read through this pointer below.
        ASSERT_NE(error, nullptr);
        // Compares the domain as well as the code, so the same number from another error domain
        // would not pass.
        EXPECT_TRUE(g_error_matches(error, API_ERROR, 4002));
        EXPECT_EQ(error->message,
                  "Invalid JSON input value type for key '" + std::string(r.key) + "'");
    }
}

TEST(parse_value, reports_a_missing_key)
{
    loaded document(R"({"Key": 1, "params": [1]})");
    loaded array(R"([{"key": 1}])");
    struct absent {
        json_t *parent;
        value_type kind;
        const char *key;
    };
    // The lookup comes before the type check, so the same 4001 and message are expected whatever
    // the kind. "Key" does not answer for "key", and the array root is not searched, although its
    // first element has that very member.
    const absent cases[] = {
        { document.root, VALUE_INT, "key" }, /* names are case-sensitive */
        { document.root, VALUE_DOUBLE, "key" },
        { document.root, VALUE_BOOLEAN, "key" },
        { document.root, VALUE_STRING, "key" },
        { document.root, VALUE_ARRAY, "key" },
        { array.root, VALUE_INT, "key" }, /* a parent that is not an object has no members */
        { json_object_get(document.root, "params"), VALUE_INT, "key" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);
        g_autoptr(GError) error = nullptr;
        gdouble out = 0;
        EXPECT_FALSE(parse_value(c.parent, c.kind, c.key, &out, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, API_ERROR, 4001));
        EXPECT_STREQ(error->message, "Failed to find key 'key' in JSON input");
    }
}

TEST(api_error, domain_is_hexlane_error)
{
    // The literal pins the domain's text, which comparisons by quark, as in g_error_matches, would
    // not notice changing.
    EXPECT_STREQ(g_quark_to_string(api_error_quark()), "HexlaneError");
}

TEST(json_parse_param, reads_from_params)
{
    struct read_case {
        const char *request;
        int code; /* 0: read */
        const char *message;
    };
    // json_parse_param takes the request text itself, so a load error (4000) can come out of it
    // too; the last row lacks its closing brace. A "params" that is a number or an array is
    // reported as a missing "width", not as a wrong type of "params". 4294967936 is 2^32 + 640 and
    // would pass for 640 if it were cut to 32 bits.
    const read_case cases[] = {
        { R"({"params": {"width": 640}})", 0, nullptr },
        { R"({"width": 640})", 4001, "Failed to find key 'params' in JSON input" },
        { R"({"params": {"Width": 640}})", 4001, "Failed to find key 'width' in JSON input" },
        { R"({"params": 640})", 4001, "Failed to find key 'width' in JSON input" },
        { R"({"params": [{"width": 640}]})", 4001, "Failed to find key 'width' in JSON input" },
        { R"({"params": {"width": 640.5}})", 4002,
          "Invalid JSON input value type for key 'width'" },
        { R"({"params": {"width": 4294967936}})", 4002,
          "Invalid JSON input value type for key 'width'" },
        { R"({"params": {"width": 640})", 4000, "Failed to load JSON from HTTP POST data" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // GLib wants the error pointer to be null when it is passed in, so each row has its own.
        g_autoptr(GError) error = nullptr;
        // Starts at a value no row expects, so 640 has to come from the call.
        gint32 width = 0;
        gboolean ok = json_parse_param(c.request, VALUE_INT, "width", &width, &error);
        if (c.code == 0) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(width, 640);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(g_error_matches(error, API_ERROR, c.code));
            EXPECT_STREQ(error->message, c.message);
        }
    }

    g_autoptr(GError) error = nullptr;
    gdouble ratio = 0;
    // The integer 2 is read as 2.0, so the conversion seen with parse_value also holds on this
    // path.
    EXPECT_TRUE(
        json_parse_param(R"({"params": {"ratio": 2}})", VALUE_DOUBLE, "ratio", &ratio, &error));
    EXPECT_EQ(ratio, 2.0);
}

TEST(parse_version_number, whole_text_as_32_bit_decimal)
{
    struct number_case {
        const char *text;
        gboolean ok;
        gint32 value;
    };
    // The whole text has to be used up: a leading blank or a sign is accepted, but anything after
    // the last digit is not, not even a blank. "0x10" and "1e3" therefore fail at the letter.
    // 4294967297 would wrap to 1 in 32 bits, and the row of twenty nines does not even fit 64
    // bits, so overflow of a wider conversion has to be noticed as well.
    const number_case cases[] = {
        { "0", TRUE, 0 },
        { "7", TRUE, 7 },
        { "007", TRUE, 7 },
        { "-0", TRUE, 0 },
        { "-1", TRUE, -1 },
        { "+7", TRUE, 7 },
        { " 7", TRUE, 7 },
        { "2147483647", TRUE, G_MAXINT32 },
        { "-2147483648", TRUE, G_MININT32 },
        { "2147483648", FALSE, 0 },
        { "-2147483649", FALSE, 0 },
        { "4294967297", FALSE, 0 },
        { "99999999999999999999", FALSE, 0 },
        { "", FALSE, 0 },
        { " ", FALSE, 0 },
        { "-", FALSE, 0 },
        { "+", FALSE, 0 },
        { "7 ", FALSE, 0 },
        { "7x", FALSE, 0 },
        { "x7", FALSE, 0 },
        { "0x10", FALSE, 0 },
        { "1e3", FALSE, 0 },
        { "1.0", FALSE, 0 },
        { "--1", FALSE, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // A value that none of the rows expects, so that any write on failure shows.
        gint32 value = 12345;
        EXPECT_EQ(parse_version_number(c.text, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345) << "a failure stores nothing";
    }
}

/* ---- the version registry ---- */

class version_registry : public testing::Test {
protected:
    void SetUp() override
    {
        // Starts from an empty list, since an entry left by another test would change both the
        // order and the answers below.
        json_free_supported_api_versions();
        // Out of order on purpose, with 1.0 twice and a negative minor, so that sorting,
        // duplicates and signed comparison are all put to use.
        const api_version added[] = { { 1, 0 }, { 2, 3 }, { 1, 5 }, { 2, 0 },
                                      { 0, 9 }, { 1, 0 }, { 3, -1 } };
        for (const auto &v : added)
            json_add_supported_api_version(v.major, v.minor);
    }
    void TearDown() override { json_free_supported_api_versions(); }
};

TEST_F(version_registry, keeps_highest_first)
{
    std::vector<std::string> listed;
    // Walks the list itself instead of asking the dispatcher, because a reply leaves out the
    // versions above the one it is answered in.
    for (GList *l = supported_api_versions; l; l = l->next) {
        g_autofree gchar *text = api_version_to_string(static_cast<const api_version *>(l->data));
        listed.emplace_back(text);
    }
    // Sorted by major first and minor second: 3.-1 stands before 2.3 in spite of its negative
    // minor. The duplicate 1.0 is kept.
    EXPECT_EQ(listed,
              (std::vector<std::string>{ "3.-1", "2.3", "2.0", "1.5", "1.0", "1.0", "0.9" }));

    /* Listed up to the version answered: 3.-1 is left out of an answer in 2.3. */
    EXPECT_EQ(respond(R"({"apiVersion": "2.1", "method": "getSupportedVersions"})"), R"({
  "apiVersion": "2.3",
  "method": "getSupportedVersions",
  "data": {
    "apiVersions": [
      "2.3",
      "2.0",
      "1.5",
      "1.0",
      "1.0",
      "0.9"
    ]
  }
})");

    // Freeing must also reset the list head, because TearDown frees once more and SetUp of the
    // next test begins the same way.
    json_free_supported_api_versions();
    EXPECT_EQ(supported_api_versions, nullptr);
}

// An accepted request is answered in the entry of the same major with the smallest minor that is
// not below the one asked for. For 1.2 the candidates are 1.5 and two entries of 1.0; 1.0 is too
// low, so 1.5 answers. For 1.-7 even 1.0 is enough. When the minor is too high, as in 1.6 or 2.4,
// the request is refused and the lowest entry of that major is named, 1.0 or 2.0. An unregistered
// major, or no version at all, is refused with 3.-1.
TEST_F(version_registry, negotiation_answers_in_the_lowest_entry_that_serves_the_request)
{
    struct negotiation {
        const char *requested; /* nullptr: none */
        gboolean ok;
        // Checked on refusals as well, since an error reply also has to state a version.
        const char *answered;
    };
    const negotiation cases[] = {
        { "1.2", TRUE, "1.5" },    { "1.5", TRUE, "1.5" },     { "1.-7", TRUE, "1.0" },
        { "1.0", TRUE, "1.0" },    { "1.6", FALSE, "1.0" },    { "2.3", TRUE, "2.3" },
        { "2.1", TRUE, "2.3" },    { "2.4", FALSE, "2.0" },    { "0.0", TRUE, "0.9" },
        { "3.-1", TRUE, "3.-1" },  { "3.0", FALSE, "3.-1" },   { "4.0", FALSE, "3.-1" },
        { "-1.0", FALSE, "3.-1" }, { nullptr, FALSE, "3.-1" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested ? c.requested : "none");
        api_version requested = {};
        if (c.requested) {
            // At most two parts, so "3.-1" becomes "3" and "-1". The vector and its strings are
            // freed when the block ends.
            g_auto(GStrv) parts = g_strsplit(c.requested, ".", 2);
            // A failed parse would leave the zero from the initializer and quietly test another
            // version, so it stops the test.
            ASSERT_TRUE(parse_version_number(parts[0], &requested.major));
            ASSERT_TRUE(parse_version_number(parts[1], &requested.minor));
        }
        g_autoptr(GError) error = nullptr;
        const api_version *out = nullptr;
        EXPECT_EQ(json_find_highest_supported_api_version(c.requested ? &requested : nullptr, &out,
                                                          &error),
                  c.ok);
        ASSERT_NE(out, nullptr) << "the answered version is set in every case";
        g_autofree gchar *answered = api_version_to_string(out);
        EXPECT_STREQ(answered, c.answered);
        if (c.ok) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(g_error_matches(error, API_ERROR, 7000));
            EXPECT_STREQ(error->message, unsupported);
        }
    }

    /* A refused minor is answered in the lowest entry of the same major, which every client of
     * that major speaks. */
    EXPECT_EQ(respond(R"({"apiVersion": "1.6", "method": "getSupportedVersions"})"),
              error_reply("getSupportedVersions", 7000, unsupported, "1.0"));
}

/* The service's own list: a client of 1.0 gets every answer as when 1.0 was all there was, and
 * learns of 1.1 by asking in it. */
TEST(service_versions, a_client_of_1_0_sees_only_1_0)
{
    // A plain TEST has no fixture to empty the list, so leftovers are dropped here first.
    json_free_supported_api_versions();
    json_add_supported_api_version(1, 0);
    json_add_supported_api_version(1, 1);
    struct exchange {
        const char *request;
        const char *answer;
    };
    // The list in a reply ends at the version the reply is given in. The request for 1.-1 is
    // answered in 1.0, the lowest minor that is enough, and so does not show 1.1; the request for
    // 1.1 shows both.
    const exchange cases[] = {
        { R"({"apiVersion": "1.0", "method": "getSupportedVersions"})", R"({
  "apiVersion": "1.0",
  "method": "getSupportedVersions",
  "data": {
    "apiVersions": [
      "1.0"
    ]
  }
})" },
        { R"({"apiVersion": "1.-1", "context": "c", "method": "getSupportedVersions"})", R"({
  "apiVersion": "1.0",
  "context": "c",
  "method": "getSupportedVersions",
  "data": {
    "apiVersions": [
      "1.0"
    ]
  }
})" },
        { R"({"apiVersion": "1.1", "method": "getSupportedVersions"})", R"({
  "apiVersion": "1.1",
  "method": "getSupportedVersions",
  "data": {
    "apiVersions": [
      "1.1",
      "1.0"
    ]
  }
})" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(respond(c.request), c.answer);
    }
    // 1.2 and 1.5 ask for too high a minor, so the lowest entry of major 1 is named. 2.0 and 0.1
    // ask for a major that is not registered, and they too are answered in 1.0, not in the highest
    // entry 1.1: what counts is the lowest entry of the highest major. The table in
    // version_registry cannot tell these apart, because 3.-1 is the single entry of its major.
    for (const char *refused : { "1.2", "1.5", "2.0", "0.1" }) {
        SCOPED_TRACE(refused);
        g_autofree gchar *request = g_strdup_printf(
            R"({"apiVersion": "%s", "method": "getSupportedVersions"})", refused);
        EXPECT_EQ(respond(request), error_reply("getSupportedVersions", 7000, unsupported, "1.0"));
    }
    // The checks above are EXPECTs, so this line is reached even after a mismatch and the two
    // entries do not stay behind for later tests.
    json_free_supported_api_versions();
}

} // namespace
