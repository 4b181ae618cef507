// Serves a Unix stream socket on which clients ask, one line per request, for the snapshot sizes,
// the PTZ camera's state or a rendered JPEG. Bytes read collect in the connection's input;
// process_input cuts off one line at a time, handle_request works out the answer, applies an
// injected fault and logs the call, and send_reply passes header and content to write_next. While
// a reply is under way, answering holds later lines back until on_written takes them up.
// Everything runs in main loop callbacks without locks; references keep a connection alive, and a
// NULL owner tells late callbacks that it is closed.
#define G_LOG_DOMAIN "camsim-relay"

#include "relay.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>

#include <vector>

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "lying_picture.h"

// Applies while no line feed has come in: 1024 buffered bytes are still waited on, 1025 close the
// connection.
#define MAX_REQUEST_LINE 1024
#define MAX_SNAPSHOT_SIDE 4096
// Used when a request names no compression; one that is given has to lie in 0 to 100.
#define DEFAULT_COMPRESSION 25
/* The header the client reads without finding a line feed: 12 bytes. */
#define HEADER_WITHOUT_NEWLINE "200 12345678"
/* How often a reply sent in pieces looks whether the client has taken the
 * last piece, and how long it waits for that at most. */
#define DRAIN_POLL_MS 2
#define DRAIN_TIMEOUT_US (10 * G_TIME_SPAN_SECOND)
/* How long one write may wait for a client that does not read. */
#define WRITE_TIMEOUT_S 10

// The part before the colon is the name handle_request compares, so a fault added here needs a
// branch there to have an effect.
static const char *const request_faults[] = {
    "status:N", "not-ready", "no-newline", "pieces:N", "pad-to:N",
    "stall",    "drop",      "delay:MS",   NULL,
};
/* The snapshot's own beside them: a 2 KB picture whose header claims N x N pixels. */
static const char *const image_faults[] = {
    "status:N", "not-ready", "no-newline", "pieces:N",     "pad-to:N",
    "stall",    "drop",      "delay:MS",   "claim-size:N", NULL,
};
// Has to match the kinds the answer functions set: relay_new registers fault targets from this
// list, and handle_request builds the same names from an answer's kind.
static const char *const request_kinds[] = { "param", "status", "position", "image" };

// World, camera, log and fault registry are borrowed and must outlive the relay; the path, the
// service and the connection list are its own.
struct relay {
    char *path;
    const world *scene_world;
    ptz_camera *camera;
    call_log *log;
    fault_registry *faults;
    GSocketService *service;
    GList *connections; /* of relay_connection, one reference each */
    guint next_id;
};

// The relay's list holds one reference and each pending read or write another, so the struct and
// its buffer outlast the asynchronous call. Timers hold none; connection_close removes them before
// it gives up the list's reference.
struct relay_connection {
    gint refs;
    relay *owner; /* NULL once closed */
    guint id;
    GSocketConnection *stream;
    GCancellable *cancellable;
    // Bytes received but not yet taken as a request; lines sent ahead of a reply wait here.
    GByteArray *input;
    guint8 buffer[4096];
    gboolean answering; /* a reply is on its way (or held back for ever) */
    /* The reply being sent: header and content, and where the next piece
     * starts.  pieces > 1 sends the content in that many writes. */
    GBytes *reply;
    gsize header_length;
    guint pieces;
    guint pieces_sent;
    gsize sent;
    // Either the delay before a reply or the wait between two pieces. The two never overlap, so
    // one handle serves both.
    guint timer;
    guint write_watchdog;
    gint64 drain_deadline;
};

/* --- connections --- */

static relay_connection *connection_ref(relay_connection *conn)
{
    conn->refs++;
    return conn;
}

static void connection_unref(relay_connection *conn)
{
    if (--conn->refs > 0)
        return;
    g_clear_handle_id(&conn->timer, g_source_remove);
    g_clear_handle_id(&conn->write_watchdog, g_source_remove);
    g_clear_pointer(&conn->reply, g_bytes_unref);
    g_byte_array_unref(conn->input);
    g_object_unref(conn->cancellable);
    g_object_unref(conn->stream);
    g_free(conn);
}

// Takes effect once: a second call finds owner NULL and returns. A cancelled read or write still
// reaches its callback, which then only drops its reference. The list's reference goes last, so a
// caller that touches conn afterwards needs one of its own.
static void connection_close(relay_connection *conn, const char *why)
{
    if (!conn->owner)
        return;
    g_debug("connection %u closed: %s", conn->id, why);
    relay *owner = conn->owner;
    conn->owner = NULL;
    owner->connections = g_list_remove(owner->connections, conn);
    g_cancellable_cancel(conn->cancellable);
    g_clear_handle_id(&conn->timer, g_source_remove);
    g_clear_handle_id(&conn->write_watchdog, g_source_remove);
    g_io_stream_close(G_IO_STREAM(conn->stream), NULL, NULL);
    connection_unref(conn);
}

/* --- replies --- */

static const char *reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Serves as the content of error replies: 404 gives "404 Not Found" and a line feed, 14 bytes, so
// the header reads "404 14".
static GBytes *status_text(int status)
{
    g_autofree char *text = g_strdup_printf("%d %s\n", status, reason_phrase(status));
    return g_bytes_new(text, strlen(text));
}

static GBytes *text_bytes(const char *text)
{
    return g_bytes_new(text, strlen(text));
}

/* CONTENT grown to LENGTH bytes with a line "padding=xxx...\n" (or line feeds
 * where that does not fit). */
static GBytes *pad_content(GBytes *content, gsize length)
{
    gsize size = g_bytes_get_size(content);
    // Content is never cut. A length at or below its size returns the same bytes with a new
    // reference, so the caller releases the old one in either case.
    if (length <= size)
        return g_bytes_ref(content);
    GByteArray *padded = g_byte_array_sized_new((guint)length);
    g_byte_array_append(padded, static_cast<const guint8 *>(g_bytes_get_data(content, NULL)),
                        (guint)size);
    gsize room = length - size;
    static const char prefix[] = "padding=";
    // sizeof prefix is 9 because it counts the closing NUL, whose place the line feed takes.
    // Growing 20 bytes to 32 leaves a room of 12: 8 for the prefix, three x and the line feed. A
    // room of 5 gets five line feeds.
    if (room >= sizeof prefix) { /* prefix, at least one x, line feed */
        g_byte_array_append(padded, reinterpret_cast<const guint8 *>(prefix), sizeof prefix - 1);
        for (gsize i = 0; i < room - sizeof prefix; i++)
            g_byte_array_append(padded, reinterpret_cast<const guint8 *>("x"), 1);
        g_byte_array_append(padded, reinterpret_cast<const guint8 *>("\n"), 1);
    } else {
        for (gsize i = 0; i < room; i++)
            g_byte_array_append(padded, reinterpret_cast<const guint8 *>("\n"), 1);
    }
    return g_byte_array_free_to_bytes(padded);
}

static void on_written(GObject *source, GAsyncResult *result, gpointer data);

static gboolean on_write_stuck(gpointer data)
{
    relay_connection *conn = static_cast<relay_connection *>(data);
    // Cleared first, since returning G_SOURCE_REMOVE ends this source and connection_close would
    // otherwise remove it as well.
    conn->write_watchdog = 0;
    connection_close(conn, "the client stopped reading the reply");
    return G_SOURCE_REMOVE;
}

// Starts one write, of the whole reply or of its next piece. The header travels with the first
// piece, as sent starts at 0. With a header of 7 bytes, 10 bytes of content and 3 pieces, the
// writes end at offsets 10, 13 and 17; multiplying before dividing makes the last one end exactly
// at the total.
static void write_next(relay_connection *conn)
{
    gsize total = g_bytes_get_size(conn->reply);
    gsize content = total - conn->header_length;
    gsize end = total;
    if (conn->pieces > 1) {
        /* Piece i ends at header + content * (i + 1) / pieces. */
        conn->pieces_sent++;
        end = conn->header_length + content * conn->pieces_sent / conn->pieces;
    }
    const guint8 *data = static_cast<const guint8 *>(g_bytes_get_data(conn->reply, NULL));
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(conn->stream)),
                                    data + conn->sent, end - conn->sent, G_PRIORITY_DEFAULT,
                                    conn->cancellable, on_written, connection_ref(conn));
    // Moved on before the bytes are out. That holds because write_all writes everything or fails,
    // and a failure closes the connection.
    conn->sent = end;
    conn->write_watchdog = g_timeout_add_seconds(WRITE_TIMEOUT_S, on_write_stuck, conn);
}

/* TRUE once the client has read everything written so far. */
static gboolean client_has_taken_all(relay_connection *conn)
{
    GSocket *socket = g_socket_connection_get_socket(conn->stream);
    int unread = 0;
    // On a Unix socket this queue counts what the peer has not yet received, so zero means read
    // and not merely sent.
    if (ioctl(g_socket_get_fd(socket), SIOCOUTQ, &unread) != 0)
        return TRUE; /* cannot tell: go on */
    return unread == 0;
}

// Waits between two pieces. The timer field is cleared on both ways out because the source ends
// with this call; on_written may store a new one after the next write.
static gboolean on_drain_poll(gpointer data)
{
    relay_connection *conn = static_cast<relay_connection *>(data);
    if (!client_has_taken_all(conn)) {
        if (g_get_monotonic_time() < conn->drain_deadline)
            return G_SOURCE_CONTINUE;
        conn->timer = 0;
        connection_close(conn, "the client stopped reading a reply in pieces");
        return G_SOURCE_REMOVE;
    }
    conn->timer = 0;
    write_next(conn);
    return G_SOURCE_REMOVE;
}

static void process_input(relay_connection *conn);

static void on_written(GObject *source, GAsyncResult *result, gpointer data)
{
    relay_connection *conn = static_cast<relay_connection *>(data);
    g_autoptr(GError) error = NULL;
    gboolean written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, NULL,
                                                        &error);
    // After a close the timers are already gone and the reply must not go on, so all that is left
    // is the reference taken for the write.
    if (!conn->owner) {
        connection_unref(conn);
        return;
    }
    g_clear_handle_id(&conn->write_watchdog, g_source_remove);
    if (!written) {
        g_info("connection %u: writing the reply: %s", conn->id, error->message);
        // The reference released at the end keeps conn valid across this close.
        connection_close(conn, "write failed");
    } else if (conn->sent < g_bytes_get_size(conn->reply)) {
        /* Each piece is sent once the client has read the one before, so it
         * takes one receive per piece. */
        conn->drain_deadline = g_get_monotonic_time() + DRAIN_TIMEOUT_US;
        conn->timer = g_timeout_add(DRAIN_POLL_MS, on_drain_poll, conn);
    } else {
        // The reply is complete. answering has to be cleared before process_input, which does
        // nothing while it is set; lines that came in meanwhile are answered now, without waiting
        // for another read.
        g_clear_pointer(&conn->reply, g_bytes_unref);
        conn->answering = FALSE;
        process_input(conn);
    }
    connection_unref(conn);
}

static gboolean on_delay_elapsed(gpointer data)
{
    relay_connection *conn = static_cast<relay_connection *>(data);
    conn->timer = 0;
    write_next(conn);
    return G_SOURCE_REMOVE;
}

/* Sends HEADER (may be NULL) and CONTENT (may be NULL), the content in
 * PIECES writes, after DELAY_MS. */
static void send_reply(relay_connection *conn, const char *header, GBytes *content, guint pieces,
                       guint delay_ms)
{
    // Both parts are copied into one buffer, so the caller still owns its content. The previous
    // reply must be finished by now, which answering ensures.
    GByteArray *reply = g_byte_array_new();
    if (header)
        g_byte_array_append(reply, reinterpret_cast<const guint8 *>(header), (guint)strlen(header));
    conn->header_length = reply->len;
    gsize content_size = content ? g_bytes_get_size(content) : 0;
    if (content)
        g_byte_array_append(reply, static_cast<const guint8 *>(g_bytes_get_data(content, NULL)),
                            (guint)content_size);
    conn->reply = g_byte_array_free_to_bytes(reply);
    // Keeps the count between 1 and the number of content bytes, so that no piece is empty: 5
    // pieces of 3 bytes become 3, and a reply without content goes out in one write.
    conn->pieces = (guint)MIN((gsize)MAX(pieces, 1u), MAX(content_size, (gsize)1));
    conn->pieces_sent = 0;
    conn->sent = 0;
    if (delay_ms > 0)
        conn->timer = g_timeout_add(delay_ms, on_delay_elapsed, conn);
    else
        write_next(conn);
}

/* --- requests --- */

struct answer {
    const char *kind; /* "param", "status", "position", "image" or "unknown" */
    int status;
    // Owned by the receiver of the answer. Handlers leave it NULL on an error, and answer_request
    // then puts the status text there.
    GBytes *content;
};

/* The value of KEY in a query string "a=1&b=2", or NULL (newly allocated). */
static char *query_value(const char *query, const char *key)
{
    g_auto(GStrv) pairs = g_strsplit(query, "&", -1);
    for (char **pair = pairs; *pair; pair++) {
        const char *equals = strchr(*pair, '=');
        // Comparing the lengths too keeps the key "act" from matching "action=list". The first
        // match wins, the value is returned without any decoding, and "action=" gives an empty
        // string, not NULL.
        if (equals && (gsize)(equals - *pair) == strlen(key) &&
            strncmp(*pair, key, strlen(key)) == 0)
            return g_strdup(equals + 1);
    }
    return NULL;
}

// Takes the entire text or nothing: "12a", an empty string, NULL and numbers outside MIN to MAX
// are refused and leave *VALUE as it was.
static gboolean parse_int(const char *text, int min, int max, int *value)
{
    gint64 number = 0;
    if (!text || !g_ascii_string_to_signed(text, 10, min, max, &number, NULL))
        return FALSE;
    *value = (int)number;
    return TRUE;
}

static gboolean parse_size(const char *text, int *width, int *height)
{
    if (!text)
        return FALSE;
    g_auto(GStrv) sides = g_strsplit(text, "x", -1);
    // "640x480" splits into two sides, while "640x480x2" gives three and is refused. The width may
    // already be set when the height fails, so both count only on TRUE.
    return g_strv_length(sides) == 2 && parse_int(sides[0], 1, MAX_SNAPSHOT_SIDE, width) &&
           parse_int(sides[1], 1, MAX_SNAPSHOT_SIDE, height);
}

static void answer_param(const relay *relay, const char *query, answer *out)
{
    // Set before the query is checked, so that a refused request is still logged as this kind and
    // can take its faults.
    out->kind = "param";
    g_autofree char *action = query_value(query, "action");
    g_autofree char *group = query_value(query, "group");
    if (!action || !g_str_equal(action, "list") || !group) {
        out->status = 400;
        return;
    }
    if (!g_str_equal(group, "Properties.Image.Resolution")) {
        out->status = 404;
        return;
    }
    g_autoptr(GString) text = g_string_new("Properties.Image.Resolution=");
    const std::vector<world_resolution> &sizes =
        world_get_scene(relay->scene_world)->ptz.resolutions;
    // Sizes of 1920x1080 and 640x480 give "Properties.Image.Resolution=1920x1080,640x480"; without
    // any sizes the line ends after the equals sign.
    for (size_t i = 0; i < sizes.size(); i++)
        g_string_append_printf(text, "%s%dx%d", i ? "," : "", sizes[i].width, sizes[i].height);
    g_string_append_c(text, '\n');
    out->status = 200;
    out->content = text_bytes(text->str);
}

// Sets the kind only for a word it knows. Another word, or none, keeps "unknown" and 404, so such
// a request takes no fault.
static void answer_ptz(const relay *relay, const char *query, answer *out)
{
    g_autofree char *word = query_value(query, "query");
    ptz_pose pose = ptz_camera_get_pose(relay->camera);
    if (word && g_str_equal(word, "status")) {
        out->kind = "status";
        out->status = 200;
        out->content = text_bytes(pose.moving ? "moving=yes\n" : "moving=no\n");
    } else if (word && g_str_equal(word, "position")) {
        out->kind = "position";
        char pan[G_ASCII_DTOSTR_BUF_SIZE], tilt[G_ASCII_DTOSTR_BUF_SIZE];
        // Writes a decimal point in every locale, where printf could write a comma: 12.5 becomes
        // 12.5000.
        g_ascii_formatd(pan, sizeof pan, "%.4f", pose.pan);
        g_ascii_formatd(tilt, sizeof tilt, "%.4f", pose.tilt);
        g_autofree char *text = g_strdup_printf("pan=%s\ntilt=%s\nzoom=1\n", pan, tilt);
        out->status = 200;
        out->content = text_bytes(text);
    } else {
        out->status = 404;
    }
}

static void answer_image(const relay *relay, const char *query, int claimed_side, answer *out)
{
    out->kind = "image";
    g_autofree char *resolution = query_value(query, "resolution");
    g_autofree char *compression_text = query_value(query, "compression");
    int width = 0, height = 0, compression = DEFAULT_COMPRESSION;
    // The resolution is required. Compression may be left out, but a bad value is refused and not
    // replaced by the default.
    if (!parse_size(resolution, &width, &height) ||
        (compression_text && !parse_int(compression_text, 0, 100, &compression))) {
        out->status = 400;
        return;
    }
    // The picture shows the pose of this moment, even in mid-movement. Rendering and encoding run
    // right here in the main loop, so other connections wait for them.
    ptz_pose pose = ptz_camera_get_pose(relay->camera);
    cv::Mat view = world_render_ptz(relay->scene_world, pose.pan, pose.tilt, width, height);
    std::vector<guchar> jpeg;
    g_autoptr(GError) error = NULL;
    const gboolean encoded = claimed_side > 0 ? lying_picture_encode(view, compression,
                                                                     claimed_side, &jpeg, &error)
                                              : world_encode_jpeg(view, compression, &jpeg, &error);
    if (!encoded) {
        g_warning("snapshot %dx%d: %s", width, height, error->message);
        out->status = 500;
        return;
    }
    out->status = 200;
    out->content = g_bytes_new(jpeg.data(), jpeg.size());
}

/* The camera's answer to LINE (without its line feed); a snapshot's header claims CLAIMED_SIDE
 * pixels square when that is above 0. */
static answer answer_request(const relay *relay, const char *line, int claimed_side)
{
    answer out = { "unknown", 404, NULL };
    g_auto(GStrv) fields = g_strsplit(line, " ", -1);
    // The fields are a verb, a path with its query, and "1", parted by single spaces. A doubled
    // space makes an extra empty field, and the request stays unknown.
    if (g_strv_length(fields) == 3) {
        const char *verb = fields[0];
        const char *question = strchr(fields[1], '?');
        g_autofree char *path = question ? g_strndup(fields[1], (gsize)(question - fields[1]))
                                         : g_strdup(fields[1]);
        const char *query = question ? question + 1 : "";
        if (g_str_equal(verb, "GET") && g_str_equal(path, "orvo-cgi/param.cgi"))
            answer_param(relay, query, &out);
        else if (g_str_equal(verb, "GET") && g_str_equal(path, "orvo-cgi/com/ptz.cgi"))
            answer_ptz(relay, query, &out);
        else if (g_str_equal(verb, "IMAGE") && g_str_equal(path, "orvo-cgi/jpg/image.cgi"))
            answer_image(relay, query, claimed_side, &out);
        // Looked at only after a success, so a handler's own error status stands. The content is
        // dropped to let the text for 400 take its place below.
        if (out.status == 200 && !g_str_equal(fields[2], "1")) {
            g_clear_pointer(&out.content, g_bytes_unref);
            out.status = 400;
        }
    }
    if (!out.content)
        out.content = status_text(out.status);
    return out;
}

static gboolean fault_is(const fault *fault, const char *name)
{
    return fault && g_str_equal(fault->name, name);
}

static void handle_request(relay_connection *conn, const char *line, gsize length)
{
    relay *relay = conn->owner;
    // The plain answer comes first because its kind names the fault target. For claim-size the
    // snapshot is then made a second time, at the pose the camera has by then.
    answer reply = answer_request(relay, line, 0);
    // Owns the answer's bytes from here on, so each branch that swaps them has to release the old
    // ones.
    g_autoptr(GBytes) content = reply.content;
    g_autoptr(fault) injected = NULL;
    if (!g_str_equal(reply.kind, "unknown")) {
        g_autofree char *target = g_strdup_printf("%s.%s", CAMSIM_SERVICE_RELAY, reply.kind);
        injected = fault_registry_take(relay->faults, target);
    }
    int status = reply.status;
    guint pieces = 1, delay_ms = 0;
    g_autofree char *header = NULL;
    if (fault_is(injected, "claim-size")) {
        answer lying = answer_request(relay, line, (int)injected->number);
        g_bytes_unref(content);
        content = lying.content;
        status = lying.status;
    } else if (fault_is(injected, "status")) {
        status = (int)injected->number;
        g_bytes_unref(content);
        // Replaced along with the status, so that the length in the header fits the new text.
        content = status_text(status);
    } else if (fault_is(injected, "pad-to")) {
        GBytes *padded = pad_content(content, (gsize)injected->number);
        g_bytes_unref(content);
        content = padded;
    } else if (fault_is(injected, "pieces")) {
        pieces = (guint)injected->number;
    } else if (fault_is(injected, "delay")) {
        delay_ms = injected->delay_ms;
    }
    // Decides what the client gets to see. The first two cases send a header alone; stall and drop
    // leave it NULL, as nothing is sent for them.
    if (fault_is(injected, "not-ready")) {
        header = g_strdup("0 0\n");
        g_clear_pointer(&content, g_bytes_unref);
    } else if (fault_is(injected, "no-newline")) {
        header = g_strdup(HEADER_WITHOUT_NEWLINE);
        g_clear_pointer(&content, g_bytes_unref);
    } else if (!fault_is(injected, "stall") && !fault_is(injected, "drop")) {
        header = g_strdup_printf("%d %" G_GSIZE_FORMAT "\n", status, g_bytes_get_size(content));
    }

    // The call is logged before any sending, so dropped and stalled requests leave a record too.
    json_t *record = json_object();
    // json_string refuses text that is not valid UTF-8, so bad bytes in the request are replaced
    // first.
    g_autofree char *request = g_utf8_make_valid(line, (gssize)length);
    g_autofree char *request_line = g_strconcat(request, "\n", NULL);
    json_object_set_new(record, "seq", json_integer(0));
    json_object_set_new(record, "service", json_string(CAMSIM_SERVICE_RELAY));
    json_object_set_new(record, "call", json_string(reply.kind));
    json_object_set_new(record, "request", json_string(request_line));
    json_object_set_new(record, "connection", json_integer(conn->id));
    json_object_set_new(record, "header", header ? json_string(header) : json_null());
    // Only a header that announces content has a status and length worth recording.
    if (header && content) {
        json_object_set_new(record, "status", json_integer(status));
        json_object_set_new(record, "length", json_integer((json_int_t)g_bytes_get_size(content)));
    }
    if (injected)
        json_object_set_new(record, "fault", json_string(injected->mode));
    call_log_append(relay->log, record);
    g_debug("connection %u: %s -> %s%s%s", conn->id, line, header ? header : "(no header)",
            injected ? " by fault " : "", injected ? injected->mode : "");

    // Stops the loop in process_input after this line; on_written clears it once the last byte is
    // written.
    conn->answering = TRUE;
    if (fault_is(injected, "drop")) {
        connection_close(conn, "dropped by fault");
        return;
    }
    if (fault_is(injected, "stall"))
        return; /* answering for ever; the client's close ends it */
    send_reply(conn, header, content, pieces, delay_ms);
}

/* Answers the complete request lines that have come in, one at a time. */
static void process_input(relay_connection *conn)
{
    // Checked anew each round, since handle_request may close the connection or leave a reply
    // under way. Callers hold a reference, so conn can still be read after a close.
    while (conn->owner && !conn->answering) {
        guint8 *newline = static_cast<guint8 *>(memchr(conn->input->data, '\n', conn->input->len));
        if (!newline) {
            if (conn->input->len > MAX_REQUEST_LINE)
                connection_close(conn, "request line too long");
            return;
        }
        gsize length = (gsize)(newline - conn->input->data);
        g_autofree char *line = g_strndup(reinterpret_cast<const char *>(conn->input->data),
                                          length);
        // The line goes, with its line feed, before it is handled, so the input then starts at the
        // next request.
        g_byte_array_remove_range(conn->input, 0, (guint)length + 1);
        // g_strndup stops copying at a NUL, so a string shorter than the counted length shows that
        // the line contained one.
        if (strlen(line) != length) {
            connection_close(conn, "NUL byte in a request line");
            return;
        }
        handle_request(conn, line, length);
    }
}

static void read_more(relay_connection *conn);

static void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    relay_connection *conn = static_cast<relay_connection *>(data);
    g_autoptr(GError) error = NULL;
    gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (conn->owner) {
        // Zero means the client has closed its side, which ends the connection even with a reply
        // under way; below zero, error is set.
        if (count <= 0) {
            connection_close(conn, count == 0 ? "closed by the client" : error->message);
        } else {
            g_byte_array_append(conn->input, conn->buffer, (guint)count);
            process_input(conn);
            // process_input may have closed the connection. Otherwise reading goes on even during
            // a reply, which is how the client's close ends a stalled request.
            if (conn->owner)
                read_more(conn);
        }
    }
    connection_unref(conn);
}

// Only one read may be pending, as all of them fill the same buffer: on_incoming starts the first
// and on_read each later one.
static void read_more(relay_connection *conn)
{
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(conn->stream)), conn->buffer,
                              sizeof conn->buffer, G_PRIORITY_DEFAULT, conn->cancellable, on_read,
                              connection_ref(conn));
}

static gboolean on_incoming(GSocketService *, GSocketConnection *stream, GObject *, gpointer data)
{
    relay *relay = static_cast<struct relay *>(data);
    relay_connection *conn = g_new0(relay_connection, 1);
    conn->refs = 1;
    conn->owner = relay;
    conn->id = ++relay->next_id;
    // The signal only lends the stream, so a reference is needed to keep it after the handler
    // returns.
    conn->stream = G_SOCKET_CONNECTION(g_object_ref(stream));
    conn->cancellable = g_cancellable_new();
    conn->input = g_byte_array_new();
    relay->connections = g_list_prepend(relay->connections, conn);
    g_debug("connection %u opened", conn->id);
    read_more(conn);
    return TRUE;
}

/* --- the relay --- */

relay *relay_new(const char *socket_path, const world *world, ptz_camera *camera, call_log *log,
                 fault_registry *faults, GError **error)
{
    g_return_val_if_fail(socket_path && world && camera && log && faults, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // A socket file already at this path would make the bind fail, so it is removed first; finding
    // none is fine.
    if (g_unlink(socket_path) != 0 && errno != ENOENT) {
        // Saved because the calls that build the message may change errno.
        int saved_errno = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno), "relay socket %s: %s",
                    socket_path, g_strerror(saved_errno));
        return NULL;
    }
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(socket_path);
    g_autoptr(GSocketService) service = g_socket_service_new();
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, NULL, NULL, error)) {
        g_prefix_error(error, "relay socket %s: ", socket_path);
        return NULL;
    }
    relay *created = g_new0(relay, 1);
    created->path = g_strdup(socket_path);
    created->scene_world = world;
    created->camera = camera;
    created->log = log;
    created->faults = faults;
    created->service = static_cast<GSocketService *>(g_steal_pointer(&service));
    for (const char *kind : request_kinds) {
        g_autofree char *target = g_strdup_printf("%s.%s", CAMSIM_SERVICE_RELAY, kind);
        fault_registry_add_own_target(faults, target,
                                      g_str_equal(kind, "image") ? image_faults : request_faults);
    }
    g_signal_connect(created->service, "incoming", G_CALLBACK(on_incoming), created);
    g_socket_service_start(created->service);
    g_info("relay listening on %s", socket_path);
    return created;
}

void relay_free(relay *relay)
{
    if (!relay)
        return;
    // Intake ends first, so no connection joins the list while it is being emptied, and the
    // handler goes because it carries the relay pointer.
    g_socket_service_stop(relay->service);
    g_socket_listener_close(G_SOCKET_LISTENER(relay->service));
    g_signal_handlers_disconnect_by_data(relay->service, relay);
    // Each close takes the head off the list, which ends the loop. Connections with pending calls
    // live on until their callbacks run in the main loop; with owner NULL these do not touch the
    // freed relay.
    while (relay->connections)
        connection_close(static_cast<relay_connection *>(relay->connections->data),
                         "relay stopped");
    g_object_unref(relay->service);
    // Closing a Unix socket leaves its file in place, so it is removed here.
    if (g_unlink(relay->path) != 0 && errno != ENOENT)
        g_warning("removing %s: %s", relay->path, g_strerror(errno));
    g_free(relay->path);
    g_free(relay);
}

// The string belongs to the relay and is valid until relay_free.
const char *relay_get_path(const relay *relay)
{
    g_return_val_if_fail(relay, NULL);
    return relay->path;
}
