/*
 * load_calibrations: automatic calibrations back to back through the web server for a while,
 * each judged against the simulated world's ground truth as bench/auto_accuracy.sh judges one,
 * for the reliability table's load group (tests/reliability/load).
 *
 *   load_calibrations --truth TRUTH.json --seconds N [--cameras 1,2,3,4] < PASSWORD
 *
 * On the simulated camera the environment names (SIMCAM_DIR, SIMCAM_HTTP_URL, SIMCAM_HTTP_USER,
 * SIMCAM_SCENE, as sim/simcam's env file gives them; the password is the first line of the
 * standard input): until N seconds have passed, starts an automatic calibration of the cameras,
 * asks for a second start once it runs (the service must refuse it with 2000, in a 200 answer),
 * follows camsim's records (DIR/camsim-events.jsonl) to the run's STOPPED or ERROR event, waits
 * for the state to be idle again and starts the next. A run still going at the end is aborted.
 * TRUTH.json is what `camsimctl truth` printed. A run is within its accuracy when every camera it
 * calibrated that the grid sees has a stored centre (status 2, type 1), the last of which lies
 * within 0.1 degrees of the truth (auto_accuracy's goal), or 0.5 for a wide sensor (one wider
 * than the PTZ camera: the conversion leaves its roll out). Prints one line a run and a refusal,
 * tab-separated:
 *
 *   run INDEX STATE SECONDS WITHIN(1|0) WORST_DEGREES ERRORS AIMCAL_RSS_KIB AIMCAL_FDS AT
 *       STATE STOPPED, ERROR:CODE or ABORTED (the end of the load); ERRORS "1:0.012 2:0.181 wide 3:-"
 *       per camera ("-" for none stored); RSS and descriptors of aimcal once the state was idle again, AT seconds after
 *       the first start
 *   second-start INDEX HTTP_STATUS CODE        (CODE 0: accepted, which must not happen)
 *
 * Exit status 1 when the runs could not be made or followed (every wait is bounded).
 */
#include "auto_match.h"
#include "http_client.h"
#include "json_autoptr.h"
#include "followed_file.h"

#include <gio/gio.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

/* auto_accuracy's goal; a wide sensor's stored centre is held to what tests/auto/test_auto_web.cpp
 * holds it to, since the conversion leaves its roll out. */
const double accuracy_limit_degrees = 0.1;
const double wide_accuracy_limit_degrees = 0.5;
/* Beyond the web server's own bound on a FastCGI answer (60 s): a request waits its turn behind
 * the load's 64 connections, one request at a time. */
const int request_timeout_s = 65;
const gint64 run_limit_us = 600 * G_TIME_SPAN_SECOND;
const gint64 idle_limit_us = 20 * G_TIME_SPAN_SECOND;
const int poll_us = 20000;

struct api_answer {
    int status = 0;         /* HTTP status, 0 when no answer came */
    int code = -1;          /* the API error's code, 0 for an answer with data, -1 unreadable */
    json_int_t state = -99; /* getAutoCalibrationState's state */
};

api_answer api_call(const std::string &password, const std::string &body)
{
    std::string url = std::string(g_getenv("SIMCAM_HTTP_URL")) + "/local/aimcal/aimcal.fcgi";
    http_client::response response = http_client::request(
        "POST", url, { { "Content-Type", "application/json" } }, body, g_getenv("SIMCAM_HTTP_USER"),
        password, request_timeout_s);
    api_answer answer;
    answer.status = response.status;
    g_autoptr(json_t) reply = json_loads(response.body.c_str(), 0, NULL);
    json_t *data = json_object_get(reply, "data");
    json_t *error = json_object_get(reply, "error");
    if (data) {
        answer.code = 0;
        json_t *state = json_object_get(data, "state");
        if (json_is_integer(state))
            answer.state = json_integer_value(state);
    } else if (json_is_integer(json_object_get(error, "code"))) {
        answer.code = (int)json_integer_value(json_object_get(error, "code"));
    }
    return answer;
}

struct centre {
    double pan, tilt;
};

/* What one run did, from camsim's records. */
struct run_records {
    bool moved = false;           /* the first AbsoluteMove came: the run is running */
    std::string final_state;      /* STOPPED or ERROR once the run ended */
    json_int_t error_code = 0;    /* of the final event */
    std::map<int, centre> stored; /* the last centre stored per camera */
};

void take_record(run_records *run, const std::string &line)
{
    g_autoptr(json_t) record = json_loads(line.c_str(), 0, NULL);
    const char *service = json_string_value(json_object_get(record, "service"));
    const char *call = json_string_value(json_object_get(record, "call"));
    if (!service || !call || json_object_get(record, "error"))
        return;
    if (!strcmp(service, "ptz-agent") && !strcmp(call, "AbsoluteMove")) {
        run->moved = true;
    } else if (!strcmp(service, "ptz-agent") && !strcmp(call, "SetCalibrationData")) {
        json_t *calibration = json_object_get(record, "calibration");
        const char *path = json_string_value(json_object_get(record, "path"));
        const char *slash = path ? strrchr(path, '/') : NULL;
        if (!slash || json_integer_value(json_object_get(calibration, "status")) != 2 ||
            json_integer_value(json_object_get(calibration, "type")) != 1)
            return;
        run->stored[atoi(slash + 1)] = { json_real_value(json_object_get(calibration, "pan")),
                                         json_real_value(json_object_get(calibration, "tilt")) };
    } else if (!strcmp(service, "event-producer") && !strcmp(call, "SendEvent")) {
        const char *topic = json_string_value(json_object_get(record, "topic"));
        json_t *values = json_object_get(record, "values");
        const char *state = json_string_value(json_object_get(values, "state"));
        if (!topic || strcmp(topic, "PositioningCalibration/AutoCalibration") != 0 || !state)
            return;
        if (!strcmp(state, "STOPPED") || !strcmp(state, "ERROR")) {
            run->final_state = state;
            run->error_code = json_integer_value(json_object_get(values, "errorCode"));
        }
    }
}

long proc_rss_kib(int pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/status", pid);
    g_autofree char *status = NULL;
    if (!g_file_get_contents(path, &status, NULL, NULL))
        return -1;
    const char *line = strstr(status, "VmRSS:");
    return line ? atol(line + strlen("VmRSS:")) : -1;
}

int proc_fds(int pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/fd", pid);
    g_autoptr(GDir) dir = g_dir_open(path, 0, NULL);
    int count = 0;
    while (dir && g_dir_read_name(dir))
        count++;
    return dir ? count : -1;
}

int aimcal_pid(const char *dir)
{
    g_autofree char *path = g_build_filename(dir, "aimcal.pid", NULL);
    g_autofree char *text = NULL;
    return g_file_get_contents(path, &text, NULL, NULL) ? atoi(text) : -1;
}

/* Follows the records until the run's final event, at most until DEADLINE (monotonic). */
gboolean follow_until(followed_file *records, run_records *run, gint64 deadline, bool until_moved)
{
    for (;;) {
        for (const std::string &line : follow_lines(records))
            take_record(run, line);
        if (!run->final_state.empty() || (until_moved && run->moved))
            return TRUE;
        if (g_get_monotonic_time() > deadline)
            return FALSE;
        g_usleep(poll_us);
    }
}

/* Waits until getAutoCalibrationState answers 0 (idle). */
gboolean wait_idle(const std::string &password)
{
    gint64 deadline = g_get_monotonic_time() + idle_limit_us;
    while (g_get_monotonic_time() < deadline) {
        api_answer answer = api_call(password,
                                     R"({"apiVersion":"1.0","method":"getAutoCalibrationState"})");
        if (answer.code == 0 && answer.state == 0)
            return TRUE;
        g_usleep(poll_us);
    }
    return FALSE;
}

} // namespace

int main(int argc, char **argv)
{
    const char *truth_file = NULL;
    double seconds = 60;
    std::string cameras = "1,2,3,4";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--truth"))
            truth_file = argv[i + 1];
        else if (!strcmp(argv[i], "--seconds"))
            seconds = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--cameras"))
            cameras = argv[i + 1];
    }
    const char *dir = g_getenv("SIMCAM_DIR");
    const char *scene_file = g_getenv("SIMCAM_SCENE");
    std::string password;
    if (!truth_file || !dir || !scene_file || !g_getenv("SIMCAM_HTTP_URL") ||
        !g_getenv("SIMCAM_HTTP_USER") || !std::getline(std::cin, password)) {
        fprintf(stderr, "usage: load_calibrations --truth TRUTH.json --seconds N [--cameras "
                        "LIST] < PASSWORD, with SIMCAM_DIR, SIMCAM_SCENE, SIMCAM_HTTP_URL and "
                        "SIMCAM_HTTP_USER set\n");
        return 2;
    }

    json_error_t json_error;
    g_autoptr(json_t) truth = json_load_file(truth_file, 0, &json_error);
    if (!truth) {
        fprintf(stderr, "load_calibrations: %s: %s\n", truth_file, json_error.text);
        return 1;
    }
    std::map<int, centre> truths;
    size_t index;
    json_t *entry;
    json_array_foreach(json_object_get(truth, "sensors"), index, entry)
    {
        truths[(int)json_integer_value(json_object_get(entry, "camera"))] = {
            json_real_value(json_object_get(entry, "pan")),
            json_real_value(json_object_get(entry, "tilt"))
        };
    }
    /* Whether the grid sees a sensor is geometry alone: the smallest generated panorama does. */
    world_scene scene;
    world_scene_default(&scene);
    g_autoptr(GError) error = NULL;
    if (!world_scene_load(scene_file, &scene, &error)) {
        fprintf(stderr, "load_calibrations: %s\n", error->message);
        return 1;
    }
    scene.panorama.clear();
    scene.panorama_width = 512;
    g_autoptr(world) scene_world = world_new(&scene, &error);
    if (!scene_world) {
        fprintf(stderr, "load_calibrations: %s\n", error->message);
        return 1;
    }
    std::vector<int> judged;
    g_auto(GStrv) parts = g_strsplit(cameras.c_str(), ",", -1);
    for (gchar **p = parts; *p; ++p) {
        int camera = atoi(*p);
        if (camera < 1 || camera > WORLD_SENSOR_COUNT) {
            fprintf(stderr, "load_calibrations: no camera %s\n", *p);
            return 2;
        }
        bool sees = false;
        for (int g = 0; g < auto_grid_size; ++g)
            sees = sees ||
                   auto_grid_sees(scene_world, camera - 1, auto_grid_pans[g % auto_grid_pan_count],
                                  auto_grid_tilts[g / auto_grid_pan_count]);
        if (sees)
            judged.push_back(camera);
    }
    std::string start_body = R"({"apiVersion":"1.0","method":"startAutoCalibration",)"
                             R"("params":{"camera":[)" +
                             cameras + "]}}";

    followed_file records;
    records.path = std::string(dir) + "/camsim-events.jsonl";
    follow_from_end(&records);
    const int pid = aimcal_pid(dir);
    const gint64 begin = g_get_monotonic_time();
    const gint64 end = begin + (gint64)(seconds * G_TIME_SPAN_SECOND);
    for (int n = 1; g_get_monotonic_time() < end; ++n) {
        run_records run;
        gint64 start = g_get_monotonic_time();
        api_answer started = api_call(password, start_body);
        if (started.status != 200 || started.code != 0) {
            fprintf(stderr,
                    "load_calibrations: run %d: startAutoCalibration answered %d, code %d\n", n,
                    started.status, started.code);
            return 1;
        }
        if (!follow_until(&records, &run, start + run_limit_us, true)) {
            fprintf(stderr, "load_calibrations: run %d did not move the PTZ camera\n", n);
            return 1;
        }
        if (run.final_state.empty()) {
            api_answer second = api_call(password, start_body);
            printf("second-start\t%d\t%d\t%d\n", n, second.status, second.code);
            fflush(stdout);
        }
        bool aborted = false;
        while (!follow_until(&records, &run, std::min(end, start + run_limit_us), false)) {
            if (g_get_monotonic_time() > start + run_limit_us) {
                fprintf(stderr, "load_calibrations: run %d did not end within %lld s\n", n,
                        (long long)(run_limit_us / G_TIME_SPAN_SECOND));
                return 1;
            }
            if (!aborted) {
                /* The load is over: the run is aborted, and ends within one attempt. */
                api_answer abort_answer = api_call(
                    password, R"({"apiVersion":"1.0","method":"abortAutoCalibration"})");
                if (abort_answer.status != 200 || abort_answer.code != 0)
                    fprintf(stderr,
                            "load_calibrations: abortAutoCalibration answered %d, code %d\n",
                            abort_answer.status, abort_answer.code);
                aborted = true;
            }
        }
        double took = (g_get_monotonic_time() - start) / 1e6;
        if (!wait_idle(password)) {
            fprintf(stderr, "load_calibrations: the state did not return to idle after run %d\n",
                    n);
            return 1;
        }
        std::string state = aborted ? "ABORTED" : run.final_state;
        if (!aborted && run.final_state == "ERROR")
            state += ":" + std::to_string((long long)run.error_code);
        bool within = !aborted && run.final_state == "STOPPED";
        double worst = 0;
        std::string errors;
        for (int camera : judged) {
            auto stored = run.stored.find(camera);
            char text[48];
            if (stored == run.stored.end()) {
                snprintf(text, sizeof text, "%s%d:-", errors.empty() ? "" : " ", camera);
                within = false;
            } else {
                const centre &t = truths[camera];
                double e = auto_sphere_distance(stored->second.pan, stored->second.tilt, t.pan,
                                                t.tilt);
                worst = std::max(worst, e);
                bool wide = scene.sensors[camera - 1].hfov > scene.ptz.reference_hfov;
                within = within &&
                         e <= (wide ? wide_accuracy_limit_degrees : accuracy_limit_degrees);
                snprintf(text, sizeof text, "%s%d:%.3f%s", errors.empty() ? "" : " ", camera, e,
                         wide ? " wide" : "");
            }
            errors += text;
        }
        printf("run\t%d\t%s\t%.1f\t%d\t%.3f\t%s\t%ld\t%d\t%.1f\n", n, state.c_str(), took,
               within ? 1 : 0, worst, errors.c_str(), proc_rss_kib(pid), proc_fds(pid),
               (g_get_monotonic_time() - begin) / 1e6);
        fflush(stdout);
    }
    return 0;
}
