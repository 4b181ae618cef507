// Runs each HTTP request through the request framework inside one bus time budget, then writes the
// text it produced.
#define G_LOG_DOMAIN "viewpick-http"

#include "intake/pik_http.h"

#include "api/ovcgijson.h"
#include "api/pik_cgi_methods.h"
#include "backends/pik_dbus.h"

void pik_http_callback(OvHttpHandler *handler, const gchar *method, const gchar *body,
                       const gchar *remote_user, GOutputStream *output, gpointer)
{
    g_return_if_fail(G_IS_OUTPUT_STREAM(output));
    g_autoptr(GDataOutputStream) stream = g_data_output_stream_new(output);
    /* The output stream belongs to the handler library, which still reads what was written. */
    g_filter_output_stream_set_close_base_stream(G_FILTER_OUTPUT_STREAM(stream), FALSE);

    g_autofree char *response = NULL;
    // Filled by position, so a swapped pair would still compile.
    const ovcgi_request_headers headers = {
        ov_http_handler_get_header(handler, "Content-Type"),
        ov_http_handler_get_header(handler, "Origin"),
        ov_http_handler_get_header(handler, "Host"),
    };
    // Calls up to the matching end share 8000 ms: after 5000 ms of them, the next waits at most
    // 3000. An early return in between would leave the limit running.
    pik_dbus_begin_request();
    ovcgi_handle_request(version_list, method_list, method, &headers, body, remote_user, &response);
    pik_dbus_end_request();
    if (response)
        pik_write_response(stream, response);
}

gboolean pik_write_response(GDataOutputStream *stream, const char *text)
{
    g_return_val_if_fail(G_IS_DATA_OUTPUT_STREAM(stream) && text, FALSE);
    // Writes the bytes without the terminating NUL; the error detail is dropped.
    return g_data_output_stream_put_string(stream, text, NULL, NULL);
}
