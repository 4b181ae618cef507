/*
 * The FastCGI intake, in process: fcgi_init() starts the real intake thread on a unix socket in a
 * fresh directory, and the tests talk to it with the real FastCGI protocol as the web server
 * would.  The thread cannot be stopped, so there is one per test program.
 */
#include <fastcgi.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "intake/fcgi_intake.h"
#include "intake/fcgi_pending.h"
#include "intake/fcgi_socket.h"
#include "calibration_api_texts.h"
#include "fcgi_client.h"
#include "log_capture.h"
#include "table_cases.h"

namespace {

using fcgi_client::cgi_params;

// These three paths stay empty until SetUp() of intake_environment fills them, which happens after
// the static constants and the parameter tables of this program are built. Only code that runs
// inside a test may therefore read them; a table entry that used socket_path would hold an empty
// path.
std::string temp_dir;
std::string socket_path;
std::string log_path;

// gtest runs SetUp() once before the first test and TearDown() once after the last, so every test
// shares one intake thread, one socket and one growing log file. A fatal assertion in SetUp()
// keeps gtest from running the tests at all, which matters because without fcgi_init() each of
// them would only fail to connect.
class intake_environment : public testing::Environment {
public:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        // g_dir_make_tmp() replaces the XXXXXX and creates the directory, so parallel runs do not
        // share a socket. It sets error only when it returns null, which is why the message is
        // read in that case alone.
        g_autofree gchar *dir = g_dir_make_tmp("aimcal-intake-XXXXXX", &error);
        ASSERT_NE(dir, nullptr) << error->message;
        // This copies the text, as dir is freed when SetUp() returns while the path is needed
        // until TearDown().
        temp_dir = dir;
        socket_path = temp_dir + "/fcgi.sock";
        log_path = temp_dir + "/syslog";
        // sun_path of a Linux unix address holds 108 bytes with the terminating NUL, so 107
        // characters are the most that fit. raw_peer relies on this check: it copies size() + 1
        // bytes into sun_path without looking at the length again.
        ASSERT_LT(socket_path.size(), 108u) << "too long for a unix socket address";
        /* The log of this program goes to the file (simsyslog is linked in). */
        g_setenv("SIMCAM_SYSLOG_FILE", log_path.c_str(), TRUE);
        // Both variables are set before fcgi_init() starts its thread, since changing the
        // environment while another thread may be reading it is not safe.
        g_setenv("FCGI_SOCKET_NAME", socket_path.c_str(), TRUE);
        ASSERT_TRUE(fcgi_init());
    }

    void TearDown() override
    {
        // g_rmdir() removes only an empty directory, so the socket and the log have to go first.
        // The intake thread is still running here; unlinking takes away the names, not the open
        // socket.
        g_unlink(socket_path.c_str());
        g_unlink(log_path.c_str());
        g_rmdir(temp_dir.c_str());
    }
};

// The initialiser registers the environment during static initialisation, before main() runs.
// gtest owns the object from then on and deletes it, so nothing here may do so.
testing::Environment *const environment = testing::AddGlobalTestEnvironment(new intake_environment);

// Objects of one source file are initialised in the order they are defined, so this has to stay
// above internal_error, not_json and the other constants built from it.
const std::string header = "Content-Type: application/json\r\n\r\n";

/* The intake's own error replies name no version and no method. */
std::string intake_error(int code, const std::string &message)
{
    // The tests compare replies byte for byte, so blanks, line breaks and the missing newline
    // after the last brace all count. The message goes in without JSON escaping, so it must not
    // hold a quote, a backslash or a control character.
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

// The tables expect this for a missing parameter, a script name without a slash, and a length that
// is negative, beyond the bound or larger than the body sent.
const std::string internal_error = intake_error(8000, "Internal error");

std::string dispatcher_error(const std::string &method, int code, const std::string &message)
{
    // Unlike intake_error(), the method can be named here, because these errors arise once the
    // JSON text has been handed on.
    return header + calibration_api::error_reply(method, code, message);
}

// Also the reply to a body that is empty as text: a CONTENT_LENGTH of 0 or without digits, or a
// NUL as the first byte, ends up here just as plain non-JSON text does.
const std::string not_json = dispatcher_error("", 4000, "Failed to load JSON from HTTP POST data");

// This reply has a shape of its own, on one line with neither a code nor a method, so
// intake_error() cannot build it.
const std::string post_only =
    "Content-Type: application/json\r\n\r\n{\"errorMsg\": \"Please use HTTP post\"}";

// The request that most tests send. Its size is also the CONTENT_LENGTH they announce, and the
// answer they expect to it is supported_reply().
const std::string supported_request = calibration_api::request("getSupportedVersions");

// dumped_context is the JSON text as the reply shows it, with its own quotes: the context %s%n%d
// 100% is passed as "%s%n%d 100%" including the quote characters. It is left out for a request
// without a context.
std::string supported_reply(const std::string &dumped_context = "")
{
    return header + calibration_api::supported_versions_reply(dumped_context);
}

/* Changes to a good POST: a value replaces the parameter (or adds it), std::nullopt removes it. */
using param_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Builds the five parameters of a good POST and then applies the changes in their order. A change
// to CONTENT_LENGTH wins over body_length, which is how the cases announce another length than
// they send.
cgi_params post_params(size_t body_length, const param_changes &changes = {})
{
    cgi_params params = {
        { "REQUEST_METHOD", "POST" },           { "SCRIPT_NAME", "/aimcal.fcgi" },
        { "CONTENT_TYPE", "application/json" }, { "CONTENT_LENGTH", std::to_string(body_length) },
        { "SERVER_PROTOCOL", "HTTP/1.1" },
    };
    for (const auto &change : changes) {
        // The search runs anew for each change, since erase() and emplace_back() can invalidate
        // iterators into the vector. Names are compared exactly, and at ends up at end() when the
        // name is absent.
        auto at = params.begin();
        while (at != params.end() && at->first != change.first)
            ++at;
        // std::nullopt and an empty string are different things: the first leaves the parameter
        // out, the second sends it with a value of zero length. For CONTENT_TYPE the replies
        // differ too, an internal error for the missing one and error 4000 naming '' for the empty
        // one. Removing a parameter that is not there does nothing.
        if (!change.second) {
            if (at != params.end())
                params.erase(at);
        } else if (at != params.end()) {
            at->second = *change.second;
        } else {
            // A name that is not among the five is appended, as with HTTP_A or QUERY_STRING, so
            // the good parameters keep their places at the front.
            params.emplace_back(change.first, *change.second);
        }
    }
    return params;
}

struct intake_case {
    const char *name;
    // Applied by post_params() on top of a CONTENT_LENGTH that equals the sum of all body pieces,
    // so a case without changes is a consistent request.
    param_changes changes;
    std::vector<std::string> body; /* one STDIN record each */
    std::string expected;          /* every STDOUT byte; empty: no output at all */
};

// gtest finds this through the namespace of the type and prints the case name on a failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const intake_case &c, std::ostream *out)
{
    *out << c.name;
}

// The fixture holds no state. Its one test body serves four tables, for the parameters, the script
// name, the content length and the body, so a new case needs only a table entry.
class intake_cases : public testing::TestWithParam<intake_case> {};

TEST_P(intake_cases, reply_byte_for_byte)
{
    const intake_case &c = GetParam();
    // The announced length covers all pieces together: three records of 1, 20 and 30 bytes give a
    // CONTENT_LENGTH of 51.
    size_t body_length = 0;
    for (const auto &piece : c.body)
        body_length += piece.size();

    fcgi_client::reply reply = fcgi_client::exchange(socket_path,
                                                     post_params(body_length, c.changes), c.body);
    // This holds for the cases with an empty expected text as well. There it is the only sign that
    // tells a request finished without output from a connection that was simply dropped.
    EXPECT_TRUE(reply.ended) << "the request is always finished";
    EXPECT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.out, c.expected);
    EXPECT_EQ(reply.err, "");
}

const std::string long_text(300, 'x');
/* 32 and 12 bytes of JSON, followed by bytes that would spoil them if they were read. */
const std::string json_32 = R"({"apiVersion":"1.0","method":""})";
// The text lacks apiVersion, so the reply names that key only if exactly these 12 bytes were
// parsed. Had the garbage behind them been read too, the JSON would not load and the reply would
// be error 4000 instead of 4001.
const std::string json_12 = R"({"method":1})";
// The method in json_32 is the empty string and the message ends with the method's name, so the
// blank at its end belongs to the expected bytes.
const std::string reply_32 = dispatcher_error("", 8002,
                                              "Could not find implementation for method ");
const std::string reply_12 = dispatcher_error("", 4001,
                                              "Failed to find key 'apiVersion' in JSON input");

/* The versions request padded with blanks to SIZE bytes. */
std::string padded_to(size_t size)
{
    // size must not be smaller than the request: the unsigned subtraction would wrap round and the
    // string constructor would throw. JSON allows blanks after the value, so the padded text still
    // gets the ordinary reply.
    return supported_request + std::string(size - supported_request.size(), ' ');
}

std::vector<std::string> one_byte_pieces(const std::string &text)
{
    std::vector<std::string> pieces;
    // Each piece becomes a STDIN record of its own, so the intake has to join as many records as
    // the request has bytes. The constructor arguments are the count and then the character.
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

// The method is decided first: get_needs_nothing_else lacks every parameter the later checks use
// and still gets the POST-only reply. A missing method is an internal error, while an empty or
// lower-case one is merely not POST. The content type must match exactly, without a charset or
// other letter case, and comes back in the message as sent, percent signs included, so it must
// never serve as a format string.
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

// What counts is the text after the last slash, and it must equal aimcal.fcgi exactly.
// "/aimcal.fcgi/extra" leaves "extra", "/aimcal.fcgi/" leaves nothing and "/local/xaimcal.fcgi"
// leaves a longer name, so all three are finished without output. A name with no slash at all is
// an internal error instead of a silent end.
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

// The number is read as C does with base 0: 0x20 and 040 are both 32, blanks and a plus sign may
// lead, text after the digits is ignored, and no digits mean 0. The garbage after json_32 and
// json_12 shows that reading stops exactly there. 4294967296 is 2 to the 32nd; cut to 32 bits it
// would become 0 and give the not_json reply, so the internal error shows that the full value is
// checked.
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
        intake_case{ "at_the_body_bound",
                     { { "CONTENT_LENGTH", std::to_string(FCGI_BODY_MAX_BYTES) } },
                     { padded_to(FCGI_BODY_MAX_BYTES) },
                     supported_reply() },
        /* Sent whole, and still refused before any of it is read. */
        intake_case{ "beyond_the_body_bound",
                     { { "CONTENT_LENGTH", std::to_string(FCGI_BODY_MAX_BYTES + 1) } },
                     { padded_to(FCGI_BODY_MAX_BYTES + 1) },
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

// These cases announce the true size of what they send, so only the content decides. The body is
// treated as text that ends at the first NUL: garbage behind one is ignored, and a NUL in front
// leaves an empty text. Record boundaries carry no meaning, whether the request comes in single
// bytes or in pieces of 1, 20 and the remaining bytes. Percent signs in the context must return
// unchanged.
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

TEST(intake, socket_is_for_owner_and_group)
{
    struct stat status;
    ASSERT_EQ(stat(socket_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask keeps the set-id and sticky bits along with the permissions, so equality with 0660
    // also shows that none of those is set. On Linux, connecting to a unix socket needs write
    // permission on it, so others are kept out.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
}

TEST(intake, peer_hanging_up_before_the_reply_does_not_end_the_service)
{
    /*
     * The FastCGI library catches SIGPIPE itself when the process has left it at the default;
     * with the default back, only the intake thread's own handling keeps the service alive.
     */
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    // A signal's disposition belongs to the whole process, so setting it here reaches the intake
    // thread as well. If that thread let SIGPIPE through, the signal would end this entire test
    // program and not just fail one check.
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, nullptr), 0);

    {
        /* Gone right after sending. */
        fcgi_client::connection peer(socket_path, 5000);
        // The connection lives only in this block. Leaving the block drops it without reading, so
        // the reply may find nobody there.
        ASSERT_TRUE(peer.begin_request());
        ASSERT_TRUE(peer.send_params(post_params(supported_request.size())));
        ASSERT_TRUE(peer.send_stdin(supported_request));
        ASSERT_TRUE(peer.end_stdin());
    }
    {
        /* Not receiving before the request is complete, so writing the reply surely fails. */
        fcgi_client::connection peer(socket_path, 5000);
        peer.stop_receiving();
        ASSERT_TRUE(peer.begin_request());
        ASSERT_TRUE(peer.send_params(post_params(supported_request.size())));
        ASSERT_TRUE(peer.send_stdin(supported_request));
        ASSERT_TRUE(peer.end_stdin());
        /* Still connected while the service takes the request in. */
        ASSERT_TRUE(peer.wait_until_read(5000));
    }

    // An ordinary exchange after both lost peers shows that the intake thread went on to accept
    // and answer the next connection.
    fcgi_client::reply reply = fcgi_client::exchange(
        socket_path, post_params(supported_request.size()), { supported_request });
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());
}

/* Everything of one record, with any version, type, request id and padding. */
std::string raw_record(unsigned version, unsigned type, unsigned request_id,
                       const std::string &content, size_t padding = 0)
{
    // The eight header bytes are the version, the type, the request id and the content length,
    // each of these two with the high byte first, then the padding length and a reserved zero. A
    // begin record for request 1 starts 01 01 00 01 00 08 00 00. Content may be at most 65535
    // bytes and padding at most 255: beyond that the header would hold only the low bits while all
    // the bytes still followed.
    std::string out;
    out += static_cast<char>(version);
    out += static_cast<char>(type);
    out += static_cast<char>((request_id >> 8) & 0xff);
    out += static_cast<char>(request_id & 0xff);
    out += static_cast<char>((content.size() >> 8) & 0xff);
    out += static_cast<char>(content.size() & 0xff);
    out += static_cast<char>(padding);
    out += '\0';
    out += content;
    out += std::string(padding, '\0');
    return out;
}

std::string beginning(unsigned role = FCGI_RESPONDER, unsigned flags = 0, unsigned request_id = 1)
{
    // The body of a begin record is always eight bytes: two for the role, one for the flags and
    // five reserved zeros. With the header that makes 16 bytes on the wire.
    std::string body(8, '\0');
    body[0] = static_cast<char>((role >> 8) & 0xff);
    body[1] = static_cast<char>(role & 0xff);
    body[2] = static_cast<char>(flags);
    return raw_record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, request_id, body);
}

std::string params_records(const cgi_params &params)
{
    // The empty record is what ends the parameter stream; without it the intake would go on
    // waiting for more parameters.
    return fcgi_client::encode_record(FCGI_PARAMS, fcgi_client::encode_pairs(params)) +
           fcgi_client::encode_record(FCGI_PARAMS, "");
}

std::string body_records(const std::string &body)
{
    // As with the parameters, the empty record marks the end of the stream. For an empty body the
    // first record is already such an end.
    return fcgi_client::encode_record(FCGI_STDIN, body) +
           fcgi_client::encode_record(FCGI_STDIN, "");
}

/* A whole good request, as the web server sends it. */
std::string whole_request(unsigned flags = 0)
{
    // flags go into the begin record only; the one other value used is FCGI_KEEP_CONN, which asks
    // the service to leave the connection open.
    return beginning(FCGI_RESPONDER, flags) +
           params_records(post_params(supported_request.size())) + body_records(supported_request);
}

/* A four-byte length of a name-value pair. */
std::string long_length(uint32_t length)
{
    std::string out(4, '\0');
    // The top bit of the first byte marks the four-byte form, which leaves 31 bits for the length.
    // 200 becomes 80 00 00 c8 and 0x40000000 becomes c0 00 00 00. Unlike a normal encoder, this
    // uses the long form for small lengths too.
    out[0] = static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    out[1] = static_cast<char>((length >> 16) & 0xff);
    out[2] = static_cast<char>((length >> 8) & 0xff);
    out[3] = static_cast<char>(length & 0xff);
    return out;
}

// Called after a test has upset or occupied the service, to show on a fresh connection that it
// still answers. The checks do not stop the test, so the caller's remaining ones still run.
void expect_served()
{
    fcgi_client::reply reply = fcgi_client::exchange(
        socket_path, post_params(supported_request.size()), { supported_request });
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());
}

/* A plain socket to the intake, for what fcgi_client leaves out: not waiting, hanging up. */
struct raw_peer {
    // Stays -1 when the socket could not be made or connected, so callers have to check it before
    // they use it.
    int fd = -1;
    // With SOCK_NONBLOCK in flags, connect() fails at once when the listener's queue is full,
    // where a blocking socket would wait and hide that.
    explicit raw_peer(int flags = 0)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The extra byte is the terminating NUL. It fits because SetUp() has made sure that the
        // path is shorter than 108 bytes.
        memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            // Reset so that the destructor does not close the same number again, which could by
            // then belong to another file.
            fd = -1;
        }
    }
    ~raw_peer()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time. This is why the tests keep many peers
    // in a vector of unique_ptr.
    raw_peer(const raw_peer &) = delete;
    raw_peer &operator=(const raw_peer &) = delete;

    /* Everything, or as much as the intake takes before it closes. */
    void send_all(const std::string &bytes) const
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE. The error is not reported, because a refused peer may well be cut off
            // before all its bytes are out; the tests judge by the reply and the log.
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }
};

struct raw_reply {
    std::string out; /* every FCGI_STDOUT byte */
    // When both this and timed_out are false, the service closed the connection without finishing
    // the request, which is what a refusal looks like to the peer.
    bool ended = false;
    bool timed_out = false;
};

/* Reads a raw connection to its end, each wait bounded by 5 s, and takes its records apart. */
raw_reply read_raw_reply(int fd)
{
    raw_reply reply;
    std::string bytes;
    char chunk[4096];
    for (;;) {
        struct pollfd entry = { fd, POLLIN, 0 };
        // Only a result of 0 is the time limit. A hang-up also wakes poll(), and recv() below then
        // reports it by returning 0 or an error.
        if (poll(&entry, 1, 5000) == 0) {
            reply.timed_out = true;
            break;
        }
        /* A connection closed with bytes unread ends in ECONNRESET: also its end. */
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    size_t at = 0;
    // Records are taken only when complete: first the header has to be there, then everything it
    // announces. at moves on by whole records that fit, so the subtraction cannot wrap, and a
    // piece cut off at the end is dropped.
    while (bytes.size() - at >= FCGI_HEADER_LEN) {
        // Without the cast a length byte of 128 or more would turn negative where char is signed.
        auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        // Length bytes of 01 and 2c give 300 bytes of content; with a padding byte of 4 the record
        // takes 8 + 300 + 4 = 312 bytes. The padding has to be counted, or the next header would
        // be looked for too early.
        size_t content = (static_cast<size_t>(byte(4)) << 8) | byte(5);
        size_t record = FCGI_HEADER_LEN + content + byte(6);
        if (bytes.size() - at < record)
            break;
        if (byte(1) == FCGI_STDOUT)
            reply.out += bytes.substr(at + FCGI_HEADER_LEN, content);
        if (byte(1) == FCGI_END_REQUEST)
            reply.ended = true;
        at += record;
    }
    return reply;
}

// The start of every refusal line in the log. Tests count it alone for refusals of any kind, or
// append a reason and the closing bracket for one exact line.
const char refusal_prefix[] = "warning Refused the fcgi request (";

struct refusal_case {
    const char *name;
    std::string bytes;    /* what the peer sends, at once */
    std::string reason;   /* in the log line */
    // False unless a case says otherwise; needed where the refusal comes from the end of the input
    // and not from a bad record.
    bool hang_up = false; /* the peer then stops sending */
};

void PrintTo(const refusal_case &c, std::ostream *out)
{
    *out << c.name;
}

class refused_requests : public testing::TestWithParam<refusal_case> {};

TEST_P(refused_requests, are_closed_unanswered_and_logged_once)
{
    const refusal_case &c = GetParam();
    const log_file log(log_path);
    // The log grows over the whole program, so refusals of earlier tests are in it already and
    // only the difference counts.
    const size_t refusals = log.count_prefix(refusal_prefix);

    raw_peer peer;
    ASSERT_GE(peer.fd, 0);
    peer.send_all(c.bytes);
    if (c.hang_up) {
        // Only the sending half is shut. The peer can still read, so it sees whether a reply comes
        // and when the service closes.
        ASSERT_EQ(shutdown(peer.fd, SHUT_WR), 0);
    }
    // Reading to the end of the connection comes before the log checks, so these look at the log
    // only after the service has dealt with the peer.
    raw_reply reply = read_raw_reply(peer.fd);
    EXPECT_FALSE(reply.ended);
    EXPECT_FALSE(reply.timed_out) << "the service closed the connection";
    EXPECT_EQ(reply.out, "");

    EXPECT_EQ(log.count_prefix(refusal_prefix), refusals + 1) << log.text();
    // This count is for the whole log and not a difference, so a reason may occur only once in a
    // run of the program. Two cases with the same reason would make the later one fail.
    EXPECT_EQ(log.count(refusal_prefix + c.reason + ")"), 1u) << log.text();
    expect_served();
}

// Two lengths of 1073741824 and no data behind them. Their sum is 2147483648, one more than a
// signed 32-bit number holds, so a careless addition of the two could overflow.
const std::string huge_pair = long_length(0x40000000) + long_length(0x40000000);
const std::string get_values_record = raw_record(FCGI_VERSION_1, FCGI_GET_VALUES,
                                                 FCGI_NULL_REQUEST_ID, huge_pair);
const std::string good_params = params_records(post_params(supported_request.size()));
// Longer than one record can carry. As the value of HTTP_X it encodes to 1 + 4 + 6 + 70000 = 70011
// bytes, which the case splits into records of 65535 and 4476 bytes. The second one takes the
// parameters past the bound of 65536.
const std::string long_value(70000, 'v');

// The numbers in the reasons follow from the bytes sent. Lengths of 4 and 200 need 204 bytes where
// only the 14 of "NAME0123456789" follow. A first byte of 0x85 promises a four-byte length, but
// the stream ends after two bytes. The peer that hangs up has sent a begin record of 16 bytes and
// a parameter record of 8 + 4, hence 28.
INSTANTIATE_TEST_SUITE_P(
    records, refused_requests,
    testing::Values(
        /* 48 bytes: lengths of a gigabyte each in a record of eight bytes. */
        refusal_case{ "parameter_lengths_far_beyond_the_record",
                      beginning() + fcgi_client::encode_record(FCGI_PARAMS, huge_pair) +
                          fcgi_client::encode_record(FCGI_PARAMS, "") + body_records(""),
                      "a parameter's lengths (1073741824 and 1073741824 bytes) go beyond the 0 "
                      "bytes that follow them" },
        refusal_case{ "value_longer_than_sent",
                      beginning() +
                          fcgi_client::encode_record(FCGI_PARAMS, std::string(1, '\4') +
                                                                      long_length(200) +
                                                                      "NAME0123456789") +
                          fcgi_client::encode_record(FCGI_PARAMS, ""),
                      "a parameter's lengths (4 and 200 bytes) go beyond the 14 bytes that follow "
                      "them" },
        refusal_case{ "lengths_cut_off",
                      beginning() + fcgi_client::encode_record(FCGI_PARAMS, "\x85\x01") +
                          fcgi_client::encode_record(FCGI_PARAMS, ""),
                      "a parameter's lengths cut off after 2 bytes of parameters" },
        refusal_case{
            "parameters_beyond_the_bound",
            beginning() +
                fcgi_client::encode_record(
                    FCGI_PARAMS,
                    fcgi_client::encode_pairs({ { "HTTP_X", long_value } }).substr(0, 65535)) +
                fcgi_client::encode_record(
                    FCGI_PARAMS,
                    fcgi_client::encode_pairs({ { "HTTP_X", long_value } }).substr(65535)),
            "parameters beyond 65536 bytes" },
        refusal_case{ "management_record_amid_the_parameters", beginning() + get_values_record,
                      "a record of type 9 for request 0 amid the parameters" },
        /* Read as the body would have been, this record ended the service just the same. */
        refusal_case{ "management_record_amid_the_body",
                      beginning() + good_params + get_values_record +
                          body_records(supported_request),
                      "a record of type 9 for request 0 amid the body" },
        refusal_case{ "parameters_before_the_beginning",
                      good_params + body_records(supported_request),
                      "a record of type 4 for request 1 where the request begins" },
        refusal_case{ "other_protocol_version",
                      raw_record(2, FCGI_BEGIN_REQUEST, 1, std::string(8, '\0')),
                      "a record of FastCGI version 2" },
        refusal_case{ "beginning_of_the_wrong_size",
                      raw_record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 1, std::string(4, '\0')),
                      "a request beginning of 4 bytes for request 1" },
        refusal_case{ "authorizer_role", beginning(FCGI_AUTHORIZER) + good_params,
                      "role 2, not the responder's" },
        refusal_case{ "second_request_on_the_connection",
                      beginning() + beginning(FCGI_RESPONDER, 0, 2) + good_params,
                      "a record of type 1 for request 2 amid the parameters" },
        refusal_case{ "stream_of_another_request",
                      beginning() + good_params +
                          raw_record(FCGI_VERSION_1, FCGI_STDIN, 2, supported_request),
                      "a record of type 5 for request 2 amid the body" },
        refusal_case{ "aborted_by_the_web_server",
                      beginning() + good_params +
                          raw_record(FCGI_VERSION_1, FCGI_ABORT_REQUEST, 1, ""),
                      "the web server aborted the request" },
        refusal_case{ "peer_gone_before_the_parameters_end",
                      beginning() + fcgi_client::encode_record(FCGI_PARAMS, "\x01\x01"
                                                                            "AB"),
                      "the peer closed the connection after 28 bytes", true }),
    case_name());

TEST(intake, padded_records_are_read)
{
    fcgi_client::connection peer(socket_path, 5000);
    std::string pairs = fcgi_client::encode_pairs(post_params(supported_request.size()));
    // Each record carries padding, even the empty ones that end a stream, and 255 is the most that
    // the padding byte can announce. If the intake left any of it unread, it would take the next
    // header from the wrong place.
    ASSERT_TRUE(peer.send_raw(
        beginning() + raw_record(FCGI_VERSION_1, FCGI_PARAMS, 1, pairs, 7) +
        raw_record(FCGI_VERSION_1, FCGI_PARAMS, 1, "", 3) +
        raw_record(FCGI_VERSION_1, FCGI_STDIN, 1, supported_request.substr(0, 9), 255) +
        raw_record(FCGI_VERSION_1, FCGI_STDIN, 1, supported_request.substr(9), 1) +
        raw_record(FCGI_VERSION_1, FCGI_STDIN, 1, "", 5)));
    fcgi_client::reply reply = peer.read_reply();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());
}

TEST(intake, silent_connections_are_let_go_at_the_first_byte_bound)
{
    static_assert(FCGI_FIRST_BYTE_TIMEOUT_MS < 1000, "a silent connection costs well under 1 s");
    const log_file log(log_path);
    const std::string silent_line = std::string(refusal_prefix) + "nothing arrived within " +
                                    std::to_string(FCGI_FIRST_BYTE_TIMEOUT_MS) + " ms)";
    // Counted first, so that lines from connections of earlier tests do not matter.
    const size_t before = log.count(silent_line);

    const int count = 3;
    std::vector<std::unique_ptr<fcgi_client::connection>> silent;
    for (int i = 0; i < count; ++i) {
        silent.push_back(std::make_unique<fcgi_client::connection>(socket_path, 5000));
        ASSERT_TRUE(silent.back()->is_open());
    }
    // An ordinary request has to be answered even though three connections that send nothing were
    // made before it.
    expect_served();
    for (auto &peer : silent) {
        fcgi_client::reply reply = peer->read_reply();
        EXPECT_FALSE(reply.ended);
        EXPECT_FALSE(reply.timed_out) << "the service closed the silent connection";
    }
    // One line for each silent connection, looked up only after every one of them has been read to
    // its end.
    EXPECT_EQ(log.count(silent_line), before + count) << log.text();
}

TEST(intake, connections_wait_their_turn_while_a_request_is_answered)
{
    /* The intake is busy with a request whose body is still on its way. */
    fcgi_client::connection busy(socket_path, 5000);
    ASSERT_TRUE(busy.begin_request());
    ASSERT_TRUE(busy.send_params(post_params(supported_request.size())));
    ASSERT_TRUE(busy.send_stdin(supported_request.substr(0, 10)));
    // Without this wait the peers below might be connected before the intake has taken up the busy
    // request, and the test would not show what it is meant to.
    ASSERT_TRUE(busy.wait_until_read(5000)) << "the intake is reading the busy request";

    /* As many as a web server of the camera has at once; none waits to connect. */
    const int waiting = 32;
    std::vector<std::unique_ptr<raw_peer>> peers;
    for (int i = 0; i < waiting; ++i) {
        // Non-blocking, so a full queue fails the assertion below at once; a blocking connect()
        // would just wait for room.
        peers.push_back(std::make_unique<raw_peer>(SOCK_NONBLOCK));
        ASSERT_GE(peers.back()->fd, 0) << "connection " << i << ": " << g_strerror(errno);
        const std::string request = whole_request();
        // The whole request has to go out in a single send(), as a non-blocking socket could take
        // only part of it. It is small enough for the socket's buffer, so it waits there until the
        // intake comes to it.
        ASSERT_EQ(send(peers.back()->fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }

    // Only now can the busy request be completed, after all 32 others have connected and sent
    // theirs.
    ASSERT_TRUE(busy.send_stdin(supported_request.substr(10)));
    /* The intake may have answered and closed as soon as the body was complete. */
    busy.end_stdin();
    fcgi_client::reply reply = busy.read_reply();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());

    // Every waiting peer must get its own full reply, which shows that none was dropped or refused
    // while it queued.
    for (const auto &peer : peers) {
        raw_reply waited = read_raw_reply(peer->fd);
        EXPECT_TRUE(waited.ended);
        EXPECT_EQ(waited.out, supported_reply());
    }
}

/* Whether the service has closed the connection (without reading what is there). */
bool closed_by_service(int fd)
{
    struct pollfd entry = { fd, POLLIN, 0 };
    // A time limit of 0 only asks for the present state. Nothing to read and no hang-up means that
    // the connection is still open.
    if (poll(&entry, 1, 0) <= 0)
        return false;
    char byte;
    // MSG_PEEK leaves a byte that is there for a later reader. 0 is an orderly close and a
    // negative result a reset; a waiting byte counts as not closed.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST(intake, incomplete_connections_do_not_hold_a_whole_request_behind_them)
{
    /* Ahead of the request: one that sends nothing, one stopped amid its parameters. */
    raw_peer silent;
    raw_peer stalled;
    ASSERT_GE(silent.fd, 0);
    ASSERT_GE(stalled.fd, 0);
    // The first 20 bytes of the parameters are a record header of 8 and 12 bytes of content, so
    // the peer stops in the middle of a record.
    stalled.send_all(beginning() + good_params.substr(0, 20));
    expect_served();
    // expect_served() alone would also pass if the intake first waited until the stalled peer ran
    // out of time. That this one is still open shows that the answer did not wait for it. The
    // silent peer is not checked, since its much shorter bound may have passed already.
    EXPECT_FALSE(closed_by_service(stalled.fd)) << "answered while the stalled one still waits";
}

TEST(intake, pending_connections_are_bounded_and_the_oldest_let_go)
{
    const log_file log(log_path);
    const size_t let_go = log.count_containing("let go for a newer one");
    // Sixteen more than the service keeps, so at least the sixteen oldest have to be let go.
    const int count = FCGI_PENDING_CONNECTIONS + 16;
    std::vector<std::unique_ptr<raw_peer>> stalled;
    for (int i = 0; i < count; ++i) {
        stalled.push_back(std::make_unique<raw_peer>(SOCK_NONBLOCK));
        ASSERT_GE(stalled.back()->fd, 0) << "connection " << i;
        // A begin record alone is not a complete request, so each connection stays pending and
        // none ends by being answered.
        stalled.back()->send_all(beginning());
    }
    // The connection of this request is one more newcomer and may push out another stalled peer,
    // which is why the count below is checked as a minimum.
    expect_served();
    /* Those let go are the first ones, and the service holds no more than its bound. */
    EXPECT_GE(log.count_containing("let go for a newer one"), let_go + 16) << log.text();
    EXPECT_TRUE(closed_by_service(stalled.front()->fd));
    EXPECT_FALSE(closed_by_service(stalled.back()->fd));
}

struct trickle_case {
    const char *name;
    std::string at_once;  /* sent as the peer connects */
    std::string trickled; /* then one byte at a time */
};

void PrintTo(const trickle_case &c, std::ostream *out)
{
    *out << c.name;
}

class trickling_peers : public testing::TestWithParam<trickle_case> {};

TEST_P(trickling_peers, are_cut_off_at_the_request_bound)
{
    const trickle_case &c = GetParam();
    const log_file log(log_path);
    const std::string bound_line = std::string(refusal_prefix) + "not complete within " +
                                   std::to_string(FCGI_REQUEST_TIMEOUT_SECONDS) + " s)";
    // Both cases of this suite produce the same line, so the count is compared with the one before
    // the test.
    const size_t before = log.count(bound_line);

    /*
     * A byte every 200 ms keeps any one wait short; the whole request would take longer than the
     * trickle goes on, so only a bound on the request as a whole ends it.
     */
    const int pause_ms = 200;
    // One byte every 200 ms makes 5 a second, so this gives 12.5 bytes for each second of the
    // bound and lets the trickle last 2.5 times as long as the service may allow.
    const size_t most = static_cast<size_t>(2.5 * FCGI_REQUEST_TIMEOUT_SECONDS * 1000 / pause_ms);
    // Keeps the loop's substr() within the text and makes sure that the request cannot be
    // completed by the trickle, which would end it with a reply instead of at the bound.
    ASSERT_GT(c.trickled.size(), most);
    fcgi_client::connection peer(socket_path, 5000);
    ASSERT_TRUE(peer.send_raw(c.at_once));
    bool cut = false;
    for (size_t i = 0; i < most && !cut; ++i) {
        g_usleep(pause_ms * 1000);
        // A failed send is how the peer learns that the service has closed the connection; the
        // loop stops there.
        cut = !peer.send_raw(c.trickled.substr(i, 1));
    }
    EXPECT_TRUE(cut) << "the service let the trickle go on";
    EXPECT_EQ(log.count(bound_line), before + 1) << log.text();
    expect_served();
}

/* A body that the trickle cannot finish: the request padded with blanks. */
const std::string padded_request = supported_request + std::string(300, ' ');

// The cases differ in where the trickle starts, in the parameters or only in the body. In both,
// the announced length matches the padded body, so nothing but the time can be the reason for the
// cut.
INSTANTIATE_TEST_SUITE_P(
    phases, trickling_peers,
    testing::Values(trickle_case{ "parameters", beginning(),
                                  params_records(post_params(padded_request.size())) +
                                      body_records(padded_request) },
                    trickle_case{ "body",
                                  beginning() + params_records(post_params(padded_request.size())),
                                  body_records(padded_request) }),
    case_name());

TEST(intake, nothing_is_read_after_the_reply)
{
    /* The body announced is complete; the peer goes on sending far more. */
    fcgi_client::connection peer(socket_path, 5000);
    ASSERT_TRUE(peer.begin_request());
    ASSERT_TRUE(peer.send_params(post_params(supported_request.size())));
    ASSERT_TRUE(peer.send_stdin(supported_request));
    // The empty STDIN record has not been sent at this point. The reply comes all the same,
    // because the intake stops reading once CONTENT_LENGTH bytes have arrived.
    fcgi_client::reply reply = peer.read_reply();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, supported_reply());

    /* 64 MiB: far more than the connection holds unread. */
    const std::string more(65535, 'x');
    // 1024 records of 65535 bytes would have to be read by someone to go out in full. A send that
    // fails before that shows that the service no longer takes input from this connection.
    bool refused = false;
    for (int i = 0; i < 1024 && !refused; ++i)
        refused = !peer.send_stdin(more);
    EXPECT_TRUE(refused) << "the service went on reading after its reply";
    expect_served();
}

TEST(intake, connection_is_closed_after_the_reply_even_when_asked_to_stay)
{
    fcgi_client::connection peer(socket_path, 5000);
    ASSERT_TRUE(peer.send_raw(whole_request(FCGI_KEEP_CONN)));
    fcgi_client::reply first = peer.read_reply();
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(first.out, supported_reply());

    /* A second request on the same connection finds it closed. */
    peer.send_raw(whole_request(FCGI_KEEP_CONN));
    // The result of the send before this is ignored, as it may fail on the closed connection.
    // Neither ended nor timed out means that the read met the end of the connection, not a service
    // that stayed on it without answering.
    fcgi_client::reply second = peer.read_reply();
    EXPECT_FALSE(second.ended);
    EXPECT_FALSE(second.timed_out);
    expect_served();
}

} // namespace
