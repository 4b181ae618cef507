/*
 * Reads back what the simulated camera saw, as call records and system log lines, and narrows
 * either by a filter. wait_for_records fetches the whole set again in each round and counts it
 * with records_of.
 */
#include "service_fixture.h"

#include <string.h>

// The pointers returned are borrowed from `records`, with no reference taken, so they are good
// only while the caller holds that array. A null array gives an empty result.
std::vector<json_t *> records_of(json_t *records, const char *call)
{
    std::vector<json_t *> found;
    size_t i;
    json_t *record;
    json_array_foreach(records, i, record)
    {
        const char *name = json_string_value(json_object_get(record, "call"));
        if (name && strcmp(name, call) == 0)
            found.push_back(record);
    }
    return found;
}

std::vector<std::string> syslog_lines(const sim_env *env)
{
    g_auto(GStrv) lines = sim_env_read_syslog(env);
    std::vector<std::string> result;
    // A null vector is taken as a log without lines.
    for (char **l = lines; l && *l; l++)
        result.emplace_back(*l);
    return result;
}

std::vector<std::string> syslog_lines_with(const sim_env *env, const std::string &text)
{
    std::vector<std::string> result;
    for (const auto &line : syslog_lines(env))
        if (line.find(text) != std::string::npos)
            result.push_back(line);
    return result;
}

bool wait_for_records(sim_env *env, const char *call, size_t count, double timeout_s)
{
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_s * G_USEC_PER_SEC);
    // The check comes before the clock, so a timeout of 0 still looks once. A fetch that gives
    // null counts as not there yet, and the next round tries again.
    do {
        g_autoptr(json_t) records = sim_env_get_records(env, nullptr);
        if (records && records_of(records, call).size() >= count)
            return true;
        g_usleep(50000);
    } while (g_get_monotonic_time() < deadline);
    return false;
}

const char *const supported_versions_request = R"({"apiVersion":"1.0","method":"getSupportedVersions"})";
const char *const supported_versions_reply = "{\n"
                                             "  \"apiVersion\": \"1.0\",\n"
                                             "  \"method\": \"getSupportedVersions\",\n"
                                             "  \"data\": {\n"
                                             "    \"apiVersions\": [\n"
                                             "      \"1.0\"\n"
                                             "    ]\n"
                                             "  }\n"
                                             "}";
