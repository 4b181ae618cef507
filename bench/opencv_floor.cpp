/*
 * The floor for the calibration service's memory: the bare FastCGI responder (fcgi_floor.cpp)
 * linked with what the service links besides, OpenCV's core, imgproc, features2d, calib3d and
 * flann, libturbojpeg and GLib/GIO, doing the least the service must before it answers: it
 * creates an AKAZE detector and a JPEG decompressor and keeps them, loads calib3d, then listens
 * and idles in the responder's accept loop.  Usage: FCGI_SOCKET_NAME=/path opencv_floor
 */
#include <gio/gio.h>
#include <turbojpeg.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

static cv::Ptr<cv::AKAZE> detector;
static tjhandle decompressor;

void floor_prepare(void)
{
    detector = cv::AKAZE::create();
    decompressor = tjInitDecompress();
    /* The bus types the service sets up (no connection: the floor has no bus to reach). */
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    /* A call into calib3d, which the matcher fits its homographies with, so that it is loaded. */
    cv::Mat rotation;
    cv::Rodrigues(cv::Mat::zeros(3, 1, CV_64F), rotation);
}
