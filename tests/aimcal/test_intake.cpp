/*
 * The FastCGI intake, in process: fcgi_init() starts the real intake thread on a unix socket in a
 * fresh directory, and the tests talk to it with the real FastCGI protocol as the web server
 * would.  The thread cannot be stopped, so there is one per test program.
 */
#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "intake/fcgi_intake.h"
#include "intake/fcgi_socket.h"
#include "calibration_api_texts.h"
#include "fcgi_client.h"
#include "log_capture.h"
#include "table_cases.h"

namespace {

using fcgi_client::cgi_params;

// These three are empty until SetUp() fills them, so they may be used inside tests but not to
// initialise other globals.
std::string temp_dir;
std::string socket_path;
std::string log_path;

// GoogleTest runs SetUp() once before the first test and TearDown() once after the last, which
// fits a service that can be started only once. All tests therefore share one socket, one log and
// one intake thread, and a test that upset the service would show in those after it.
class intake_environment : public testing::Environment {
public:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *dir = g_dir_make_tmp("aimcal-intake-XXXXXX", &error);
        // The message is evaluated only when the assertion fails, which is when error is set. A
        // failed ASSERT leaves SetUp() at once, and GoogleTest then does not run the tests.
        ASSERT_NE(dir, nullptr) << error->message;
        temp_dir = dir;
        socket_path = temp_dir + "/fcgi.sock";
        log_path = temp_dir + "/syslog";
        // The path field of a unix socket address on Linux holds 108 bytes including the closing
        // NUL, so 107 characters is the longest path that fits. A long TMPDIR can break this.
        ASSERT_LT(socket_path.size(), 108u) << "too long for a unix socket address";
        /* The log of this program goes to the file (simsyslog is linked in). */
        g_setenv("SIMCAM_SYSLOG_FILE", log_path.c_str(), TRUE);
        // Both variables must be set before fcgi_init(): the thread it starts needs them, and
        // changing the environment while another thread may read it is not thread-safe.
        g_setenv("FCGI_SOCKET_NAME", socket_path.c_str(), TRUE);
        ASSERT_TRUE(fcgi_init());
    }

    void TearDown() override
    {
        // The files go first because g_rmdir() removes only an empty directory. The intake thread
        // is still running at this point.
        g_unlink(socket_path.c_str());
        g_unlink(log_path.c_str());
        g_rmdir(temp_dir.c_str());
    }
};

// Registered while the globals are initialised, before the tests are run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
testing::Environment *const environment = testing::AddGlobalTestEnvironment(new intake_environment);

// Every expected reply starts with this, as the tests compare the whole STDOUT stream, headers
// included. Globals in one file are initialised from top to bottom, so it has to stay above the
// constants that are built from it.
const std::string header = "Content-Type: application/json\r\n\r\n";

/* The intake's own error replies name no version and no method. */
std::string intake_error(int code, const std::string &message)
{
    // Line breaks and indentation count, because replies are compared byte for byte. The message
    // is inserted without JSON escaping, so a case must not pass one that contains a quote or a
    // backslash.
    return header +
           "{\n"
           "  \"method\": \"\",\n"
           "  \"error\": {\n"
           "    \"code\": " +
           std::to_string(code) +
           ",\n"
           "    \"message\": \"" +
           message +
           "\"\n"
           "  }\n"
           "}";
}

// The cases below expect this when a required parameter is missing, when the content length is
// negative or more than what arrives, and when the script name has no slash.
const std::string internal_error = intake_error(8000, "Internal error");

// For errors found after the intake has passed the body on. Unlike intake_error(), it takes the
// method, which the reply repeats when the request could be read that far.
std::string dispatcher_error(const std::string &method, int code, const std::string &message)
{
    return header + calibration_api::error_reply(method, code, message);
}

// Expected whenever the text to parse is not JSON, which includes an empty text: a length of 0 or
// a body that starts with a NUL byte ends here too.
const std::string not_json = dispatcher_error("", 4000, "Failed to load JSON from HTTP POST data");

// Written out in full because it has its own form: a single line with one key, no error code and
// no method.
const std::string post_only =
    "Content-Type: application/json\r\n\r\n{\"errorMsg\": \"Please use HTTP post\"}";

const std::string supported_request = calibration_api::request("getSupportedVersions");

// dumped_context is the context as JSON text, quotes included, so a string context is passed as
// "\"abc\"" in C++ terms. Left empty, it stands for a request that had no context.
std::string supported_reply(const std::string &dumped_context = "")
{
    return header + calibration_api::supported_versions_reply(dumped_context);
}

/* Changes to a good POST: a value replaces the parameter (or adds it), std::nullopt removes it. */
using param_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts from five parameters that make a good request and applies the changes in order. Because
// CONTENT_LENGTH is filled in from body_length first, a case can replace it with a wrong value
// while the body stays the same.
cgi_params post_params(size_t body_length, const param_changes &changes = {})
{
    cgi_params params = {
        { "REQUEST_METHOD", "POST" },           { "SCRIPT_NAME", "/aimcal.fcgi" },
        { "CONTENT_TYPE", "application/json" }, { "CONTENT_LENGTH", std::to_string(body_length) },
        { "SERVER_PROTOCOL", "HTTP/1.1" },
    };
    for (const auto &change : changes) {
        auto at = params.begin();
        // An exact, case-sensitive search for the name. It ends at params.end() when the parameter
        // is not there yet.
        while (at != params.end() && at->first != change.first)
            ++at;
        // Removing a parameter that is not there does nothing; the check is needed because erase()
        // must not be given end().
        if (!change.second) {
            if (at != params.end())
                params.erase(at);
        } else if (at != params.end()) {
            // Replaced in place, so the order in the parameter stream stays the same. A new name
            // such as HTTP_A goes to the end instead, as the sixth parameter.
            at->second = *change.second;
        } else {
            params.emplace_back(change.first, *change.second);
        }
    }
    return params;
}

// One request and the exact answer to it. With no changes and a body of JSON, the request is a
// correct POST.
struct intake_case {
    const char *name;
    // Applied on top of the good parameters, so each case lists only what differs. A
    // CONTENT_LENGTH here overrides the true size of the body.
    param_changes changes;
    std::vector<std::string> body; /* one STDIN record each */
    std::string expected;          /* every STDOUT byte; empty: no output at all */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// intake_case. Without it, a failure would show the raw bytes of the struct instead of the name.
void PrintTo(const intake_case &c, std::ostream *out)
{
    *out << c.name;
}

class intake_cases : public testing::TestWithParam<intake_case> {};

// Sends one case as a complete FastCGI request and checks the whole result. The four tables below
// all run through this body.
TEST_P(intake_cases, reply_byte_for_byte)
{
    const intake_case &c = GetParam();
    // The pieces are summed so that the default CONTENT_LENGTH covers the body however it is split
    // into records.
    size_t body_length = 0;
    for (const auto &piece : c.body)
        body_length += piece.size();

    fcgi_client::reply reply = fcgi_client::exchange(socket_path,
                                                     post_params(body_length, c.changes), c.body);
    // This also holds for cases that expect no output. Together with the timeout check it tells a
    // request that was finished without a reply from one that was never answered.
    EXPECT_TRUE(reply.ended) << "the request is always finished";
    EXPECT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.out, c.expected);
    // Nothing may arrive on the FastCGI STDERR stream, even for refused requests.
    EXPECT_EQ(reply.err, "");
}

const std::string long_text(300, 'x');
/* 32 and 12 bytes of JSON, followed by bytes that would spoil them if they were read. */
const std::string json_32 = R"({"apiVersion":"1.0","method":""})";
// Unlike json_32 this lacks an apiVersion, so the two have different replies and a reply shows
// which text was parsed.
const std::string json_12 = R"({"method":1})";
// The version is accepted and the method is empty, so the message ends with a blank and nothing
// after it. That blank is part of the comparison.
const std::string reply_32 = dispatcher_error("", 8002,
                                              "Could not find implementation for method ");
const std::string reply_12 = dispatcher_error("", 4001,
                                              "Failed to find key 'apiVersion' in JSON input");

// Builds strings with the constructor that takes a count and a character, so each piece holds one
// byte. As a body this gives one STDIN record per byte, which the intake has to join again.
std::vector<std::string> one_byte_pieces(const std::string &text)
{
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

// These cases fix the order and strictness of the first checks. Any method other than exactly
// "POST" gets post_only before the other parameters matter, as get_needs_nothing_else shows, but a
// missing method is an internal error. The content type must be exactly "application/json"; case
// or an added charset makes it fail, and the reply quotes the value. The percent signs must come
// back unchanged, which shows that the value is not used as a format string. Extra parameters,
// long or many, change nothing.
INSTANTIATE_TEST_SUITE_P(
    parameters, intake_cases,
    testing::Values(
        intake_case{ "post_answered", {}, { supported_request }, supported_reply() },
        intake_case{
            "get_refused", { { "REQUEST_METHOD", "GET" } }, { supported_request }, post_only },
        intake_case{ "lower_case_post_refused",
                     { { "REQUEST_METHOD", "post" } },
                     { supported_request },
                     post_only },
        intake_case{ "empty_method_refused",
                     { { "REQUEST_METHOD", "" } },
                     { supported_request },
                     post_only },
        intake_case{ "get_needs_nothing_else",
                     { { "REQUEST_METHOD", "GET" },
                       { "SCRIPT_NAME", std::nullopt },
                       { "CONTENT_TYPE", std::nullopt },
                       { "CONTENT_LENGTH", std::nullopt } },
                     {},
                     post_only },
        intake_case{ "no_request_method",
                     { { "REQUEST_METHOD", std::nullopt } },
                     { supported_request },
                     internal_error },
        intake_case{ "no_script_name",
                     { { "SCRIPT_NAME", std::nullopt } },
                     { supported_request },
                     internal_error },
        intake_case{ "no_content_length",
                     { { "CONTENT_LENGTH", std::nullopt } },
                     { supported_request },
                     internal_error },
        intake_case{ "no_content_type",
                     { { "CONTENT_TYPE", std::nullopt } },
                     { supported_request },
                     internal_error },
        intake_case{ "no_parameters_at_all",
                     { { "REQUEST_METHOD", std::nullopt },
                       { "SCRIPT_NAME", std::nullopt },
                       { "CONTENT_TYPE", std::nullopt },
                       { "CONTENT_LENGTH", std::nullopt },
                       { "SERVER_PROTOCOL", std::nullopt } },
                     {},
                     internal_error },
        intake_case{
            "content_type_with_charset",
            { { "CONTENT_TYPE", "application/json; charset=utf-8" } },
            { supported_request },
            intake_error(4000,
                         "Failed to load JSON content type 'application/json; charset=utf-8'") },
        intake_case{ "content_type_other_case",
                     { { "CONTENT_TYPE", "Application/JSON" } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type 'Application/JSON'") },
        intake_case{ "content_type_empty",
                     { { "CONTENT_TYPE", "" } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type ''") },
        intake_case{ "content_type_with_percent_signs",
                     { { "CONTENT_TYPE", "text/%s%n%d" } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type 'text/%s%n%d'") },
        /* Bytes that are not UTF-8 are each replaced by U+FFFD. */
        intake_case{ "content_type_not_utf8",
                     { { "CONTENT_TYPE", "text/\xff"
                                         "plain" } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type 'text/\xef\xbf\xbd"
                                        "plain'") },
        /* Lengths of 128 and more take four bytes in the parameter stream. */
        intake_case{ "content_type_long",
                     { { "CONTENT_TYPE", long_text } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type '" + long_text + "'") },
        intake_case{ "long_parameter_name",
                     { { "HTTP_X_" + long_text, long_text + long_text } },
                     { supported_request },
                     supported_reply() },
        intake_case{ "many_parameters",
                     { { "HTTP_A", "1" },
                       { "HTTP_B", "" },
                       { "QUERY_STRING", "a=1&b=2" },
                       { "REMOTE_ADDR", "10.0.0.1" },
                       { "DOCUMENT_ROOT", "/usr/html" },
                       { "HTTP_COOKIE", long_text } },
                     { supported_request },
                     supported_reply() }),
    case_name());

// What counts is the text after the last slash, which must be exactly "aimcal.fcgi".
// "/aimcal.fcgi/" has nothing after it and "/aimcal.fcgi/extra" has "extra", so both get no
// output, though the request is still finished. A name with no slash at all is answered with an
// internal error instead.
INSTANTIATE_TEST_SUITE_P(
    script_name, intake_cases,
    testing::Values(
        intake_case{ "deeper_path",
                     { { "SCRIPT_NAME", "/local/aimcal/aimcal.fcgi" } },
                     { supported_request },
                     supported_reply() },
        intake_case{ "long_path",
                     { { "SCRIPT_NAME", "/" + long_text + "/aimcal.fcgi" } },
                     { supported_request },
                     supported_reply() },
        intake_case{
            "extra_path", { { "SCRIPT_NAME", "/aimcal.fcgi/extra" } }, { supported_request }, "" },
        intake_case{
            "other_script", { { "SCRIPT_NAME", "/other.fcgi" } }, { supported_request }, "" },
        intake_case{
            "other_case", { { "SCRIPT_NAME", "/local/AIMCAL.fcgi" } }, { supported_request }, "" },
        intake_case{ "prefix_only",
                     { { "SCRIPT_NAME", "/local/xaimcal.fcgi" } },
                     { supported_request },
                     "" },
        intake_case{
            "trailing_slash", { { "SCRIPT_NAME", "/aimcal.fcgi/" } }, { supported_request }, "" },
        intake_case{ "no_slash",
                     { { "SCRIPT_NAME", "aimcal.fcgi" } },
                     { supported_request },
                     internal_error },
        intake_case{ "empty", { { "SCRIPT_NAME", "" } }, { supported_request }, internal_error },
        /* The other checks come before the script name is looked at. */
        intake_case{ "other_script_bad_content_type",
                     { { "SCRIPT_NAME", "/other.fcgi" }, { "CONTENT_TYPE", "text/plain" } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type 'text/plain'") },
        intake_case{ "other_script_bad_length",
                     { { "SCRIPT_NAME", "/other.fcgi" }, { "CONTENT_LENGTH", "-1" } },
                     { supported_request },
                     internal_error },
        intake_case{ "no_slash_bad_content_type",
                     { { "SCRIPT_NAME", "aimcal.fcgi" }, { "CONTENT_TYPE", "text/plain" } },
                     { supported_request },
                     intake_error(4000, "Failed to load JSON content type 'text/plain'") }),
    case_name());

// The length is read as C reads integers. "0x20" and "040" both mean 32: read as decimal, the
// first would be 0 and give not_json, and the second would be 40, more than the 39 bytes sent.
// Blanks, a plus sign and trailing text are tolerated, and no digits means 0. 4294967296 is 2^32,
// which would become 0 if cut to 32 bits and give not_json, so the internal error shows that it is
// not. Bytes beyond the stated length are ignored.
INSTANTIATE_TEST_SUITE_P(
    content_length, intake_cases,
    testing::Values(
        intake_case{ "zero", { { "CONTENT_LENGTH", "0" } }, { supported_request }, not_json },
        intake_case{
            "no_digits", { { "CONTENT_LENGTH", "abc" } }, { supported_request }, not_json },
        intake_case{ "empty", { { "CONTENT_LENGTH", "" } }, { supported_request }, not_json },
        intake_case{
            "hexadecimal", { { "CONTENT_LENGTH", "0x20" } }, { json_32 + "garbage" }, reply_32 },
        intake_case{ "octal", { { "CONTENT_LENGTH", "040" } }, { json_32 + "garbage" }, reply_32 },
        intake_case{ "digits_then_text",
                     { { "CONTENT_LENGTH", "12abc" } },
                     { json_12 + "garbage" },
                     reply_12 },
        intake_case{
            "leading_blanks", { { "CONTENT_LENGTH", "  12" } }, { json_12 + "garbage" }, reply_12 },
        intake_case{
            "plus_sign", { { "CONTENT_LENGTH", "+12" } }, { json_12 + "garbage" }, reply_12 },
        intake_case{
            "negative", { { "CONTENT_LENGTH", "-1" } }, { supported_request }, internal_error },
        intake_case{ "negative_hexadecimal",
                     { { "CONTENT_LENGTH", "-0x10" } },
                     { supported_request },
                     internal_error },
        intake_case{ "largest_32_bit",
                     { { "CONTENT_LENGTH", "2147483647" } },
                     { supported_request },
                     internal_error },
        intake_case{ "beyond_32_bit",
                     { { "CONTENT_LENGTH", "4294967296" } },
                     { supported_request },
                     internal_error },
        intake_case{ "largest_64_bit",
                     { { "CONTENT_LENGTH", "9223372036854775807" } },
                     { supported_request },
                     internal_error },
        intake_case{ "out_of_range",
                     { { "CONTENT_LENGTH", "99999999999999999999" } },
                     { supported_request },
                     internal_error },
        intake_case{ "out_of_range_negative",
                     { { "CONTENT_LENGTH", "-99999999999999999999" } },
                     { supported_request },
                     internal_error },
        intake_case{ "more_than_sent",
                     { { "CONTENT_LENGTH", std::to_string(supported_request.size() + 1) } },
                     { supported_request },
                     internal_error },
        intake_case{ "far_more_than_sent",
                     { { "CONTENT_LENGTH", "100000" } },
                     { supported_request },
                     internal_error },
        intake_case{ "less_than_sent",
                     { { "CONTENT_LENGTH", std::to_string(supported_request.size()) } },
                     { supported_request + "garbage" },
                     supported_reply() }),
    case_name());

// The body is parsed as text that ends at the first NUL, although CONTENT_LENGTH counts the bytes
// after it too. How the body is split into records must not matter: uneven_records sends 1 byte,
// then 20, then the rest from offset 21. The context has to come back with its percent signs
// untouched.
INSTANTIATE_TEST_SUITE_P(
    body, intake_cases,
    testing::Values(
        intake_case{ "ends_at_nul",
                     {},
                     { supported_request + std::string(1, '\0') + "garbage" },
                     supported_reply() },
        intake_case{ "nul_first", {}, { std::string(1, '\0') + supported_request }, not_json },
        intake_case{
            "one_byte_records", {}, one_byte_pieces(supported_request), supported_reply() },
        intake_case{ "uneven_records",
                     {},
                     { supported_request.substr(0, 1), supported_request.substr(1, 20),
                       supported_request.substr(21) },
                     supported_reply() },
        intake_case{
            "context_with_percent_signs",
            {},
            { R"({"apiVersion": "1.0", "method": "getSupportedVersions", "context": "%s%n%d 100%"})" },
            supported_reply(R"("%s%n%d 100%")") },
        intake_case{ "dispatcher_error",
                     {},
                     { R"({"apiVersion": "2.0", "method": "getSupportedVersions"})" },
                     dispatcher_error(
                         "getSupportedVersions", 7000,
                         "The requested API version is not supported by this implementation.") },
        intake_case{ "not_json", {}, { "apiVersion=1.0&method=getSupportedVersions" }, not_json }),
    case_name());

// Looks at the socket that the running service made. The web server has to be able to connect
// through the owner or the group, and others must not.
TEST(intake, socket_is_for_owner_and_group)
{
    struct stat status;
    ASSERT_EQ(stat(socket_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so none of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
}

// Two peers leave before they can be answered, then a normal request must still be served. If
// SIGPIPE were not handled, it would end this whole test program, not just fail one assertion.
TEST(intake, peer_hanging_up_before_the_reply_does_not_end_the_service)
{
    /*
     * The FastCGI library catches SIGPIPE itself when the process has left it at the default;
     * with the default back, only the intake thread's own handling keeps the service alive.
     */
    struct sigaction default_action = {};
    // The action for a signal belongs to the process, so this also applies to the intake thread.
    // It is not put back, so tests that run later in this process have the default as well.
    default_action.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, nullptr), 0);

    {
        /* Gone right after sending. */
        fcgi_client::connection peer(socket_path, 5000);
        // Sends a complete request, so the intake has a reply to write. The block ends the peer's
        // lifetime without reading that reply.
        ASSERT_TRUE(peer.begin_request());
        ASSERT_TRUE(peer.send_params(post_params(supported_request.size())));
        ASSERT_TRUE(peer.send_stdin(supported_request));
        ASSERT_TRUE(peer.end_stdin());
    }
    {
        /* Not receiving before the request is complete, so writing the reply surely fails. */
        fcgi_client::connection peer(socket_path, 5000);
        // Done before the first record is sent, so that there is no moment at which a reply could
        // still be received.
        peer.stop_receiving();
        ASSERT_TRUE(peer.begin_request());
        ASSERT_TRUE(peer.send_params(post_params(supported_request.size())));
        ASSERT_TRUE(peer.send_stdin(supported_request));
        ASSERT_TRUE(peer.end_stdin());
        /* Still connected while the service takes the request in. */
        ASSERT_TRUE(peer.wait_until_read(5000));
    }

    // Both earlier connections came first, so a correct answer here shows that the intake got past
    // them and still accepts requests.
    fcgi_client::reply reply = fcgi_client::exchange(
        socket_path, post_params(supported_request.size()), { supported_request });
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());
}

// One peer stops in the middle of its request while a second one waits. The second must be served
// once the time limit for the first has passed, and the first must still get a proper end to its
// request.
TEST(intake, stalled_peer_does_not_hold_the_intake)
{
    // Stays open for the whole test, so that it is the intake's time limit that frees the intake
    // and not the peer hanging up.
    fcgi_client::connection stalled(socket_path, 5000);
    ASSERT_TRUE(stalled.begin_request());
    /* Part of a request: the parameters never end. */
    ASSERT_TRUE(stalled.send_params(
        { { "REQUEST_METHOD", "POST" }, { "SCRIPT_NAME", "/aimcal.fcgi" } }, false));
    // Makes sure that the intake has taken in the partial request before the second peer connects.
    // Otherwise the second could be served first and the test would prove nothing.
    ASSERT_TRUE(stalled.wait_until_read(5000)) << "the intake is busy with the stalled peer";

    /* Waits for the bound of the stalled connection to pass, with room to spare. */
    const int patience_ms = (2 * FCGI_IO_TIMEOUT_SECONDS + 5) * 1000;
    // The limit is twice the intake's I/O timeout plus 5 seconds, in milliseconds: a timeout of 3
    // seconds would give (2 * 3 + 5) * 1000 = 11000. It follows the constant, so changing the
    // timeout needs no change here.
    fcgi_client::reply reply = fcgi_client::exchange(
        socket_path, post_params(supported_request.size()), { supported_request }, patience_ms);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());

    /*
     * The bound ended the stalled peer's parameters; the request was finished as what had
     * arrived, which has no CONTENT_LENGTH.
     */
    fcgi_client::reply stalled_reply = stalled.read_reply();
    // Read only now, after the second peer has been served; the reply has been waiting on the
    // connection that was kept open.
    EXPECT_TRUE(stalled_reply.ended);
    EXPECT_EQ(stalled_reply.out, internal_error);

    // Opened after both replies have arrived, so the handling of the stalled peer is behind us. A
    // peer that runs into the time limit must not be logged as a failure to accept.
    const log_file log(log_path);
    EXPECT_EQ(log.count_containing("Failed to accept the fcgi request"), 0u) << log.text();
}

} // namespace
