#pragma once
/*
 * A small FastCGI client for tests: it plays the web server's part towards a FastCGI responder
 * listening on a unix socket.  It speaks protocol version 1 with one request (id 1, role
 * RESPONDER, flags 0) per connection, and writes every record only when asked to, so a test can
 * send any CGI parameters, cut or split the body, stop half-way and stay idle, or hang up before
 * the reply.  Every receive and send is bounded by the timeout given to the connection.
 */
#include <string>
#include <utility>
#include <vector>

namespace fcgi_client {

/* CGI parameters in the order they are sent; a parameter left out is absent. */
using cgi_params = std::vector<std::pair<std::string, std::string>>;

struct reply {
    std::string out;         /* every FCGI_STDOUT byte, concatenated */
    std::string err;         /* every FCGI_STDERR byte, concatenated */
    bool ended = false;      /* FCGI_END_REQUEST arrived */
    bool timed_out = false;  /* the receive bound passed before FCGI_END_REQUEST */
    unsigned app_status = 0; /* from FCGI_END_REQUEST */
    int protocol_status = -1;
};

/* One record of request 1 with the given type and content (at most 65535 bytes). */
std::string encode_record(unsigned char type, const std::string &content);
/* Name-value pairs; lengths below 128 take one byte, longer ones four. */
std::string encode_pairs(const cgi_params &params);

class connection {
public:
    /* Connects at once; see is_open().  timeout_ms bounds each receive and send. */
    connection(const std::string &socket_path, int timeout_ms);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    bool is_open() const { return fd_ >= 0; }

    /* FCGI_BEGIN_REQUEST, role RESPONDER, flags 0. */
    bool begin_request();
    /* The pairs in FCGI_PARAMS records, then (when terminate) the empty FCGI_PARAMS record. */
    bool send_params(const cgi_params &params, bool terminate = true);
    /* One FCGI_STDIN record per piece (above 65535 bytes several; an empty piece sends nothing). */
    bool send_stdin(const std::string &piece);
    /* The empty FCGI_STDIN record that ends the body. */
    bool end_stdin();
    /* Any bytes at all, for instance part of a record. */
    bool send_raw(const std::string &bytes);

    /*
     * Waits, at most timeout_ms, until the responder has read every byte sent so far; proves that
     * the responder is busy with this connection.  FALSE when the bound passed first.
     */
    bool wait_until_read(int timeout_ms);

    /*
     * Stops receiving: from now on every write of the responder to this connection fails as it
     * would after the peer hung up, whatever the timing.
     */
    void stop_receiving();

    /* Reads records until FCGI_END_REQUEST, the end of the connection or the receive bound. */
    reply read_reply();

    void close();

private:
    int fd_ = -1;
};

/*
 * A whole request: begin, the parameters, one FCGI_STDIN record per body piece, the empty
 * FCGI_STDIN record, then the reply; the connection is closed before returning.
 */
reply exchange(const std::string &socket_path, const cgi_params &params,
               const std::vector<std::string> &body_pieces, int timeout_ms = 5000);

} // namespace fcgi_client
