/*
 * Tells whether an origin names the host the request was sent to, by reducing both to bare
 * lower-case text and comparing. A missing origin counts as own; one with another scheme, or the
 * text "null", does not.
 */
#include "request_origin.h"

#include <string.h>

namespace {

/* HOST[:PORT] without the scheme's DEFAULT_PORT (":80"), as a new lower-case text; NULL when
 * AUTHORITY is no plain host and port. */
char *bare_authority(const char *authority, const char *default_port)
{
    if (!*authority || strpbrk(authority, "/?#@\\ \t\r\n") != nullptr)
        return nullptr;
    gsize length = strlen(authority);
    gsize port_length = strlen(default_port);
    if (length > port_length && g_str_has_suffix(authority, default_port))
        length -= port_length;
    return g_ascii_strdown(authority, static_cast<gssize>(length));
}

} // namespace

gboolean request_origin_is_own(const char *origin, const char *host)
{
    if (!origin)
        return TRUE;
    if (!host || !*host)
        return FALSE;
    const char *default_port = nullptr;
    const char *authority = nullptr;
    if (g_str_has_prefix(origin, "http://")) {
        authority = origin + strlen("http://");
        default_port = ":80";
    } else if (g_str_has_prefix(origin, "https://")) {
        authority = origin + strlen("https://");
        default_port = ":443";
    } else {
        return FALSE;
    }
    g_autofree char *from = bare_authority(authority, default_port);
    g_autofree char *to = bare_authority(host, default_port);
    return from && to && strcmp(from, to) == 0;
}
