/*
 * Bad input on the services' own sockets, past the web server: the reliability table's "input"
 * rows.  aimcal's FastCGI socket gets malformed records of every kind the intake checks and a few
 * more, viewpick's HTTP socket malformed requests, lengths, chunked bodies, pipelines, slow and
 * silent peers and JSON it cannot use.  Each row says what the service must do (answer with the
 * documented error, or close within the documented bound), what it did and after how long, while
 * a well-behaved client keeps asking the same service through the web server.
 *
 *   input_probe [--short] [TEXT]
 *
 * TEXT runs only the rows whose description holds it; INPUT_PROBE_TRACE=1 in the environment
 * writes each attempt's reply to the log as well.
 * Prints the rows, seven tab-separated fields each (what, must, happened, seconds, resources
 * before and after, held or broke); the log goes to stderr.  The camera is the one whose env file
 * is in the environment (see input_support.h).
 */
#include <fastcgi.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fcgi_client.h"
#include "http_client.h"
#include "intake/fcgi_socket.h"
#include "input_support.h"

using namespace rel;

namespace {

bool full = true;
std::string fcgi_socket;
std::string http_socket;
std::string aimcal_log;

/* --- what a peer sends --- */

struct attempt {
    std::string bytes;    /* at once, as it connects */
    bool hang_up = false; /* then it shuts its sending side */
    std::string trickled; /* then one byte every trickle_ms, while the connection lasts */
    int trickle_ms = 0;
    bool shut_read = false;  /* it shuts its receiving side at once: every reply fails */
    bool never_read = false; /* it never reads what the service sends */
};

/* Connects to PATH, plays ATTEMPT and reads until the service closes, at most BOUND seconds. */
ending perform(const std::string &path, const attempt &a, double bound)
{
    double start = now();
    ending out;
    int fd = connect_to(path, true, 2000);
    if (fd < 0) {
        out.bytes = "";
        out.seconds = now() - start;
        return out;
    }
    if (a.shut_read)
        shutdown(fd, SHUT_RD);
    send_bytes(fd, a.bytes);
    if (a.hang_up)
        shutdown(fd, SHUT_WR);
    for (size_t i = 0; i < a.trickled.size(); i++) {
        struct pollfd entry = { fd, POLLIN, 0 };
        if (poll(&entry, 1, a.trickle_ms) > 0) {
            char byte;
            if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                break; /* closed under the trickle */
        }
        if (now() - start > bound || !send_bytes(fd, a.trickled.substr(i, 1)))
            break;
    }
    if (a.shut_read || a.never_read) {
        /* Its reply is never taken: only the close counts, seen as the hang-up of the socket. */
        while (now() - start < bound) {
            struct pollfd entry = { fd, 0, 0 };
            poll(&entry, 1, 100);
            if (entry.revents & (POLLERR | POLLHUP))
                break;
        }
        out.closed = now() - start < bound;
        out.seconds = now() - start;
    } else {
        out = read_to_end(fd, start, bound);
    }
    close(fd);
    return out;
}

/* --- FastCGI --- */

std::string record(unsigned version, unsigned type, unsigned id, const std::string &content,
                   size_t padding = 0)
{
    std::string out;
    out += static_cast<char>(version);
    out += static_cast<char>(type);
    out += static_cast<char>((id >> 8) & 0xff);
    out += static_cast<char>(id & 0xff);
    out += static_cast<char>((content.size() >> 8) & 0xff);
    out += static_cast<char>(content.size() & 0xff);
    out += static_cast<char>(padding);
    out += '\0';
    out += content;
    out += std::string(padding, '\0');
    return out;
}

std::string beginning(unsigned role = FCGI_RESPONDER, unsigned flags = 0, unsigned id = 1)
{
    std::string body(8, '\0');
    body[0] = static_cast<char>((role >> 8) & 0xff);
    body[1] = static_cast<char>(role & 0xff);
    body[2] = static_cast<char>(flags);
    return record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, id, body);
}

const std::string versions_request = R"({"apiVersion":"1.0","method":"getSupportedVersions"})";

fcgi_client::cgi_params post_params(size_t length)
{
    return { { "REQUEST_METHOD", "POST" },
             { "SCRIPT_NAME", "/local/aimcal/aimcal.fcgi" },
             { "CONTENT_TYPE", "application/json" },
             { "CONTENT_LENGTH", std::to_string(length) },
             { "SERVER_PROTOCOL", "HTTP/1.1" } };
}

std::string params_records(const fcgi_client::cgi_params &params)
{
    return fcgi_client::encode_record(FCGI_PARAMS, fcgi_client::encode_pairs(params)) +
           fcgi_client::encode_record(FCGI_PARAMS, "");
}

std::string good_params(size_t length = versions_request.size())
{
    return params_records(post_params(length));
}

std::string body_records(const std::string &body, bool end = true)
{
    std::string out;
    for (size_t at = 0; at < body.size(); at += 65535)
        out += fcgi_client::encode_record(FCGI_STDIN, body.substr(at, 65535));
    if (end)
        out += fcgi_client::encode_record(FCGI_STDIN, "");
    return out;
}

std::string whole_request(unsigned flags = 0, const std::string &body = versions_request)
{
    return beginning(FCGI_RESPONDER, flags) + good_params(body.size()) + body_records(body);
}

std::string long_length(uint32_t length)
{
    std::string out(4, '\0');
    out[0] = static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    out[1] = static_cast<char>((length >> 16) & 0xff);
    out[2] = static_cast<char>((length >> 8) & 0xff);
    out[3] = static_cast<char>(length & 0xff);
    return out;
}

struct fcgi_reply {
    std::string out;
    bool ended = false;
};

fcgi_reply parse_fcgi(const std::string &bytes)
{
    fcgi_reply reply;
    size_t at = 0;
    while (bytes.size() - at >= FCGI_HEADER_LEN) {
        auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        size_t content = (static_cast<size_t>(byte(4)) << 8) | byte(5);
        size_t length = FCGI_HEADER_LEN + content + byte(6);
        if (bytes.size() - at < length)
            break;
        if (byte(1) == FCGI_STDOUT)
            reply.out += bytes.substr(at + FCGI_HEADER_LEN, content);
        if (byte(1) == FCGI_END_REQUEST)
            reply.ended = true;
        at += length;
    }
    return reply;
}

/* The error code of a JSON reply ("code": N), or 0. */
int error_code(const std::string &text)
{
    size_t at = text.find("\"code\":");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 7);
}

std::string fcgi_summary(const ending &e)
{
    fcgi_reply reply = parse_fcgi(e.bytes);
    std::string what;
    if (reply.ended && reply.out.find("\"apiVersions\"") != std::string::npos)
        what = "answered (the versions)";
    else if (reply.ended && error_code(reply.out) != 0)
        what = format("answered (error %d)", error_code(reply.out));
    else if (reply.ended)
        what = "answered (" + reply.out.substr(0, 40) + ")";
    else if (!e.bytes.empty())
        what = format("%zu bytes but no END_REQUEST", e.bytes.size());
    else
        what = "unanswered";
    return what + (e.closed ? ", closed" : ", left open");
}

/* --- HTTP --- */

struct http_reply {
    int status;
    std::string body;
};

/* The responses in BYTES, in order (each framed by its Content-Length). */
std::vector<http_reply> parse_http(const std::string &bytes)
{
    std::vector<http_reply> replies;
    size_t at = 0;
    while (at < bytes.size() && bytes.compare(at, 5, "HTTP/") == 0) {
        size_t head_end = bytes.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            break;
        std::string head = bytes.substr(at, head_end - at);
        http_reply reply;
        reply.status = atoi(head.c_str() + head.find(' ') + 1);
        size_t length = 0;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos)
            length = strtoul(head.c_str() + cl + 17, nullptr, 10);
        reply.body = bytes.substr(head_end + 4, length);
        replies.push_back(reply);
        at = head_end + 4 + length;
    }
    return replies;
}

std::string http_summary(const ending &e)
{
    std::vector<http_reply> replies = parse_http(e.bytes);
    std::string what;
    if (replies.empty())
        what = e.bytes.empty() ? "unanswered" : format("%zu bytes, no response", e.bytes.size());
    else if (replies.size() == 1) {
        what = format("answered %d", replies[0].status);
        if (int code = error_code(replies[0].body))
            what += format(" (error %d)", code);
        else if (replies[0].body.find("\"viewModes\"") != std::string::npos)
            what += " (the modes)";
    } else {
        std::map<int, int> statuses;
        for (const http_reply &r : replies)
            statuses[r.status]++;
        what = format("%zu responses", replies.size());
        for (const auto &[status, count] : statuses)
            what += format(" %dx%d", status, count);
    }
    return what + (e.closed ? ", closed" : ", left open");
}

const std::string info_request = R"({"apiVersion":"1.0","method":"getViewModeInfo"})";

std::string http_post(const std::string &body, const std::string &extra = "",
                      const std::string &user = "operator")
{
    return "POST /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: localhost\r\n" +
           (user.empty() ? "" : "X-Authenticated-User: " + user + "\r\n") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

/* --- the rows --- */

struct kind {
    std::string what;
    std::string must;
    service target;
    std::vector<attempt> variants;
    int repetitions = 1; /* in the full form; the short form plays each variant once */
    double bound;        /* seconds within which each attempt must be over */
    std::function<bool(const ending &)> as_it_must;
    std::string log_line;      /* aimcal log lines each attempt must add (empty: none) */
    bool memory = false;       /* the peak memory must stay within a few MB */
    bool any_refusals = false; /* refusals may be logged or not */
};

/* Resets the peak resident memory the kernel keeps for PID. */
void reset_peak(pid_t pid)
{
    std::ofstream clear(format("/proc/%d/clear_refs", static_cast<int>(pid)));
    clear << "5";
}

long peak_kib(pid_t pid)
{
    std::ifstream file(format("/proc/%d/status", static_cast<int>(pid)));
    std::string line;
    while (std::getline(file, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

outcome run_kind(const kind &k)
{
    const std::string &path = k.target == aimcal ? fcgi_socket : http_socket;
    const std::string refusals = "Refused the fcgi request (";
    size_t logged_before = count_lines(aimcal_log, refusals);
    size_t wanted_before = k.log_line.empty() ? 0 : count_lines(aimcal_log, k.log_line);
    pid_t pid = service_pid(k.target);
    long kib_before = rss_kib(pid);
    if (k.memory)
        reset_peak(pid);

    int reps = full ? k.repetitions : 1;
    int attempts = 0;
    int wrong = 0;
    double slowest = 0;
    double fastest = 1e9;
    std::map<std::string, int> seen;
    std::string first_wrong;
    for (int r = 0; r < reps; r++) {
        for (size_t v = 0; v < k.variants.size(); v++) {
            ending e = perform(path, k.variants[v], k.bound + 3);
            attempts++;
            std::string summary = k.target == aimcal ? fcgi_summary(e) : http_summary(e);
            seen[summary]++;
            fprintf(stderr, "  variant %zu: %s after %.2f s\n", v + 1, summary.c_str(), e.seconds);
            if (getenv("INPUT_PROBE_TRACE"))
                fprintf(stderr, "%s\n", parse_fcgi(e.bytes).out.substr(0, 2000).c_str());
            slowest = std::max(slowest, e.seconds);
            fastest = std::min(fastest, e.seconds);
            bool ok = e.closed && e.seconds <= k.bound && k.as_it_must(e);
            if (!ok && wrong++ == 0)
                first_wrong = format("variant %zu: %s after %.2f s", v + 1, summary.c_str(),
                                     e.seconds);
        }
    }
    outcome out;
    out.happened = format("%d attempt%s:", attempts, attempts == 1 ? "" : "s");
    for (const auto &[summary, count] : seen)
        out.happened += format(" %s x%d;", summary.c_str(), count);
    out.happened += attempts > 1 ? format(" over after %.2f to %.2f s", fastest, slowest)
                                 : format(" over after %.2f s", slowest);
    if (k.target == aimcal) {
        size_t logged = count_lines(aimcal_log, refusals) - logged_before;
        out.happened += format("; %zu refusal%s logged", logged, logged == 1 ? "" : "s");
        size_t wanted = k.log_line.empty() ? 0
                                           : count_lines(aimcal_log, k.log_line) - wanted_before;
        bool refusal_row = k.log_line.compare(0, refusals.size(), refusals) == 0;
        size_t each = static_cast<size_t>(attempts);
        if (!k.log_line.empty() && !refusal_row)
            out.happened += format(", %zu \"%s\"", wanted, k.log_line.c_str());
        bool refusals_right = k.any_refusals || logged == (refusal_row ? each : 0);
        if (!refusals_right || (!k.log_line.empty() && wanted != each)) {
            out.held = false;
            out.happened += format(" (NOT one \"%s\" per attempt)",
                                   k.log_line.empty() ? "no refusal" : k.log_line.c_str());
        }
    }
    if (k.memory) {
        long peak = peak_kib(pid);
        out.happened += format("; resident peak %.1f MB (from %.1f MB)", peak / 1024.0,
                               kib_before / 1024.0);
        if (peak - kib_before > 8 * 1024) {
            out.held = false;
            out.happened += " (NOT within 8 MB)";
        }
    }
    if (wrong > 0) {
        out.held = false;
        out.happened += format("; %d NOT as they must, first %s", wrong, first_wrong.c_str());
    }
    return out;
}

/* Checks of an ending. */
bool fcgi_refused(const ending &e)
{
    return !parse_fcgi(e.bytes).ended;
}

std::function<bool(const ending &)> fcgi_answered(const std::string &text)
{
    return [text](const ending &e) {
        fcgi_reply reply = parse_fcgi(e.bytes);
        return reply.ended && reply.out.find(text) != std::string::npos;
    };
}

/* Every response one of STATUSES, at least one of them (or none when CLOSE_ALONE may do). */
std::function<bool(const ending &)> http_statuses(const std::vector<int> &statuses,
                                                  bool close_alone)
{
    return [statuses, close_alone](const ending &e) {
        std::vector<http_reply> replies = parse_http(e.bytes);
        if (replies.empty())
            return close_alone && e.bytes.empty();
        for (const http_reply &r : replies)
            if (std::find(statuses.begin(), statuses.end(), r.status) == statuses.end())
                return false;
        return true;
    };
}

/* COUNT responses of status 200, each carrying TEXT. */
std::function<bool(const ending &)> http_answers(size_t count, const std::string &text)
{
    return [count, text](const ending &e) {
        std::vector<http_reply> replies = parse_http(e.bytes);
        if (replies.size() != count)
            return false;
        for (const http_reply &r : replies)
            if (r.status != 200 || r.body.find(text) == std::string::npos)
                return false;
        return true;
    };
}

row as_row(const kind &k)
{
    return row{ k.what, k.must, k.target, [k] { return run_kind(k); }, "" };
}

attempt at_once(const std::string &bytes, bool hang_up = false)
{
    attempt a;
    a.bytes = bytes;
    a.hang_up = hang_up;
    return a;
}

std::vector<kind> fcgi_kinds()
{
    const double at_once_bound = 1.0;
    const double request_bound = FCGI_REQUEST_TIMEOUT_SECONDS + 0.5;
    const std::string refused = "refused: closed without a reply within 1 s, one \"Refused the "
                                "fcgi request (REASON)\" logged";
    const std::string huge_pair = long_length(0x40000000) + long_length(0x40000000);
    const std::string get_values = record(FCGI_VERSION_1, FCGI_GET_VALUES, 0, huge_pair);
    std::vector<kind> kinds;
    auto refusal = [&](std::string what, std::vector<attempt> variants, const std::string &reason,
                       bool memory = false) {
        kind k{ std::move(what),
                refused,
                aimcal,
                std::move(variants),
                20,
                at_once_bound,
                fcgi_refused,
                "Refused the fcgi request (" + reason,
                memory };
        kinds.push_back(k);
    };

    std::vector<attempt> versions;
    for (unsigned v : { 0u, 2u, 255u })
        versions.push_back(at_once(record(v, FCGI_BEGIN_REQUEST, 1, std::string(8, '\0'))));
    refusal("FastCGI: records of versions 0, 2 and 255", versions, "a record of FastCGI version ");

    std::vector<attempt> types;
    for (unsigned t : { unsigned(FCGI_PARAMS), unsigned(FCGI_STDIN), unsigned(FCGI_END_REQUEST),
                        unsigned(FCGI_STDOUT), 0u, 11u, 255u })
        types.push_back(at_once(record(FCGI_VERSION_1, t, 1, std::string(8, '\0'))));
    refusal("FastCGI: a first record of type PARAMS, STDIN, END_REQUEST, STDOUT, 0, 11 or 255",
            types, "a record of type ");

    refusal("FastCGI: request beginnings of 0, 4, 9 and 255 bytes",
            { at_once(record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 1, "")),
              at_once(record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 1, std::string(4, '\0'))),
              at_once(record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 1, std::string(9, '\0'))),
              at_once(record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 1, std::string(255, '\0'))) },
            "a request beginning of ");
    refusal("FastCGI: a request beginning for request id 0",
            { at_once(beginning(FCGI_RESPONDER, 0, 0) + good_params()) },
            "a request beginning of 8 bytes for request 0");
    refusal("FastCGI: roles authorizer, filter, 0 and 65535",
            { at_once(beginning(FCGI_AUTHORIZER) + good_params()),
              at_once(beginning(FCGI_FILTER) + good_params()),
              at_once(beginning(0) + good_params()), at_once(beginning(0xffff) + good_params()) },
            "role ");
    refusal("FastCGI: PARAMS pair lengths of 0x40000000 each in an 8-byte record (48 bytes in all)",
            { at_once(beginning() + fcgi_client::encode_record(FCGI_PARAMS, huge_pair) +
                      fcgi_client::encode_record(FCGI_PARAMS, "") + body_records("")) },
            "a parameter's lengths (1073741824 and 1073741824 bytes) go beyond", true);
    refusal(
        "FastCGI: PARAMS lengths of 0x7fffffff and 0x40000000 ahead of a full 65535-byte record",
        { at_once(beginning() +
                  fcgi_client::encode_record(FCGI_PARAMS, long_length(0x7fffffff) +
                                                              long_length(0x40000000) +
                                                              std::string(65527, 'n')) +
                  fcgi_client::encode_record(FCGI_PARAMS, "")) },
        "a parameter's lengths (2147483647 and 1073741824 bytes) go beyond", true);
    refusal("FastCGI: a GET_VALUES management record with lengths of 2^30, first, amid the "
            "parameters, amid the body",
            { at_once(get_values), at_once(beginning() + get_values),
              at_once(beginning() + good_params() + get_values + body_records(versions_request)) },
            "a record of type 9 for request 0 ", true);
    refusal(
        "FastCGI: parameters beyond the 64 KiB bound (two full records and more)",
        { at_once(beginning() + fcgi_client::encode_record(FCGI_PARAMS, std::string(65535, 'p')) +
                  fcgi_client::encode_record(FCGI_PARAMS, std::string(65535, 'p'))) },
        "parameters beyond 65536 bytes");
    refusal("FastCGI: a pair's lengths cut off by the end of the parameters",
            { at_once(beginning() + fcgi_client::encode_record(FCGI_PARAMS, "\x85\x01") +
                      fcgi_client::encode_record(FCGI_PARAMS, "")) },
            "a parameter's lengths cut off");
    refusal(
        "FastCGI: records cut short, then the peer hangs up (5 header bytes; 3 of a "
        "beginning's 8; parameters without their padding; half a body record)",
        { at_once(std::string("\x01\x01\x00\x01\x00", 5), true),
          at_once(record(FCGI_VERSION_1, FCGI_BEGIN_REQUEST, 1, std::string(8, '\0')).substr(0, 11),
                  true),
          at_once(beginning() + record(FCGI_VERSION_1, FCGI_PARAMS, 1,
                                       fcgi_client::encode_pairs(post_params(10)), 200)
                                    .substr(0, 100),
                  true),
          at_once(beginning() + good_params() + body_records(versions_request).substr(0, 20),
                  true) },
        "the peer closed the connection after ");
    refusal(
        "FastCGI: ABORT_REQUEST amid the body; a body record of another request",
        { at_once(beginning() + good_params() + record(FCGI_VERSION_1, FCGI_ABORT_REQUEST, 1, "")),
          at_once(beginning() + good_params() +
                  record(FCGI_VERSION_1, FCGI_STDIN, 2, versions_request)) },
        "");
    std::vector<attempt> noise;
    for (unsigned seed = 1; seed <= 10; seed++)
        noise.push_back(at_once(garbage(4096, seed), true));
    refusal("FastCGI: 4 KiB of binary garbage (10 seeds), then the peer hangs up", noise, "");

    kind padded{ "FastCGI: every record padded (1 to 255 bytes)",
                 "answered as without padding",
                 aimcal,
                 { at_once(beginning() +
                           record(FCGI_VERSION_1, FCGI_PARAMS, 1,
                                  fcgi_client::encode_pairs(post_params(versions_request.size())),
                                  7) +
                           record(FCGI_VERSION_1, FCGI_PARAMS, 1, "", 255) +
                           record(FCGI_VERSION_1, FCGI_STDIN, 1, versions_request.substr(0, 9), 1) +
                           record(FCGI_VERSION_1, FCGI_STDIN, 1, versions_request.substr(9), 128) +
                           record(FCGI_VERSION_1, FCGI_STDIN, 1, "", 5)) },
                 20,
                 at_once_bound,
                 fcgi_answered("\"apiVersions\""),
                 "",
                 false };
    kinds.push_back(padded);

    kind shorter{ "FastCGI: a body shorter than CONTENT_LENGTH (52 bytes of 100), ended",
                  "answered with error 8000 (Internal error) at once",
                  aimcal,
                  { at_once(beginning() + good_params(100) + body_records(versions_request)) },
                  20,
                  at_once_bound,
                  fcgi_answered("8000"),
                  "",
                  false };
    kinds.push_back(shorter);

    kind huge_length{ "FastCGI: CONTENT_LENGTH 2147483646 with a 52-byte body, ended",
                      "answered with error 8000 at once; the announced length costs no memory",
                      aimcal,
                      { at_once(beginning() + good_params(2147483646) +
                                body_records(versions_request)) },
                      5,
                      at_once_bound,
                      fcgi_answered("8000"),
                      "",
                      true };
    kinds.push_back(huge_length);

    kind streamed{ "FastCGI: CONTENT_LENGTH 1 GiB, 64 MiB of body sent as fast as it is taken, "
                   "then the peer hangs up",
                   "refused (the peer gone amid the body) or answered with error 8000, at once; "
                   "the body costs no more memory than a bound",
                   aimcal,
                   { at_once(beginning() + good_params(size_t(1) << 30) +
                                 body_records(std::string(64 << 20, ' '), false),
                             true) },
                   3,
                   5.0,
                   [](const ending &e) {
                       fcgi_reply reply = parse_fcgi(e.bytes);
                       return !reply.ended || reply.out.find("8000") != std::string::npos;
                   },
                   "",
                   true,
                   true };
    kinds.push_back(streamed);

    kind longer{ "FastCGI: a body 1 MiB longer than CONTENT_LENGTH",
                 "answered at once; nothing beyond the announced body read, the connection closed",
                 aimcal,
                 { at_once(beginning() + good_params() +
                           body_records(versions_request + std::string(1 << 20, ' '))) },
                 10,
                 at_once_bound,
                 fcgi_answered("\"apiVersions\""),
                 "",
                 true };
    kinds.push_back(longer);

    kind keep{ "FastCGI: many requests on one connection (2, and 100 written at once, KEEP_CONN)",
               "the first answered, the rest unread, the connection closed at once",
               aimcal,
               { at_once(whole_request(FCGI_KEEP_CONN) + whole_request(FCGI_KEEP_CONN)),
                 [] {
                     std::string many;
                     for (int i = 0; i < 100; i++)
                         many += whole_request(FCGI_KEEP_CONN);
                     return at_once(many);
                 }() },
               10,
               at_once_bound,
               [](const ending &e) {
                   fcgi_reply reply = parse_fcgi(e.bytes);
                   /* One END_REQUEST: the reply of the first request and no more. */
                   return reply.ended && e.bytes.size() < 1024 &&
                          reply.out.find("\"apiVersions\"") != std::string::npos;
               },
               "",
               false };
    kinds.push_back(keep);

    kind odd_params{
        "FastCGI: 1000 further parameters, empty names and values, NUL bytes in values",
        "answered as without them",
        aimcal,
        { [] {
            fcgi_client::cgi_params params = post_params(versions_request.size());
            for (int i = 0; i < 1000; i++)
                params.emplace_back(i % 2 ? "" : "HTTP_X_" + std::to_string(i),
                                    i % 3 ? std::string("a\0b", 3) : "");
            return at_once(beginning() + params_records(params) + body_records(versions_request));
        }() },
        10,
        at_once_bound,
        fcgi_answered("\"apiVersions\""),
        "",
        false
    };
    kinds.push_back(odd_params);

    std::string deep = std::string(10000, '[') + std::string(10000, ']');
    std::string not_json = "\xff\xfe{\"a\":1";
    kind deep_json{ "FastCGI: a JSON body nested 10,000 deep; a body that is no JSON",
                    "answered with error 4000 (Failed to load JSON) at once",
                    aimcal,
                    { at_once(beginning() + good_params(deep.size()) + body_records(deep)),
                      at_once(beginning() + good_params(not_json.size()) +
                              body_records(not_json)) },
                    10,
                    at_once_bound,
                    fcgi_answered("4000"),
                    "",
                    false };
    kinds.push_back(deep_json);

    kind gone{ "FastCGI: a whole request, then the peer stops reading before the reply",
               "the reply fails to send (logged), the connection closed; the service runs on",
               aimcal,
               { [] {
                   attempt a = at_once(whole_request());
                   a.shut_read = true;
                   return a;
               }() },
               10,
               at_once_bound,
               [](const ending &) { return true; },
               "Failed to send the fcgi reply",
               false };
    kinds.push_back(gone);

    kind silent{ "FastCGI: a silent connection",
                 format("closed unanswered at the first-byte bound (%d ms), \"nothing arrived "
                        "within %d ms\" logged",
                        FCGI_FIRST_BYTE_TIMEOUT_MS, FCGI_FIRST_BYTE_TIMEOUT_MS),
                 aimcal,
                 { at_once("") },
                 10,
                 FCGI_FIRST_BYTE_TIMEOUT_MS / 1000.0 + 0.25,
                 fcgi_refused,
                 "Refused the fcgi request (nothing arrived within",
                 false };
    kinds.push_back(silent);

    const std::string bound_line = "Refused the fcgi request (not complete within";
    const std::string must_bound = format(
        "closed unanswered at the request bound (%d s from the accept), \"not complete "
        "within %d s\" logged; queued requests wait their turn",
        FCGI_REQUEST_TIMEOUT_SECONDS, FCGI_REQUEST_TIMEOUT_SECONDS);
    std::string padded_body = versions_request + std::string(300, ' ');
    attempt trickle_params;
    trickle_params.bytes = beginning();
    trickle_params.trickled = good_params(padded_body.size()) + body_records(padded_body);
    trickle_params.trickle_ms = 200;
    std::vector<attempt> trickles = { trickle_params };
    if (full) {
        attempt trickle_body;
        trickle_body.bytes = beginning() + good_params(padded_body.size());
        trickle_body.trickled = body_records(padded_body);
        trickle_body.trickle_ms = 200;
        trickles.push_back(trickle_body);
    }
    kinds.push_back(kind{ full ? "FastCGI: one byte every 200 ms past the request bound (in the "
                                 "parameters; in the body)"
                               : "FastCGI: one byte every 200 ms past the request bound (in the "
                                 "parameters)",
                          must_bound, aimcal, trickles, 1, request_bound, fcgi_refused, bound_line,
                          false });
    kinds.push_back(kind{ "FastCGI: parameters complete, CONTENT_LENGTH 52, no STDIN record at all",
                          must_bound,
                          aimcal,
                          { at_once(beginning() + good_params()) },
                          1,
                          request_bound,
                          fcgi_refused,
                          bound_line,
                          false });
    kinds.push_back(
        kind{ "FastCGI: the announced body complete but no STDIN end",
              format("answered at once; the connection closed at the request bound (%d s), nothing "
                     "logged; queued requests wait their turn",
                     FCGI_REQUEST_TIMEOUT_SECONDS),
              aimcal,
              { at_once(beginning() + good_params() + body_records(versions_request, false)) },
              1,
              request_bound,
              [](const ending &e) {
                  return fcgi_answered("\"apiVersions\"")(e) && e.first >= 0 && e.first < 1.0;
              },
              "",
              false });
    return kinds;
}

const char nul_request[] = "POST /\0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::vector<kind> http_kinds()
{
    const double at_once_bound = 1.0;
    std::vector<kind> kinds;
    auto quick = [&](std::string what, std::string must, std::vector<attempt> variants,
                     std::function<bool(const ending &)> check, bool memory = false) {
        kinds.push_back(kind{ std::move(what), std::move(must), viewpick, std::move(variants), 20,
                              at_once_bound, std::move(check), "", memory });
    };
    const std::string bad_request = "answered 400 (or closed unanswered) and closed at once";

    quick("HTTP: malformed request lines (a word alone, no path, HTTP/9.9, three spaces, a bare "
          "line feed storm)",
          bad_request,
          { at_once("GARBAGE\r\n\r\n"), at_once("POST\r\n\r\n"),
            at_once("POST / HTTP/9.9\r\nHost: x\r\n\r\n"),
            at_once("POST   /  HTTP/1.1  x\r\nHost: x\r\n\r\n"),
            at_once(std::string(5000, '\n') + "x\r\n\r\n") },
          http_statuses({ 400, 505 }, true));
    quick(
        "HTTP: a NUL byte in the request target",
        "answered 400, or served as the target cut at the NUL (a JSON error: no body), and closed "
        "as asked",
        { at_once(std::string(nul_request, sizeof nul_request - 1)) },
        http_statuses({ 200, 400 }, true));
    quick("HTTP: a 100 KiB request target; a 64 KiB header; 5,000 headers",
          "answered 414/431/413 (or closed unanswered) and closed at once; memory flat",
          { at_once("GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            at_once("POST / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'b') +
                    "\r\n\r\n"),
            at_once([] {
                std::string many = "POST / HTTP/1.1\r\nHost: x\r\n";
                for (int i = 0; i < 5000; i++)
                    many += "X-H" + std::to_string(i) + ": v\r\n";
                return many + "\r\n";
            }()) },
          http_statuses({ 400, 413, 414, 431 }, true), true);
    quick("HTTP: Content-Length -1, 99999999999999999999, \"12abc\"",
          bad_request + " (413 for the "
                        "length beyond 64 bits)",
          { at_once("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n{}"),
            at_once("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n{}"),
            at_once("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n{}") },
          http_statuses({ 400, 413 }, true));
    quick("HTTP: two Content-Length headers that differ (2 and 3)",
          "answered 400, or served by one of the lengths (the web server refuses such a request "
          "before it reaches the service), closed as asked",
          { at_once("POST / HTTP/1.1\r\nHost: x\r\nX-Authenticated-User: operator\r\nConnection: "
                    "close\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}}") },
          http_statuses({ 200, 400 }, true));
    quick("HTTP: a body longer than its Content-Length (the request, then 60 bytes of junk)",
          "the request answered (its announced body only), the junk answered 400, closed",
          { at_once(http_post(info_request) + std::string(60, '#') + "\r\n\r\n") },
          [](const ending &e) {
              std::vector<http_reply> replies = parse_http(e.bytes);
              return !replies.empty() && replies[0].status == 200 &&
                     replies[0].body.find("\"viewModes\"") != std::string::npos &&
                     (replies.size() == 1 || replies.back().status == 400);
          });
    quick(
        "HTTP: chunked abuse (a size of \"zz\", a size beyond 64 bits, data longer than its size)",
        bad_request,
        { at_once("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0"
                  "\r\n\r\n"),
          at_once("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n"),
          at_once("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}}}}}"
                  "\r\n0\r\n\r\n") },
        http_statuses({ 400, 411, 413, 501 }, true));
    quick("HTTP: chunked and Content-Length together",
          "answered 400, or served as chunked (the coding overrides the length; the web server "
          "refuses such a request before it reaches the service), closed as asked",
          { at_once("POST / HTTP/1.1\r\nHost: x\r\nX-Authenticated-User: operator\r\nConnection: "
                    "close\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n2\r\n{}\r\n0"
                    "\r\n\r\n") },
          http_statuses({ 200, 400 }, true));
    quick("HTTP: a body of 10,000 one-byte chunks",
          "answered as the same body in one piece (error 4000: not JSON), closed on request",
          { at_once([] {
              std::string body = "POST / HTTP/1.1\r\nHost: x\r\nX-Authenticated-User: operator\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
              for (int i = 0; i < 10000; i++)
                  body += "1\r\n \r\n";
              return body + "0\r\n\r\n";
          }()) },
          [](const ending &e) {
              std::vector<http_reply> replies = parse_http(e.bytes);
              return replies.size() == 1 && replies[0].status == 200 &&
                     error_code(replies[0].body) == 4000;
          });
    const int pipelined = 16;
    quick(format("HTTP: %d requests pipelined in one write, the last asking to close", pipelined),
          format("%d answers in order, then closed", pipelined), { at_once([] {
              std::string all;
              for (int i = 0; i < pipelined - 1; i++)
                  all += http_post(info_request);
              return all + http_post(info_request, "Connection: close\r\n");
          }()) },
          http_answers(pipelined, "\"viewModes\""));
    std::vector<attempt> noise;
    for (unsigned seed = 1; seed <= 10; seed++)
        noise.push_back(at_once(garbage(4096, seed) + "\r\n\r\n"));
    quick("HTTP: 4 KiB of binary garbage (10 seeds)", bad_request, noise,
          http_statuses({ 400, 505, 501, 414, 431 }, true));
    quick("HTTP: invalid JSON ({, a string, 10,000 nested arrays, bytes that are no UTF-8)",
          "answered 200 with a JSON error (4000) and the connection kept",
          { at_once(http_post("{", "Connection: close\r\n")),
            at_once(http_post("\"x\"", "Connection: close\r\n")),
            at_once(http_post(std::string(10000, '[') + std::string(10000, ']'),
                              "Connection: close\r\n")),
            at_once(http_post("{\"apiVersion\":\"\xff\xfe\"}", "Connection: close\r\n")) },
          [](const ending &e) {
              std::vector<http_reply> replies = parse_http(e.bytes);
              return replies.size() == 1 && replies[0].status == 200 &&
                     error_code(replies[0].body) != 0;
          });
    auto batch = [](int count) {
        std::string body = "[";
        for (int i = 0; i < count; i++)
            body += (i ? "," : "") + info_request;
        return body + "]";
    };
    quick("HTTP: batches of 17 and of 10,000 requests (the limit is 16)",
          "answered with error 2005 (Batch too large) at once, none of the requests run",
          { at_once(http_post(batch(17), "Connection: close\r\n")),
            at_once(http_post(batch(10000), "Connection: close\r\n")) },
          [](const ending &e) {
              std::vector<http_reply> replies = parse_http(e.bytes);
              return replies.size() == 1 && error_code(replies[0].body) == 2005;
          });
    quick("HTTP: no X-Authenticated-User; a GET",
          "answered 200 with error 2001 (no access level) and 2002 (POST only)",
          { at_once(http_post(info_request, "Connection: close\r\n", "")),
            at_once("GET /local/viewpick/viewpick.cgi HTTP/1.1\r\nHost: x\r\nX-Authenticated-User: "
                    "operator\r\nConnection: close\r\n\r\n") },
          [](const ending &e) {
              std::vector<http_reply> replies = parse_http(e.bytes);
              return replies.size() == 1 &&
                     (error_code(replies[0].body) == 2001 || error_code(replies[0].body) == 2002);
          });
    quick("HTTP: a 16 MiB body past the web server's 64 KiB, announced; the same in chunks",
          "refused before it is read: 413 at once for the announced one, the chunked one closed "
          "once beyond 1 MiB; memory within a few MB",
          { at_once(http_post(std::string(16 << 20, ' '), "Connection: close\r\n")), at_once([] {
                std::string chunked =
                    "POST / HTTP/1.1\r\nHost: x\r\nX-Authenticated-User: operator\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
                for (int i = 0; i < 256; i++)
                    chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
                return chunked + "0\r\n\r\n";
            }()) },
          http_statuses({ 413 }, true), true);
    return kinds;
}

/* The rows whose bound is viewpick's 30 s of silence: run side by side. */
std::vector<kind> http_idle_kinds()
{
    const double idle = 30;
    const double bound = idle + 2;
    const std::string must = "closed within 30 s of silence (+2 s), others served meanwhile";
    const std::function<bool(const ending &)> closed = http_statuses({ 400, 408, 413 }, true);
    std::vector<kind> kinds;
    auto idle_row = [&](std::string what, attempt a, const std::string &row_must = "") {
        kinds.push_back(kind{ std::move(what),
                              row_must.empty() ? must : row_must,
                              viewpick,
                              { a },
                              1,
                              bound,
                              closed,
                              "",
                              false });
    };
    idle_row("HTTP: a silent connection", at_once(""));
    idle_row("HTTP: half a request line, then silence", at_once("POST /local/vie"));
    idle_row("HTTP: headers never ended", at_once("POST / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n"));
    idle_row("HTTP: Content-Length 100, 10 bytes of body, then silence",
             at_once("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    idle_row(
        "HTTP: a chunked body never ended",
        at_once("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"));
    idle_row("HTTP: a chunked body without its last chunk, then the peer shuts its sending side",
             at_once("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
                     true));
    int trickle_s = full ? 40 : 5;
    attempt slow;
    slow.bytes = "POST / HTTP/1.1\r\nHost: x\r\n";
    slow.trickled = std::string(static_cast<size_t>(trickle_s), 'X');
    slow.trickle_ms = 1000;
    kinds.push_back(
        kind{ format("HTTP: slowloris, a header byte a second for %d s, then silence", trickle_s),
              format("kept while bytes come, closed 30 s after the last (within %d s "
                     "in all); others served meanwhile",
                     trickle_s + 32),
              viewpick,
              { slow },
              1,
              trickle_s + idle + 2.0,
              [trickle_s](const ending &e) { return e.seconds >= trickle_s; },
              "",
              false });
    attempt unread;
    unread.never_read = true;
    for (int i = 0; i < 2000; i++)
        unread.bytes += http_post(info_request);
    kinds.push_back(kind{ "HTTP: 2,000 pipelined requests whose replies are never read",
                          "closed within 30 s of the replies not being taken (+2 s)",
                          viewpick,
                          { unread },
                          1,
                          bound,
                          [](const ending &) { return true; },
                          "",
                          false });
    return kinds;
}

/* What another site's page can have the operator's browser post, with the login, through the web
 * server: a text/plain fetch, a form, JSON from another site or from an opaque page. */
struct forged_post {
    const char *content_type;
    const char *origin;
};
const forged_post forged_posts[] = {
    { "text/plain", "http://evil.example" },
    { "application/x-www-form-urlencoded", "http://evil.example" },
    { "application/json", "http://evil.example" },
    { "application/json", "null" },
};

/* The row of TARGET: each forged post of a state change refused, the state read back unchanged. */
row forged_row(service target)
{
    bool view = target == viewpick;
    std::string url = view ? need_env("SIMCAM_VIEWPICK_URL")
                           : need_env("SIMCAM_HTTP_URL") + "/local/aimcal/aimcal.fcgi";
    std::string change =
        view ? R"({"apiVersion":"1.0","method":"setViewMode","params":{"value":"quad"}})"
             : R"({"apiVersion":"1.0","method":"startManualCalibration",)"
               R"("params":{"camera":1,"width":1280,"height":960}})";
    std::string read = view ? info_request
                            : R"({"apiVersion":"1.0","method":"getCalibrationStatus"})";
    row r;
    r.what = format("%s through nginx: %zu forged posts from another site's page (text/plain, "
                    "a form, JSON with Origin of another site or \"null\")",
                    view ? "HTTP" : "FastCGI", G_N_ELEMENTS(forged_posts));
    r.must = view ? "each refused (4000 or 2001), the view mode unchanged"
                  : "each refused (4000 or 8000), no calibration opened";
    r.target = target;
    r.run = [url, change, read, view]() {
        std::string auth = need_env("REL_AUTH");
        size_t colon = auth.find(':');
        std::string user = auth.substr(0, colon), password = auth.substr(colon + 1);
        auto state = [&] {
            return http_client::request("POST", url, { { "Content-Type", "application/json" } },
                                        read, user, password, 20)
                .body;
        };
        std::string before = state();
        outcome out;
        std::map<int, int> codes;
        for (const forged_post &post : forged_posts) {
            http_client::response response = http_client::request(
                "POST", url, { { "Content-Type", post.content_type }, { "Origin", post.origin } },
                change, user, password, 20);
            int code = response.status == 200 ? error_code(response.body) : -response.status;
            codes[code]++;
            bool refused = code == 4000 || code == (view ? 2001 : 8000);
            out.held = out.held && refused;
        }
        std::string after = state();
        bool unchanged = after == before && !before.empty();
        out.held = out.held && unchanged;
        out.happened = "answered";
        for (const auto &[code, count] : codes)
            out.happened += format(" %s%d x%d", code > 0 ? "error " : "HTTP ", abs(code), count);
        out.happened += unchanged ? "; the state read back unchanged" : "; the state CHANGED";
        return out;
    };
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::string only;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--short") == 0)
            full = false;
        else
            only = argv[i];
    }
    fcgi_socket = need_env("FCGI_SOCKET_NAME");
    http_socket = need_env("VIEWPICK_SOCKET");
    aimcal_log = need_env("SIMCAM_SYSLOG_FILE");
    fill_kept_connections();
    good_client aimcal_client(aimcal, need_env("SIMCAM_HTTP_URL") + "/local/aimcal/aimcal.fcgi");
    good_client viewpick_client(viewpick, need_env("SIMCAM_VIEWPICK_URL"));

    auto rows_of = [&only](const std::vector<kind> &kinds) {
        std::vector<row> rows;
        for (const kind &k : kinds)
            if (k.what.find(only) != std::string::npos)
                rows.push_back(as_row(k));
        return rows;
    };
    std::vector<row> fcgi_rows = rows_of(fcgi_kinds());
    std::vector<row> http_rows = rows_of(http_kinds());
    for (service target : { aimcal, viewpick }) {
        row forged = forged_row(target);
        if (forged.what.find(only) != std::string::npos)
            (target == aimcal ? fcgi_rows : http_rows).push_back(forged);
    }
    std::vector<row> idle_rows = rows_of(http_idle_kinds());

    /* viewpick's quick rows first, then its idle rows side by side while aimcal's rows run. */
    std::vector<row_line> http_lines = run_rows(http_rows, viewpick_client);
    std::vector<row_line> idle_lines;
    std::thread idle([&] { idle_lines = run_rows(idle_rows, viewpick_client, true); });
    std::vector<row_line> fcgi_lines = run_rows(fcgi_rows, aimcal_client);
    idle.join();

    for (const auto *lines : { &fcgi_lines, &http_lines, &idle_lines })
        for (const row_line &line : *lines)
            print(line);
    return 0;
}
