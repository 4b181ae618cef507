/*
 * The web server in front of both services, for real: the calibration API with and without the
 * operator's credentials, what nginx passes on to the calibration service (a FastCGI responder of
 * the test's own stands in for it), the body limits of both APIs and many clients at once.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "calibration_api_texts.h"
#include "http_client.h"
#include "json_autoptr.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

// The web_case table keeps bare pointers into this string and the next, so both must live for the
// whole run and stay unchanged.
const std::string supported_versions_request = calibration_api::request("getSupportedVersions");
const std::string supported_versions_reply = calibration_api::supported_versions_reply();

const char *const password = "test-operator-secret";
// The initialiser is there for its effect: it sets the options of the shared camera before the
// tests run. Tests that call program_camera() therefore find both services and nginx with the
// operator's password.
const bool configured = program_camera_configure([] {
    sim_env_options options = {};
    options.aimcal = true;
    options.viewpick = true;
    options.nginx = true;
    options.http_password = password;
    return options;
}());

// One request and the answer expected for it. An empty user and password stand for a request
// without credentials.
struct web_case {
    const char *name;
    const char *method;
    const char *path;
    const char *content_type; /* nullptr: none sent */
    const char *body;
    const char *user;
    const char *password;
    int status;
    const char *reply; /* exact body; nullptr: not checked */
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const web_case &c, std::ostream *os)
{
    *os << c.name;
}

class WebServer : public ::testing::TestWithParam<web_case> {};

// Sends the case's request to the shared camera. The status is checked in every case, the body
// only where the case gives one.
TEST_P(WebServer, Answers)
{
    const auto &c = GetParam();
    http_client::header_list headers;
    if (c.content_type)
        headers.emplace_back("Content-Type", c.content_type);
    std::string url = std::string(sim_env_get(program_camera(), "SIMCAM_HTTP_URL")) + c.path;
    auto response = http_client::request(c.method, url, headers, c.body, c.user, c.password);
    EXPECT_EQ(response.status, c.status) << response.headers;
    if (c.reply) {
        EXPECT_EQ(response.body, c.reply);
    }
}

// Compared byte for byte, so the indentation and the missing newline at the end count.
const char *const wrong_type_reply =
    "{\n"
    "  \"method\": \"\",\n"
    "  \"error\": {\n"
    "    \"code\": 4000,\n"
    "    \"message\": \"Failed to load JSON content type 'text/plain'\"\n"
    "  }\n"
    "}";

// The first four cases differ only in their credentials, so a 401 can come from nothing else.
// Errors the service itself reports, for a GET or a wrong content type, arrive with status 200 and
// are told apart by their body.
INSTANTIATE_TEST_SUITE_P(
    Requests, WebServer,
    ::testing::Values(
        web_case{ "operator_is_answered", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "operator", password, 200,
                  supported_versions_reply.c_str() },
        web_case{ "no_credentials", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "", "", 401, nullptr },
        web_case{ "wrong_password", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "operator", "guess", 401, nullptr },
        web_case{ "unknown_user", "POST", "/local/aimcal/aimcal.fcgi", "application/json",
                  supported_versions_request.c_str(), "intruder", password, 401, nullptr },
        web_case{ "get_is_told_to_post", "GET", "/local/aimcal/aimcal.fcgi", nullptr, "",
                  "operator", password, 200, R"({"errorMsg": "Please use HTTP post"})" },
        web_case{ "wrong_content_type", "POST", "/aimcal.fcgi", "text/plain", "{}", "operator",
                  password, 200, wrong_type_reply },
        web_case{ "other_paths_are_not_served", "POST", "/local/aimcal/other.fcgi",
                  "application/json", supported_versions_request.c_str(), "operator", password, 404,
                  nullptr }),
    case_name());

// Takes the camera as an argument because the forwarding test brings up one of its own. PATH must
// begin with a slash, as the base URL is joined to it unchanged.
std::string api_url(sim_env *env, const char *path)
{
    return std::string(sim_env_get(env, "SIMCAM_HTTP_URL")) + path;
}

const char *const aimcal_path = "/local/aimcal/aimcal.fcgi";
const char *const viewpick_path = "/local/viewpick/viewpick.cgi";

/* --- what nginx passes on to the calibration service -------------------------------------- */

/* FastCGI records (protocol version 1) as the web server and the responder exchange them. */
enum {
    // These values stand in the second byte of a record's header.
    FCGI_BEGIN_REQUEST = 1,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6
};

// One record without its header and padding; the type is -1 until a header has been read.
struct fcgi_record {
    int type = -1;
    std::string content;
};

/* All of LENGTH bytes from FD; FALSE at the end of the connection or its receive bound. */
bool read_exactly(int fd, size_t length, std::string *out)
{
    out->assign(length, '\0');
    // A stream may hand over fewer bytes than asked for, so reading goes on until LENGTH is
    // reached. A length of 0 succeeds without touching the socket, which is the normal case for
    // empty records and absent padding.
    for (size_t got = 0; got < length;) {
        ssize_t n = read(fd, &(*out)[got], length - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The header has 8 bytes: version, type, request id (2), content length (2, high byte first),
// padding length and a reserved byte. Length bytes 1 and 44 mean 1 * 256 + 44 = 300 bytes of
// content. The padding is read and dropped, otherwise the next header would be looked for inside
// it.
bool read_record(int fd, fcgi_record *record)
{
    std::string header, padding;
    if (!read_exactly(fd, 8, &header))
        return false;
    // Without the cast a byte above 127 could turn negative where char is signed: 200 would become
    // -56 and spoil the length.
    auto byte = [&header](int i) { return static_cast<unsigned char>(header[i]); };
    record->type = byte(1);
    return read_exactly(fd, (byte(4) << 8) | byte(5), &record->content) &&
           read_exactly(fd, byte(6), &padding);
}

std::string encode_record(int type, const std::string &content)
{
    std::string record = { 1,
                           static_cast<char>(type),
                           0,
                           1,
                           static_cast<char>(content.size() >> 8),
                           static_cast<char>(content.size() & 0xff),
                           0,
                           0 };
    return record + content;
}

/* The name-value pairs of FCGI_PARAMS: lengths below 128 take one byte, longer ones four. */
std::map<std::string, std::string> decode_pairs(const std::string &text)
{
    std::map<std::string, std::string> pairs;
    size_t at = 0;
    // Reads one length at the current position and moves past it; false when the text ends before
    // the length is complete.
    auto length = [&text, &at](size_t *out) {
        if (at >= text.size())
            return false;
        auto first = static_cast<unsigned char>(text[at]);
        if (first < 128) {
            *out = first;
            at += 1;
            return true;
        }
        if (at + 4 > text.size())
            return false;
        *out = 0;
        // The long form is big-endian and marked by its top bit, which the mask removes: 0x80 0x00
        // 0x01 0x2c gives 0x8000012c, then 0x12c, or 300.
        for (int i = 0; i < 4; i++)
            *out = (*out << 8) | static_cast<unsigned char>(text[at + i]);
        *out &= 0x7fffffff;
        at += 4;
        return true;
    };
    size_t name_length = 0, value_length = 0;
    // Both lengths come before the name and the value: 9, 4, "HTTP_HOST", "abcd". Decoding stops
    // at a pair that is cut off and keeps those before it. A name that comes twice keeps its last
    // value.
    while (length(&name_length) && length(&value_length) &&
           at + name_length + value_length <= text.size()) {
        pairs[text.substr(at, name_length)] = text.substr(at + name_length, value_length);
        at += name_length + value_length;
    }
    return pairs;
}

/* A FastCGI responder on the calibration service's socket, in its place: it takes one request
 * within 10 s, keeps its parameters and answers "{}". */
class standin_responder {
public:
    // Any failure returns early with listening_ still false and no thread started, so the test
    // must check listening() before it sends a request.
    explicit standin_responder(const std::string &path)
    {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The path needs room for its terminating NUL too, so one that fills sun_path exactly is
        // refused.
        if (listen_fd_ < 0 || path.size() >= sizeof address.sun_path)
            return;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind() fails when the path already exists, so a socket file left there has to go first.
        unlink(path.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            chmod(path.c_str(), 0660) != 0 || listen(listen_fd_, 4) != 0)
            return;
        listening_ = true;
        // Started last: the thread uses listen_fd_, which must be listening by then. A client that
        // connects before accept4() is reached waits in the backlog.
        thread_ = std::thread([this] { serve_one(); });
    }
    // The join comes before the close because the thread still uses the descriptor, and destroying
    // a joinable std::thread would end the program. If no request came, this waits until the 10 s
    // poll has run out.
    ~standin_responder()
    {
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    bool listening() const { return listening_; }
    /* The parameters of the request taken; call once the request through nginx has returned. */
    const std::map<std::string, std::string> &params()
    {
        // The join is what makes params_ readable without a lock, since the thread has finished
        // writing by then. Later calls find nothing to join and return the same map.
        if (thread_.joinable())
            thread_.join();
        return params_;
    }

private:
    void serve_one()
    {
        pollfd waiting = { listen_fd_, POLLIN, 0 };
        if (poll(&waiting, 1, 10000) != 1)
            return;
        /* accept4 takes no address to fill when both are null. */
        // cppcheck-suppress nullPointer
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Bounds each read and write on the connection, so a silent peer cannot hold up the join
        // for good.
        timeval bound = { 10, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        std::string params;
        fcgi_record record;
        // An empty FCGI_STDIN record marks the end of the request body. The parameters may be
        // spread over several records, with a pair split between two, so they are joined first and
        // decoded once at the end. Other records are read and ignored.
        while (read_record(fd, &record) && !(record.type == FCGI_STDIN && record.content.empty()))
            if (record.type == FCGI_PARAMS)
                params += record.content;
        params_ = decode_pairs(params);
        // The headers and body come first, then an empty FCGI_STDOUT record that closes the
        // stream, then the end record. Its eight zero bytes mean exit status 0 and request
        // complete.
        std::string reply = encode_record(FCGI_STDOUT, "Content-Type: application/json\r\n\r\n{}") +
                            encode_record(FCGI_STDOUT, "") +
                            encode_record(FCGI_END_REQUEST, std::string(8, '\0'));
        ssize_t sent = write(fd, reply.data(), reply.size());
        (void)sent; /* the test sees the answer, or its absence, through nginx */
        close(fd);
    }

    int listen_fd_ = -1;
    bool listening_ = false;
    std::thread thread_;
    std::map<std::string, std::string> params_;
};

// Sends one authenticated request through nginx and examines the parameters that arrive at the
// other end. The login must have been used up in nginx: only the user's name may go further, not
// the password in any parameter.
TEST(WebServerForwarding, TheCallersPasswordStaysInTheWebServer)
{
    /* A camera of its own, with the stand-in where the calibration service would listen. */
    g_autoptr(GError) error = nullptr;
    sim_env_options options = {};
    options.nginx = true;
    options.http_password = password;
    g_autoptr(sim_env) camera = sim_env_up(&options, &error);
    ASSERT_NE(camera, nullptr) << error->message;
    // Declared after the camera, so it is destroyed first: its thread is joined and its socket
    // closed before the camera goes.
    standin_responder responder(sim_env_get(camera, "FCGI_SOCKET_NAME"));
    ASSERT_TRUE(responder.listening());

    const std::string url = api_url(camera, aimcal_path);
    const std::string host = url.substr(strlen("http://"),
                                        url.find('/', strlen("http://")) - strlen("http://"));
    auto response = http_client::request(
        "POST", url,
        { { "Content-Type", "application/json" }, { "Origin", "http://elsewhere.example:81" } },
        supported_versions_request, "operator", password);
    ASSERT_EQ(response.status, 200) << response.headers;
    EXPECT_EQ(response.body, "{}");
    const auto &params = responder.params();
    ASSERT_FALSE(params.empty()) << "the stand-in was reached";
    // FastCGI passes a request header on as HTTP_ plus its name, so this is where the login would
    // show up.
    EXPECT_EQ(params.count("HTTP_AUTHORIZATION"), 0u);
    /* What the service compares to tell another site's page, as the client sent it. */
    ASSERT_EQ(params.count("HTTP_ORIGIN"), 1u);
    EXPECT_EQ(params.at("HTTP_ORIGIN"), "http://elsewhere.example:81");
    ASSERT_EQ(params.count("HTTP_HOST"), 1u);
    EXPECT_EQ(params.at("HTTP_HOST"), host);
    ASSERT_EQ(params.count("REMOTE_USER"), 1u);
    EXPECT_EQ(params.at("REMOTE_USER"), "operator") << "who called is passed on";
    // Basic authentication sends "user:password" in base64. Every value is searched for the plain
    // and the encoded form, so a login passed on under another name is found too.
    std::string credentials = std::string("operator:") + password;
    g_autofree char *encoded = g_base64_encode(reinterpret_cast<const guchar *>(credentials.data()),
                                               credentials.size());
    for (const auto &[name, value] : params) {
        EXPECT_EQ(value.find(password), std::string::npos) << name;
        EXPECT_EQ(value.find(encoded), std::string::npos) << name;
    }
}

/* --- requests a page of another site can make a browser send -------------------------------- */

/* A POST that a page of another site can have the operator's browser send with the cached login
 * (a form, a text/plain fetch), and those of the camera's own page and of clients that are no
 * browser. */
struct forged_case {
    const char *name;
    const char *content_type;
    const char *origin; /* nullptr: none; "own": the camera's own origin */
    // The error code expected from each service; the two use different codes for a foreign origin.
    int aimcal_refusal; /* 0: served */
    int viewpick_refusal;
};

// A content type other than JSON is refused with 4000 whatever the origin. JSON is refused when
// its Origin is not the camera's own, and a different port on the same host is already a different
// origin. JSON with the camera's origin, or with none, is served.
const forged_case forged_cases[] = {
    { "text_plain_from_another_site", "text/plain", "http://evil.example", 4000, 4000 },
    { "form_from_another_site", "application/x-www-form-urlencoded", "http://evil.example", 4000,
      4000 },
    { "form_without_origin", "application/x-www-form-urlencoded", nullptr, 4000, 4000 },
    { "json_from_another_site", "application/json", "http://evil.example", 8000, 2001 },
    { "json_from_another_port", "application/json", "http://127.0.0.1:1", 8000, 2001 },
    { "json_from_an_opaque_page", "application/json", "null", 8000, 2001 },
    { "json_from_the_cameras_page", "application/json", "own", 0, 0 },
    { "json_from_no_browser", "application/json", nullptr, 0, 0 },
};

class ForgedRequest : public ::testing::TestWithParam<forged_case> {
protected:
    /* The answer's error code to BODY posted to PATH with the case's headers; 0 for data. */
    static int post(const char *path, const std::string &body)
    {
        const auto &c = GetParam();
        std::string base = sim_env_get(program_camera(), "SIMCAM_HTTP_URL");
        http_client::header_list headers = { { "Content-Type", c.content_type } };
        // The base URL is scheme, host and port without a path, which is just the form an Origin
        // header has.
        if (c.origin)
            headers.emplace_back("Origin", strcmp(c.origin, "own") == 0 ? base : c.origin);
        auto response = http_client::request("POST", base + path, headers, body, "operator",
                                             password);
        // A refusal by the service is still a 200; the error is in the body.
        EXPECT_EQ(response.status, 200) << response.headers;
        return code_of(response.body);
    }

    /* The answer's data member, from a request of a client that is no browser. */
    static json_t *data_of(const char *path, const std::string &body)
    {
        // No Origin is sent, so this request is served whatever the case is about. The tests use
        // it to look at the camera's state and to put it back. The caller owns the returned
        // reference.
        auto response = http_client::request("POST", api_url(program_camera(), path),
                                             { { "Content-Type", "application/json" } }, body,
                                             "operator", password);
        json_t *root = json_loads(response.body.c_str(), 0, nullptr);
        // json_object_get() only lends its result, so a reference is taken before the root is
        // released. Jansson lets null pass through all three calls, so a reply that does not parse
        // ends up at the EXPECT below.
        json_t *data = json_incref(json_object_get(root, "data"));
        json_decref(root);
        EXPECT_NE(data, nullptr) << response.body;
        return data;
    }

    static int code_of(const std::string &reply)
    {
        g_autoptr(json_t) root = json_loads(reply.c_str(), 0, nullptr);
        EXPECT_NE(root, nullptr) << reply;
        if (json_object_get(root, "data"))
            return 0;
        return static_cast<int>(
            json_integer_value(json_object_get(json_object_get(root, "error"), "code")));
    }
};

void PrintTo(const forged_case &c, std::ostream *os)
{
    *os << c.name;
}

// The error code alone would not show that a refused request had no effect, so the mode is read
// back. It relies on the camera being in "single" at the start.
TEST_P(ForgedRequest, ChangesTheViewModeOnlyWhenServed)
{
    const auto &c = GetParam();
    EXPECT_EQ(post(viewpick_path, R"({"apiVersion": "1.0", "method": "setViewMode",)"
                                  R"( "params": {"value": "quad"}})"),
              c.viewpick_refusal);
    g_autoptr(json_t)
        info = data_of(viewpick_path, R"({"apiVersion": "1.0", "method": "getViewModeInfo"})");
    EXPECT_STREQ(json_string_value(json_object_get(info, "current")),
                 c.viewpick_refusal ? "single" : "quad");
    // Back to "single" for the next case, as all cases share one camera. The returned data is
    // released at once.
    json_decref(data_of(viewpick_path, R"({"apiVersion": "1.0", "method": "setViewMode",)"
                                       R"( "params": {"value": "single"}})"));
}

// The same check for the calibration service: a refused start must leave camera 1 at status 0, a
// served one puts it at 1.
TEST_P(ForgedRequest, StartsACalibrationOnlyWhenServed)
{
    const auto &c = GetParam();
    EXPECT_EQ(post(aimcal_path, calibration_api::request("startManualCalibration",
                                                         R"({"camera": 1, "width": 1280,)"
                                                         R"( "height": 960})")),
              c.aimcal_refusal);
    g_autoptr(json_t)
        status = data_of(aimcal_path, calibration_api::request("getCalibrationStatus"));
    // Borrowed from status, which stays alive until the end of the test.
    json_t *first = json_array_get(json_object_get(status, "cameras"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(first, "status")), c.aimcal_refusal ? 0 : 1)
        << "camera 1's status: 1 while a calibration is open";
    // Sent in every case, also when nothing was started, so that no open calibration reaches the
    // next case. The service is expected to answer with data either way.
    json_decref(data_of(aimcal_path, calibration_api::request("abortManualCalibration")));
}

// Each of the eight cases runs through both tests, which makes 16 in all.
INSTANTIATE_TEST_SUITE_P(Cases, ForgedRequest, ::testing::ValuesIn(forged_cases), case_name());

/* --- body limits and many clients --------------------------------------------------------- */

/* A request of exactly SIZE bytes: BODY followed by blanks, which JSON allows. */
std::string padded(const std::string &body, size_t size)
{
    // A body already longer than SIZE is returned as it is; without the test the unsigned
    // subtraction would wrap round to a huge count. A 100-byte body padded to 16384 gets 16284
    // blanks.
    return body + std::string(size > body.size() ? size - body.size() : 0, ' ');
}

TEST(WebServerLimits, ABodyOverItsAPIsLimitGets413)
{
    const std::string view_mode_request = R"({"apiVersion": "1.0", "method": "getViewModeInfo"})";
    // Each limit is tried from both sides: 16384 bytes pass and 16385 do not for calibration,
    // 65536 and 65537 for the view mode.
    struct {
        const char *name;
        const char *path;
        const std::string &request;
        size_t size;
        int status;
    } cases[] = {
        { "calibration_at_its_limit", aimcal_path, supported_versions_request, 16 * 1024, 200 },
        { "calibration_over_it", aimcal_path, supported_versions_request, 16 * 1024 + 1, 413 },
        { "view_mode_at_its_limit", viewpick_path, view_mode_request, 64 * 1024, 200 },
        { "view_mode_over_it", viewpick_path, view_mode_request, 64 * 1024 + 1, 413 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http_client::request("POST", api_url(program_camera(), c.path),
                                             { { "Content-Type", "application/json" } },
                                             padded(c.request, c.size), "operator", password);
        EXPECT_EQ(response.status, c.status) << response.headers;
        // Comparing the pointers is enough, since the table holds this very constant. The reply
        // must be the usual one, so the blanks change nothing.
        if (c.status == 200 && c.path == aimcal_path) {
            EXPECT_EQ(response.body, supported_versions_reply);
        }
    }
}

TEST(WebServerLimits, ManyClientsAtOnceAreServed)
{
    /* 64 clients on each API half-way through their requests (nginx lets a connection that has
     * sent nothing go when it runs short, not these), and then a whole request to each. */
    const int clients = 2 * 64;
    // Only the port is taken from the URL; the connections themselves go to the loopback address.
    g_autoptr(GUri) url = g_uri_parse(sim_env_get(program_camera(), "SIMCAM_HTTP_URL"),
                                      G_URI_FLAGS_NONE, nullptr);
    ASSERT_NE(url, nullptr);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_uri_get_port(url)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> waiting;
    // Even numbers go to the calibration API and odd ones to the view mode API, 64 each.
    for (int i = 0; i < clients; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << i;
        // The blank line that ends the headers is left out, so the server has to keep waiting for
        // the rest of each request.
        std::string start = std::string("POST ") + (i % 2 ? viewpick_path : aimcal_path) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    }
    const std::string view_mode_request = R"({"apiVersion": "1.0", "method": "getViewModeInfo"})";
    // One complete request to each API while all 128 connections are still open. The last argument
    // limits it to 10 s, so a server held up by the waiting clients fails the test.
    for (const auto &[path, request] : { std::make_pair(aimcal_path, supported_versions_request),
                                         std::make_pair(viewpick_path, view_mode_request) }) {
        SCOPED_TRACE(path);
        auto response = http_client::request("POST", api_url(program_camera(), path),
                                             { { "Content-Type", "application/json" } }, request,
                                             "operator", password, 10);
        EXPECT_EQ(response.status, 200) << response.headers;
    }
    // Closed only now, because the connections had to stay open during the requests above.
    for (int fd : waiting)
        close(fd);
}

} // namespace
