#pragma once
/*
 * The calibration API's requests and aimcal's exact reply texts, as its dispatcher prints them
 * (two-space indentation, members in this order), for the tests that speak to it in process,
 * through the FastCGI intake or through the web server; and a reply parsed.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

namespace calibration_api {

/* The request text of METHOD with PARAMS (a JSON object's text, or empty for none). */
inline std::string request(const std::string &method, const std::string &params = "")
{
    return R"({"apiVersion": "1.0", "method": ")" + method + "\"" +
           (params.empty() ? "" : ", \"params\": " + params) + "}";
}

/* The same asked in VERSION. */
inline std::string request_in(const std::string &version, const std::string &method,
                              const std::string &params = "")
{
    return R"({"apiVersion": ")" + version + R"(", "method": ")" + method + "\"" +
           (params.empty() ? "" : ", \"params\": " + params) + "}";
}

/* The dispatcher's error: it names the negotiated version and never a context. */
inline std::string error_reply(const std::string &method, int code, const std::string &message,
                               const std::string &version = "1.0")
{
    return "{\n"
           "  \"apiVersion\": \"" +
           version +
           "\",\n"
           "  \"method\": \"" +
           method +
           "\",\n"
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

/* A method's reply without data. */
inline std::string empty_reply(const std::string &method)
{
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n"
           "  \"method\": \"" +
           method +
           "\",\n"
           "  \"data\": {}\n"
           "}";
}

/* getSupportedVersions' reply, with the request's context (as JSON text) unless it is empty. */
inline std::string supported_versions_reply(const std::string &dumped_context = "")
{
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n" +
           (dumped_context.empty() ? std::string() : "  \"context\": " + dumped_context + ",\n") +
           "  \"method\": \"getSupportedVersions\",\n"
           "  \"data\": {\n"
           "    \"apiVersions\": [\n"
           "      \"1.0\"\n"
           "    ]\n"
           "  }\n"
           "}";
}

/* A reply parsed: a new reference, or NULL with a test failure when it is no JSON. */
inline json_t *parse_reply(const std::string &text)
{
    json_error_t error;
    json_t *root = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(root, nullptr) << "not JSON (" << error.text << "): " << text;
    return root;
}

} // namespace calibration_api
