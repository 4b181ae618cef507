/*
 * The camera's own endpoints under /camera/ through the real web server with the operator's
 * login, as the calibration page uses them: the description, the images, the PTZ camera's
 * position and moves, the event stream, the refusals of bad requests, and the page's own files
 * beside the calibration API.  What the endpoints did is read back through camsim's control
 * interface and its records.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

#include "api/camsim_api.h"
#include "calibration_api_texts.h"
#include "http_client.h"
#include "json_autoptr.h"
#include "program_camera.h"
#include "unix_client.h"

namespace {

// The initializer runs before main() starts the tests, so the options are in place by the time a
// test first asks for program_camera().
const bool configured = program_camera_configure([] {
    sim_env_options options = {};
    options.aimcal = true;
    options.nginx = true;
    return options;
}());

std::string camera_url()
{
    return sim_env_get(program_camera(), "SIMCAM_CAMERA_URL");
}

std::string user()
{
    return sim_env_get(program_camera(), "SIMCAM_HTTP_USER");
}

std::string password()
{
    return sim_env_http_password(program_camera());
}

/* The web server's port, from SIMCAM_HTTP_URL. */
int http_port()
{
    std::string url = sim_env_get(program_camera(), "SIMCAM_HTTP_URL");
    return std::stoi(url.substr(url.rfind(':') + 1));
}

/* A connection to the web server with the request METHOD TARGET (path and query as they are)
 * sent, as HTTP/1.0 so that the answer comes unchunked; with LOGIN, the operator's credentials
 * (PASSWORD, else the run's).  NULL after a test failure. */
GSocketConnection *open_request(const std::string &method, const std::string &target, bool login,
                                const std::string &password_given = "")
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    // Holds for every blocking read and write on the connection, so a server that falls silent
    // ends the read after 20 s instead of hanging the test.
    g_socket_client_set_timeout(client, 20);
    g_autoptr(GError) error = NULL;
    g_autoptr(GSocketConnection) connection = g_socket_client_connect_to_host(
        client, "127.0.0.1", (guint16)http_port(), NULL, &error);
    // EXPECT with a return of its own, because ASSERT cannot be used in a function that returns a
    // value. The message is evaluated only on failure, when the error is set.
    EXPECT_NE(connection, nullptr) << error->message;
    if (!connection)
        return NULL;
    // The target goes out byte for byte, which lets the tests send broken escapes and bytes that
    // are not UTF-8; a URL library would escape or refuse them.
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (login) {
        // An empty PASSWORD stands for the run's own, so this helper cannot send an empty one.
        std::string credentials = user() + ":" +
                                  (password_given.empty() ? password() : password_given);
        g_autofree char *encoded = g_base64_encode(
            reinterpret_cast<const guchar *>(credentials.data()), credentials.size());
        request += std::string("Authorization: Basic ") + encoded + "\r\n";
    }
    request += "\r\n";
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    EXPECT_TRUE(g_output_stream_write_all(out, request.data(), request.size(), NULL, NULL, &error))
        << error->message;
    // Hands the reference to the caller, who has to unref the connection; without the steal it
    // would be released on return.
    return static_cast<GSocketConnection *>(g_steal_pointer(&connection));
}

/* The whole answer to METHOD TARGET. */
http_client::response request(const std::string &method, const std::string &target, bool login,
                              const std::string &password_given = "")
{
    // Returned as constructed when there is no connection or when what came is not an HTTP answer;
    // the status checks of the tests then fail.
    http_client::response result;
    g_autoptr(GSocketConnection) connection = open_request(method, target, login, password_given);
    if (!connection)
        return result;
    std::string received;
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    char buffer[16384];
    // Reads until the server closes the connection, which marks the end of an HTTP/1.0 answer. An
    // error or a timeout also ends the loop, and what has arrived by then is parsed.
    for (gssize count; (count = g_input_stream_read(in, buffer, sizeof buffer, NULL, NULL)) > 0;)
        received.append(buffer, (size_t)count);
    size_t split = received.find("\r\n\r\n");
    if (split == std::string::npos || received.compare(0, 5, "HTTP/") != 0)
        return result;
    // The first blank line parts head and body. The head is kept without the line end of its last
    // header, which header() has to allow for.
    result.headers = received.substr(0, split);
    result.body = received.substr(split + 4);
    // The status follows the first space: in "HTTP/1.1 200 OK" that is at index 8, and atoi()
    // reads 200 from index 9 and stops at the next space.
    result.status = std::atoi(received.c_str() + received.find(' ') + 1);
    return result;
}

/* METHOD of /camera/PATH (with its query), logged in. */
http_client::response call(const std::string &method, const std::string &path)
{
    return request(method, "/camera/" + path, true);
}

/* A header's value ("" when missing). */
std::string header(const http_client::response &response, const std::string &name)
{
    // Names are compared without regard to case. ASCII lowering keeps the length, so a position
    // found in the lowered copy holds in the original, from which the value is taken with its case
    // intact.
    g_autofree char *lowered = g_ascii_strdown(response.headers.c_str(), -1);
    std::string lower = lowered;
    // The line end in front ties the name to the start of a line: looking for "Type" does not hit
    // "Content-Type:".
    g_autofree char *wanted = g_ascii_strdown(("\r\n" + name + ":").c_str(), -1);
    size_t at = lower.find(wanted);
    if (at == std::string::npos)
        return "";
    size_t start = at + strlen(wanted);
    // The last header has no line end after it. find() then gives npos, the length stays huge, and
    // substr() takes the rest.
    size_t end = response.headers.find("\r\n", start);
    std::string value = response.headers.substr(start, end - start);
    // Trims within the string's own buffer and returns a pointer into it, from which the result is
    // built. A header present but empty therefore reads like a missing one.
    return g_strstrip(&value[0]);
}

/* A JSON answer, after checking what every JSON answer carries. */
json_t *json_answer(const http_client::response &response)
{
    // The checks do not stop the caller. The parsed value belongs to the caller and is NULL when
    // the body is not JSON.
    EXPECT_EQ(header(response, "Content-Type"), "application/json") << response.headers;
    EXPECT_EQ(header(response, "Cache-Control"), "no-store") << response.headers;
    json_error_t error;
    json_t *json = json_loadb(response.body.data(), response.body.size(), 0, &error);
    EXPECT_NE(json, nullptr) << response.body;
    return json;
}

double number(const json_t *json, const char *key)
{
    // Takes integers and reals alike. Jansson answers 0.0 for a missing key or a value that is no
    // number.
    return json_number_value(json_object_get(json, key));
}

cv::Mat decode(const std::string &jpeg)
{
    std::vector<guchar> bytes(jpeg.begin(), jpeg.end());
    // Colour is forced, so two decoded images share one pixel type and can be compared. Data that
    // cannot be decoded gives an empty image, with 0 for both sides.
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

/* Where the direction (PAN, TILT) lies in a SIZE image of the PTZ camera's view now. */
void ptz_pixel(double pan, double tilt, int width, int height, double *u, double *v)
{
    // A failed ASSERT leaves only this helper, not the test: U and V then keep what the caller had
    // in them.
    g_autoptr(GVariant)
        reply = camera_control(program_camera(), "GetPtzPixel",
                               g_variant_new("(ddii)", pan, tilt, width, height), "(ddb)");
    ASSERT_NE(reply, nullptr);
    gboolean in_front = FALSE;
    g_variant_get(reply, "(ddb)", u, v, &in_front);
    EXPECT_TRUE(in_front);
}

/* The answer to a move: the target it reports, after the camera has got there. */
void expect_move(const http_client::response &response, double pan, double tilt)
{
    // The answer must come while the camera is still under way ("moving" true) and already name
    // the final target. The position is read again only after the camera stands still, as before
    // that it would be somewhere in between.
    ASSERT_EQ(response.status, 200) << response.body;
    g_autoptr(json_t) target = json_answer(response);
    EXPECT_NEAR(number(target, "pan"), pan, 1e-9) << response.body;
    EXPECT_NEAR(number(target, "tilt"), tilt, 1e-9) << response.body;
    EXPECT_TRUE(json_is_true(json_object_get(target, "moving"))) << response.body;
    ASSERT_TRUE(wait_ptz_still(program_camera(), 10));
    g_autoptr(json_t) position = json_answer(call("GET", "ptz"));
    EXPECT_NEAR(number(position, "pan"), pan, 1e-9);
    EXPECT_NEAR(number(position, "tilt"), tilt, 1e-9);
    EXPECT_TRUE(json_is_false(json_object_get(position, "moving")));
}

// The moves build on one another: each relative one starts from the pose the one before left, and
// the record count near the end takes in every move request. A move added or taken out changes the
// numbers after it.
TEST(CameraEndpoints, DescribeShowAndSteerTheCamera)
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    // The records counted at the end are those made from here on.
    clear_records(camera);
    // Only the second sensor is turned, so a rotation reported for the wrong sensor, or for all of
    // them, shows.
    set_rotations(camera, { 0, 90, 0, 0 });

    /* The description, against the world's truth. */
    g_autoptr(json_t) truth = camera_truth(camera);
    g_autoptr(json_t) info = json_answer(call("GET", "info"));
    ASSERT_NE(info, nullptr);
    json_t *sensors = json_object_get(info, "sensors");
    ASSERT_EQ(json_array_size(sensors), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE("sensor " + std::to_string(i + 1));
        json_t *sensor = json_array_get(sensors, i);
        json_t *expected = json_array_get(json_object_get(truth, "sensors"), i);
        // The array counts from 0 and the interface from 1: element 0 is sensor 1.
        EXPECT_EQ(json_integer_value(json_object_get(sensor, "sensor")), (json_int_t)i + 1);
        for (const char *key : { "width", "height" })
            EXPECT_EQ(json_integer_value(json_object_get(sensor, key)),
                      json_integer_value(json_object_get(expected, key)));
        for (const char *key : { "hfov", "vfov" })
            EXPECT_DOUBLE_EQ(number(sensor, key), number(expected, key));
        EXPECT_EQ(json_integer_value(json_object_get(sensor, "rotation")), i == 1 ? 90 : 0);
    }
    json_t *ptz = json_object_get(info, "ptz");
    EXPECT_EQ(json_text(json_object_get(ptz, "resolutions")),
              json_text(json_object_get(json_object_get(truth, "ptz"), "resolutions")));
    EXPECT_EQ(json_integer_value(json_object_get(ptz, "width")), 1920);
    EXPECT_EQ(json_integer_value(json_object_get(ptz, "height")), 1080);
    EXPECT_DOUBLE_EQ(number(ptz, "hfov"), number(json_object_get(truth, "ptz"), "reference_hfov"));
    // Turned back so that the images and pixel directions below are those of unrotated sensors.
    set_rotations(camera, { 0, 0, 0, 0 });

    /* Each source's image at a size of its own, and at its own size. */
    struct image_case {
        const char *query;
        int width, height;
    };
    // The sizes asked keep one shape per kind of source, 4:3 for the sensors and 16:9 for the PTZ
    // camera. The last two cases leave the size out and expect the source's full one.
    const image_case images[] = {
        { "source=1&size=320x240", 320, 240 },
        { "source=2&size=160x120", 160, 120 },
        { "source=3&size=64x48", 64, 48 },
        { "source=4&size=400x300", 400, 300 },
        { "source=ptz&size=640x360", 640, 360 },
        { "source=3", 1280, 960 },
        { "source=ptz", 1920, 1080 },
    };
    for (const image_case &image : images) {
        SCOPED_TRACE(image.query);
        auto response = call("GET", std::string("image.jpg?") + image.query);
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(header(response, "Content-Type"), "image/jpeg");
        EXPECT_EQ(header(response, "Cache-Control"), "no-store");
        cv::Mat decoded = decode(response.body);
        EXPECT_EQ(decoded.cols, image.width);
        EXPECT_EQ(decoded.rows, image.height);
    }

    /* An absolute move: the target as the camera takes it, and the snapshot at that pose is what
     * the world shows there. */
    expect_move(call("POST", "ptz?move=absolute&pan=30&tilt=-35"), 30, -35);
    // Taken after expect_move() has seen the camera stand still, so this image and the one fetched
    // over the bus show the same pose.
    auto snapshot = call("GET", "image.jpg?source=ptz&size=800x450");
    g_autoptr(GVariant)
        seen = camera_control(camera, "GetSnapshot", g_variant_new("(ii)", 800, 450), "(ay)");
    ASSERT_NE(seen, nullptr);
    // The reply is a tuple whose only member is the byte array. The pointer fetched next points
    // into this value, which must live until the bytes are copied for decoding.
    g_autoptr(GVariant) seen_bytes = g_variant_get_child_value(seen, 0);
    gsize seen_size = 0;
    const char *seen_data = static_cast<const char *>(
        g_variant_get_fixed_array(seen_bytes, &seen_size, 1));
    cv::Mat ours = decode(snapshot.body);
    cv::Mat theirs = decode(std::string(seen_data, seen_size));
    // Has to stop the test, since cv::norm() throws on images of different sizes.
    ASSERT_EQ(ours.size(), theirs.size());
    // The infinity norm is the largest difference of any one channel of any pixel, so 0 asks for
    // identical images.
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);

    /* Relative moves, the pan wrapped and the tilt held to the camera's range. */
    expect_move(call("POST", "ptz?move=relative&pan=-20.5&tilt=5"), 9.5, -30);
    // The pan wraps, -330 + 360 = 30, while the tilt stops at the end of the range, -90.
    expect_move(call("POST", "ptz?move=absolute&pan=-330&tilt=-100"), 30, -90);
    // 30 - 359.5 = -329.5, which wraps to 30.5. The tilt starts from the -90 that was reached,
    // giving -30; counted from the -100 asked for, it would be -40.
    expect_move(call("POST", "ptz?move=relative&pan=-359.5&tilt=60"), 30.5, -30);

    /* Click-to-centre: a spot of sensor 1's image, found in the PTZ view, comes to its centre. */
    expect_move(call("POST", "ptz?move=absolute&pan=30&tilt=-35"), 30, -35);
    // The direction of pixel (400, 300) in sensor 1's 1280x960 image, as pan and tilt that do not
    // depend on where the PTZ camera looks.
    g_autoptr(GVariant) spot = camera_control(
        camera, "GetPixelDirection", g_variant_new("(iddii)", 1, 400.0, 300.0, 1280, 960), "(dd)");
    ASSERT_NE(spot, nullptr);
    double spot_pan = 0, spot_tilt = 0;
    g_variant_get(spot, "(dd)", &spot_pan, &spot_tilt);
    double u = 0, v = 0;
    ptz_pixel(spot_pan, spot_tilt, 1280, 720, &u, &v);
    // Without some distance to go the check after the click would pass even if the camera never
    // moved.
    EXPECT_GT(fabs(u - 640) + fabs(v - 360), 20.0) << "the spot lies at the centre already";
    // Four decimals round the position by at most 0.00005 pixel, far below the 0.01 allowed after
    // the move.
    g_autofree char *click = g_strdup_printf("ptz?center=%.4f,%.4f&size=1280x720", u, v);
    // Not run through expect_move(), because the target's angles are not known beforehand; the
    // test looks at where the spot ends up instead.
    auto clicked = call("POST", click);
    ASSERT_EQ(clicked.status, 200) << clicked.body;
    ASSERT_TRUE(wait_ptz_still(camera, 10));
    ptz_pixel(spot_pan, spot_tilt, 1280, 720, &u, &v);
    // The centre of 1280x720 is (640, 360). The spot's direction is projected anew, with the
    // camera in its new pose.
    EXPECT_NEAR(u, 640, 0.01);
    EXPECT_NEAR(v, 360, 0.01);

    /* A sensor's centre: refused until the PTZ agent holds a calibrated record for it. */
    auto refused = call("POST", "ptz?sensor=1");
    EXPECT_EQ(refused.status, 409);
    g_autoptr(json_t) refusal = json_answer(refused);
    EXPECT_EQ(record_member(refusal, "error"), "sensor 1 is not calibrated");
    g_autoptr(GError) error = NULL;
    // Stores pan 33.25 and tilt -38.75 for channel 1. The request refused with 409 just above is
    // then repeated unchanged and has to lead to these angles.
    g_autoptr(GVariant) stored = camera_bus_call(
        camera, CAMSIM_PTZ_AGENT_BUS_NAME, std::string(CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX) + "1",
        CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "SetCalibrationData",
        g_variant_new("((dduu))", 33.25, -38.75, 2u, 0u), &error);
    ASSERT_NE(stored, nullptr) << error->message;
    expect_move(call("POST", "ptz?sensor=1"), 33.25, -38.75);

    /* Every request is in camsim's records, and none moved the camera behind the agent's back. */
    g_autoptr(json_t) moves = camera_records(camera, { "camera-http", "move" });
    // Eight move requests were posted: five through expect_move() with angles, the click, and the
    // sensor request twice. The refused one counts as well.
    EXPECT_EQ(json_array_size(moves), 8u);
    g_autoptr(json_t) agent_moves = camera_records(camera, { "ptz-agent", "AbsoluteMove" });
    EXPECT_EQ(json_array_size(agent_moves), 0u);

    /* Without the login nothing gets through, and nothing reaches camsim. */
    json_int_t before = last_record_seq(camera);
    for (const char *path : { "info", "ptz", "image.jpg?source=1", "events" }) {
        SCOPED_TRACE(path);
        auto anonymous = request("GET", std::string("/camera/") + path, false);
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(header(anonymous, "Cache-Control"), "no-store");
        // The right user with one character too many in the password: credentials must be checked,
        // not merely be there.
        auto wrong = request("GET", std::string("/camera/") + path, true, password() + "x");
        EXPECT_EQ(wrong.status, 401);
    }
    g_autoptr(json_t)
        after = camera_records(camera, { "camera-http", nullptr, nullptr, nullptr, false, before });
    EXPECT_EQ(json_array_size(after), 0u);
}

/* Reads from IN until TEXT holds WANTED (within the socket's timeout a read), or it ends. */
bool read_until(GInputStream *in, std::string *text, const std::string &wanted)
{
    char buffer[4096];
    // The whole text is searched after each read, so a marker split over two reads is found. If it
    // is there already, nothing is read, which matters on a stream where the next bytes may never
    // come. A read may bring more than WANTED; the surplus stays in TEXT, so later calls must be
    // given the same string.
    while (text->find(wanted) == std::string::npos) {
        gssize count = g_input_stream_read(in, buffer, sizeof buffer, NULL, NULL);
        // 0 is the end of the stream, a negative count an error or the timeout.
        if (count <= 0)
            return false;
        text->append(buffer, count);
    }
    return true;
}

// The stream is opened and its opening "retry" line awaited before anything causes an event, so
// the event cannot be sent before the stream is there to carry it.
TEST(CameraEndpoints, StreamsTheEventsAimcalSends)
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    g_autoptr(GSocketConnection) connection = open_request("GET", "/camera/events", true);
    ASSERT_NE(connection, nullptr);
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    std::string text;
    ASSERT_TRUE(read_until(in, &text, "retry: 2000\n\n")) << text;
    // rfind() with position 0 tests only the start of the text.
    EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Cache-Control: no-store\r\n"), std::string::npos) << text;
    // Drops the head and its blank line, so that the searches below run over events alone.
    text.erase(0, text.find("\r\n\r\n") + 4);

    // Skipping the manual calibration of camera 2 is what makes aimcal send the event awaited
    // next.
    std::string skipped = program_camera_api_post(
        R"({"apiVersion":"1.0","method":"skipManualCalibration","params":{"camera":2}})");
    EXPECT_NE(skipped.find("\"data\""), std::string::npos) << skipped;
    ASSERT_TRUE(read_until(in, &text, "\nevent: ManualCalibration\ndata: ")) << text;
    // Other events may have come first. Searching backwards from the event's own line finds the id
    // belonging to it: with ids 7 and 8 in the text and the event under 8, it is 8.
    size_t start = text.rfind("id: ", text.find("\nevent: ManualCalibration\n"));
    ASSERT_NE(start, std::string::npos) << text;
    text.erase(0, start);
    // The previous wait ended at "data: ", so the rest of the message may still be on its way; a
    // blank line closes it.
    ASSERT_TRUE(read_until(in, &text, "\n\n")) << text;
    std::string message = text.substr(0, text.find("\n\n"));

    // The record of the same event on camsim's side: the stream's id must be its sequence number,
    // and time and values must agree with it.
    g_autoptr(json_t) sent = camera_last_record(camera, { "event-producer", "SendEvent" });
    ASSERT_NE(sent, nullptr);
    std::string expected_head = "id: " + record_member(sent, "seq") +
                                "\nevent: ManualCalibration\ndata: ";
    ASSERT_EQ(message.rfind(expected_head, 0), 0u) << message;
    g_autoptr(json_t) data = json_loads(message.substr(expected_head.size()).c_str(), 0, NULL);
    ASSERT_NE(data, nullptr) << message;
    EXPECT_EQ(json_text(json_object_get(data, "topic")),
              R"(["PositioningCalibration","ManualCalibration"])");
    EXPECT_EQ(json_text(json_object_get(data, "values")), record_member(sent, "values"));
    // The comparison with the record would also hold if both were wrong in the same way; the fixed
    // text ties the event to the camera asked for above.
    EXPECT_EQ(json_text(json_object_get(data, "values")), R"({"source":2})");
    EXPECT_EQ(record_member(data, "time_us"), record_member(sent, "time_us"));

    /* A stream's client that takes nothing is dropped once too much waits for it, straight on
     * camsim's socket: the events' values far beyond what the socket buffers and camsim keep. */
    std::string socket = std::string(sim_env_dir(camera)) + "/camera/http.sock";
    // The web server is left out because it would itself read and buffer the stream, and so hide a
    // client that takes nothing.
    int fd = unix_client_connect(socket, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(unix_client_send_all(fd, "GET /camera/events HTTP/1.0\r\n\r\n"));
    std::string head;
    char byte = 0;
    // Read byte by byte so that nothing after the opening line is swallowed and all of it counts
    // in the total below.
    while (head.find("retry: 2000\n\n") == std::string::npos && read(fd, &byte, 1) == 1)
        head += byte;
    ASSERT_NE(head.find("retry: 2000\n\n"), std::string::npos) << head;
    // 100 sends of 16384 bytes make 1638400 bytes of padding, none of it read by the client while
    // the sending goes on.
    const std::string padding(16384, 'x');
    const int sends = 100;
    for (int i = 0; i < sends; i++) {
        g_autoptr(GError) send_error = NULL;
        g_autoptr(GVariant) done = camera_bus_call(
            camera, CAMSIM_EVENT_PRODUCER_BUS_NAME, CAMSIM_EVENT_PRODUCER_OBJECT_PATH,
            CAMSIM_EVENT_PRODUCER_INTERFACE, "SendEvent",
            g_variant_new_parsed("(%i, {'padding': <%s>}, @x 0)",
                                 (gint32)json_integer_value(json_object_get(sent, "id")),
                                 padding.c_str()),
            &send_error);
        // Each send must succeed although one client has stopped reading: a stalled stream may not
        // hold up or fail the sender.
        ASSERT_NE(done, nullptr) << send_error->message;
    }
    size_t taken = 0;
    char buffer[65536];
    ssize_t count = 0;
    // Only now does the client read, until the connection ends. A closed stream gives 0; an error
    // gives -1 and fails the check on the count.
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        taken += (size_t)count;
    close(fd);
    EXPECT_EQ(count, 0) << "the stream was not closed";
    // Half of the padding is 819200 bytes. A stream that had kept everything would deliver more
    // than twice that.
    EXPECT_LT(taken, sends * padding.size() / 2);
}

TEST(CameraEndpoints, RefusesBadRequests)
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    // One request and what must come back for it; a NULL in allow means that the answer has no
    // Allow header.
    struct bad_request {
        const char *name;
        const char *method;
        const char *path;
        int status;
        const char *error;
        const char *allow;
    };
    // Limits are tried just past their ends: 15 and 4097 for a side of 16 to 4096, 361 for a pan
    // up to 360, x = 641 in an image 640 wide. 1e400 overflows a double to infinity, and "nan",
    // "0x10" and a leading blank are forms strtod() would accept. The raw byte 0xff in a path
    // comes back as EF BF BD, the UTF-8 replacement character, which keeps the JSON answer valid.
    const bad_request cases[] = {
        { "unknown_path", "GET", "nothing", 404, "no such path /camera/nothing", NULL },
        { "path_not_utf8", "GET", "info\xff", 404, "no such path /camera/info\xef\xbf\xbd", NULL },
        { "info_posted", "POST", "info", 405, "the method must be GET", "GET" },
        { "ptz_deleted", "DELETE", "ptz", 405, "the method must be GET, POST", "GET, POST" },
        { "image_posted", "POST", "image.jpg?source=1", 405, "the method must be GET", "GET" },
        { "events_posted", "POST", "events", 405, "the method must be GET", "GET" },
        { "info_with_parameter", "GET", "info?camera=1", 400, "unknown parameter camera", NULL },
        { "parameter_without_value", "GET", "info?x", 400, "parameter x has no value", NULL },
        { "broken_escape", "GET", "image.jpg?source=%Z1", 400, "the query string is malformed",
          NULL },
        { "empty_name", "GET", "image.jpg?=1", 400, "the query string is malformed", NULL },
        { "position_with_move", "GET", "ptz?move=absolute&pan=1&tilt=1", 400,
          "unknown parameter move", NULL },
        { "image_without_source", "GET", "image.jpg?size=64x48", 400,
          "parameter source is required", NULL },
        { "source_five", "GET", "image.jpg?source=5", 400, "parameter source must be 1 to 4 or ptz",
          NULL },
        { "source_zero_one", "GET", "image.jpg?source=01", 400,
          "parameter source must be 1 to 4 or ptz", NULL },
        { "source_twice", "GET", "image.jpg?source=1&source=2", 400,
          "parameter source is given twice", NULL },
        { "image_unknown_parameter", "GET", "image.jpg?source=1&quality=9", 400,
          "unknown parameter quality", NULL },
        { "side_too_small", "GET", "image.jpg?source=ptz&size=15x100", 400,
          "parameter size must be WxH, each side 16 to 4096", NULL },
        { "side_too_large", "GET", "image.jpg?source=1&size=4097x16", 400,
          "parameter size must be WxH, each side 16 to 4096", NULL },
        { "three_sides", "GET", "image.jpg?source=1&size=64x48x2", 400,
          "parameter size must be WxH, each side 16 to 4096", NULL },
        { "signed_side", "GET", "image.jpg?source=1&size=+64x48", 400,
          "parameter size must be WxH, each side 16 to 4096", NULL },
        { "move_nothing", "POST", "ptz", 400,
          "one of the parameters move, center or sensor is required", NULL },
        { "move_sideways", "POST", "ptz?move=sideways&pan=0&tilt=0", 400,
          "parameter move must be absolute or relative", NULL },
        { "move_without_tilt", "POST", "ptz?move=absolute&pan=10", 400,
          "parameter tilt is required", NULL },
        { "pan_infinite", "POST", "ptz?move=absolute&pan=1e400&tilt=0", 400,
          "parameter pan must be a number from -360 to 360", NULL },
        { "pan_nan", "POST", "ptz?move=relative&pan=nan&tilt=0", 400,
          "parameter pan must be a number from -360 to 360", NULL },
        { "pan_hex", "POST", "ptz?move=absolute&pan=0x10&tilt=0", 400,
          "parameter pan must be a number from -360 to 360", NULL },
        { "pan_blank", "POST", "ptz?move=absolute&pan=%2010&tilt=0", 400,
          "parameter pan must be a number from -360 to 360", NULL },
        { "pan_trailing", "POST", "ptz?move=absolute&pan=10deg&tilt=0", 400,
          "parameter pan must be a number from -360 to 360", NULL },
        { "pan_too_far", "POST", "ptz?move=absolute&pan=361&tilt=0", 400,
          "parameter pan must be a number from -360 to 360", NULL },
        { "tilt_too_far", "POST", "ptz?move=relative&pan=0&tilt=-180.5", 400,
          "parameter tilt must be a number from -180 to 180", NULL },
        { "move_and_sensor", "POST", "ptz?move=absolute&pan=0&tilt=0&sensor=1", 400,
          "unknown parameter sensor", NULL },
        { "center_without_size", "POST", "ptz?center=10,10", 400,
          "parameter size is required with center", NULL },
        { "center_outside", "POST", "ptz?center=641,10&size=640x360", 400,
          "parameter center must be X,Y within the image of the given size", NULL },
        { "center_one_number", "POST", "ptz?center=10&size=640x360", 400,
          "parameter center must be X,Y within the image of the given size", NULL },
        { "sensor_zero", "POST", "ptz?sensor=0", 400, "parameter sensor must be 1 to 4", NULL },
        { "events_with_parameter", "GET", "events?since=3", 400, "unknown parameter since", NULL },
    };
    for (const bad_request &bad : cases) {
        SCOPED_TRACE(bad.name);
        auto response = call(bad.method, bad.path);
        EXPECT_EQ(response.status, bad.status) << response.body;
        g_autoptr(json_t) answer = json_answer(response);
        EXPECT_EQ(record_member(answer, "error"), bad.error);
        // header() gives "" for a missing header, so an Allow header where none belongs fails as
        // well.
        EXPECT_EQ(header(response, "Allow"), bad.allow ? bad.allow : "");
        // The newest record of this kind has to be that of the request just made, so the cases
        // must run one after the other.
        g_autoptr(json_t) recorded = camera_last_record(camera, { "camera-http" });
        EXPECT_EQ(record_member(recorded, "status"), std::to_string(bad.status));
        EXPECT_EQ(record_member(recorded, "error"), bad.error);
    }
    // After all the refused moves the camera stands still: none of them was begun before its
    // parameters were found wrong.
    g_autoptr(json_t) position = camera_truth(camera);
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(position, "ptz"), "moving")));

    /* A head that never ends is answered once it passes 8 KiB, straight on camsim's socket. */
    std::string socket = std::string(sim_env_dir(camera)) + "/camera/http.sock";
    int fd = unix_client_connect(socket, 5000);
    ASSERT_GE(fd, 0);
    // 9000 characters exceed the 8192 bytes allowed, and no blank line follows. The answer must
    // therefore come on the size alone, not at the end of the head.
    EXPECT_TRUE(
        unix_client_send_all(fd, "GET /camera/info HTTP/1.0\r\nX: " + std::string(9000, 'a')));
    std::string reply;
    char buffer[1024];
    // The loop ends when camsim closes the connection after its answer, or on an error.
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, count);
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("the request head is larger than 8 KiB"), std::string::npos) << reply;

    /* A firmware part that is gone is named. */
    struct absence {
        const char *service;
        const char *method;
        const char *path;
        const char *error;
    };
    const absence absences[] = {
        { "frames", "GET", "image.jpg?source=2", "the frame service is absent" },
        { "ptz-agent", "GET", "image.jpg?source=ptz", "the PTZ agent is absent" },
        { "ptz-agent", "POST", "ptz?move=relative&pan=1&tilt=1", "the PTZ agent is absent" },
        { "lens", "GET", "info", "the lens service is absent" },
        { "auto-rotation", "GET", "info", "the auto rotation service is absent" },
    };
    for (const absence &gone : absences) {
        SCOPED_TRACE(std::string(gone.service) + " " + gone.path);
        set_absent(camera, gone.service, true);
        auto response = call(gone.method, gone.path);
        // Brought back before anything is checked, so that the next case starts with a complete
        // camera whatever the checks find.
        set_absent(camera, gone.service, false);
        EXPECT_EQ(response.status, 503);
        g_autoptr(json_t) answer = json_answer(response);
        EXPECT_EQ(record_member(answer, "error"), gone.error);
        // The same request must work again, which shows that the 503 came from the missing
        // service. For the relative move this second call is a real one.
        EXPECT_EQ(call(gone.method, gone.path).status, 200);
    }

    /* With nothing listening behind the web server, the page is told in JSON. */
    std::string aside = socket + ".aside";
    // A renamed socket file still belongs to the process listening on it, but connecting to the
    // old path fails. Camsim thus keeps running, and renaming the file back restores the
    // connection without a restart.
    ASSERT_EQ(rename(socket.c_str(), aside.c_str()), 0);
    auto silent = call("GET", "info");
    // Put back straight after the one request, ahead of the checks, because everything that
    // follows needs the socket in its place.
    ASSERT_EQ(rename(aside.c_str(), socket.c_str()), 0);
    EXPECT_EQ(silent.status, 503);
    // This answer is the web server's own, and it still has to carry the same content type and
    // cache header as camsim's answers.
    g_autoptr(json_t) silence = json_answer(silent);
    EXPECT_EQ(record_member(silence, "error"), "the camera firmware does not answer");
    EXPECT_EQ(call("GET", "info").status, 200);
}

TEST(CameraEndpoints, ServeThePageBesideTheApi)
{
    sim_env *camera = program_camera();
    ASSERT_NE(camera, nullptr);
    std::string page = sim_env_get(camera, "SIMCAM_PAGE_URL");
    EXPECT_EQ(page, std::string(sim_env_get(camera, "SIMCAM_HTTP_URL")) + "/local/aimcal/");
    EXPECT_EQ(camera_url(), std::string(sim_env_get(camera, "SIMCAM_HTTP_URL")) + "/camera");
    g_autofree char *source = NULL;
    // The page in the source tree is the reference, and the served body must equal it exactly.
    ASSERT_TRUE(g_file_get_contents(SOURCE_DIR "/aimcal/web/index.html", &source, NULL, NULL));
    for (const char *url : { "/local/aimcal/", "/local/aimcal/index.html" }) {
        SCOPED_TRACE(url);
        auto response = request("GET", url, true);
        EXPECT_EQ(response.status, 200);
        // Only the start is compared, so a character set after the type is allowed.
        EXPECT_EQ(header(response, "Content-Type").rfind("text/html", 0), 0u) << response.headers;
        // Unlike the endpoints' "no-store", this lets the browser keep the page but makes it ask
        // the server before using it again.
        EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
        EXPECT_EQ(response.body, source);
        EXPECT_EQ(request("GET", url, false).status, 401);
    }
    // Without the final slash the request is redirected, and that even without a login; the page
    // it leads to asks for one, as the loop above checks.
    auto folder = request("GET", "/local/aimcal", false);
    EXPECT_EQ(folder.status, 301);
    // Only the end is compared, so the location may be a bare path or a full URL.
    EXPECT_TRUE(g_str_has_suffix(header(folder, "Location").c_str(), "/local/aimcal/"))
        << folder.headers;
    // The calibration API must still answer next to the static files under the same server.
    std::string versions = program_camera_api_post(
        R"({"apiVersion":"1.0","method":"getSupportedVersions"})");
    EXPECT_EQ(versions, calibration_api::supported_versions_reply());
}

} // namespace
