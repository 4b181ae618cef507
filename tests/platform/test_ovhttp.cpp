/* The HTTP handler: a real handler in the test process on the default main context, and raw
 * HTTP/1.1 clients on its unix socket in threads of their own. */

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ovhttp.h"
#include "table_cases.h"
#include "unix_client.h"

namespace {

using namespace std::string_literals;

/* Bound of every wait on the handler's socket. */
#define CLIENT_TIMEOUT_S 5
// Bounds the main context's side of a wait. It is twice the client's own 5 s socket bound, so a
// single client that gets no answer gives up before this deadline is reached.
#define EXCHANGE_TIMEOUT_MS 10000

/* --- a raw client --- */

struct exchange {
    std::string path;
    std::string request;
    // Written by the client thread and read by the test only after the join, like the response;
    // only the done flag is looked at while the thread still runs, so only that one is atomic.
    bool connected = false;
    std::string response; /* everything until the handler closed */
    std::atomic<bool> done{ false };
};

// Thread body of one exchange: connects, sends the whole request and reads until the handler
// closes. It runs beside the main context because the handler needs that context turning to
// answer; blocking on the socket in the test's own thread would leave nobody to serve it.
gpointer run_exchange(gpointer data)
{
    exchange *x = static_cast<exchange *>(data);
    int fd = unix_client_connect(x->path, CLIENT_TIMEOUT_S * 1000);
    x->connected = fd >= 0;
    if (fd >= 0) {
        // A send that fails leaves the response empty, which the parser later turns into an empty
        // status line.
        if (unix_client_send_all(fd, x->request)) {
            char buffer[4096];
            ssize_t n;
            // Ends at 0, the handler's close, or at a negative result, an error or the receive
            // bound. A request without "Connection: close" may therefore sit here until one of
            // these comes.
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                x->response.append(buffer, (size_t)n);
        }
        close(fd);
    }
    // The flag is set before the wakeup. The other way round, the main context could wake, find
    // the flag still false and block again with nothing left to wake it but the deadline.
    x->done = true;
    g_main_context_wakeup(NULL);
    return NULL;
}

// Timer callback that sets the bool behind its data pointer. It removes its own source, so callers
// call g_source_remove only while the flag is still false; by then the id would no longer exist.
gboolean on_exchange_deadline(gpointer data)
{
    *static_cast<bool *>(data) = true;
    return G_SOURCE_REMOVE;
}

/* The raw response to REQUEST on the socket at PATH, serving the handler on the default main
 * context meanwhile. */
std::string exchange_bytes(const std::string &path, const std::string &request)
{
    // Shared with the client thread by address, so the function must not return before the join.
    exchange x;
    x.path = path;
    x.request = request;
    GThread *client = g_thread_new("http client", run_exchange, &x);
    bool late = false;
    guint deadline = g_timeout_add(EXCHANGE_TIMEOUT_MS, on_exchange_deadline, &late);
    // The handler's callback runs inside these iterations, on the test's own thread; that is why
    // the fixture's fields need no lock.
    while (!x.done && !late)
        g_main_context_iteration(NULL, TRUE);
    // A timer left pending would later write to a bool on a stack frame that is gone.
    if (!late)
        g_source_remove(deadline);
    /* The client's own receive bound ends it in any case. */
    g_thread_join(client);
    // Checked after the join, when the client thread can no longer write to the exchange.
    EXPECT_TRUE(x.connected) << "no connection to " << path;
    EXPECT_FALSE(late) << "no answer within " << EXCHANGE_TIMEOUT_MS << " ms";
    return x.response;
}

struct http_response {
    std::string status_line;                    /* "" when nothing readable came back */
    std::map<std::string, std::string> headers; /* names in lower case */
    std::string body;
};

// Splits a raw response at its first blank line. Without one it returns an empty status line,
// which stands for both "nothing came" and "head still incomplete"; read_one_response relies on
// the latter to go on reading. The body is what follows, not checked against Content-Length.
http_response parse_response(const std::string &raw)
{
    http_response response;
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return response;
    std::string head = raw.substr(0, head_end);
    response.body = raw.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    response.status_line = head.substr(0, line_end);
    // Here line_end is the CRLF before the next header. For "HTTP/1.1 200 OK\r\nA: b" it is 15, so
    // the next line starts at 17; no further CRLF is found, the line runs to the end of the head
    // as "A: b", and the loop stops.
    while (line_end != std::string::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                            : line_end - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Header names are case-insensitive, so tests look them up in lower case. A name that
        // comes twice keeps its last value.
        g_autofree char *name = g_ascii_strdown(line.c_str(), (gssize)colon);
        // Only leading spaces are skipped. Trailing ones stay in the value, so a test comparing it
        // would notice them.
        size_t value = line.find_first_not_of(' ', colon + 1);
        response.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    return response;
}

/* --- the handler under test --- */

struct captured_request {
    // Counts every callback, while the fields below hold only the latest request; tests with
    // several requests see the last one.
    int calls = 0;
    std::string method;
    // Kept beside the text because a NULL body and an empty one would both read as "" there; the
    // same goes for the user.
    bool has_body = false;
    std::string body;
    bool has_user = false;
    std::string user;
};

// Gives each test its own temporary folder and socket path, handed to the handler through the
// environment. The handler is not started in SetUp: a test may first change the reply, put
// something at the socket path or catch the log, and then call start(). Requests then go through
// request(), and what the callback saw is left in seen.
class OvHttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = NULL;
        dir = g_dir_make_tmp("ovhttp-test-XXXXXX", &error);
        ASSERT_NE(dir, nullptr) << error->message;
        socket_path = std::string(dir) + "/http.sock";
        // Must be set before a handler is made; start() checks that the handler took this path.
        g_setenv("OV_HTTP_SOCKET", socket_path.c_str(), TRUE);
    }

    void TearDown() override
    {
        // The handler goes first, while its folder still exists. g_clear_pointer does nothing for
        // NULL, so tests that never started one, or freed it themselves, need no special care.
        g_clear_pointer(&handler, ov_http_handler_free);
        g_unsetenv("OV_HTTP_SOCKET");
        // Still NULL when SetUp could not make the folder.
        if (dir) {
            g_autoptr(GFile) folder = g_file_new_for_path(dir);
            remove_tree(folder);
            g_free(dir);
        }
    }

    // Deletes the children before the file itself, because g_file_delete refuses a folder that is
    // not empty. Links are not followed: a symbolic link cannot be listed as a folder here, so it
    // is deleted itself and its target is left to its own entry. Errors are ignored.
    static void remove_tree(GFile *file)
    {
        g_autoptr(GFileEnumerator) children = g_file_enumerate_children(
            file, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, NULL, NULL);
        if (children) {
            GFileInfo *info;
            GFile *child;
            // At the end of the listing the call succeeds with a NULL info, hence the second
            // condition. Both info and child belong to the enumerator and must not be freed here.
            while (g_file_enumerator_iterate(children, &info, &child, NULL, NULL) && info)
                remove_tree(child);
        }
        g_file_delete(file, NULL, NULL);
    }

    // Records the request and writes the fixture's reply as CGI text. It is static to fit the C
    // callback type and gets the fixture back through the data pointer.
    static void on_request(OvHttpHandler *, const gchar *method, const gchar *body,
                           const gchar *remote_user, GOutputStream *output, gpointer data)
    {
        OvHttpTest *test = static_cast<OvHttpTest *>(data);
        captured_request &seen = test->seen;
        seen.calls++;
        seen.method = method ? method : "(null)";
        seen.has_body = body != NULL;
        seen.body = body ? body : "";
        seen.has_user = remote_user != NULL;
        seen.user = remote_user ? remote_user : "";
        // An empty reply writes nothing at all, which is how the "NothingWritten" case gets a
        // callback without output.
        if (!test->reply.empty()) {
            g_autoptr(GError) error = NULL;
            EXPECT_TRUE(g_output_stream_write_all(output, test->reply.data(), test->reply.size(),
                                                  NULL, NULL, &error))
                << error->message;
        }
    }

    void start()
    {
        // The fixture itself is the callback's data, so it must outlive the handler; TearDown
        // frees the handler before the fixture is destroyed.
        handler = ov_http_handler_new(on_request, this);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(ov_http_handler_get_socket_path(handler), socket_path);
    }

    // Returns only when the connection has ended, so the raw request should carry "Connection:
    // close"; otherwise the client waits for a close that its request did not ask for.
    http_response request(const std::string &raw)
    {
        return parse_response(exchange_bytes(socket_path, raw));
    }

    char *dir = nullptr;
    std::string socket_path;
    OvHttpHandler *handler = nullptr;
    captured_request seen;
    // CGI text, not HTTP: the handler turns the "Status:" line into the status line and adds the
    // length. Tests change it before sending their request.
    std::string reply = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nok";
};

/* --- what reaches the callback --- */

struct request_case {
    const char *name;
    // A std::string and not a C string, because one case has a NUL byte inside its body.
    std::string raw;
    const char *method;
    const char *body; /* NULL: none */
    const char *user; /* NULL: none */
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of the bytes of the struct. The other case types have theirs for the same reason.
void PrintTo(const request_case &c, std::ostream *out)
{
    *out << c.name;
}

class OvHttpRequestTest : public OvHttpTest, public ::testing::WithParamInterface<request_case> {};

// Compares both directions of one exchange: what the client got back, and what the callback was
// given. The call count is asserted first, since the other fields mean nothing without a call.
TEST_P(OvHttpRequestTest, CallbackGetsMethodBodyAndUser)
{
    const request_case &c = GetParam();
    start();
    http_response response = request(c.raw);
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, "ok");
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.has_body, c.body != NULL);
    EXPECT_EQ(seen.body, c.body ? c.body : "");
    EXPECT_EQ(seen.has_user, c.user != NULL);
    EXPECT_EQ(seen.user, c.user ? c.user : "");
}

// An empty body and an empty user header both reach the callback as NULL, not as "". In
// "BodyCutAtNul" the seven bytes ab, NUL and cdef are sent, but the callback's body is a C string,
// so it reads as "ab"; the s suffix keeps the literal from ending at that NUL.
const request_case request_cases[] = {
    { "PostWithBodyAndUser",
      "POST /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: camera\r\n"
      "X-Authenticated-User: operator\r\nContent-Type: application/json\r\n"
      "Content-Length: 28\r\nConnection: close\r\n\r\n{\"method\":\"getViewModeInfo\"}",
      "POST", "{\"method\":\"getViewModeInfo\"}", "operator" },
    { "GetWithoutBody", "GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n", "GET", NULL,
      NULL },
    { "EmptyBody",
      "POST /x HTTP/1.1\r\nHost: camera\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "POST",
      NULL, NULL },
    { "BodyCutAtNul",
      "POST /x HTTP/1.1\r\nHost: camera\r\nContent-Length: 7\r\n"
      "Connection: close\r\n\r\nab\0cdef"s,
      "POST", "ab", NULL },
    { "EmptyUser",
      "POST /x HTTP/1.1\r\nHost: camera\r\nX-Authenticated-User: \r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}",
      "POST", "{}", NULL },
    { "AnyPathAndMethod",
      "PUT /some/where/else?mode=quad HTTP/1.1\r\nHost: camera\r\n"
      "X-Authenticated-User: root\r\nContent-Length: 4\r\nConnection: close\r\n\r\nquad",
      "PUT", "quad", "root" },
};

INSTANTIATE_TEST_SUITE_P(OvHttp, OvHttpRequestTest, ::testing::ValuesIn(request_cases),
                         case_name());

/* --- what the callback writes --- */

struct reply_case {
    const char *name;
    std::string written;
    const char *status_line;
    // NULL asserts that the header is absent; it does not mean that the header goes unchecked.
    const char *content_type; /* NULL: no Content-Type */
    std::vector<std::pair<std::string, std::string>> more_headers;
    std::string body;
};

void PrintTo(const reply_case &c, std::ostream *out)
{
    *out << c.name;
}

class OvHttpReplyTest : public OvHttpTest, public ::testing::WithParamInterface<reply_case> {};

// Sends the same small request each time and varies only what the callback writes. The callback
// runs once even where the client gets a 500, so the error comes from judging its output and not
// from skipping it.
TEST_P(OvHttpReplyTest, CgiTextBecomesTheResponse)
{
    const reply_case &c = GetParam();
    reply = c.written;
    start();
    http_response response = request("POST /x HTTP/1.1\r\nHost: camera\r\nContent-Length: 2\r\n"
                                     "Connection: close\r\n\r\n{}");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(response.status_line, c.status_line);
    if (c.content_type) {
        EXPECT_EQ(response.headers["content-type"], c.content_type);
    } else {
        // Uses count() because operator[] would insert the missing key. In the comparisons through
        // operator[], a missing header reads as "" and fails against any expected text.
        EXPECT_EQ(response.headers.count("content-type"), 0u);
    }
    for (const auto &header : c.more_headers) {
        g_autofree char *name = g_ascii_strdown(header.first.c_str(), -1);
        EXPECT_EQ(response.headers[name], header.second) << header.first;
    }
    EXPECT_EQ(response.body, c.body);
    // The length must be that of the body really sent. In "OwnLengthLeftOut" the callback writes
    // 99 for a body of five bytes, and 5 is expected; the error replies, whose body is empty, must
    // say 0.
    EXPECT_EQ(response.headers["content-length"], std::to_string(c.body.size()));
}

// The blank line inside shows that only the first one ends the head, and the NUL and the newline
// after it show that the body is carried by length, not as text.
const std::string binary_body = "{\"a\":\"\r\n\r\n\"}\0tail\n"s;

// Lines may end in CRLF or in a bare LF, and a head without a status means 200. A head that cannot
// be used gives a 500 with neither body nor type, so nothing of the callback's "body" text leaks
// through: no blank line, a code that is not a plain final status (2x0, 2000, 101), a second
// status, a header without a colon, a space in a name, or a lone carriage return.
const reply_case reply_cases[] = {
    { "StatusAndType",
      "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n{\"data\":{}}\n",
      "HTTP/1.1 200 OK",
      "application/json",
      {},
      "{\"data\":{}}\n" },
    { "NoStatus",
      "Content-Type: text/plain\n\nhello",
      "HTTP/1.1 200 OK",
      "text/plain",
      {},
      "hello" },
    /* The reason phrase sent is always the status's usual one. */
    { "OtherStatusAndHeaders",
      "Status: 404 Not Here\nContent-Type: text/plain\nX-Extra:  one two \nCache-Control: "
      "no-cache\n\nmissing",
      "HTTP/1.1 404 Not Found",
      "text/plain",
      { { "X-Extra", "one two" }, { "Cache-Control", "no-cache" } },
      "missing" },
    { "StatusWithoutReason",
      "Status: 503\r\n\r\n",
      "HTTP/1.1 503 Service Unavailable",
      NULL,
      {},
      "" },
    { "OwnLengthLeftOut",
      "Content-Type: text/plain\r\nContent-Length: 99\r\n\r\nshort",
      "HTTP/1.1 200 OK",
      "text/plain",
      {},
      "short" },
    { "BodyBytesAsWritten",
      "Status: 400 Bad Request\r\nContent-Type: application/octet-stream\r\n\r\n" + binary_body,
      "HTTP/1.1 400 Bad Request",
      "application/octet-stream",
      {},
      binary_body },
    { "OnlyBlankLine", "\r\n", "HTTP/1.1 200 OK", NULL, {}, "" },
    { "NoBlankLine",
      "Status: 200 OK\r\nContent-Type: text/plain\r\n",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "NothingWritten", "", "HTTP/1.1 500 Internal Server Error", NULL, {}, "" },
    { "StatusWithoutCode",
      "Status: OK\r\n\r\nbody",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "StatusCodeNotANumber",
      "Status: 2x0 Odd\r\n\r\nbody",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "StatusCodeTooLong",
      "Status: 2000 Odd\r\n\r\nbody",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "StatusNotFinal",
      "Status: 101 Switching\r\n\r\n",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "StatusTwice",
      "Status: 200 OK\r\nStatus: 404 Not Found\r\n\r\n",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "HeaderWithoutColon",
      "Content-Type text/plain\r\n\r\nbody",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "HeaderNameWithSpace",
      "Content Type: text/plain\r\n\r\nbody",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
    { "CarriageReturnInValue",
      "X-Odd: a\rb\r\n\r\nbody",
      "HTTP/1.1 500 Internal Server Error",
      NULL,
      {},
      "" },
};

INSTANTIATE_TEST_SUITE_P(OvHttp, OvHttpReplyTest, ::testing::ValuesIn(reply_cases), case_name());

/* --- the socket --- */

TEST_F(OvHttpTest, SocketIsMadeWithMode0660AndRemovedAtTheEnd)
{
    start();
    struct stat status;
    ASSERT_EQ(lstat(socket_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    // Also sets the pointer to NULL, so that TearDown does not free the handler a second time.
    g_clear_pointer(&handler, ov_http_handler_free);
    EXPECT_NE(lstat(socket_path.c_str(), &status), 0);
}

TEST_F(OvHttpTest, StaleSocketIsReplaced)
{
    /* A socket file nobody listens on, as a handler that died leaves it. */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* Only a failed assertion, which ends the test, leaves it open. */
    // cppcheck-suppress resourceLeak
    ASSERT_GE(fd, 0);
    // Zero-filled, so the path stays terminated although only its characters are copied below. The
    // path has to fit in sun_path; under /tmp it is 33 bytes long.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    /* Only a failed assertion, which ends the test, leaves it open. */
    // cppcheck-suppress resourceLeak
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing a bound unix socket does not remove its file. What stays is a socket that refuses
    // connections, which the handler must tell apart from one in use.
    close(fd);

    start();
    http_response response = request("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(seen.calls, 1);
}

struct captured_log {
    std::vector<std::string> warnings;
};

// Collects warnings as "domain: message" and passes everything else on to GLib's default output.
// The level is tested with a mask because GLib may add flag bits to it. It serves both as the
// default handler and as one for the "ovhttp" domain; either way its data is a log on the test's
// stack, so it must be taken out again before that log goes.
void capture_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
    if (level & G_LOG_LEVEL_WARNING)
        static_cast<captured_log *>(data)->warnings.push_back(std::string(domain ? domain : "") +
                                                              ": " + message);
    else
        g_log_default_handler(domain, level, message, NULL);
}

enum class occupant { file, folder, link };

struct occupied_case {
    const char *name;
    occupant kind;
};

void PrintTo(const occupied_case &c, std::ostream *out)
{
    *out << c.name;
}

class OvHttpOccupiedTest : public OvHttpTest,
                           public ::testing::WithParamInterface<occupied_case> {};

// Puts something other than a socket at the path, then checks that the handler does not start,
// warns once, and leaves the same object there with its content.
TEST_P(OvHttpOccupiedTest, AnythingButASocketIsLeftAloneAndNothingListens)
{
    const occupied_case &c = GetParam();
    g_autoptr(GError) error = NULL;
    // Only the link case uses it: the link then points at an ordinary file, which must survive as
    // well.
    std::string target = std::string(dir) + "/elsewhere";
    switch (c.kind) {
    case occupant::file:
        ASSERT_TRUE(g_file_set_contents(socket_path.c_str(), "keep", -1, &error));
        break;
    case occupant::folder:
        ASSERT_EQ(g_mkdir(socket_path.c_str(), 0755), 0);
        break;
    case occupant::link:
        ASSERT_TRUE(g_file_set_contents(target.c_str(), "keep", -1, &error));
        ASSERT_EQ(symlink(target.c_str(), socket_path.c_str()), 0);
        break;
    }
    struct stat before;
    // lstat looks at the link itself and not at its target, so replacing the link would show in
    // the inode compared below.
    ASSERT_EQ(lstat(socket_path.c_str(), &before), 0);

    captured_log log;
    // The catcher is in place only around the call under test and is taken out before the
    // assertions, any of which may leave the test while the log is still on the stack.
    GLogFunc previous = g_log_set_default_handler(capture_log, &log);
    handler = ov_http_handler_new(on_request, this);
    g_log_set_default_handler(previous, NULL);

    EXPECT_EQ(handler, nullptr);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("ovhttp: HTTP handler not started: " + socket_path),
              std::string::npos)
        << log.warnings[0];
    struct stat after;
    ASSERT_EQ(lstat(socket_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode as well as the same mode: a file removed and made again with equal content
    // should not pass as left alone.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // A folder has no text to read. For the link this read follows it, so it checks the target's
    // content.
    if (c.kind != occupant::folder) {
        g_autofree char *text = NULL;
        ASSERT_TRUE(g_file_get_contents(socket_path.c_str(), &text, NULL, &error));
        EXPECT_STREQ(text, "keep");
    }
}

const occupied_case occupied_cases[] = {
    { "File", occupant::file },
    { "Folder", occupant::folder },
    { "SymbolicLink", occupant::link },
};

INSTANTIATE_TEST_SUITE_P(OvHttp, OvHttpOccupiedTest, ::testing::ValuesIn(occupied_cases),
                         case_name());

TEST_F(OvHttpTest, SocketInUseIsLeftToItsHandler)
{
    start();
    captured_log log;
    GLogFunc previous = g_log_set_default_handler(capture_log, &log);
    OvHttpHandler *second = ov_http_handler_new(on_request, this);
    g_log_set_default_handler(previous, NULL);
    EXPECT_EQ(second, nullptr);
    // Passes NULL when the expectation above holds; otherwise it frees the second handler, so that
    // the request below meets only the first.
    ov_http_handler_free(second);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "ovhttp: HTTP handler not started: " + socket_path + " is in use");

    // The failed start must not have unlinked or taken over the socket: the first handler still
    // answers on the same path.
    http_response response = request("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(OvHttpTest, SilentClientDoesNotHoldTheOthers)
{
    start();
    // This can be done on the test's own thread without turning the main context, because the
    // kernel completes a unix connection as soon as it is queued at the listening socket.
    int silent = unix_client_connect(socket_path, CLIENT_TIMEOUT_S * 1000);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(unix_client_send_all(silent, "POST /x HTTP/1.1\r\nHost: cam"));
    http_response response = request("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(seen.calls, 1);
    close(silent);
}

TEST_F(OvHttpTest, RequestsOnOneConnectionAreServedInTurn)
{
    start();
    // Both requests go out in one send. The first leaves the connection open, and the second asks
    // for the close that ends the client's reading.
    std::string raw = exchange_bytes(
        socket_path, "POST /a HTTP/1.1\r\nHost: camera\r\nContent-Length: 1\r\n\r\n1"
                     "POST /b HTTP/1.1\r\nHost: camera\r\nContent-Length: 1\r\n"
                     "Connection: close\r\n\r\n2");
    std::string one = "HTTP/1.1 200 OK\r\n";
    size_t first = raw.find(one);
    ASSERT_NE(first, std::string::npos) << raw;
    // The search starts after the first status line, so one response cannot be counted twice. Two
    // calls with "2" as the last body show that the requests came in order.
    EXPECT_NE(raw.find(one, first + one.size()), std::string::npos) << raw;
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.body, "2");
}

/* --- connections the client ends --- */

enum class ending { after_reply, without_request, in_request };

struct ending_case {
    const char *name;
    ending how;
};

void PrintTo(const ending_case &c, std::ostream *out)
{
    *out << c.name;
}

struct client_run {
    std::string path;
    ending how;
    int connections;
    // A plain int: the test reads it only after joining the thread.
    int failed = 0;
    std::atomic<bool> done{ false };
};

/* Whether a whole response (head and Content-Length bytes of body) has come on FD. */
bool read_one_response(int fd)
{
    std::string raw;
    char buffer[4096];
    for (;;) {
        // Parses everything again after each read, which is simple and cheap enough for these
        // short replies. With no bytes yet, or half a head, the status line is empty and reading
        // goes on.
        http_response response = parse_response(raw);
        // The order of the conditions matters: std::stoul throws on an empty text, so it may run
        // only once the header is known to be there.
        if (!response.status_line.empty() && response.headers.count("content-length") &&
            response.body.size() >= std::stoul(response.headers["content-length"]))
            return true;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A close, an error or the receive bound before the last byte of the body counts as no
        // response.
        if (n <= 0)
            return false;
        raw.append(buffer, (size_t)n);
    }
}

// Opens its connections one after another, ending each in the chosen way before the next. A
// connection that cannot be opened, or whose exchange goes wrong, counts once as failed.
gpointer run_clients(gpointer data)
{
    client_run *run = static_cast<client_run *>(data);
    for (int i = 0; i < run->connections; i++) {
        int fd = unix_client_connect(run->path, CLIENT_TIMEOUT_S * 1000);
        if (fd < 0) {
            run->failed++;
            continue;
        }
        bool ok = true;
        switch (run->how) {
        case ending::after_reply:
            /* A connection kept for more requests, as the web server keeps it, then let go. */
            ok = unix_client_send_all(
                     fd, "POST /x HTTP/1.1\r\nHost: camera\r\nContent-Length: 2\r\n\r\n{}") &&
                 read_one_response(fd);
            break;
        case ending::without_request:
            break;
        case ending::in_request:
            ok = unix_client_send_all(fd, "POST /x HTTP/1.1\r\nHost: cam");
            break;
        }
        close(fd);
        run->failed += ok ? 0 : 1;
    }
    run->done = true;
    g_main_context_wakeup(NULL);
    return NULL;
}

/* The descriptors this process holds. */
int open_descriptors()
{
    // The listing leaves out "." and "..", so each name is one descriptor.
    g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, NULL);
    int count = -1; /* the listing's own */
    while (dir && g_dir_read_name(dir))
        count++;
    return count;
}

class OvHttpEndingTest : public OvHttpTest, public ::testing::WithParamInterface<ending_case> {};

TEST_P(OvHttpEndingTest, ConnectionIsFreed)
{
    const ending_case &c = GetParam();
    start();
    // Taken after the start, so the descriptors the handler holds for listening are part of the
    // base.
    const int before = open_descriptors();
    client_run run;
    run.path = socket_path;
    run.how = c.how;
    // Enough to make a leak plain: one descriptor lost per connection would leave the count 200
    // above the base.
    run.connections = 200;
    GThread *clients = g_thread_new("http clients", run_clients, &run);
    bool late = false;
    guint deadline = g_timeout_add(EXCHANGE_TIMEOUT_MS, on_exchange_deadline, &late);
    while (!run.done && !late)
        g_main_context_iteration(NULL, TRUE);
    g_thread_join(clients);
    /* What the handler still has to notice of the last connections. */
    while (open_descriptors() != before && !late)
        g_main_context_iteration(NULL, TRUE);
    if (!late)
        g_source_remove(deadline);
    EXPECT_EQ(run.failed, 0);
    // Asked again because the loop above also ends at the deadline, with the descriptors still
    // open.
    EXPECT_EQ(open_descriptors(), before);
    // Half a head, or none, must never become a request: only the clients that sent a whole one
    // may have reached the callback.
    EXPECT_EQ(seen.calls, c.how == ending::after_reply ? run.connections : 0);
}

const ending_case ending_cases[] = {
    { "AfterTheReply", ending::after_reply },
    { "WithoutARequest", ending::without_request },
    { "InTheMiddleOfARequest", ending::in_request },
};

INSTANTIATE_TEST_SUITE_P(OvHttp, OvHttpEndingTest, ::testing::ValuesIn(ending_cases), case_name());

/* --- bodies beyond the limit --- */

struct body_case {
    const char *name;
    std::string raw;
    // The empty text matches what parse_response gives when the connection closes with no bytes
    // sent.
    const char *status_line; /* "": closed without a reply */
    int calls;               /* of the callback */
    size_t warnings;
};

void PrintTo(const body_case &c, std::ostream *out)
{
    *out << c.name;
}

class OvHttpBodyTest : public OvHttpTest, public ::testing::WithParamInterface<body_case> {};

TEST_P(OvHttpBodyTest, BodyBeyondTheLimitNeverReachesTheCallback)
{
    const body_case &c = GetParam();
    captured_log log;
    // Catches the warnings of this one domain only, and is in place before the handler starts so
    // that none is missed.
    guint id = g_log_set_handler("ovhttp", G_LOG_LEVEL_WARNING, capture_log, &log);
    start();
    http_response response = request(c.raw);
    g_log_remove_handler("ovhttp", id);
    EXPECT_EQ(response.status_line, c.status_line);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.calls > 0) {
        // The bodies are made of spaces and not NUL bytes because the callback reads them as C
        // strings; a NUL would cut the size measured here.
        EXPECT_EQ(seen.body.size(), size_t(OV_HTTP_BODY_LIMIT));
    }
    EXPECT_EQ(log.warnings.size(), c.warnings);
}

// Each framing line brings its own CRLF; the one added here is the blank line that ends the head.
std::string post_head(const std::string &framing)
{
    return "POST /x HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n" + framing + "\r\n";
}

/* BYTES spaces in chunks of 64 KiB, and the last chunk. */
std::string chunked_body(size_t bytes)
{
    std::string out;
    const size_t piece = 65536;
    // For 65537 bytes this gives a chunk headed "10000" (hexadecimal for 65536), a chunk headed
    // "1", and then the closing "0" chunk. For 0 bytes only the closing chunk is made.
    for (size_t at = 0; at < bytes; at += piece) {
        size_t n = std::min(piece, bytes - at);
        char size[32];
        g_snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + std::string(n, ' ') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Each framing is tried at exactly the limit and one byte beyond. An announced length can be
// refused with a 413 before any body comes; a chunked body shows its size only as it arrives, and
// there the connection is closed without a reply.
const body_case body_cases[] = {
    { "AtTheLimit",
      post_head("Content-Length: " + std::to_string(OV_HTTP_BODY_LIMIT) + "\r\n") +
          std::string(OV_HTTP_BODY_LIMIT, ' '),
      "HTTP/1.1 200 OK", 1, 0 },
    { "ChunkedToTheLimit",
      post_head("Transfer-Encoding: chunked\r\n") + chunked_body(OV_HTTP_BODY_LIMIT),
      "HTTP/1.1 200 OK", 1, 0 },
    /* Answered from the head alone: the client sends no body. */
    { "AnnouncedBeyondTheLimit",
      post_head("Content-Length: " + std::to_string(OV_HTTP_BODY_LIMIT + 1) + "\r\n"),
      "HTTP/1.1 413 Content Too Large", 0, 1 },
    { "ChunkedBeyondTheLimit",
      post_head("Transfer-Encoding: chunked\r\n") + chunked_body(OV_HTTP_BODY_LIMIT + 1), "", 0,
      1 },
};

INSTANTIATE_TEST_SUITE_P(OvHttp, OvHttpBodyTest, ::testing::ValuesIn(body_cases), case_name());

/* --- crowds beyond what the HTTP library takes --- */

/* A sanitizer's allocator keeps what is freed for itself (GCC names the sanitizers with macros,
 * clang with __has_feature). */
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVHTTP_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(OVHTTP_TEST_SANITIZED)
// Turns off the memory comparison at the end of the crowd test, where freed blocks held back would
// look like growth.
const bool allocator_gives_back = false;
#else
const bool allocator_gives_back = true;
#endif

/* This process's resident memory in KiB. */
long resident_kib()
{
    g_autofree gchar *text = NULL;
    if (!g_file_get_contents("/proc/self/statm", &text, NULL, NULL))
        return -1;
    /* The second field: resident pages. */
    const gchar *resident = strchr(text, ' ');
    if (!resident)
        return -1;
    // With pages of 4096 bytes each counts as 4 KiB, so 1000 resident pages give 4000.
    return g_ascii_strtoll(resident + 1, NULL, 10) * (sysconf(_SC_PAGESIZE) / 1024);
}

// The flags pass control back and forth: the thread sets opened once its connections are made, the
// test sets release when it has seen enough, and the thread sets done after closing them.
struct crowd_run {
    std::string path;
    int count;
    int connected = 0;
    std::atomic<bool> opened{ false };
    std::atomic<bool> release{ false };
    std::atomic<bool> done{ false };
};

/* Opens the connections, each with half a request, and holds them until released. */
gpointer run_crowd(gpointer data)
{
    crowd_run *run = static_cast<crowd_run *>(data);
    std::vector<int> fds;
    for (int i = 0; i < run->count; i++) {
        int fd = unix_client_connect(run->path, CLIENT_TIMEOUT_S * 1000);
        // Left out of the list, so it shows as connected being smaller than count.
        if (fd < 0)
            continue;
        unix_client_send_all(fd, "POST /x HTTP/1.1\r\nHost: cam");
        fds.push_back(fd);
    }
    run->connected = (int)fds.size();
    run->opened = true;
    g_main_context_wakeup(NULL);
    // Waits at most 2000 times 10 ms, about 20 s, so the thread ends and can be joined even if the
    // release never comes.
    for (int i = 0; i < 2000 && !run->release; i++)
        g_usleep(10000);
    for (int fd : fds)
        close(fd);
    run->done = true;
    g_main_context_wakeup(NULL);
    return NULL;
}

TEST_F(OvHttpTest, CrowdBeyondTheLibraryIsRefusedWithOneWarningAndItsMemoryGivenBack)
{
    /* More connections than the library takes (FD_SETSIZE - 4), each end in this process. */
    const int count = FD_SETSIZE + 100;
    struct rlimit bound;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &bound), 0);
    // Two descriptors for each connection, since client and handler share the process, and 200 for
    // everything else. With an FD_SETSIZE of 1024 that is 1124 connections and 2448 descriptors.
    const rlim_t wanted = 2 * count + 200;
    if (bound.rlim_cur < wanted) {
        if (bound.rlim_max < wanted)
            GTEST_SKIP() << "the descriptor limit " << bound.rlim_max << " is below " << wanted;
        // Only the soft limit is raised, up to what the hard one allows, which needs no privilege.
        struct rlimit raised = { wanted, bound.rlim_max };
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    captured_log log;
    guint id = g_log_set_handler("ovhttp", G_LOG_LEVEL_WARNING, capture_log, &log);
    start();
    const int before = open_descriptors();
    const long kib_before = resident_kib();

    /* Three crowds in turn: memory the heap kept would add up. */
    for (int round = 0; round < 3; round++) {
        crowd_run run;
        run.path = socket_path;
        run.count = count;
        GThread *clients = g_thread_new("http crowd", run_crowd, &run);
        bool late = false;
        guint deadline = g_timeout_add(4 * EXCHANGE_TIMEOUT_MS, on_exchange_deadline, &late);
        while (!run.opened && !late)
            g_main_context_iteration(NULL, TRUE);
        /* Every connection the library took is open; the rest, still in the backlog for a
         * moment, are refused (or make room) as they come up: wait for that spell's warning. */
        const size_t warned_before = log.warnings.size();
        // With an FD_SETSIZE of 1024 this waits for 1020 descriptors above the base. The
        // iterations do not block, so both conditions are looked at again even when no event
        // comes.
        while ((open_descriptors() < before + FD_SETSIZE - 4 ||
                log.warnings.size() == warned_before) &&
               !late)
            g_main_context_iteration(NULL, FALSE);
        /* A new client still gets in while the crowd stays: the first newcomer after the
         * crowd has been open a while makes room, which the library frees at its next turn. */
        if (round == 0) {
            // Passes the 1.5 s inside the main context, so the handler keeps working meanwhile.
            // The loop ends only once the timer has fired and removed itself, so there is no
            // source to remove.
            bool waited = false;
            g_timeout_add(1500, on_exchange_deadline, &waited);
            while (!waited)
                g_main_context_iteration(NULL, TRUE);
            // A newcomer that is turned away reads as an empty status, and the next attempt
            // follows; up to three are made.
            std::string status;
            for (int attempt = 0; attempt < 3 && status != "HTTP/1.1 200 OK"; attempt++)
                status = request("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n")
                             .status_line;
            EXPECT_EQ(status, "HTTP/1.1 200 OK") << "while the crowd is open";
        }
        run.release = true;
        while (!run.done && !late)
            g_main_context_iteration(NULL, TRUE);
        g_thread_join(clients);
        // The next round starts from the same base: the handler must first have noticed every
        // closed connection.
        while (open_descriptors() != before && !late)
            g_main_context_iteration(NULL, TRUE);
        if (!late)
            g_source_remove(deadline);
        // Checked only after the join and the timer's removal, so leaving the test here leaves
        // neither of them pointing at this round's variables.
        ASSERT_FALSE(late) << "round " << round;
        EXPECT_EQ(run.connected, count);
    }
    g_log_remove_handler("ovhttp", id);

    /* A crowd that fills the library meets the refusal, or the oldest of it that has not sent a
     * whole request is closed for each newcomer: either warns once a spell. */
    size_t refusals = 0;
    for (const std::string &warning : log.warnings)
        refusals += g_str_has_prefix(warning.c_str(), "ovhttp: refusing connections: ") ||
                            warning.find("each new one closes the oldest") != std::string::npos
                        ? 1
                        : 0;
    /* One a crowd, and one more whenever a connection got in between (the crowd's own leaving
     * frees room for a moment on a busy machine): never one a connection (982 a crowd before). */
    std::string warnings;
    for (const std::string &warning : log.warnings)
        warnings += "\n  " + warning;
    // At least one warning for each of the three crowds; the upper bound of twelve allows four a
    // crowd on average, far below one per refused connection.
    EXPECT_GE(refusals, 3u) << "of " << log.warnings.size() << " warnings:" << warnings;
    EXPECT_LE(refusals, 12u) << "of " << log.warnings.size() << " warnings:" << warnings;
    http_response response = request("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(open_descriptors(), before);
    /* Each crowd holds many times this bound in connection memory. */
    if (allocator_gives_back) {
        // Allows 4 MiB of growth over all three crowds together, measured from just after the
        // handler's start.
        EXPECT_LT(resident_kib() - kib_before, 4 * 1024);
    }
}

/* A client that sends its head a byte at a time, a pause between, until the handler closes it. */
struct trickle_run {
    std::string path;
    std::string head;
    int pause_ms = 0;
    bool closed = false; /* by the handler, before the whole head was sent */
    std::atomic<bool> done{ false };
};

gpointer run_trickle(gpointer data)
{
    trickle_run *run = static_cast<trickle_run *>(data);
    int fd = unix_client_connect(run->path, CLIENT_TIMEOUT_S * 1000);
    for (size_t i = 0; fd >= 0 && i < run->head.size() && !run->closed; i++) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error; without it SIGPIPE
        // would end the whole test program.
        if (send(fd, run->head.data() + i, 1, MSG_NOSIGNAL) != 1) {
            run->closed = true;
            break;
        }
        g_usleep((gulong)run->pause_ms * 1000);
        char byte;
        // Looks for the handler's close without waiting. A result of 0 is the close, and EAGAIN or
        // EWOULDBLOCK only means that nothing has come yet, so the trickle goes on.
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        run->closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (fd >= 0)
        close(fd);
    run->done = true;
    g_main_context_wakeup(NULL);
    return NULL;
}

/* Each byte comes well within the idle bound, so only a bound on the request as a whole ends it;
 * other clients are served meanwhile. */
TEST_F(OvHttpTest, HeadSentByteByByteIsClosedAtTheRequestBound)
{
    captured_log log;
    guint id = g_log_set_handler("ovhttp", G_LOG_LEVEL_WARNING, capture_log, &log);
    start();
    trickle_run run;
    run.path = socket_path;
    /* Longer than the trickle can send before the bound: 40 s of bytes at 4 a second. */
    run.head = "GET / HTTP/1.1\r\nHost: camera\r\nX-Slow: " + std::string(160, 'x');
    // Four bytes a second: the 198 bytes of the head take 49.5 s. They contain no blank line, so
    // the request is not whole even after the last of them.
    run.pause_ms = 250;
    GThread *client = g_thread_new("http trickle", run_trickle, &run);
    // Turns the main context while it waits, so the trickle and this client are served side by
    // side.
    http_response served = request("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(served.status_line, "HTTP/1.1 200 OK") << "beside the trickle";
    // Needs no deadline of its own: the thread ends when it is closed or has run out of head to
    // send.
    while (!run.done)
        g_main_context_iteration(NULL, TRUE);
    g_thread_join(client);
    g_log_remove_handler("ovhttp", id);
    EXPECT_TRUE(run.closed) << "the handler let the trickle go on to the end of its head";
    size_t late = 0;
    for (const std::string &warning : log.warnings)
        late += warning.find("have not sent a whole request in time") != std::string::npos ? 1 : 0;
    // Other warnings may be logged too, so only those with this text are counted, and the one
    // trickle must give exactly one.
    EXPECT_EQ(late, 1u);
}

/* --- connections that come while a request is served --- */

/* Reads the answer of every connection, in turn, while the main context serves them. */
struct waiting_clients {
    std::vector<int> fds;
    int answered = 0;
    std::atomic<bool> done{ false };
};

// Reading in turn is enough: an answer that comes early waits in its socket's buffer until its
// client is reached.
gpointer read_answers(gpointer data)
{
    waiting_clients *clients = static_cast<waiting_clients *>(data);
    for (int fd : clients->fds)
        clients->answered += read_one_response(fd) ? 1 : 0;
    clients->done = true;
    g_main_context_wakeup(NULL);
    return NULL;
}

TEST_F(OvHttpTest, ConnectionsWaitWhileARequestIsServed)
{
    /* While the callback runs the main context accepts nothing, and the web server opens a
     * connection for each client it forwards meanwhile: 64 of them all wait, none is refused,
     * and each is answered once the main context runs again. */
    start();
    const int clients_at_once = 64;
    waiting_clients clients;
    for (int i = 0; i < clients_at_once; i++) {
        // The main context is not turned in this loop, so nothing is accepted and each connection
        // stays queued at the listening socket. That queue is what the test measures.
        int fd = unix_client_connect(socket_path, CLIENT_TIMEOUT_S * 1000, false);
        if (fd < 0) {
            ADD_FAILURE() << "connection " << i + 1 << " refused: " << g_strerror(errno);
            break;
        }
        // Makes the socket blocking, so that recv in read_one_response waits for the answer;
        // otherwise it would return EAGAIN at once and count as no answer.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ASSERT_TRUE(unix_client_send_all(fd, "POST /x HTTP/1.1\r\nHost: camera\r\nContent-Length: "
                                             "2\r\nConnection: close\r\n\r\n{}"));
        clients.fds.push_back(fd);
    }
    // Started only after the list is complete. Nothing changes the list from here on, so the
    // thread can walk it without a lock.
    GThread *reader = g_thread_new("http clients", read_answers, &clients);
    bool late = false;
    guint deadline = g_timeout_add(EXCHANGE_TIMEOUT_MS, on_exchange_deadline, &late);
    while (!clients.done && !late)
        g_main_context_iteration(NULL, TRUE);
    if (!late)
        g_source_remove(deadline);
    // The descriptors are closed only after the join, since the reader may be using them until
    // then.
    g_thread_join(reader);
    for (int fd : clients.fds)
        close(fd);
    EXPECT_EQ(clients.answered, clients_at_once);
    EXPECT_EQ(seen.calls, clients_at_once);
}

} // namespace
