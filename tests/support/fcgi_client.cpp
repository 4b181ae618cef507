/*
 * Plays the web server's side of FastCGI over a unix socket: it encodes requests into records,
 * sends them and decodes the answer. A request runs in a fixed order: begin, parameters ended by
 * an empty record, body pieces ended by an empty record, then reading the reply. The separate
 * steps let a test pause or send raw bytes between them, while exchange runs the whole order at
 * once. A failed connect leaves a negative descriptor, on which sending returns FALSE and reading
 * gives an empty reply.
 */
#include "fcgi_client.h"

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace fcgi_client {

namespace {

const unsigned char version_1 = 1;
const unsigned char type_begin_request = 1;
const unsigned char type_end_request = 3;
const unsigned char type_params = 4;
const unsigned char type_stdin = 5;
const unsigned char type_stdout = 6;
const unsigned char type_stderr = 7;
const unsigned role_responder = 1;
const unsigned request_id = 1;
const size_t header_length = 8;
const size_t max_content = 0xffff;

// Lengths below 128 take one byte; larger ones take four, highest byte first, with the top bit set
// as the mark. So 127 becomes 7f and 300 becomes 80 00 01 2c. Lengths must fit in 31 bits.
void append_length(std::string &out, size_t length)
{
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

/* Records of one stream type; data longer than one record is split. */
std::string encode_stream(unsigned char type, const std::string &data)
{
    // Empty data gives no record at all, so it cannot end the stream by accident. With 70000 bytes
    // the records carry 65535 and 4465.
    std::string out;
    for (size_t at = 0; at < data.size(); at += max_content)
        out += encode_record(type, data.substr(at, max_content));
    return out;
}

/* FALSE on a timeout, an error or the end of the connection. */
bool receive_exactly(int fd, std::string &out, size_t length, bool &timed_out)
{
    // A stream socket may deliver less than asked, so reading goes on until length bytes are in. A
    // length of 0 succeeds without touching the socket, as for records without content. Of the
    // failures, only a timeout sets timed_out.
    out.assign(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, &out[got], length - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            timed_out = true;
        /* A responder closing with request bytes unread ends with ECONNRESET: also the end. */
        return false;
    }
    return true;
}

} // namespace

// The length field has two bytes, so content may hold at most 65535 bytes; encode_stream does the
// splitting for longer data.
std::string encode_record(unsigned char type, const std::string &content)
{
    std::string out;
    out += static_cast<char>(version_1);
    out += static_cast<char>(type);
    out += static_cast<char>((request_id >> 8) & 0xff);
    out += static_cast<char>(request_id & 0xff);
    out += static_cast<char>((content.size() >> 8) & 0xff);
    out += static_cast<char>(content.size() & 0xff);
    out += '\0'; /* no padding */
    out += '\0'; /* reserved */
    out += content;
    return out;
}

std::string encode_pairs(const cgi_params &params)
{
    std::string out;
    for (const auto &param : params) {
        append_length(out, param.first.size());
        append_length(out, param.second.size());
        out += param.first;
        out += param.second;
    }
    return out;
}

connection::connection(const std::string &socket_path, int timeout_ms)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, which the copy below includes.
    if (socket_path.size() >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // For 1500 ms this is 1 s and 500000 us. The limit applies to each blocking call, not to a
    // whole exchange.
    struct timeval timeout = { timeout_ms / 1000, (timeout_ms % 1000) * 1000 };
    /* The send bound also bounds connect() on a unix socket whose backlog is full. */
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0 ||
        connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0)
        close();
}

connection::~connection()
{
    close();
}

bool connection::send_raw(const std::string &bytes)
{
    if (fd_ < 0)
        return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        /* MSG_NOSIGNAL: a responder that dropped the connection must not end the test program. */
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool connection::begin_request()
{
    std::string body(8, '\0');
    body[0] = static_cast<char>((role_responder >> 8) & 0xff);
    body[1] = static_cast<char>(role_responder & 0xff);
    body[2] = 0; /* flags: the responder closes the connection after the request */
    return send_raw(encode_record(type_begin_request, body));
}

// With terminate false the parameter stream stays open, so more can follow or the request can be
// left incomplete.
bool connection::send_params(const cgi_params &params, bool terminate)
{
    std::string bytes = encode_stream(type_params, encode_pairs(params));
    if (terminate)
        bytes += encode_record(type_params, "");
    return send_raw(bytes);
}

bool connection::send_stdin(const std::string &piece)
{
    return send_raw(encode_stream(type_stdin, piece));
}

bool connection::end_stdin()
{
    return send_raw(encode_record(type_stdin, ""));
}

// Checks about every 10 ms and looks before it compares the time, so a timeout of 0 still gets one
// look.
bool connection::wait_until_read(int timeout_ms)
{
    if (fd_ < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int unread = 0;
        /* On a unix stream socket: the bytes sent that the peer has not read yet. */
        if (ioctl(fd_, SIOCOUTQ, &unread) < 0)
            return false;
        if (unread == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        poll(nullptr, 0, 10);
    }
}

void connection::stop_receiving()
{
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RD);
}

// Collects output and errors until the end record arrives. If the connection ends or times out
// first, what came so far is returned without ended being set here.
reply connection::read_reply()
{
    reply result;
    if (fd_ < 0)
        return result;
    std::string header;
    std::string content;
    while (receive_exactly(fd_, header, header_length, result.timed_out)) {
        auto byte = [&header](size_t i) { return static_cast<unsigned char>(header[i]); };
        unsigned type = byte(1);
        unsigned id = (byte(2) << 8) | byte(3);
        size_t content_length = (static_cast<size_t>(byte(4)) << 8) | byte(5);
        size_t padding_length = byte(6);
        // Padding is read together with the content and then cut off, even for records that are
        // skipped, so that the next read begins at a header.
        if (!receive_exactly(fd_, content, content_length + padding_length, result.timed_out))
            break;
        content.resize(content_length);
        if (byte(0) != version_1 || id != request_id)
            continue;
        if (type == type_stdout) {
            result.out += content;
        } else if (type == type_stderr) {
            result.err += content;
        } else if (type == type_end_request && content.size() >= 5) {
            auto c = [&content](size_t i) { return static_cast<unsigned char>(content[i]); };
            // The cast comes first because a top byte of 128 or more, shifted by 24, would not fit
            // in an int.
            result.app_status = (static_cast<unsigned>(c(0)) << 24) | (c(1) << 16) | (c(2) << 8) |
                                c(3);
            result.protocol_status = c(4);
            result.ended = true;
            break;
        }
    }
    return result;
}

void connection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the connection closed, so the destructor does nothing more after an earlier close.
    fd_ = -1;
}

reply exchange(const std::string &socket_path, const cgi_params &params,
               const std::vector<std::string> &body_pieces, int timeout_ms)
{
    connection peer(socket_path, timeout_ms);
    /*
     * A responder may answer and drop the connection before it has read everything sent, so a
     * failed send only means that the reply is already there to be read.
     */
    peer.begin_request();
    peer.send_params(params);
    for (const auto &piece : body_pieces)
        peer.send_stdin(piece);
    peer.end_stdin();
    return peer.read_reply();
}

} // namespace fcgi_client
