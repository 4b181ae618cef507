/*
 * Sends one HTTP request over a fresh socket, reads until the stream ends, then splits the bytes
 * into status, headers and body. A step that fails before a full header block has arrived returns
 * the response with status 0 rather than raising an error. A chunked body is decoded last, so
 * callers get the plain content.
 */
#include "http_client.h"

#include <gio/gio.h>

#include <cstdlib>

namespace http_client {

response request(const std::string &method, const std::string &url, const header_list &headers,
                 const std::string &body, const std::string &user, const std::string &password,
                 int timeout_s)
{
    response result;
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return result;

    g_autoptr(GSocketClient) client = g_socket_client_new();
    // The timeout is in seconds and bounds each blocking socket operation, not the whole request,
    // so a server that keeps sending slowly can take longer.
    g_socket_client_set_timeout(client, static_cast<guint>(timeout_s));
    g_autoptr(GSocketConnection) connection = g_socket_client_connect_to_host(
        client, g_uri_get_host(uri), static_cast<guint16>(g_uri_get_port(uri)), nullptr, nullptr);
    if (!connection)
        return result;

    std::string path = g_uri_get_path(uri);
    if (path.empty())
        path = "/";
    if (const char *query = g_uri_get_query(uri))
        path += std::string("?") + query;
    /* The host as a browser names it, with the port the URL gives. */
    std::string host = g_uri_get_host(uri);
    if (g_uri_get_port(uri) > 0)
        host += ":" + std::to_string(g_uri_get_port(uri));
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n";
    if (!user.empty()) {
        std::string credentials = user + ":" + password;
        g_autofree gchar *encoded = g_base64_encode(
            reinterpret_cast<const guchar *>(credentials.data()), credentials.size());
        text += std::string("Authorization: Basic ") + encoded + "\r\n";
    }
    for (const auto &[name, value] : headers)
        text.append(name).append(": ").append(value).append("\r\n");
    text += "\r\n" + body;

    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    if (!g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr))
        return result;

    std::string received;
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    char buffer[4096];
    // Connection: close lets the end of the stream mark the end of the reply. An error or timeout
    // also ends the loop, and what has arrived by then is still parsed.
    for (;;) {
        gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }

    size_t split = received.find("\r\n\r\n");
    if (split == std::string::npos || received.compare(0, 5, "HTTP/") != 0)
        return result;
    result.headers = received.substr(0, split);
    result.body = received.substr(split + 4);
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
    result.status = std::atoi(received.c_str() + received.find(' ') + 1);

    /* nginx answers the FastCGI reply with chunked transfer encoding. */
    if (result.headers.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string decoded;
        size_t at = 0;
        // With "5\r\nhello\r\n0\r\n\r\n", line_end is 1 and size is 5, so five bytes are taken
        // from offset 3 and at becomes 10, where the zero size ends the loop. A body cut short
        // keeps what was decoded.
        for (;;) {
            size_t line_end = result.body.find("\r\n", at);
            if (line_end == std::string::npos)
                break;
            size_t size = std::strtoul(result.body.c_str() + at, nullptr, 16);
            if (size == 0)
                break;
            decoded += result.body.substr(line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
        result.body = decoded;
    }
    return result;
}

} // namespace http_client
