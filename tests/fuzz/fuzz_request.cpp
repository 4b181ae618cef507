/*
 * Fuzz target over the whole path from a FastCGI request to its reply: CGI parameter checks, body
 * reading, envelope parsing, version negotiation, dispatch and every handler.
 *
 * Input: "NAME=value" lines up to the first empty line are the CGI parameters; every byte after
 * that empty line is the request body as the web server would stream it.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>

#include "intake/fcgi_intake.h"
#include "api/api_version.h"

namespace {

struct body_source {
    const char *data;
    size_t left;
};

gint read_body(gchar *buffer, gint length, gpointer user_data)
{
    auto *source = static_cast<body_source *>(user_data);
    size_t n = MIN(source->left, static_cast<size_t>(length));
    memcpy(buffer, source->data, n);
    source->data += n;
    source->left -= n;
    return static_cast<gint>(n);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    json_add_supported_api_version(1, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const char *end = text + size;

    std::vector<std::string> params;
    const char *line = text;
    while (line < end) {
        const char *newline = static_cast<const char *>(
            memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *line_end = newline ? newline : end;
        if (line_end == line) {
            line = line_end + 1;
            break;
        }
        params.emplace_back(line, line_end);
        line = newline ? newline + 1 : end;
    }

    std::vector<char *> envp;
    envp.reserve(params.size() + 1);
    for (auto &param : params)
        envp.push_back(param.data()); /* a NUL inside ends the text, as a C string would */
    envp.push_back(nullptr);

    body_source body = { line < end ? line : end,
                         line < end ? static_cast<size_t>(end - line) : 0 };
    g_free(fcgi_build_reply(envp.data(), read_body, &body));
    return 0;
}
