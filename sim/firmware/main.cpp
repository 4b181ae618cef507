/*
 * camsim: the simulated camera's firmware services on the system bus.
 *
 *   camsim [--event-log FILE] [--record-window N] [--scene FILE] [--state-file FILE]
 *          [--run-dir DIR] [--parameter-file FILE] [--video-state FILE] [--verbose]
 *
 * --event-log is the file of every call record (default: DIR/camsim-events.jsonl
 * with --run-dir, else none); --record-window how many of the latest records
 * the control interface keeps in memory (default: CAMSIM_RECORD_WINDOW from
 * the environment, else 10000); --scene names the simulated world (default:
 * the built-in scene);
 * --state-file keeps the PTZ agent's calibration records across runs
 * (default: in memory only); --run-dir is where the remote camera channel's
 * socket lives, and the camera's HTTP endpoints' one in DIR/camera/http.sock
 * (default: a folder of its own, removed at the end);
 * --parameter-file keeps the camera parameters and --video-state the video
 * pipeline's live mode across runs (default: in memory only).
 *
 * Runs until SIGTERM or SIGINT and then exits 0; exits 1 when a service
 * cannot start or the bus goes away (saying so once), 2 for bad options.
 */
#define G_LOG_DOMAIN "camsim"

#include <glib-unix.h>
#include <glib.h>

#include <glib/gstdio.h>

#include <errno.h>
#include <signal.h>

#include "api/camsim_api.h"
#include "auto_rotation.h"
#include "bus_service.h"
#include "calibration_store.h"
#include "camera_http.h"
#include "call_log.h"
#include "control.h"
#include "event_producer.h"
#include "fault_registry.h"
#include "frame_service.h"
#include "lens_service.h"
#include "parameter_store.h"
#include "ptz_agent.h"
#include "ptz_camera.h"
#include "relay.h"
#include "remote_control.h"
#include "video_pipeline.h"
#include "world.h"

/* How long connecting, owning or releasing a name may take. */
#define SERVICE_TIMEOUT_MS 10000

/* Names of the remote camera channel's socket in the run folder, and of a
 * path there where nothing listens. */
#define CHANNEL_SOCKET_NAME "ptz-channel.sock"
#define NOWHERE_SOCKET_NAME "ptz-channel-closed.sock"
/* The camera's own HTTP endpoints' socket, in a folder of the run folder (made here unless the
 * supervisor made it, with the modes its web server needs). */
#define CAMERA_HTTP_DIR_NAME "camera"
#define CAMERA_HTTP_SOCKET_NAME "http.sock"
/* Name of the call record file in the run folder given by --run-dir. */
#define EVENT_LOG_NAME "camsim-events.jsonl"
/* The largest window of call records in memory that --record-window takes. */
#define MAX_RECORD_WINDOW 10000000

struct options {
    char *event_log;
    int record_window; /* -1: not given */
    char *scene;
    char *state_file;
    char *run_dir;
    char *parameter_file;
    char *video_state;
};

static void options_clear(options *opts)
{
    g_free(opts->event_log);
    g_free(opts->scene);
    g_free(opts->state_file);
    g_free(opts->run_dir);
    g_free(opts->parameter_file);
    g_free(opts->video_state);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(options, options_clear)

/* The run folder made for this run when none was given; removed at the end. */
struct own_run_dir {
    char *path;
};

static void own_run_dir_clear(own_run_dir *dir)
{
    if (!dir->path)
        return;
    g_autofree char *http_dir = g_build_filename(dir->path, CAMERA_HTTP_DIR_NAME, NULL);
    if (g_rmdir(http_dir) != 0 && errno != ENOENT)
        g_warning("removing %s: %s", http_dir, g_strerror(errno));
    if (g_rmdir(dir->path) != 0)
        g_warning("removing %s: %s", dir->path, g_strerror(errno));
    g_free(dir->path);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(own_run_dir, own_run_dir_clear)

struct camsim {
    GMainLoop *loop;
    GPtrArray *services; /* of bus_service, borrowed: all that run */
    guint pending;       /* starts or stops not yet finished */
    int exit_status;
    gboolean stopping;
    gboolean bus_lost;
};

static gboolean on_quit_signal(gpointer data)
{
    camsim *sim = static_cast<camsim *>(data);
    g_info("signal received, stopping");
    g_main_loop_quit(sim->loop);
    return G_SOURCE_CONTINUE;
}

/* The bus closes every service's connection when it goes: the first one
 * says so, for all. */
static void on_service_lost(bus_service *service, const GError *error, void *data)
{
    camsim *sim = static_cast<camsim *>(data);
    if (sim->stopping || sim->exit_status != 0)
        return;
    g_warning("%s lost its bus connection (%s), ending", bus_service_get_id(service),
              error ? error->message : "closed");
    sim->exit_status = 1;
    sim->bus_lost = TRUE;
    g_main_loop_quit(sim->loop);
}

static void on_service_started(GObject *, GAsyncResult *result, gpointer data)
{
    camsim *sim = static_cast<camsim *>(data);
    g_autoptr(GError) error = NULL;
    sim->pending--;
    if (!bus_service_start_finish(result, &error)) {
        if (!sim->bus_lost) /* else that is why */
            g_printerr("camsim: %s\n", error->message);
        sim->exit_status = 1;
        g_main_loop_quit(sim->loop);
    } else if (sim->stopping && sim->pending == 0) {
        g_main_loop_quit(sim->loop);
    }
}

static void on_service_stopped(GObject *, GAsyncResult *result, gpointer data)
{
    camsim *sim = static_cast<camsim *>(data);
    g_autoptr(GError) error = NULL;
    sim->pending--;
    if (!bus_service_stop_finish(result, &error))
        g_warning("%s", error->message);
    if (sim->pending == 0)
        g_main_loop_quit(sim->loop);
}

static void stop_services(camsim *sim)
{
    sim->stopping = TRUE;
    for (guint i = 0; i < sim->services->len; i++) {
        bus_service *service = static_cast<bus_service *>(g_ptr_array_index(sim->services, i));
        if (bus_service_is_present(service)) {
            sim->pending++;
            bus_service_stop(service, SERVICE_TIMEOUT_MS, on_service_stopped, sim);
        }
    }
    /* Every stop ends within its timeout. */
    if (sim->pending > 0)
        g_main_loop_run(sim->loop);
}

static gboolean parse_options(int argc, char **argv, options *opts, GError **error)
{
    gboolean verbose = FALSE;
    opts->record_window = -1;
    GOptionEntry entries[] = {
        { "event-log", 0, 0, G_OPTION_ARG_FILENAME, &opts->event_log,
          "Write every call record to FILE as JSON lines", "FILE" },
        { "record-window", 0, 0, G_OPTION_ARG_INT, &opts->record_window,
          "Keep the latest N call records in memory", "N" },
        { "scene", 0, 0, G_OPTION_ARG_FILENAME, &opts->scene,
          "Simulate the world of the scene FILE", "FILE" },
        { "state-file", 0, 0, G_OPTION_ARG_FILENAME, &opts->state_file,
          "Keep the calibration records in FILE", "FILE" },
        { "run-dir", 0, 0, G_OPTION_ARG_FILENAME, &opts->run_dir,
          "Put the remote camera channel's socket in DIR", "DIR" },
        { "parameter-file", 0, 0, G_OPTION_ARG_FILENAME, &opts->parameter_file,
          "Keep the camera parameters in FILE", "FILE" },
        { "video-state", 0, 0, G_OPTION_ARG_FILENAME, &opts->video_state,
          "Keep the video pipeline's live mode in FILE", "FILE" },
        { "verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Log every call", NULL },
        { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
    };
    g_autoptr(GOptionContext) context = g_option_context_new(NULL);
    g_option_context_set_summary(context, "The simulated camera's firmware services.");
    g_option_context_add_main_entries(context, entries, NULL);
    if (!g_option_context_parse(context, &argc, &argv, error))
        return FALSE;
    if (argc > 1) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument %s",
                    argv[1]);
        return FALSE;
    }
    if (opts->record_window == -1) {
        const char *value = g_getenv(CAMSIM_RECORD_WINDOW_ENV);
        guint64 window = CALL_LOG_DEFAULT_WINDOW;
        if (value && !g_ascii_string_to_unsigned(value, 10, 1, MAX_RECORD_WINDOW, &window, error)) {
            g_prefix_error(error, "%s: ", CAMSIM_RECORD_WINDOW_ENV);
            return FALSE;
        }
        opts->record_window = (int)window;
    } else if (opts->record_window < 1 || opts->record_window > MAX_RECORD_WINDOW) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "--record-window must lie in 1..%d", MAX_RECORD_WINDOW);
        return FALSE;
    }
    if (!opts->event_log && opts->run_dir)
        opts->event_log = g_build_filename(opts->run_dir, EVENT_LOG_NAME, NULL);
    if (verbose)
        g_log_set_debug_enabled(TRUE);
    return TRUE;
}

static world *load_world(const char *scene_path, GError **error)
{
    world_scene scene;
    world_scene_default(&scene);
    if (scene_path && !world_scene_load(scene_path, &scene, error))
        return NULL;
    world *created = world_new(&scene, error);
    if (!created)
        g_prefix_error(error, "scene %s: ", scene_path ? scene_path : "(built in)");
    return created;
}

int main(int argc, char **argv)
{
    g_auto(options) opts = {};
    g_autoptr(GError) error = NULL;
    if (!parse_options(argc, argv, &opts, &error)) {
        g_printerr("camsim: %s\n", error->message);
        return 2;
    }
    /* A client gone mid-reply must not kill the simulator. */
    signal(SIGPIPE, SIG_IGN);

    g_autoptr(world) scene_world = load_world(opts.scene, &error);
    if (!scene_world) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }
    const world_scene *scene = world_get_scene(scene_world);
    g_auto(own_run_dir) own_dir = {};
    const char *run_dir = opts.run_dir;
    if (!run_dir) {
        own_dir.path = g_dir_make_tmp("camsim-XXXXXX", &error);
        if (!own_dir.path) {
            g_printerr("camsim: making a run folder: %s\n", error->message);
            return 1;
        }
        run_dir = own_dir.path;
    }
    g_autofree char *channel_path = g_build_filename(run_dir, CHANNEL_SOCKET_NAME, NULL);
    g_autofree char *nowhere_path = g_build_filename(run_dir, NOWHERE_SOCKET_NAME, NULL);
    g_autofree char *http_dir = g_build_filename(run_dir, CAMERA_HTTP_DIR_NAME, NULL);
    g_autofree char *http_path = g_build_filename(http_dir, CAMERA_HTTP_SOCKET_NAME, NULL);
    if (g_mkdir(http_dir, 0700) != 0 && errno != EEXIST) {
        g_printerr("camsim: making %s: %s\n", http_dir, g_strerror(errno));
        return 1;
    }

    g_autoptr(call_log) log = call_log_new(opts.event_log, (guint)opts.record_window, &error);
    if (!log) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }
    g_autoptr(fault_registry) faults = fault_registry_new();
    g_autoptr(ptz_camera) camera = ptz_camera_new(scene_world);
    g_autoptr(calibration_store) store = calibration_store_new(opts.state_file);
    lens_fov fovs[CAMSIM_SENSOR_COUNT];
    int rotations[CAMSIM_SENSOR_COUNT];
    for (int i = 0; i < CAMSIM_SENSOR_COUNT; i++) {
        world_sensor_reported_fov(scene, i, &fovs[i].hfov, &fovs[i].vfov);
        rotations[i] = scene->sensors[i].mounting_rotation;
    }

    g_autoptr(event_producer) producer = NULL;
    g_autoptr(ptz_agent) agent = NULL;
    g_autoptr(lens_service) lens = NULL;
    g_autoptr(relay) channel_relay = NULL;
    g_autoptr(remote_control) remote = NULL;
    g_autoptr(frame_service) frames = NULL;
    g_autoptr(auto_rotation) rotation = NULL;
    g_autoptr(parameter_store) parameters = NULL;
    g_autoptr(video_pipeline) video = NULL;
    if (!(producer = event_producer_new(log, faults, &error)) ||
        !(agent = ptz_agent_new(camera, store, scene->ptz.reference_hfov, log, faults, &error)) ||
        !(lens = lens_service_new(fovs, log, faults, &error)) ||
        // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): held to the end, freed by g_autoptr
        !(channel_relay = relay_new(channel_path, scene_world, camera, log, faults, &error)) ||
        !(remote = remote_control_new(channel_path, nowhere_path, log, faults, &error)) ||
        !(frames = frame_service_new(scene_world, log, faults, &error)) ||
        !(rotation = auto_rotation_new(rotations, log, faults, &error)) ||
        !(parameters = parameter_store_new(opts.parameter_file, log, faults, &error)) ||
        !(video = video_pipeline_new(opts.video_state, log, faults, &error))) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }
    bus_service *absentable[] = {
        event_producer_get_service(producer),
        ptz_agent_get_service(agent),
        lens_service_get_service(lens),
        remote_control_get_service(remote),
        frame_service_get_service(frames),
        auto_rotation_get_service(rotation),
        parameter_store_get_service(parameters),
        video_pipeline_get_service(video),
        NULL,
    };
    control_firmware firmware = { rotation, parameters, video };
    g_autoptr(control) ctl = control_new(log, faults, producer, absentable, scene_world, camera,
                                         &firmware, &error);
    if (!ctl) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }

    camera_http_sources http_sources = {
        scene_world,
        camera,
        store,
        rotation,
        producer,
        log,
        ptz_agent_get_service(agent),
        lens_service_get_service(lens),
        frame_service_get_service(frames),
        auto_rotation_get_service(rotation),
    };
    g_autoptr(camera_http) http = camera_http_new(http_path, &http_sources, &error);
    if (!http) {
        g_printerr("camsim: %s\n", error->message);
        return 1;
    }

    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    g_autoptr(GPtrArray) services = g_ptr_array_new();
    g_ptr_array_add(services, control_get_service(ctl));
    for (bus_service **service = absentable; *service; service++)
        g_ptr_array_add(services, *service);
    camsim sim = { loop, services, 0, 0, FALSE, FALSE };

    guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, &sim);
    guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, &sim);
    for (guint i = 0; i < services->len; i++) {
        bus_service *service = static_cast<bus_service *>(g_ptr_array_index(services, i));
        bus_service_set_lost_handler(service, on_service_lost, &sim);
        sim.pending++;
        bus_service_start(service, SERVICE_TIMEOUT_MS, on_service_started, &sim);
    }

    g_main_loop_run(loop);
    /* Without a bus there is no name to release: the connections close as
     * the services go. */
    if (!sim.bus_lost)
        stop_services(&sim);

    g_source_remove(sigterm);
    g_source_remove(sigint);
    return sim.exit_status;
}
