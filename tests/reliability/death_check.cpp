/*
 * The files a simulated camera keeps in its folder, checked the moment after one of its parts was
 * killed and once it serves again (tests/reliability/deaths).
 *
 *   death_check DIR [--torn-ok]
 *
 * Every state file that exists must be a key file that holds a value that was really set:
 *   ptz-agent.state   each channel's record all zero or one that a SetCalibrationData call of the
 *                     record log set without error
 *   parameters.state  each parameter its default or a value a Set call set without error
 *   video.state       the live mode "single" or one an Apply call set without error
 *   viewpick.conf     the stored mode "single" or "quad"
 *   env               the camera's shell lines, with DBUS_SYSTEM_BUS_ADDRESS
 * and the record log (camsim-events.jsonl) must be whole: every line one JSON object, numbered 1,
 * 2, ... without a gap or a repeat.  --torn-ok lets its last line lack the line feed (a camsim
 * killed in the middle of it, which its next start cuts off).  The temporary files of the state
 * files' atomic rewrites ("FILE.XXXXXX") are counted, not refused.
 *
 * Prints one line, "files N records R torn T temporaries M[: NAMES]" and then each problem on a
 * line of its own; exits 0 when there are none, 1 when there are, 2 on bad arguments.
 */
#include <glib.h>
#include <glib/gstdio.h>
#include <jansson.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_autoptr.h"

namespace {

struct calibration {
    double pan, tilt;
    json_int_t status, type;
};

struct what_was_set {
    std::map<int, std::vector<calibration>> calibrations; /* by channel */
    std::map<std::string, std::set<std::string>> parameters;
    std::set<std::string> view_modes;
};

std::vector<std::string> problems;

void problem(const std::string &text)
{
    problems.push_back(text);
}

std::string path_in(const char *dir, const char *name)
{
    g_autofree char *path = g_build_filename(dir, name, NULL);
    return path;
}

const char *string_member(json_t *object, const char *key)
{
    return json_string_value(json_object_get(object, key));
}

void note_record(json_t *record, what_was_set *set)
{
    if (json_object_get(record, "error"))
        return;
    const char *service = string_member(record, "service");
    const char *call = string_member(record, "call");
    if (!service || !call)
        return;
    if (g_str_equal(service, "ptz-agent") && g_str_equal(call, "SetCalibrationData")) {
        const char *path = string_member(record, "path");
        json_t *c = json_object_get(record, "calibration");
        const char *slash = path ? strrchr(path, '/') : NULL;
        if (!slash || !json_is_object(c))
            return;
        calibration value = { json_number_value(json_object_get(c, "pan")),
                              json_number_value(json_object_get(c, "tilt")),
                              json_integer_value(json_object_get(c, "status")),
                              json_integer_value(json_object_get(c, "type")) };
        set->calibrations[atoi(slash + 1)].push_back(value);
    } else if (g_str_equal(service, "parameters") && g_str_equal(call, "Set")) {
        const char *name = string_member(record, "name");
        const char *value = string_member(record, "value");
        if (name && value)
            set->parameters[name].insert(value);
    } else if (g_str_equal(service, "video") && g_str_equal(call, "Apply")) {
        const char *mode = string_member(json_object_get(record, "settings"), "view_mode.name");
        if (mode)
            set->view_modes.insert(mode);
    }
}

/* The record log: whole lines, numbered on without a gap; what the calls set. */
void check_records(const char *dir, bool torn_ok, what_was_set *set, json_int_t *count, int *torn,
                   int *files)
{
    std::string path = path_in(dir, "camsim-events.jsonl");
    g_autofree char *text = NULL;
    gsize length = 0;
    g_autoptr(GError) error = NULL;
    if (!g_file_get_contents(path.c_str(), &text, &length, &error)) {
        problem("camsim-events.jsonl: " + std::string(error->message));
        return;
    }
    (*files)++;
    json_int_t expected = 1;
    for (gsize start = 0; start < length;) {
        const char *feed = static_cast<const char *>(memchr(text + start, '\n', length - start));
        gsize end = feed ? (gsize)(feed - text) : length;
        if (!feed) {
            (*torn)++;
            if (!torn_ok)
                problem("camsim-events.jsonl: the last line has no line feed");
            break;
        }
        g_autoptr(json_t) record = json_loadb(text + start, end - start, 0, NULL);
        json_t *seq = json_object_get(record, "seq");
        if (!json_is_object(record) || !json_is_integer(seq)) {
            problem("camsim-events.jsonl: line " + std::to_string(expected) +
                    " is no numbered record");
        } else if (json_integer_value(seq) != expected) {
            problem("camsim-events.jsonl: line " + std::to_string(expected) + " is numbered " +
                    std::to_string(json_integer_value(seq)));
            expected = json_integer_value(seq);
        }
        note_record(record, set);
        expected++;
        start = end + 1;
    }
    *count = expected - 1;
}

/* A key file that exists: loaded, or NULL with the problem noted. */
GKeyFile *load_state(const char *dir, const char *name, int *files)
{
    std::string path = path_in(dir, name);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return NULL;
    (*files)++;
    g_autofree char *text = NULL;
    gsize length = 0;
    g_autoptr(GError) error = NULL;
    if (!g_file_get_contents(path.c_str(), &text, &length, &error)) {
        problem(std::string(name) + ": " + error->message);
        return NULL;
    }
    if (length == 0) {
        problem(std::string(name) + ": empty");
        return NULL;
    }
    GKeyFile *file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text, length, G_KEY_FILE_NONE, &error)) {
        problem(std::string(name) + ": no key file: " + error->message);
        g_key_file_free(file);
        return NULL;
    }
    return file;
}

std::string string_value(GKeyFile *file, const char *group, const char *key, const char *name)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *value = g_key_file_get_string(file, group, key, &error);
    if (!value) {
        problem(std::string(name) + ": [" + group + "] " + key + ": " + error->message);
        return "";
    }
    return value;
}

void check_calibrations(const char *dir, const what_was_set &set, int *files)
{
    g_autoptr(GKeyFile) file = load_state(dir, "ptz-agent.state", files);
    if (!file)
        return;
    for (int channel = 1; channel <= 4; channel++) {
        g_autofree char *group = g_strdup_printf("channel %d", channel);
        if (!g_key_file_has_group(file, group))
            continue;
        g_autoptr(GError) error = NULL;
        calibration read = {};
        read.pan = g_key_file_get_double(file, group, "pan", &error);
        if (!error)
            read.tilt = g_key_file_get_double(file, group, "tilt", &error);
        if (!error)
            read.status = g_key_file_get_int64(file, group, "status", &error);
        if (!error)
            read.type = g_key_file_get_int64(file, group, "type", &error);
        if (error) {
            problem(std::string("ptz-agent.state: [") + group + "]: " + error->message);
            continue;
        }
        bool known = read.pan == 0 && read.tilt == 0 && read.status == 0 && read.type == 0;
        auto found = set.calibrations.find(channel);
        if (found != set.calibrations.end())
            for (const calibration &c : found->second)
                known = known ||
                        (fabs(c.pan - read.pan) < 1e-9 && fabs(c.tilt - read.tilt) < 1e-9 &&
                         c.status == read.status && c.type == read.type);
        if (!known)
            problem(std::string("ptz-agent.state: [") + group + "] holds a record never set");
    }
}

void check_parameters(const char *dir, const what_was_set &set, int *files)
{
    g_autoptr(GKeyFile) file = load_state(dir, "parameters.state", files);
    if (!file)
        return;
    g_auto(GStrv) keys = g_key_file_get_keys(file, "parameters", NULL, NULL);
    for (char **key = keys; key && *key; key++) {
        std::string value = string_value(file, "parameters", *key, "parameters.state");
        auto found = set.parameters.find(*key);
        bool known = (g_str_equal(*key, "root.Image.I4.Enabled") && value == "no") ||
                     (found != set.parameters.end() && found->second.count(value));
        if (!known)
            problem(std::string("parameters.state: ") + *key + " = \"" + value + "\", never set");
    }
}

void check_modes(const char *dir, const what_was_set &set, int *files)
{
    if (g_autoptr(GKeyFile) file = load_state(dir, "video.state", files)) {
        std::string mode = string_value(file, "video", "view_mode", "video.state");
        if (mode != "single" && !set.view_modes.count(mode))
            problem("video.state: live mode \"" + mode + "\", never applied");
    }
    if (g_autoptr(GKeyFile) file = load_state(dir, "viewpick.conf", files)) {
        std::string mode = string_value(file, "general", "view_mode", "viewpick.conf");
        if (mode != "single" && mode != "quad")
            problem("viewpick.conf: stored mode \"" + mode + "\", never set");
    }
}

void check_env(const char *dir, int *files)
{
    std::string path = path_in(dir, "env");
    g_autofree char *text = NULL;
    (*files)++;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL) ||
        !strstr(text, "DBUS_SYSTEM_BUS_ADDRESS="))
        problem("env: missing, or without DBUS_SYSTEM_BUS_ADDRESS");
}

/* The temporary files of the state files' rewrites: NAME.XXXXXX. */
std::vector<std::string> temporaries(const char *dir)
{
    const char *bases[] = { "ptz-agent.state", "parameters.state", "video.state", "viewpick.conf" };
    std::vector<std::string> found;
    g_autoptr(GDir) folder = g_dir_open(dir, 0, NULL);
    for (const char *name; folder && (name = g_dir_read_name(folder));) {
        for (const char *base : bases) {
            size_t n = strlen(base);
            if (strncmp(name, base, n) != 0 || name[n] != '.' || strlen(name + n + 1) != 6)
                continue;
            bool alnum = true;
            for (const char *c = name + n + 1; *c; c++)
                alnum = alnum && g_ascii_isalnum(*c);
            if (alnum)
                found.push_back(name);
        }
    }
    return found;
}

} // namespace

int main(int argc, char **argv)
{
    bool torn_ok = argc == 3 && g_str_equal(argv[2], "--torn-ok");
    if (argc < 2 || (argc == 3 && !torn_ok) || argc > 3) {
        fprintf(stderr, "usage: death_check DIR [--torn-ok]\n");
        return 2;
    }
    const char *dir = argv[1];
    what_was_set set;
    json_int_t records = 0;
    int torn = 0;
    int files = 0;
    check_records(dir, torn_ok, &set, &records, &torn, &files);
    check_calibrations(dir, set, &files);
    check_parameters(dir, set, &files);
    check_modes(dir, set, &files);
    check_env(dir, &files);
    std::vector<std::string> left = temporaries(dir);
    printf("files %d records %" JSON_INTEGER_FORMAT " torn %d temporaries %zu", files, records,
           torn, left.size());
    for (size_t i = 0; i < left.size(); i++)
        printf("%s%s", i ? " " : ": ", left[i].c_str());
    printf("\n");
    for (const std::string &text : problems)
        printf("%s\n", text.c_str());
    return problems.empty() ? 0 : 1;
}
