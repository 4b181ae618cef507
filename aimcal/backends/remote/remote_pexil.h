#pragma once
/*
 * One exchange on the remote camera channel.
 *
 * Client to far end, one line per exchange:  VERB RESOURCE 1\n
 *   VERB is GET for parameter and PTZ queries, IMAGE for a snapshot; RESOURCE is the remote
 *   camera's HTTP API path without the leading "/", with its query string.
 * Far end to client, one reply per request:  STATUS LENGTH\n then LENGTH bytes of content
 *   STATUS is the remote camera's HTTP status; the header line, line feed included, is at most
 *   12 bytes.  GET content is text, "key=value" items on separate lines; IMAGE content is a JPEG.
 *
 * Nothing is drained: an exchange that fails after the header leaves the rest of the reply unread.
 * Every function taking a descriptor FD runs on a link of its own; the _on forms tell the caller,
 * through LINK, whether a request could not be sent.
 */
#include <glib.h>

#define REMOTE_PEXIL_HEADER_MAX 12
/* Longest text reply. */
#define REMOTE_PEXIL_TEXT_MAX 2048
/* Longest snapshot accepted: the most a header with a three-digit status can announce.  A header
 * with a shorter status ("1 999999999") claiming more is a bad reply, not an allocation. */
#define REMOTE_PEXIL_RAW_MAX 9999999
/* Receive calls the content of one reply may take. */
#define REMOTE_PEXIL_RECEIVE_TRIES 20

/*
 * A descriptor as the exchanges see it.  A request that cannot be sent sets `unsent` and leaves
 * the descriptor open: its far end is gone or stuck, nothing more should go over it, and closing it
 * is for whoever owns it.  The exchanges know nothing else of whose descriptor it is.
 */
struct remote_pexil_link {
    gint fd;
    gboolean unsent;
};

/* Sends LINE (without terminator) on FD in one call; the number of bytes sent, or -1.  FD stays
 * open either way. */
gssize remote_pexil_send_request(gint fd, const gchar *line);

/*
 * Sends REQUEST and reads its reply: text (terminated; SIZE gets the content length + 1) unless
 * RAW (SIZE gets the content length).  Status 200 gives the content, or with SEARCH (text only)
 * a copy from SEARCH's last occurrence to the end; 401 and 503 give the content as it came.
 * NULL (logged) on every failure.  SIZE may be NULL.
 */
gchar *remote_pexil_send_rec(gint fd, const gchar *request, const gchar *search, gsize *size,
                             gboolean raw);
gchar *remote_pexil_send_rec_on(remote_pexil_link *link, const gchar *request, const gchar *search,
                                gsize *size, gboolean raw);

/* The value of parameter group GROUP (everything after the last "=" of its item), or NULL. */
gchar *remote_pexil_get_param(gint fd, const gchar *group);
gchar *remote_pexil_get_param_on(remote_pexil_link *link, const gchar *group);
/* The whole content of the PTZ query QUERY ("status", "position"), or NULL. */
gchar *remote_pexil_ptz_query(gint fd, const gchar *query);
gchar *remote_pexil_ptz_query_on(remote_pexil_link *link, const gchar *query);
