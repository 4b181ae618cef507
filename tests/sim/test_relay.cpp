/* The remote camera channel: OpenChannel, the relay's wire format over a real socket, the PTZ
 * camera's movement as the channel reports it, and the relay's faults. */

#include "firmware_client.h"

#include <opencv2/imgcodecs.hpp>

#include <set>
#include "table_cases.h"

namespace {

// The number before the line feed is part of what the relay checks: the same status request ending
// in 2 is answered with 400 in the test of text replies.
const char status_line[] = "GET orvo-cgi/com/ptz.cgi?query=status 1\n";
const char position_line[] = "GET orvo-cgi/com/ptz.cgi?query=position 1\n";
const char param_line[] =
    "GET orvo-cgi/param.cgi?action=list&group=Properties.Image.Resolution 1\n";
const char image_line[] = "IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution=1280x720 1\n";

/* The reply a camera sends with CONTENT and status 200. */
std::string ok_reply(const std::string &content)
{
    // The header is the status, a space, the content's length in bytes and a line feed. For
    // "moving=no\n", which has 10 bytes, the whole reply is "200 10\nmoving=no\n".
    return "200 " + std::to_string(content.size()) + "\n" + content;
}

/* The whole reply to LINE as raw bytes, read until LENGTH bytes of content
 * have come. */
std::string raw_reply(channel_socket *channel, const char *line)
{
    channel_socket::reply reply = channel->exchange(line);
    // Header and content are joined so that one comparison covers the status, the length and the
    // text.
    return reply.header + reply.content;
}

class RelayTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        if (HasFatalFailure())
            return;
        // The channel is opened before the test body runs, so a fault set in a test does not touch
        // this call, only later ones.
        path = open_channel();
    }

    // The socket path that OpenChannel gave. Tests may connect to it more than once; each
    // channel_socket is a connection of its own.
    std::string path;
};

TEST_F(RelayTest, TextRepliesAreByteForByte)
{
    // move_ptz returns after the camera has come to rest, which the exact replies below need:
    // moving=no and a settled position.
    move_ptz(env, 30.0, -35.0);
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0) << path;
    // The list of resolutions comes from the simulator's truth and is not written out here, so the
    // test follows a changed scene.
    g_autoptr(json_t) world = camera_truth(env);
    std::string sizes;
    size_t index;
    json_t *size;
    json_array_foreach(json_object_get(json_object_get(world, "ptz"), "resolutions"), index, size)
        sizes += (index ? "," : "") + std::string(json_string_value(size));
    std::string resolutions = "Properties.Image.Resolution=" + sizes + "\n";

    // All the exchanges share one connection, in this order. The rows after a 404 or 400 therefore
    // also show that a refused request leaves the connection usable.
    struct {
        const char *line;
        std::string expected;
    } exchanges[] = {
        { param_line, ok_reply(resolutions) },
        { status_line, "200 10\nmoving=no\n" },
        { position_line, ok_reply("pan=30.0000\ntilt=-35.0000\nzoom=1\n") },
        { "GET orvo-cgi/com/ptz.cgi?query=zoom 1\n", "404 14\n404 Not Found\n" },
        { "GET orvo-cgi/param.cgi?action=list&group=Properties.Audio 1\n",
          "404 14\n404 Not Found\n" },
        { "POST orvo-cgi/com/ptz.cgi?query=status 1\n", "404 14\n404 Not Found\n" },
        { "GET orvo-cgi/com/ptz.cgi?query=status 2\n", "400 16\n400 Bad Request\n" },
        { "IMAGE orvo-cgi/jpg/image.cgi?compression=25&resolution=0x720 1\n",
          "400 16\n400 Bad Request\n" },
    };
    for (const auto &exchange : exchanges)
        EXPECT_EQ(raw_reply(&channel, exchange.line), exchange.expected) << exchange.line;
}

TEST_F(RelayTest, SnapshotIsAJpegOfTheRequestedSize)
{
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    struct {
        const char *line;
        int width;
        int height;
    } snapshots[] = {
        { image_line, 1280, 720 },
        { "IMAGE orvo-cgi/jpg/image.cgi?compression=60&resolution=640x360 1\n", 640, 360 },
    };
    for (const auto &snapshot : snapshots) {
        channel_socket::reply reply = channel.exchange(snapshot.line);
        ASSERT_EQ(reply.status, 200) << snapshot.line;
        // Compares the bytes that really came with the length the header announced.
        ASSERT_EQ((long)reply.content.size(), reply.length);
        // The header is rebuilt from the parsed length, so extra spaces or leading zeros in the
        // original would show as a difference.
        EXPECT_EQ(reply.header, "200 " + std::to_string(reply.length) + "\n");
        std::vector<uchar> bytes(reply.content.begin(), reply.content.end());
        cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        EXPECT_EQ(image.cols, snapshot.width) << snapshot.line;
        EXPECT_EQ(image.rows, snapshot.height) << snapshot.line;
    }
}

TEST_F(RelayTest, ConnectionsAreServedSideBySide)
{
    channel_socket first(path), second(path);
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    /* Both requests are in before either reply is read. */
    ASSERT_TRUE(first.send_line(position_line));
    // The second connection's request goes in between the two of the first, so a relay that
    // finished one connection before turning to the other would be noticed.
    ASSERT_TRUE(second.send_line(status_line));
    ASSERT_TRUE(first.send_line(status_line));
    int receives = 0;
    // The second connection is read first, while both replies of the first are still unread; its
    // answer must not depend on them.
    EXPECT_EQ(second.read_header(), "200 10\n");
    EXPECT_EQ(second.read_content(10, &receives), "moving=no\n");
    std::string header = first.read_header();
    ASSERT_EQ(header.substr(0, 4), "200 ");
    // The length of a position reply varies with the digits, so it is taken from the header: atol
    // starts after the four characters "200 " and stops at the line feed. All the content must be
    // consumed, or the next read_header would start inside it.
    first.read_content((size_t)atol(header.c_str() + 4), &receives);
    EXPECT_EQ(first.read_header(), "200 10\n") << "the second request on one connection";

    g_autoptr(json_t) all = camera_records(env);
    // The set keeps each connection number once, so three requests over two sockets must give 3
    // requests and 2 connections.
    std::set<json_int_t> connections;
    size_t requests = 0;
    size_t index;
    json_t *record;
    json_array_foreach(all, index, record)
    {
        // Records of other services, such as the OpenChannel call from SetUp, are passed over.
        // g_strcmp0 also accepts a record without a service name.
        if (g_strcmp0(json_string_value(json_object_get(record, "service")), "relay") == 0) {
            connections.insert(json_integer_value(json_object_get(record, "connection")));
            requests++;
        }
    }
    EXPECT_EQ(requests, 3u);
    EXPECT_EQ(connections.size(), 2u);
}

TEST_F(RelayTest, RequestsAreRecordedWithTheirAnswer)
{
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    ASSERT_EQ(channel.exchange(status_line).status, 200);
    g_autoptr(json_t) record = camera_last_record(env, { CAMSIM_SERVICE_RELAY, "status" });
    ASSERT_NE(record, nullptr);
    // The request is recorded as sent, with its line feed.
    EXPECT_STREQ(json_string_value(json_object_get(record, "request")), status_line);
    EXPECT_STREQ(json_string_value(json_object_get(record, "header")), "200 10\n");
    EXPECT_EQ(json_integer_value(json_object_get(record, "status")), 200);
    EXPECT_EQ(json_integer_value(json_object_get(record, "length")), 10);
    g_autoptr(json_t)
        opened = camera_last_record(env, { CAMSIM_SERVICE_REMOTE_CONTROL, "OpenChannel" });
    ASSERT_NE(opened, nullptr);
    // Ties the two records together: the socket named in the OpenChannel record is the one this
    // test connected to.
    EXPECT_EQ(json_string_value(json_object_get(opened, "socket")), path);
}

/* A slow PTZ camera, so that movements last long enough to be watched. */
class MovementTest : public RelayTest {
protected:
    const char *scene_text() const override { return "[ptz]\npan=0\ntilt=0\nspeed=40\n"; }

    /* Moves to (PAN, TILT) through the PTZ agent and counts the status polls
     * that answer moving=yes; -1 when the channel fails or the movement
     * does not end within LIMIT_S seconds. */
    int polls_while_moving(channel_socket *channel, double pan, double tilt, double limit_s = 30.0)
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) moved = call_agent(1, "AbsoluteMove", absolute_move(pan, tilt), &error);
        EXPECT_NE(moved, nullptr) << error->message;
        // The number of polls stands in for time. With 10 ms of sleep per poll, a limit of 3 s
        // allows 300 polls; the exchanges add their own time, so the real wait is somewhat longer
        // than the limit.
        for (int polls = 0; polls < limit_s * 100; polls++) {
            int moving = channel_moving(channel);
            // Only 1 means moving. An answer of 0 ends the count normally, and any other value is
            // a channel failure, reported as -1.
            if (moving != 1)
                return moving == 0 ? polls : -1;
            g_usleep(10 * G_TIME_SPAN_MILLISECOND);
        }
        return -1;
    }
};

TEST_F(MovementTest, MovingUntilTheTargetIsReachedAndLongerForLongerMoves)
{
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    ASSERT_EQ(channel_moving(&channel), 0) << "at rest before the first move";
    int far = polls_while_moving(&channel, 150.0, -70.0);
    // Zero would mean that the first poll after the move already saw the camera at rest, so at
    // least one moving=yes is demanded.
    ASSERT_GT(far, 0) << "moving=yes right after the move, then moving=no";
    EXPECT_EQ(raw_reply(&channel, position_line),
              ok_reply("pan=150.0000\ntilt=-70.0000\nzoom=1\n"));
    int near = polls_while_moving(&channel, 155.0, -70.0);
    // Here zero is allowed: the pan changes by only 5 degrees, from 150 to 155, and may be over
    // before the first poll.
    ASSERT_GE(near, 0);
    EXPECT_LT(near, far);
}

TEST_F(MovementTest, PanTakesTheShorterWayRound)
{
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    ASSERT_GT(polls_while_moving(&channel, 170.0, 0.0), 0);
    // From 170 to -170 the short way is 20 degrees and the long way 340. The way back is the same
    // in reverse, so both directions across the limit are covered.
    int across = polls_while_moving(&channel, -170.0, 0.0); /* 20 degrees over +-180 */
    int back = polls_while_moving(&channel, 170.0, 0.0);
    ASSERT_GE(across, 0);
    ASSERT_GE(back, 0);
    int long_way = polls_while_moving(&channel, 10.0, 0.0); /* 160 degrees */
    // The comparison move of 160 degrees lies between the two possibilities: 20 degrees must take
    // fewer polls, while a turn of 340 the wrong way would take more.
    EXPECT_LT(across, long_way);
    EXPECT_LT(back, long_way);
}

TEST_F(MovementTest, ANewMoveTurnsFromWhereTheCameraIs)
{
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) first = call_agent(2, "AbsoluteMove", absolute_move(160.0, 0.0), &error);
    ASSERT_NE(first, nullptr) << error->message;
    // Half a second leaves the camera somewhere between start and target. The three assertions
    // after the position is read make sure of it, as the test proves nothing if the first move has
    // not begun or is already over.
    g_usleep(500 * G_TIME_SPAN_MILLISECOND);
    g_autoptr(GVariant) midway = camera_control(env, "GetPtzPosition", NULL, "(ddb)");
    double pan = 0;
    gboolean moving = FALSE;
    // The NULL skips the tilt, which does not matter here.
    g_variant_get(midway, "(ddb)", &pan, NULL, &moving);
    ASSERT_TRUE(moving);
    ASSERT_GT(pan, 0.0);
    ASSERT_LT(pan, 160.0);
    /* Back to the start: no further than it has come. */
    g_autoptr(GVariant) second = call_agent(3, "AbsoluteMove", absolute_move(0.0, 0.0), &error);
    ASSERT_NE(second, nullptr) << error->message;
    ASSERT_TRUE(wait_ptz_still(env, 30));
    // The end position must be exactly that of the second move, with nothing left of the first
    // target of 160 degrees.
    EXPECT_EQ(raw_reply(&channel, position_line), ok_reply("pan=0.0000\ntilt=0.0000\nzoom=1\n"));
}

TEST_F(MovementTest, CameraThatNeverStopsKeepsReportingMoving)
{
    // The count limits the fault to one move, so the second move in this test runs without it.
    set_fault(env, "ptz-agent.AbsoluteMove", "never-stops,count:1");
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    /* A 5-degree move takes a few hundredths of a second; three seconds is a hundred times that. */
    EXPECT_EQ(polls_while_moving(&channel, 5.0, 0.0, 3.0), -1) << "still moving after 3 s of polls";
    // This goes over the same channel and starts while the camera still reports moving, so it
    // shows that a new move ends the endless one and that the channel still answers.
    EXPECT_GT(polls_while_moving(&channel, 0.0, 0.0), 0) << "the next move ends normally";
}

// One fault, the request sent under it, and what the client must then read. A NULL header means
// that only the leading "200 " is checked, for replies whose length is not fixed here.
struct relay_fault_case {
    const char *name;
    const char *target;
    const char *mode;
    const char *line;
    const char *header;  /* the header bytes the client reads */
    const char *content; /* the content, or NULL to skip comparing it */
    int receives;        /* receives the content takes; 0 to skip */
};

class RelayFaultTest : public RelayTest, public ::testing::WithParamInterface<relay_fault_case> {};

TEST_P(RelayFaultTest, ReplyGoesOutAsTheFaultSays)
{
    const relay_fault_case &c = GetParam();
    set_fault(env, c.target, c.mode);
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    // The request is sent and its reply read in separate steps, so that an incomplete header can
    // be examined as it came.
    ASSERT_TRUE(channel.send_line(c.line));
    std::string header = channel.read_header();
    if (c.header) {
        EXPECT_EQ(header, c.header);
    } else {
        EXPECT_EQ(header.substr(0, 4), "200 ");
    }
    // Without a line feed the header never ended, so there is no length to rely on and no content
    // to read. The test for empty comes first because back() must not be called on an empty
    // string.
    if (header.empty() || header.back() != '\n') {
        EXPECT_TRUE(channel.silent_for(200)) << "nothing follows a header without line feed";
        return;
    }
    // The length is the number after the first space: 10 in "200 10\n", 0 in "0 0\n". atol itself
    // skips the space.
    long length = atol(header.c_str() + header.find(' '));
    int receives = 0;
    // Nothing is read for a length of 0, so the content stays empty, as the not-ready case
    // expects.
    std::string content = length > 0 ? channel.read_content((size_t)length, &receives) : "";
    EXPECT_EQ((long)content.size(), length);
    if (c.content) {
        EXPECT_EQ(content, c.content);
    }
    // read_content reports in how many receives the content came. Only the cases that split the
    // reply into pieces compare it.
    if (c.receives) {
        EXPECT_EQ(receives, c.receives);
    }

    // The record's call is the part of the target after the dot: "relay.status" gives "status".
    // Each target in the table must therefore contain a dot.
    g_autoptr(json_t)
        record = camera_last_record(env, { CAMSIM_SERVICE_RELAY, strchr(c.target, '.') + 1 });
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(record, "fault")), c.mode);
    EXPECT_EQ(json_string_value(json_object_get(record, "header")), header);
}

// The lengths count the line feed: "401 Unauthorized\n" has 17 bytes and "503 Service
// Unavailable\n" has 24. The image and delay rows that leave header NULL do so because the length
// depends on the picture or on the list of resolutions.
const relay_fault_case relay_fault_cases[] = {
    { "Unauthorized", "relay.position", "status:401", position_line, "401 17\n",
      "401 Unauthorized\n", 0 },
    { "Unavailable", "relay.status", "status:503", status_line, "503 24\n",
      "503 Service Unavailable\n", 0 },
    { "NotFound", "relay.param", "status:404", param_line, "404 14\n", "404 Not Found\n", 0 },
    { "SnapshotUnavailable", "relay.image", "status:503", image_line, "503 24\n",
      "503 Service Unavailable\n", 0 },
    { "NotReady", "relay.status", "not-ready", status_line, "0 0\n", "", 0 },
    { "HeaderWithoutNewline", "relay.position", "no-newline", position_line, "200 12345678", NULL,
      0 },
    { "ContentInThreePieces", "relay.status", "pieces:3", status_line, "200 10\n", "moving=no\n",
      3 },
    { "SnapshotInTwentyOnePieces", "relay.image", "pieces:21", image_line, NULL, NULL, 21 },
    { "SnapshotClaimingHugeSize", "relay.image", "claim-size:32768", image_line, "200 2048\n", NULL,
      0 },
    { "TextOneByteTooLong", "relay.status", "pad-to:2049", status_line, "200 2049\n", NULL, 0 },
    { "Late", "relay.param", "delay:300", param_line, NULL, NULL, 0 },
};

INSTANTIATE_TEST_SUITE_P(Relay, RelayFaultTest, ::testing::ValuesIn(relay_fault_cases),
                         case_name());

TEST_F(RelayTest, StalledFarEndTakesTheRequestAndNeverAnswers)
{
    set_fault(env, "relay.status", "stall,count:1");
    channel_socket stalled(path);
    ASSERT_GE(stalled.fd, 0);
    ASSERT_TRUE(stalled.send_line(status_line));
    EXPECT_TRUE(stalled.silent_for(300));
    // A position request is not the fault's target, yet it too must stay unanswered: the stall
    // holds the whole connection and not just one reply.
    ASSERT_TRUE(stalled.send_line(position_line));
    EXPECT_TRUE(stalled.silent_for(300)) << "the stalled connection answers nothing more";

    channel_socket other(path);
    ASSERT_GE(other.fd, 0);
    // The same status request works here because the count of 1 was used up by the stalled
    // connection.
    EXPECT_EQ(other.exchange(status_line).status, 200) << "other connections go on";
    // The stalled request must still be recorded, with a null header since none was sent. Exactly
    // one such record is expected, so the position request sent afterwards must not add another.
    g_autoptr(json_t) all = camera_records(env);
    size_t stalled_records = 0;
    size_t index;
    json_t *entry;
    json_array_foreach(all, index,
                       entry) if (json_is_null(json_object_get(entry, "header")) &&
                                  g_strcmp0(json_string_value(json_object_get(entry, "fault")),
                                            "stall,count:1") == 0) stalled_records++;
    EXPECT_EQ(stalled_records, 1u);
}

TEST_F(RelayTest, DroppingFarEndClosesTheConnection)
{
    set_fault(env, "relay.image", "drop");
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    ASSERT_TRUE(channel.send_line(image_line));
    EXPECT_TRUE(channel.closed_by_far_end());
}

TEST_F(RelayTest, CountedFaultSpoilsOnlyThatManyRequests)
{
    // The count applies to requests for the target only. In the four exchanges below the position
    // request in between is answered normally and uses up nothing, so the second status request is
    // still spoilt and the third is not.
    set_fault(env, "relay.status", "not-ready,count:2");
    channel_socket channel(path);
    ASSERT_GE(channel.fd, 0);
    EXPECT_EQ(raw_reply(&channel, status_line), "0 0\n");
    EXPECT_EQ(raw_reply(&channel, position_line).substr(0, 4), "200 ") << "another target";
    EXPECT_EQ(raw_reply(&channel, status_line), "0 0\n");
    EXPECT_EQ(raw_reply(&channel, status_line), "200 10\nmoving=no\n");
}

TEST_F(RelayTest, RelayTargetsTakeOnlyTheirOwnActions)
{
    // The first two are faults for other kinds of target: "error" is accepted for frames.GetFrame.
    // The last two are relay actions with a missing or non-numeric argument.
    for (const char *mode : { "error", "service-unknown", "status", "pieces:many" }) {
        // Declared inside the loop because a GError must be NULL when passed in; each round starts
        // with a fresh one and frees the last.
        g_autoptr(GError) error = NULL;
        EXPECT_FALSE(sim_env_set_fault(env, "relay.status", mode, &error)) << mode;
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << mode;
    }
}

TEST_F(RelayTest, ChannelWithoutListenerCannotBeConnected)
{
    set_fault(env, "remote-control.OpenChannel", "no-listener");
    std::string nowhere = open_channel();
    EXPECT_NE(nowhere, path);
    // The parts before the last slash are equal, so the unusable path looks like a real one and
    // differs only in the socket's name.
    EXPECT_EQ(nowhere.substr(0, nowhere.rfind('/')), path.substr(0, path.rfind('/')));
    channel_socket channel(nowhere);
    EXPECT_LT(channel.fd, 0);
}

} // namespace
