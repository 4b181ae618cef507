/*
 * The remote camera channel byte for byte, for the replies camsim's relay never sends: malformed
 * headers, hang-ups half-way, odd lengths, parameter, resolution, status and position texts of
 * every shape, a long socket path and a stall inside the content.  A scripted far end on a real
 * unix socket plays them, reached through ptz_channel_connect (so with the bounds the service runs
 * with).  The proxies' absence without a bus is here too: this program never reaches one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <glib/gstdio.h>

#include <future>
#include <string>
#include <vector>

#include "far_end.h"
#include "log_capture.h"
#include "backends/remote/dbus_proxies.h"
#include "backends/remote/lens_fov.h"
#include "backends/remote/ptz_agent.h"
#include "backends/remote/ptz_channel.h"
#include "backends/remote/ptz_channel_commands.h"
#include "backends/remote/remote_pexil.h"
#include "table_cases.h"

namespace {

#define HEADER_FAILED                                                                              \
    "err remote_pexil_send_rec: Error, failed to receive remote camera response header!"
#define PARSE_FAILED                                                                               \
    "err remote_pexil_send_rec: Error, failed to parse remote camera response header!"
#define BAD_REPLY "err remote_pexil_send_rec: Error, bad reply received from remote camera"
// Ends where the reason for the failure follows, so the exchange cases match it as a prefix and
// the stall test appends the reason it expects.
#define CONTENT_FAILED "err remote_pexil_send_rec: Error receiving remote camera response content: "
#define STATUS_QUERY "GET orvo-cgi/com/ptz.cgi?query=status 1\n"
#define POSITION_QUERY "GET orvo-cgi/com/ptz.cgi?query=position 1\n"
#define RESOLUTION_QUERY "GET orvo-cgi/param.cgi?action=list&group=Properties.Image.Resolution 1\n"
#define RESOLUTION_ITEM "root.Properties.Image.Resolution="

/* A channel descriptor of the test's own, closed when the test ends unless the channel took it. */
struct channel {
    explicit channel(const far_end &end) : channel(end.path()) {}
    explicit channel(const std::string &path) : fd(ptz_channel_connect(path.c_str())) {}
    ~channel()
    {
        // An adopted descriptor is left to ptz_channel_close(); closing it here too would close
        // the same number twice.
        if (fd >= 0 && fd != ptz_channel_socket)
            close(fd);
        ptz_channel_close();
    }
    /* Makes it this thread's channel, for the channel-level operations. */
    void adopt() { ptz_channel_socket = fd; }
    gint fd;
};

/* LOGGED empty: nothing was logged; else exactly one line begins with it. */
void expect_logged(const log_capture &log, const std::string &logged)
{
    if (logged.empty()) {
        EXPECT_EQ(log.text(), "");
    } else {
        EXPECT_EQ(log.count_prefix(logged), 1u) << log.text();
    }
}

/* ---- One exchange: the request layer with each shape of reply ---- */

enum exchange_kind { PTZ_QUERY, PARAMETER, SNAPSHOT };

// One reply and the outcome it must lead to. The result is compared only when answered is true, so
// failing cases leave it empty.
struct exchange_case {
    const char *name;
    exchange_kind kind;
    far_end_step step;
    bool answered;      /* a result comes back */
    std::string result; /* the text, or for a snapshot the bytes */
    std::string logged; /* a line the exchange logs, or empty: logs nothing */
};

// GoogleTest finds this through the argument's namespace and prints the case name in failure
// messages instead of the bytes of the struct.
void PrintTo(const exchange_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelExchange : public ::testing::TestWithParam<exchange_case> {};

// The kind picks the request function, since a snapshot comes back as bytes with a length and the
// other two kinds as text. The checks after that are the same for all three.
TEST_P(ChannelExchange, GivesTheContentOrFailsWithItsMessage)
{
    const auto &c = GetParam();
    log_capture log;
    far_end end({ c.step });
    channel ch(end);
    ASSERT_GE(ch.fd, 0) << log.text();

    bool answered = false;
    std::string result;
    std::string expected_request;
    if (c.kind == SNAPSHOT) {
        guint8 *data = nullptr;
        guint64 length = 0;
        answered = remote_ptz_channel_cmd_get_image(ch.fd, 1280, 720, &data, &length) == 0;
        // The length bounds the copy, since image bytes carry no terminator. The pointer is read
        // only on success but freed in both cases, as g_free() accepts null.
        if (answered)
            result.assign(reinterpret_cast<char *>(data), length);
        g_free(data);
        expected_request = "IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution=1280x720 1\n";
    } else {
        g_autofree gchar *text = c.kind == PTZ_QUERY
                                     ? remote_pexil_ptz_query(ch.fd, "status")
                                     : remote_pexil_get_param(ch.fd, "Properties.Image.Resolution");
        answered = text != nullptr;
        result = text ? text : "";
        expected_request = c.kind == PTZ_QUERY ? STATUS_QUERY : RESOLUTION_QUERY;
    }

    EXPECT_EQ(answered, c.answered) << log.text();
    if (c.answered) {
        EXPECT_EQ(result, c.result);
    }
    expect_logged(log, c.logged);
    EXPECT_EQ(end.requests(), std::vector<std::string>{ expected_request });
}

// In "200 5\nhello" the 5 is the number of content bytes. The content cut short promises 10 and
// delivers 5 before the hang-up. A length of 0 counts as a bad reply, not as empty content. The
// oversized snapshot sends only a header, one byte above REMOTE_PEXIL_RAW_MAX, so the refusal must
// come without any content. Parameter values keep their line feed, and the last occurrence of the
// name wins: with 1x1 first and 2x2 last, the result is 2x2.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelExchange,
    ::testing::Values(
        exchange_case{ "hello", PTZ_QUERY, answer({ "200 5\nhello" }), true, "hello", "" },
        exchange_case{ "header_and_content_in_separate_pieces", PTZ_QUERY,
                       answer({ "200 5\n", "he", "llo" }, true), true, "hello", "" },
        exchange_case{ "text_after_the_length_is_ignored", PTZ_QUERY, answer({ "200 5 ok\nhello" }),
                       true, "hello", "" },
        exchange_case{ "header_without_numbers", PTZ_QUERY, answer({ "OK\n" }), false, "",
                       PARSE_FAILED },
        exchange_case{ "header_with_one_number", PTZ_QUERY, answer({ "200\n" }), false, "",
                       PARSE_FAILED },
        exchange_case{ "hang_up_before_the_header", PTZ_QUERY, answer_and_hang_up({}), false, "",
                       HEADER_FAILED },
        exchange_case{ "hang_up_inside_the_header", PTZ_QUERY, answer_and_hang_up({ "200 " }),
                       false, "", HEADER_FAILED },
        exchange_case{ "length_zero", PTZ_QUERY, answer({ "200 0\n" }), false, "", BAD_REPLY },
        exchange_case{ "negative_length", PTZ_QUERY, answer({ "200 -4\n" }), false, "", BAD_REPLY },
        exchange_case{ "content_cut_short", PTZ_QUERY, answer_and_hang_up({ "200 10\nhello" }),
                       false, "", CONTENT_FAILED },
        exchange_case{
            "parameter_value_after_the_last_equals", PARAMETER,
            answer({ reply(200, "root.Properties.Image.Resolution=1280x960,800x600\n") }), true,
            "1280x960,800x600\n", "" },
        exchange_case{
            "parameter_from_the_last_occurrence", PARAMETER,
            answer({ reply(
                200, "Properties.Image.Resolution=1x1\nroot.Properties.Image.Resolution=2x2") }),
            true, "2x2", "" },
        exchange_case{ "parameter_missing", PARAMETER, answer({ reply(200, "root.Other=1\n") }),
                       false, "",
                       "warning Failed to find parameter string: Properties.Image.Resolution" },
        exchange_case{
            "parameter_without_value", PARAMETER,
            answer({ reply(200, "x=1\nProperties.Image.Resolution") }), false, "",
            "err Failed to find parameter value! from string:Properties.Image.Resolution" },
        exchange_case{ "snapshot_of_one_byte", SNAPSHOT, answer({ reply(200, "J") }), true, "J",
                       "" },
        exchange_case{ "snapshot_larger_than_the_service_takes", SNAPSHOT,
                       answer({ "1 " + std::to_string(REMOTE_PEXIL_RAW_MAX + 1) + "\n" }), false,
                       "", BAD_REPLY }),
    case_name());

/* ---- Resolution lists ---- */

struct resolution_case {
    const char *name;
    std::string value;
    // Parallel to heights: entry i of both makes one pair, so the two have the same length in each
    // case.
    std::vector<gint> widths;
    std::vector<gint> heights;
    std::string logged;
};

void PrintTo(const resolution_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelResolutions : public ::testing::TestWithParam<resolution_case> {};

// Expects return code 0 for every case, even with a broken pair: that pair is logged and left out,
// while the complete pairs before it are still given.
TEST_P(ChannelResolutions, GivesTheCompletePairs)
{
    const auto &c = GetParam();
    log_capture log;
    far_end end({ answer({ reply(200, RESOLUTION_ITEM + c.value) }) });
    channel ch(end);
    // ptz_channel_get_resolutions() takes no descriptor, so the channel must be adopted before the
    // call.
    ch.adopt();

    gint *widths = nullptr, *heights = nullptr, count = -1;
    ASSERT_EQ(ptz_channel_get_resolutions(&widths, &heights, &count), 0) << log.text();
    // Both arrays must exist even when no pair was complete and count is 0, as in the
    // width_out_of_range case.
    ASSERT_NE(widths, nullptr);
    ASSERT_NE(heights, nullptr);
    EXPECT_EQ(std::vector<gint>(widths, widths + count), c.widths);
    EXPECT_EQ(std::vector<gint>(heights, heights + count), c.heights);
    g_free(widths);
    g_free(heights);
    expect_logged(log, c.logged);
    EXPECT_EQ(end.requests(), std::vector<std::string>{ RESOLUTION_QUERY });
}

// From "1280x960,800" the pair 1280 by 960 stays, while 800 has no height and is dropped with a
// message. 99999999999999999999 does not fit even a 64-bit integer. Where it stands as a height,
// its width 1280 is dropped too, so the lists hold only 640 and 480. A line feed after the last
// height does no harm: 360 is still read.
INSTANTIATE_TEST_SUITE_P(
    Values, ChannelResolutions,
    ::testing::Values(
        resolution_case{ "two_pairs", "1280x960,800x600", { 1280, 800 }, { 960, 600 }, "" },
        resolution_case{ "line_break_after_the_list",
                         "1920x1080,1280x720,640x360\n",
                         { 1920, 1280, 640 },
                         { 1080, 720, 360 },
                         "" },
        resolution_case{ "width_without_height",
                         "1280x960,800",
                         { 1280 },
                         { 960 },
                         "err Get resolutions cgi, bad response" },
        resolution_case{ "width_out_of_range",
                         "99999999999999999999x600",
                         {},
                         {},
                         "err Failed to convert x:99999999999999999999 to an integer" },
        resolution_case{ "height_out_of_range",
                         "640x480,1280x99999999999999999999",
                         { 640 },
                         { 480 },
                         "err Failed to convert y:99999999999999999999 to an integer" }),
    case_name());

/* ---- Movement polls ---- */

struct moving_case {
    const char *name;
    std::string status;
    // Return code of the call, separate from moving: giving up while the camera still seems to
    // move is 0, a reply that cannot be read is -1.
    gint result;
    gint moving;
    size_t queries;
    std::string logged;
};

void PrintTo(const moving_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelMovement : public ::testing::TestWithParam<moving_case> {};

TEST_P(ChannelMovement, PollsWhileTheCameraMoves)
{
    const auto &c = GetParam();
    log_capture log;
    far_end end({ answer_every(reply(200, c.status)) });
    // Declared after the far end and so destroyed before it: closing the connection ends the
    // answering step, which would otherwise wait out its 20 seconds while the far end's destructor
    // joins the thread.
    channel ch(end);
    ch.adopt();

    gint moving = 0;
    EXPECT_EQ(ptz_channel_is_moving(&moving), c.result) << log.text();
    EXPECT_EQ(moving, c.moving);
    // Builds that many copies of the query, so the count and the text of each poll are checked
    // together.
    EXPECT_EQ(end.requests(), std::vector<std::string>(c.queries, STATUS_QUERY));
    expect_logged(log, c.logged);
}

// Of these texts, moving=no alone means stopped. A missing item, or a tab before the no, counts as
// still moving, and the call gives up after 5 queries with result 0 and moving 1. An item without
// an equals sign fails at the first query, yet moving must have been set to 1, as it started at 0.
INSTANTIATE_TEST_SUITE_P(
    Status, ChannelMovement,
    ::testing::Values(moving_case{ "stopped", "moving=no\n", 0, 0, 1, "" },
                      moving_case{ "no_moving_item", "pan=1\ntilt=2\n", 0, 1, 5, "" },
                      moving_case{ "tab_is_no_separator", "moving=\tno\n", 0, 1, 5, "" },
                      moving_case{ "moving_without_value", "pan=1\nmoving", -1, 1, 1,
                                   "err Get ptz status cgi, bad response!" }),
    case_name());

/* ---- Position ---- */

struct position_case {
    const char *name;
    std::string content;
    gint result;
    gdouble pan;
    gdouble tilt;
    std::string logged;
};

void PrintTo(const position_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelPosition : public ::testing::TestWithParam<position_case> {};

TEST_P(ChannelPosition, ReadsPanAndTilt)
{
    const auto &c = GetParam();
    log_capture log;
    far_end end({ answer({ reply(200, c.content) }) });
    channel ch(end);

    // Start values that no successful case expects, so a failed call that writes either output
    // shows up.
    gdouble pan = 7.0, tilt = 8.0;
    EXPECT_EQ(remote_ptz_channel_cmd_get_ptz_position(ch.fd, &pan, &tilt), c.result) << log.text();
    EXPECT_EQ(pan, c.pan);
    EXPECT_EQ(tilt, c.tilt);
    EXPECT_EQ(end.requests(), std::vector<std::string>{ POSITION_QUERY });
    expect_logged(log, c.logged);
}

// Both values are needed, in either order. 1e999 lies above the largest double, about 1.8e308, and
// 1e-999 below the smallest positive one. C conversions such as strtod() accept nan and inf as
// valid text, so these need a refusal of their own. Some failing texts hold one item only, such as
// tilt=-inf without a pan, and still expect the conversion message: a bad number is reported ahead
// of the missing item.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelPosition,
    ::testing::Values(
        position_case{ "pan_and_tilt", "pan=12.5\ntilt=-30.25\nzoom=1\n", 0, 12.5, -30.25, "" },
        /* A reply that is no position (an HTTP 401 or 503 page comes up as if it were one) fails
         * and writes nothing. */
        position_case{ "without_pan_and_tilt", "zoom=1\nfocus=2\n", -1, 7.0, 8.0,
                       "err Get ptz position cgi, bad response!" },
        position_case{ "tilt_only", "tilt=-45\n", -1, 7.0, 8.0,
                       "err Get ptz position cgi, bad response!" },
        position_case{ "pan_only", "pan=45\n", -1, 7.0, 8.0,
                       "err Get ptz position cgi, bad response!" },
        position_case{ "tilt_before_pan", "tilt=-45\npan=3\n", 0, 3.0, -45.0, "" },
        position_case{ "pan_without_number", "pan=abc\ntilt=1\n", -1, 7.0, 8.0,
                       "err Failed to convert pan:abc to a double!" },
        position_case{ "tilt_too_large", "pan=1\ntilt=1e999\n", -1, 7.0, 8.0,
                       "err Failed to convert tilt:1e999 to a double!" },
        position_case{ "pan_too_small", "pan=1e-999\n", -1, 7.0, 8.0,
                       "err Failed to convert pan:1e-999 to a double!" },
        /* A garbled pan must never become a position that is written on as calibration data. */
        position_case{ "pan_too_negative", "pan=-1e999\n", -1, 7.0, 8.0,
                       "err Failed to convert pan:-1e999 to a double!" },
        position_case{ "pan_not_a_number", "pan=nan\n", -1, 7.0, 8.0,
                       "err Failed to convert pan:nan to a double!" },
        position_case{ "tilt_infinite", "tilt=-inf\n", -1, 7.0, 8.0,
                       "err Failed to convert tilt:-inf to a double!" },
        position_case{ "pan_without_value", "tilt=1\npan", -1, 7.0, 8.0,
                       "err Get ptz position cgi, bad response!" }),
    case_name());

/* ---- The position once the camera has stopped ---- */

TEST(ChannelStoppedPosition, ReportsAFailedStatusPoll)
{
    log_capture log;
    far_end end({ answer({ reply(404, "Not Found") }) });
    channel ch(end);
    // dbus_connection_ptz_position() gets no descriptor either, so it depends on the adopted
    // channel.
    ch.adopt();
    gdouble pan = 1.0, tilt = 2.0;
    EXPECT_EQ(dbus_connection_ptz_position(&pan, &tilt), -1);
    EXPECT_EQ(log.count("err dbus_connection_ptz_position failed with:-1"), 1u) << log.text();
}

/* ---- The channel itself ---- */

TEST(ChannelSocket, SocketPathIsCutTo107Characters)
{
    log_capture log;
    g_autofree char *dir = g_dir_make_tmp("channel-path-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string cut = std::string(dir) + "/";
    // Pads to 107 characters, the longest path that fits sun_path with its terminating zero. A
    // folder of 28 characters plus the slash makes 29, which leaves 78 to fill.
    cut += std::string(107 - cut.size(), 's');
    ASSERT_EQ(cut.size(), 107u);
    {
        far_end end({ answer({ "200 5\nhello" }) }, cut);
        // Nothing listens at this longer path. The connection can succeed only when the address is
        // cut to its first 107 characters, which is the far end's path.
        channel ch(cut + "-beyond-the-address");
        ASSERT_GE(ch.fd, 0) << log.text();
        g_autofree gchar *text = remote_pexil_ptz_query(ch.fd, "status");
        EXPECT_STREQ(text, "hello");
    }
    // g_rmdir() removes only an empty folder, so the far end's scope has to end first and delete
    // its socket. The far end leaves the folder alone, because it was given a path.
    g_rmdir(dir);
}

/* ---- A far end that goes quiet ---- */

TEST(ChannelStall, InsideTheContentFailsTheExchangeInsteadOfHoldingTheThread)
{
    log_capture log;
    // The header promises 10 bytes and 3 arrive. The connection stays open, so the client sees
    // neither more data nor a hang-up, and its own time limit has to end the receive.
    far_end end({ stall({ "200 10\n", "hel" }) });
    channel ch(end);
    ASSERT_GE(ch.fd, 0);

    gint fd = ch.fd;
    // launch::async forces a separate thread; a deferred call would run only in get() and could
    // not be timed. If the wait below fails, the future's destructor still blocks until the
    // exchange ends.
    auto exchange = std::async(std::launch::async,
                               [fd] { return remote_pexil_ptz_query(fd, "status"); });
    /* Far beyond the channel's own bound; the far end holds out longer still. */
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(FAR_END_WAIT_S)), std::future_status::ready)
        << "the exchange is still waiting on a silent far end";
    g_free(exchange.get());
    // This is the text of EAGAIN, which a receive gives when the socket's receive timeout runs
    // out.
    EXPECT_EQ(log.count(CONTENT_FAILED "Resource temporarily unavailable"), 1u) << log.text();
}

/* ---- Without a bus nothing is created and nothing is called ---- */

struct no_proxy_case {
    const char *name;
    // Makes one call and returns true when it failed as expected. A plain function pointer is
    // enough, as the lambdas capture nothing.
    bool (*call)();
    const char *logged;
};

void PrintTo(const no_proxy_case &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteWithoutBus : public ::testing::TestWithParam<no_proxy_case> {};

TEST_P(RemoteWithoutBus, FailsWithTheMissingProxysMessage)
{
    const auto &c = GetParam();
    log_capture log;
    // Must be set before dbus_proxies_init(), which is to fail on an address where no bus listens.
    // The variable is not restored, so it stays set for later tests in the same process.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", TRUE);
    ASSERT_FALSE(dbus_proxies_init());
    EXPECT_EQ(ptz_channel_proxy, nullptr);
    for (gint i = 0; i < camera_count; i++) {
        EXPECT_EQ(ptz_proxy[i], nullptr);
        EXPECT_EQ(lens_proxy[i], nullptr);
    }
    EXPECT_TRUE(c.call());
    // Compares the whole log, opened before the failed initialisation, so the expected line must
    // be the only one from both steps.
    EXPECT_EQ(log.lines(), std::vector<std::string>{ c.logged });
    dbus_proxies_free();
}

// The proxy messages name the channel that was passed, such as 2 for set_calibration_data(2, ...),
// and 0 for the operations called without one. Each lambda also checks the failure value of its
// call: -1, null or -1.0.
INSTANTIATE_TEST_SUITE_P(
    Operations, RemoteWithoutBus,
    ::testing::Values(
        no_proxy_case{ "ptz_ready",
                       [] {
                           // 9 is a marker: the failed call must leave the output untouched.
                           guint ready = 9;
                           return get_ptz_ready(&ready) == -1 && ready == 9;
                       },
                       "err ptz_proxy for channel=0 is NULL" },
        no_proxy_case{ "ptz_spaces", [] { return get_ptz_spaces() == nullptr; },
                       "err ptz_proxy for channel=0 is NULL" },
        no_proxy_case{ "absolute_move", [] { return ptz_absolute_move(1.0, 2.0) == -1; },
                       "err ptz_proxy for channel=0 is NULL" },
        no_proxy_case{ "set_calibration_data",
                       [] { return set_calibration_data(2, 1, 0, 0.0, 0.0) == -1; },
                       "err ptz_proxy for channel=2 is NULL" },
        no_proxy_case{ "get_calibration_data", [] { return get_calibration_data(3) == nullptr; },
                       "err ptz_proxy for channel=3 is NULL" },
        no_proxy_case{ "lens_property",
                       [] { return lens_get_property(1, "OpticsWideHFoV") == -1.0; },
                       "err lens_proxy for channel=1 is NULL" },
        no_proxy_case{ "open_channel",
                       [] { return ptz_channel_open() == -1 && ptz_channel_socket == -1; },
                       "err ptz_channel_proxy is NULL" }),
    case_name());

} // namespace
