#include "intake/fcgi_pending.h"

#include <errno.h>
#include <poll.h>
#include <syslog.h>

/* Pause after a failed accept, so a persistent failure does not spin the thread. */
#define FCGI_ACCEPT_RETRY_PAUSE_US 50000
/*
 * Connections accepted at most between two looks at those pending, so that one the web server has
 * not finished writing is looked at again before newer ones can push it out.
 */
#define FCGI_ACCEPTS_PER_TURN (FCGI_PENDING_CONNECTIONS / 4)

struct fcgi_pending {
    int listen_fd;
    GQueue arriving; /* of fcgi_connection, oldest first: requests not complete yet */
    GQueue arrived;  /* requests that can be read without waiting, in the order they came */
};

fcgi_pending *fcgi_pending_new(int listen_fd)
{
    fcgi_pending *pending = g_new0(fcgi_pending, 1);
    pending->listen_fd = listen_fd;
    g_queue_init(&pending->arriving);
    g_queue_init(&pending->arrived);
    return pending;
}

static guint pending_count(const fcgi_pending *pending)
{
    return pending->arriving.length + pending->arrived.length;
}

static void let_go(fcgi_connection *connection)
{
    syslog(LOG_WARNING, "Refused the fcgi request (%s)", connection->refusal);
    fcgi_connection_close(connection);
    g_free(connection);
}

/* Files a connection by what has arrived on it. */
static void sort_in(fcgi_pending *pending, fcgi_connection *connection, GList *link)
{
    if (!fcgi_connection_read_ahead(connection))
        return;
    if (link)
        g_queue_delete_link(&pending->arriving, link);
    g_queue_push_tail(&pending->arrived, connection);
}

/* Accepts what waits in the backlog, as far as there is room. */
static void accept_waiting(fcgi_pending *pending)
{
    for (int i = 0; i < FCGI_ACCEPTS_PER_TURN; i++) {
        if (pending_count(pending) >= FCGI_PENDING_CONNECTIONS) {
            if (g_queue_is_empty(&pending->arriving))
                return;
            /* Only when another is there to take the place. */
            struct pollfd entry = { pending->listen_fd, POLLIN, 0 };
            if (poll(&entry, 1, 0) <= 0)
                return;
            auto *oldest = static_cast<fcgi_connection *>(g_queue_pop_head(&pending->arriving));
            fcgi_connection_push_out(oldest, pending_count(pending) + 1);
            let_go(oldest);
        }
        auto *connection = g_new0(fcgi_connection, 1);
        if (!fcgi_connection_accept(pending->listen_fd, connection)) {
            int code = errno;
            g_free(connection);
            if (code == EAGAIN || code == EWOULDBLOCK)
                return;
            syslog(LOG_WARNING, "Failed to accept the fcgi request");
            g_usleep(FCGI_ACCEPT_RETRY_PAUSE_US);
            return;
        }
        g_queue_push_tail(&pending->arriving, connection);
        sort_in(pending, connection, pending->arriving.tail);
    }
}

/* Milliseconds until the first connection still arriving is due, -1 for none. */
static int next_due_ms(const fcgi_pending *pending)
{
    gint64 due = G_MAXINT64;
    for (GList *link = pending->arriving.head; link; link = link->next)
        due = MIN(due, fcgi_connection_due(static_cast<fcgi_connection *>(link->data)));
    if (due == G_MAXINT64)
        return -1;
    gint64 left = due - g_get_monotonic_time();
    return left <= 0 ? 0 : static_cast<int>(MIN((left + 999) / 1000, G_MAXINT));
}

/* One look: waits up to `timeout_ms` for bytes or connections and takes what came. */
static void look(fcgi_pending *pending, int timeout_ms)
{
    guint count = pending->arriving.length;
    g_autofree struct pollfd *entries = g_new0(struct pollfd, count + 1);
    entries[0] = { pending->listen_fd, POLLIN, 0 };
    guint i = 1;
    for (GList *link = pending->arriving.head; link; link = link->next, i++)
        entries[i] = { static_cast<fcgi_connection *>(link->data)->fd, POLLIN, 0 };
    int ready = poll(entries, count + 1, timeout_ms);
    if (ready < 0)
        return; /* interrupted: the caller looks again */

    i = 1;
    for (GList *link = pending->arriving.head; link; i++) {
        GList *next = link->next;
        if (entries[i].revents)
            sort_in(pending, static_cast<fcgi_connection *>(link->data), link);
        link = next;
    }
    if (entries[0].revents)
        accept_waiting(pending);

    gint64 now = g_get_monotonic_time();
    for (GList *link = pending->arriving.head; link;) {
        GList *next = link->next;
        auto *connection = static_cast<fcgi_connection *>(link->data);
        if (fcgi_connection_overdue(connection, now)) {
            g_queue_delete_link(&pending->arriving, link);
            let_go(connection);
        }
        link = next;
    }
}

fcgi_connection *fcgi_pending_next(fcgi_pending *pending)
{
    /* Between two answers the others are looked at too, without waiting. */
    look(pending, 0);
    while (g_queue_is_empty(&pending->arrived))
        look(pending, next_due_ms(pending));
    return static_cast<fcgi_connection *>(g_queue_pop_head(&pending->arrived));
}
