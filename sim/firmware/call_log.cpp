// Numbers JSON records, appends them to an optional file and keeps the newest texts in a ring in
// memory. Opening a file goes through resume_file, which repairs its end and finds the number to
// go on from. From then on call_log_append uses up a number, writes the line and replaces one slot
// of the ring. What is in memory is not counted separately: since_clear, held and first_held work
// it out from next_seq, cleared_seq and capacity, so these three have to stay consistent with the
// slots.
#define G_LOG_DOMAIN "camsim-log"

#include "call_log.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_autoptr.h"

G_DEFINE_QUARK(camsim_call_log_error, call_log_error)

struct call_log {
    /* The window: a ring of record texts, the record numbered SEQ at
     * SEQ % capacity; it holds the records numbered first_held() to
     * next_seq - 1. */
    char **texts;
    guint capacity;
    json_int_t next_seq;
    json_int_t cleared_seq; /* the last number before the last clear; 0: none */
    FILE *file;
    char *path;
    gboolean write_failed; /* warned once already */
};

/* Reads the bytes of FD from OFFSET to its end (LENGTH of them). */
static char *read_tail(int fd, off_t offset, size_t length, GError **error)
{
    g_autofree char *bytes = static_cast<char *>(g_malloc(length + 1));
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, bytes + done, length - done, offset + (off_t)done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes before LENGTH is reached means that the file became shorter since its size
        // was taken. It counts as an I/O error, as the loop would otherwise not end.
        if (got <= 0) {
            int saved_errno = got < 0 ? errno : EIO;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno), "%s",
                        g_strerror(saved_errno));
            return NULL;
        }
        done += (size_t)got;
    }
    bytes[length] = '\0';
    return static_cast<char *>(g_steal_pointer(&bytes));
}

/* The "seq" of LINE (LENGTH bytes) when it is a record, else 0. */
static json_int_t line_seq(const char *line, size_t length)
{
    // A line that does not parse gives a NULL record, which Jansson's lookups and type checks
    // accept, so it ends as 0 like an object without a positive integer "seq".
    g_autoptr(json_t) record = json_loadb(line, length, 0, NULL);
    json_t *seq = json_object_get(record, "seq");
    return json_is_integer(seq) && json_integer_value(seq) > 0 ? json_integer_value(seq) : 0;
}

/* Makes the file open on FD (of PATH) ready for appending: a last line without its line feed
 * (its writer ended half-way through it) is cut off, since no reader ever got that record.
 * LAST_SEQ is then the number of the last record in the file, 0 when it has none.  The file is
 * read from its end, in chunks growing until a record is found. */
static gboolean resume_file(int fd, const char *path, json_int_t *last_seq, GError **error)
{
    *last_seq = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved_errno = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno), "%s",
                    g_strerror(saved_errno));
        return FALSE;
    }
    off_t end = st.st_size;
    gboolean end_checked = FALSE;
    // END stays put while the start moves back, so each round reads the whole tail again. With 200
    // KiB and no record near the end the starts are 136 KiB, 72 KiB and 0.
    for (off_t chunk = 64 * 1024; end > 0; chunk *= 2) {
        off_t start = end > chunk ? end - chunk : 0;
        g_autofree char *bytes = read_tail(fd, start, (size_t)(end - start), error);
        if (!bytes)
            return FALSE;
        size_t length = (size_t)(end - start);
        // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): start < end always
        if (!end_checked && bytes[length - 1] != '\n') {
            const char *feed = static_cast<const char *>(memrchr(bytes, '\n', length));
            if (!feed && start > 0)
                continue; /* the last line is longer than the chunk */
            // The first byte after the last line feed. In a file of a, line feed, b, c the feed is
            // at 1, so the cut is at 2 and two bytes go. A file that is one unfinished line is
            // emptied.
            off_t cut = feed ? start + (feed - bytes) + 1 : 0;
            if (ftruncate(fd, cut) != 0) {
                int saved_errno = errno;
                g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                            "cutting off its unfinished last line: %s", g_strerror(saved_errno));
                return FALSE;
            }
            g_warning("%s: cut off an unfinished last line of %" G_GINT64_FORMAT " bytes", path,
                      (gint64)(end - cut));
            length = (size_t)(cut - start);
            end = cut;
        }
        end_checked = TRUE;
        /* Whole lines only: the first one of a chunk may have begun before it. */
        size_t line_end = length;
        while (line_end > 0) {
            // LINE_END lies just behind the line's own line feed, so the search leaves out that
            // last byte and finds the feed of the line before.
            const char *feed = line_end > 1
                                   ? static_cast<const char *>(memrchr(bytes, '\n', line_end - 1))
                                   : NULL;
            if (!feed && start > 0)
                break;
            size_t line_start = feed ? (size_t)(feed - bytes) + 1 : 0;
            json_int_t seq = line_seq(bytes + line_start, line_end - line_start);
            if (seq > 0) {
                *last_seq = seq;
                return TRUE;
            }
            line_end = line_start;
        }
        if (start == 0)
            return TRUE;
    }
    return TRUE;
}

static FILE *open_file(const char *path, json_int_t *last_seq, GError **error)
{
    // Reading and writing are both needed: resume_file reads and truncates through this
    // descriptor. With O_APPEND each write lands at the file's current end, also after a cut.
    int fd = g_open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        int saved_errno = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                    "cannot open call log %s: %s", path, g_strerror(saved_errno));
        return NULL;
    }
    FILE *file = NULL;
    if (!resume_file(fd, path, last_seq, error)) {
        g_prefix_error(error, "cannot append to call log %s: ", path);
    } else if (!(file = fdopen(fd, "a"))) {
        int saved_errno = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                    "cannot open call log %s: %s", path, g_strerror(saved_errno));
    }
    if (!file)
        close(fd);
    return file;
}

call_log *call_log_new(const char *path, guint window, GError **error)
{
    g_return_val_if_fail(window >= 1, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    FILE *file = NULL;
    json_int_t last_seq = 0;
    if (path && !(file = open_file(path, &last_seq, error)))
        return NULL;
    call_log *log = g_new0(call_log, 1);
    log->texts = g_new0(char *, window);
    log->capacity = window;
    // If the file ends with record 41, the next number is 42 and cleared_seq is 41, which makes
    // since_clear 42 - 1 - 41 = 0: an empty window.
    log->next_seq = last_seq + 1;
    log->cleared_seq = last_seq; /* the earlier records are the file's alone */
    log->file = file;
    log->path = g_strdup(path);
    return log;
}

void call_log_free(call_log *log)
{
    if (!log)
        return;
    if (log->file && fclose(log->file) != 0)
        g_warning("closing call log %s: %s", log->path, g_strerror(errno));
    for (guint i = 0; i < log->capacity; i++)
        g_free(log->texts[i]);
    g_free(log->texts);
    g_free(log->path);
    g_free(log);
}

static json_int_t since_clear(const call_log *log)
{
    return log->next_seq - 1 - log->cleared_seq;
}

static json_int_t held(const call_log *log)
{
    return MIN(since_clear(log), (json_int_t)log->capacity);
}

// With capacity 3, next_seq 6 and nothing cleared, held is MIN(5, 3) = 3 and the oldest record is
// 6 - 3 = 3. With nothing held the result is next_seq, so loops from here do not run.
static json_int_t first_held(const call_log *log)
{
    return log->next_seq - held(log);
}

// Returns the slot itself, so that callers can free and replace its text. SEQ has to be in the
// window or the number just being added; the slot otherwise belongs to another record.
static char *&text_of(const call_log *log, json_int_t seq)
{
    return log->texts[seq % log->capacity];
}

// Failures do not reach the caller: the record still goes into memory, and later lines are still
// tried, without a second warning.
static void write_line(call_log *log, const char *line)
{
    if ((fputs(line, log->file) < 0 || fputc('\n', log->file) == EOF || fflush(log->file) != 0) &&
        !log->write_failed) {
        log->write_failed = TRUE;
        g_warning("writing call log %s: %s", log->path, g_strerror(errno));
    }
}

void call_log_append(call_log *log, json_t *record)
{
    g_return_if_fail(log && json_is_object(record));
    g_autoptr(json_t) owned = record;
    json_int_t seq = log->next_seq++;
    json_object_set_new(owned, "seq", json_integer(seq));
    char *text = json_dumps(owned, JSON_COMPACT);
    if (!text) /* out of memory inside Jansson: keep the number at least */
        text = g_strdup_printf("{\"seq\":%" JSON_INTEGER_FORMAT "}", seq);
    if (log->file)
        write_line(log, text);
    // The slot holds the record numbered SEQ - capacity, now leaving the window, or NULL, which
    // g_free accepts.
    char *&slot = text_of(log, seq);
    g_free(slot);
    slot = text;
}

char *call_log_records_text(const call_log *log, json_int_t after, GError **error)
{
    g_return_val_if_fail(log, NULL);
    g_return_val_if_fail(!error || !*error, NULL);
    // Records up to the last clear are passed over silently: with cleared_seq 10 and AFTER 4 the
    // text starts at 11. An AFTER equal to the last number gives an empty array.
    json_int_t from = MAX(after, log->cleared_seq) + 1;
    // With capacity 3, next_seq 6, nothing cleared and AFTER 1, record 2 is asked for but 3 is the
    // oldest held, so the call fails rather than leave a gap.
    if (from < first_held(log)) {
        g_set_error(error, CALL_LOG_ERROR, CALL_LOG_ERROR_DROPPED,
                    "records %" JSON_INTEGER_FORMAT " to %" JSON_INTEGER_FORMAT
                    " have left the %u kept in memory; %s%s",
                    from, first_held(log) - 1, log->capacity,
                    log->path ? "the whole log is in " : "no file keeps them",
                    log->path ? log->path : "");
        return NULL;
    }
    g_autoptr(GString) text = g_string_new("[");
    for (json_int_t seq = from; seq < log->next_seq; seq++) {
        if (seq > from)
            g_string_append_c(text, ',');
        g_string_append(text, text_of(log, seq));
    }
    g_string_append_c(text, ']');
    return g_string_free(static_cast<GString *>(g_steal_pointer(&text)), FALSE);
}

json_t *call_log_window_to_json(const call_log *log)
{
    g_return_val_if_fail(log, NULL);
    json_t *window = json_object();
    json_object_set_new(window, "window", json_integer(log->capacity));
    json_object_set_new(window, "held", json_integer(held(log)));
    json_object_set_new(window, "since_clear", json_integer(since_clear(log)));
    json_object_set_new(window, "last_seq", json_integer(log->next_seq - 1));
    json_object_set_new(window, "file", log->path ? json_string(log->path) : json_null());
    return window;
}

void call_log_clear(call_log *log)
{
    g_return_if_fail(log);
    // The slots are emptied while cleared_seq still has its old value; moved first, it would make
    // first_held equal next_seq and the loop would free nothing.
    for (json_int_t seq = first_held(log); seq < log->next_seq; seq++) {
        char *&slot = text_of(log, seq);
        g_free(slot);
        slot = NULL;
    }
    log->cleared_seq = log->next_seq - 1;
}
