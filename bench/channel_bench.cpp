/*
 * A PTZ snapshot's round trip through the remote camera channel, as the automatic calibration
 * fetches it (OpenChannel over D-Bus once, then one IMAGE exchange per snapshot on the relay's
 * socket), against encoding the same image alone (the floor).  Needs a running simulated camera:
 * DBUS_SYSTEM_BUS_ADDRESS names its bus.
 *
 *   channel_bench [ROUNDS]        (default 30)
 */
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/ptz_channel.h"
#include "world.h"

namespace {

double now_ms()
{
    return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
    const int width = 1280, height = 720;

    if (!dbus_proxies_init() || ptz_channel_open() < 0) {
        fprintf(stderr, "channel_bench: no simulated camera on the bus\n");
        return 1;
    }

    std::vector<double> round_trips;
    std::vector<guchar> last;
    for (int i = 0; i < rounds + 1; i++) {
        double start = now_ms();
        remote_image *image = ptz_channel_get_image(width, height);
        double took = now_ms() - start;
        if (!image) {
            fprintf(stderr, "channel_bench: snapshot %d failed\n", i);
            return 1;
        }
        if (i > 0) /* the first one also builds the simulator's view */
            round_trips.push_back(took);
        last.assign(image->data, image->data + image->length);
        remote_image_free(image);
    }
    ptz_channel_close();
    dbus_proxies_free();

    cv::Mat decoded = cv::imdecode(last, cv::IMREAD_COLOR);
    std::vector<double> encodes;
    for (int i = 0; i < rounds; i++) {
        std::vector<guchar> jpeg;
        double start = now_ms();
        if (!world_encode_jpeg(decoded, 25, &jpeg, nullptr))
            return 1;
        encodes.push_back(now_ms() - start);
    }

    double trip = median(round_trips), floor = median(encodes);
    printf("PTZ snapshot %dx%d through the channel (%zu bytes), median of %d:\n", width, height,
           last.size(), rounds);
    printf("  round trip %8.2f ms   encode alone (floor) %8.2f ms   ratio %.2f\n", trip, floor,
           trip / floor);
    return 0;
}
