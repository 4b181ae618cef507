/*
 * Keeps each thread's proxies and channel descriptor, released by explicit calls or, failing that,
 * by a thread_local object's destructor.
 */
#include "backends/remote/remote_state.h"

#include <unistd.h>

thread_local GDBusProxy *ptz_channel_proxy = nullptr;
thread_local GDBusProxy *ptz_proxy[camera_count] = {};
thread_local GDBusProxy *lens_proxy[camera_count] = {};
thread_local gint ptz_channel_socket = -1;

namespace {

/* Releases a thread's channel and proxies when the thread ends without having done so itself. */
struct thread_release {
    ~thread_release()
    {
        remote_state_close_channel();
        remote_state_free_proxies();
    }
};

} // namespace

void remote_state_release_at_thread_exit(void)
{
    // Constructed when a thread first gets here, which is what registers the destructor for that
    // thread's end.
    static thread_local thread_release release;
    (void)release;
}

void remote_state_free_proxies(void)
{
    g_clear_object(&ptz_channel_proxy);
    for (gint i = 0; i < camera_count; i++) {
        g_clear_object(&ptz_proxy[i]);
        g_clear_object(&lens_proxy[i]);
    }
}

void remote_state_close_channel(void)
{
    if (ptz_channel_socket >= 0)
        close(ptz_channel_socket);
    // With -1 stored, a repeated call cannot close a descriptor number reused since.
    ptz_channel_socket = -1;
}
