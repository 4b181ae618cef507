#pragma once
/*
 * A minimal HTTP/1.1 client for tests against the web server on loopback: one request per
 * connection ("Connection: close"), every wait bounded.
 */
#include <string>
#include <utility>
#include <vector>

namespace http_client {

struct response {
    int status = 0;      /* 0 when no answer arrived */
    std::string headers; /* the header block, status line included */
    std::string body;
};

using header_list = std::vector<std::pair<std::string, std::string>>;

/* url: "http://127.0.0.1:PORT/path".  user/password: basic authentication when user is not empty. */
response request(const std::string &method, const std::string &url, const header_list &headers,
                 const std::string &body, const std::string &user = "",
                 const std::string &password = "", int timeout_s = 20);

} // namespace http_client
