#include "intake/fcgi_intake.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "calibration_common/api_error.h"
#include "api/api_version.h"
#include "api/json_response.h"
#include "api/dispatch.h"
#include "intake/fcgi_pending.h"
#include "intake/fcgi_socket.h"
#include "listen_backlog.h"
#include "request_origin.h"

GMainContext *fcgi_context = nullptr;

/* The FastCGI socket the web server connects to. */
static int listen_socket = -1;

/* The connections accepted and not answered yet; the fcgi thread's own. */
static fcgi_pending *pending = nullptr;

/* Held while one request is answered; taken for good by fcgi_stop_intake. */
static GMutex intake_gate;

static const char reply_header[] = "Content-Type: application/json\r\n\r\n";
static const char post_only_reply[] =
    "Content-Type: application/json\r\n\r\n{\"errorMsg\": \"Please use HTTP post\"}";

gboolean fcgi_init(void)
{
    if (FCGX_Init() != 0) {
        syslog(LOG_ERR, "FCGX_Init failed");
        return FALSE;
    }
    const char *socket_name = getenv("FCGI_SOCKET_NAME");
    if (!socket_name) {
        syslog(LOG_ERR, "Failed to get environment variable FCGI_SOCKET_NAME");
        return FALSE;
    }
    g_autofree char *reason = nullptr;
    if (!fcgi_socket_path_usable(socket_name, &reason)) {
        syslog(LOG_ERR, "Failed to open socket %s (%s)", socket_name, reason);
        return FALSE;
    }
    /* One request at a time; the web server's further connections wait in the backlog.  The
     * socket is made owner and group only from the start (bind takes the umask), so that it never
     * listens more open than the chmod below leaves it. */
    const mode_t umask_before = umask(0117);
    listen_socket = FCGX_OpenSocket(socket_name, FCGI_LISTEN_BACKLOG);
    umask(umask_before);
    if (listen_socket < 0) {
        syslog(LOG_ERR, "FCGX_OpenSocket failed for %s", socket_name);
        return FALSE;
    }
    int cap = listen_backlog_cap();
    if (cap >= 0 && cap < FCGI_LISTEN_BACKLOG)
        syslog(LOG_WARNING,
               "The kernel keeps the fcgi socket's backlog to %d connections (net.core.somaxconn), "
               "not %d",
               cap, FCGI_LISTEN_BACKLOG);
    /* Accepted as the connections pending leave room, next to reading them. */
    int flags = fcntl(listen_socket, F_GETFL);
    if (flags < 0 || fcntl(listen_socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        syslog(LOG_ERR, "Failed to open socket %s (%s)", socket_name, g_strerror(errno));
        return FALSE;
    }
    pending = fcgi_pending_new(listen_socket);
    /* Owner and the web server's group only: whoever reaches the socket can steer the camera. */
    (void)chmod(socket_name, 0660);

    fcgi_context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(fcgi_context, FALSE);
    g_thread_unref(g_thread_new("fcgi thread", fcgi_thread_main, loop));
    /* The loop keeps the context alive; fcgi_context is borrowed from here on. */
    g_main_context_unref(fcgi_context);

    json_add_supported_api_version(1, 0);
    json_add_supported_api_version(1, 1);

    GSource *source = g_idle_source_new();
    g_source_set_callback(source, fcgi_handle_request, nullptr, nullptr);
    guint id = g_source_attach(source, fcgi_context);
    if (id == 0) {
        g_source_destroy(source);
        g_source_unref(source);
        syslog(LOG_ERR, "Could not attach fcgi source...");
        return FALSE;
    }
    g_source_unref(source);
    return TRUE;
}

gpointer fcgi_thread_main(gpointer user_data)
{
    auto *loop = static_cast<GMainLoop *>(user_data);

    /*
     * Termination signals belong to the main thread.  SIGPIPE is held too: a web server that drops
     * the connection before the reply is written must fail that write, not end the service.
     */
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);

    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return nullptr;
}

static gchar *internal_error(GError **error)
{
    g_set_error_literal(error, API_ERROR, API_ERROR_INTERNAL, "Internal error");
    return nullptr;
}

/* The body length CONTENT_LENGTH announces, or -1 when it is no length the intake reads. */
static gint64 announced_length(const char *content_length)
{
    errno = 0;
    gint64 length = g_ascii_strtoll(content_length, nullptr, 0);
    if (errno == ERANGE || length < 0 || length > FCGI_BODY_MAX_BYTES)
        return -1;
    return length;
}

/* The checks and the dispatch; NULL with `error` unset means "no output". */
static gchar *checked_reply(FCGX_ParamArray envp, fcgi_body_reader read_body, gpointer user_data,
                            GError **error)
{
    const char *request_method = FCGX_GetParam("REQUEST_METHOD", envp);
    if (!request_method)
        return internal_error(error);
    if (strcmp(request_method, "POST") != 0)
        return g_strdup(post_only_reply);

    const char *script_name = FCGX_GetParam("SCRIPT_NAME", envp);
    const char *content_length = FCGX_GetParam("CONTENT_LENGTH", envp);
    const char *content_type = FCGX_GetParam("CONTENT_TYPE", envp);
    if (!script_name || !content_length || !content_type)
        return internal_error(error);
    if (strcmp(content_type, "application/json") != 0) {
        g_set_error(error, API_ERROR, API_ERROR_LOAD_JSON, "Failed to load JSON content type '%s'",
                    content_type);
        return nullptr;
    }
    /* A browser's request from another site's page, with the operator's login, is no operator's. */
    const char *origin = FCGX_GetParam("HTTP_ORIGIN", envp);
    const char *host = FCGX_GetParam("HTTP_HOST", envp);
    if (!request_origin_is_own(origin, host)) {
        syslog(LOG_WARNING, "Refused a request from another site (Origin '%s', Host '%s')", origin,
               host ? host : "");
        return internal_error(error);
    }
    const char *last_slash = strrchr(script_name, '/');
    if (!last_slash)
        return internal_error(error);

    gint64 length = announced_length(content_length);
    if (length < 0)
        return internal_error(error);

    if (strcmp(last_slash, "/aimcal.fcgi") != 0)
        return nullptr;

    g_autofree gchar *body = static_cast<gchar *>(g_try_malloc0(static_cast<gsize>(length) + 1));
    if (!body)
        return internal_error(error);
    gint wanted = static_cast<gint>(length);
    if (wanted > 0 && read_body(body, wanted, user_data) < wanted)
        return internal_error(error);

    g_autofree gchar *response = get_positioning_calibration_response(body);
    g_clear_pointer(&body, g_free);
    return g_strconcat(reply_header, response, nullptr);
}

gchar *fcgi_build_reply(FCGX_ParamArray envp, fcgi_body_reader read_body, gpointer user_data)
{
    g_assert(read_body);

    g_autoptr(GError) error = nullptr;
    gchar *reply = checked_reply(envp, read_body, user_data, &error);
    if (error) {
        g_free(reply);
        g_autofree gchar *body = json_error_response(nullptr, nullptr, nullptr, error);
        reply = g_strconcat(reply_header, body, nullptr);
    }
    return reply;
}

static gint read_request_body(gchar *buffer, gint length, gpointer user_data)
{
    return fcgi_connection_read_body(static_cast<fcgi_connection *>(user_data), buffer, length);
}

/* Reads, checks and answers the request of one connection; a connection given up is logged. */
static void answer_connection(fcgi_connection *connection)
{
    g_autoptr(GPtrArray) params = fcgi_connection_read_params(connection);
    if (!params) {
        syslog(LOG_WARNING, "Refused the fcgi request (%s)", connection->refusal);
        return;
    }
    auto envp = reinterpret_cast<FCGX_ParamArray>(params->pdata);
    g_autofree gchar *reply = fcgi_build_reply(envp, read_request_body, connection);
    if (connection->refusal) {
        syslog(LOG_WARNING, "Refused the fcgi request (%s)", connection->refusal);
        return;
    }
    if (!fcgi_connection_write_reply(connection, reply)) {
        syslog(LOG_WARNING, "Failed to send the fcgi reply (%s)", connection->refusal);
        return;
    }
    const char *content_length = FCGX_GetParam("CONTENT_LENGTH", envp);
    gint64 announced = content_length ? announced_length(content_length) : 0;
    fcgi_connection_read_rest(connection, static_cast<guint64>(MAX(announced, 0)));
}

gboolean fcgi_handle_request(gpointer)
{
    fcgi_connection *connection = fcgi_pending_next(pending);

    g_mutex_lock(&intake_gate);
    answer_connection(connection);
    /* Whatever the peer sends beyond its request goes unread. */
    fcgi_connection_close(connection);
    g_mutex_unlock(&intake_gate);
    g_free(connection);
    return G_SOURCE_CONTINUE;
}

void fcgi_stop_intake(void)
{
    /* Never released: the process ends with the gate held, so no request starts after this. */
    g_mutex_lock(&intake_gate);
}
