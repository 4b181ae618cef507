/* The PTZ agent's calibration records in their state file: across restarts, broken files, and
 * a file that cannot be written. */

#include "firmware_client.h"

#include <glib/gstdio.h>

#include <filesystem>

#include "bounded_bus.h"
#include "table_cases.h"

namespace {

// Each text here is both the argument that write_record() parses and the exact result expected
// from read_record(), so it must be spelled as g_variant_print() prints it, with the uint32
// annotations and the comma of the one-element outer tuple. The fractions (.5, .25, .125) are
// exact in binary, so they print without rounding digits.
const char record_2[] = "((12.5, -38.25, uint32 2, uint32 1),)";
const char record_4[] = "((-150.125, 0.5, uint32 3, uint32 0),)";
// What a channel reads as when the state file holds no usable record for it.
const char empty_record[] = "((0.0, 0.0, uint32 0, uint32 0),)";

// read_record() takes its connection as a parameter because tests use it both on the fixture's own
// bus and on a connection opened after a restart.
class StateFileTest : public FirmwareTest {
protected:
    /* GetCalibrationData of CHANNEL on BUS as printed text, or the error name. */
    static std::string read_record(GDBusConnection *connection, int channel)
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection, CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(channel).c_str(),
            CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "GetCalibrationData", NULL, NULL,
            G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
        // An error name can never equal a record's text, so a failed call fails the caller's
        // comparison and shows its reason there.
        if (!reply)
            return remote_error_name(error);
        g_autofree char *text = g_variant_print(reply, TRUE);
        return text;
    }

    void write_record(int channel, const char *record)
    {
        g_autoptr(GError) error = NULL;
        // g_variant_new_parsed() returns a floating reference; sinking it gives this function a
        // reference of its own for g_autoptr to release.
        g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_new_parsed(record));
        g_autoptr(GVariant) reply = call_agent(channel, "SetCalibrationData", arguments, &error);
        ASSERT_NE(reply, nullptr) << error->message;
    }

    static std::string file_text(const std::string &path)
    {
        g_autofree char *text = NULL;
        // An unreadable file gives "(none)", which callers can compare or print without handling
        // an error.
        return g_file_get_contents(path.c_str(), &text, NULL, NULL) ? text : "(none)";
    }
};

/* "simcam up" and "down" on a folder, the way a person restarts the camera. */
bool run_simcam(const char *command, const char *dir, std::string *messages)
{
    g_autofree char *owner = g_strdup_printf("%d", (int)getpid());
    // The spawn below blocks until its child ends, so timeout bounds it: it ends the script after
    // 60 seconds and kills it 5 seconds later if it is still there. Either way the exit status is
    // not zero and the function returns false.
    std::vector<const char *> argv = { "timeout", "--kill-after=5",
                                       "60",      sim_env_simcam_script(),
                                       command,   dir };
    // The cast gives all elements of the braced list one type, without which the loop does not
    // compile. argv keeps only pointers, so owner has to live until the spawn is over.
    if (g_str_equal(command, "up"))
        for (const char *arg : { "--no-aimcal", "--no-nginx", "--watch-pid", (const char *)owner })
            argv.push_back(arg);
    argv.push_back(NULL);
    g_auto(GStrv) environment = sim_env_simcam_environment();
    g_autofree char *out = NULL;
    g_autofree char *err = NULL;
    int status = 0;
    g_autoptr(GError) error = NULL;
    // This branch means that the command could not be started at all, so out and err hold nothing
    // and the text comes from error.
    if (!g_spawn_sync(NULL, const_cast<char **>(argv.data()), environment, G_SPAWN_SEARCH_PATH,
                      NULL, NULL, &out, &err, &status, &error)) {
        *messages = error->message;
        return false;
    }
    *messages = std::string(out) + err;
    // True only for exit status 0; messages is already filled, so a caller can print the script's
    // output on failure.
    return g_spawn_check_wait_status(status, NULL);
}

/* Brings the camera in DIR down again when the test leaves. */
struct restarted_camera {
    std::string dir;
    bool up = false;
    // Nothing is brought down unless the test has set up, which it does right after a successful
    // start, so any later failed assertion still stops the camera. A destructor cannot use the
    // ASSERT macros, hence ADD_FAILURE.
    ~restarted_camera()
    {
        std::string messages;
        if (up && !run_simcam("down", dir.c_str(), &messages))
            ADD_FAILURE() << "simcam down: " << messages;
    }
};

// Channels 2 and 4 get different records and 1 and 3 none, so a record restored to the wrong
// channel shows up.
TEST_F(StateFileTest, RecordsOutliveARestartOfCamsim)
{
    write_record(2, record_2);
    write_record(4, record_4);
    // Copied into strings before sim_env_down(), because the second run needs them after the first
    // is gone.
    std::string dir = sim_env_dir(env);
    std::string address = sim_env_get(env, "DBUS_SYSTEM_BUS_ADDRESS");
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(sim_env_down(env, &error)) << error->message;

    restarted_camera camera{ dir };
    std::string messages;
    ASSERT_TRUE(run_simcam("up", dir.c_str(), &messages)) << messages;
    camera.up = true;
    // Uses the first run's address, so this also needs the restarted camera to serve its bus at
    // the same place.
    g_autoptr(GDBusConnection) connection = bounded_bus_connect(address.c_str(), 5000, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    EXPECT_EQ(read_record(connection, 1), empty_record);
    EXPECT_EQ(read_record(connection, 2), record_2);
    EXPECT_EQ(read_record(connection, 3), empty_record);
    EXPECT_EQ(read_record(connection, 4), record_4);
    g_dbus_connection_close_sync(connection, NULL, NULL);
}

/* What a camsim killed with SIGKILL leaves behind for the next one: a call record cut off
 * half-way through its line, and a temporary file of a state file's rewrite that never got to
 * its rename.  The next camsim numbers on after the last whole record and removes the
 * temporaries of its own state files, and nothing else. */
TEST_F(StateFileTest, ARestartAppendsTheRecordsAndRemovesUnfinishedRewrites)
{
    write_record(2, record_2);
    std::string dir = sim_env_dir(env);
    std::string address = sim_env_get(env, "DBUS_SYSTEM_BUS_ADDRESS");
    std::string event_log = sim_env_get(env, "SIMCAM_EVENT_LOG");
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(sim_env_down(env, &error)) << error->message;
    g_autoptr(json_t) before = sim_env_read_event_log(env, &error);
    ASSERT_NE(before, nullptr) << error->message;
    // Guards the size minus one below, which would wrap round for an empty array.
    ASSERT_GT(json_array_size(before), 0u);
    const json_int_t last_before = json_integer_value(
        json_object_get(json_array_get(before, json_array_size(before) - 1), "seq"));
    // If the last whole record has seq 7, this is {"seq":8,"serv with no newline, the beginning of
    // a plausible next record.
    const std::string cut_short = "{\"seq\":" + std::to_string(last_before + 1) + ",\"serv";
    {
        FILE *file = fopen(event_log.c_str(), "a");
        ASSERT_NE(file, nullptr);
        fputs(cut_short.c_str(), file);
        fclose(file);
    }

    struct name_case {
        const char *name;
        bool removed;
    };
    // Names to be removed are one of the three state file names, a dot and exactly six letters or
    // digits. The others each miss by one thing: a suffix of three, five or seven characters, a
    // dash among the six, or a base name that is not one of the three.
    const name_case names[] = {
        { "ptz-agent.state.Ab12Cd", true },      { "parameters.state.zz9ZZ0", true },
        { "video.state.X1y2Z3", true },          { "ptz-agent.state.old", false },
        { "ptz-agent.state.Ab12C", false },      { "video.state.Ab12Cde", false },
        { "ptz-agent.state.Ab-2Cd", false },     { "viewpick.state.Ab12Cd", false },
        { "camsim-events.jsonl.Ab12Cd", false },
    };
    // Planted between the two runs, so that only the start of the second can remove them.
    for (const auto &n : names)
        ASSERT_TRUE(g_file_set_contents((dir + "/" + n.name).c_str(), "[channel 1]\npa", -1, NULL));

    restarted_camera camera{ dir };
    std::string messages;
    ASSERT_TRUE(run_simcam("up", dir.c_str(), &messages)) << messages;
    camera.up = true;
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(g_file_test((dir + "/" + n.name).c_str(), G_FILE_TEST_EXISTS), !n.removed);
    }

    g_autoptr(GDBusConnection) connection = bounded_bus_connect(address.c_str(), 5000, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    EXPECT_EQ(read_record(connection, 2), record_2);
    g_dbus_connection_close_sync(connection, NULL, NULL);

    /* Every line is a whole record again, numbered on from the first run's last. */
    g_autoptr(json_t) after = sim_env_read_event_log(env, &error);
    ASSERT_NE(after, nullptr) << error->message;
    ASSERT_GT(json_array_size(after), json_array_size(before));
    // With seq equal to index plus one throughout, there is no gap or repeat where the runs meet:
    // after a last seq of 7 the new run must begin with 8.
    for (size_t i = 0; i < json_array_size(after); i++)
        ASSERT_EQ(json_integer_value(json_object_get(json_array_get(after, i), "seq")),
                  (json_int_t)i + 1)
            << "line " << i + 1;
    for (size_t i = 0; i < json_array_size(before); i++)
        EXPECT_EQ(json_text(json_array_get(after, i)), json_text(json_array_get(before, i)));
    // The newline matters: a whole record with the same seq may begin with the same characters,
    // but only a fragment that was kept and merely ended has a newline right after them.
    EXPECT_EQ(file_text(event_log).find(cut_short + "\n"), std::string::npos);
}

/* A state file prepared before camsim starts. */
struct state_file_case {
    const char *name;
    const char *text;
};

// The file is written before the base SetUp() and deleted after the base TearDown(), so it is in
// place for the whole life of the environment.
class PreparedStateFileTest : public StateFileTest,
                              public ::testing::WithParamInterface<state_file_case> {
protected:
    std::vector<std::string> extra_env() const override
    {
        return { "SIMCAM_STATE_FILE=" + state_path() };
    }

    std::string state_path() const
    {
        // The process id keeps test processes running at the same time apart, while every call
        // within one process gives the same path.
        return std::string(g_get_tmp_dir()) + "/state-file-test-" + std::to_string((long)getpid()) +
               ".state";
    }

    void SetUp() override
    {
        ASSERT_TRUE(g_file_set_contents(state_path().c_str(), GetParam().text, -1, NULL));
        StateFileTest::SetUp();
    }

    void TearDown() override
    {
        StateFileTest::TearDown();
        g_unlink(state_path().c_str());
    }
};

// The first read must give an empty record, not an error. After one write the file must parse as a
// key file again, whatever it held before.
TEST_P(PreparedStateFileTest, BrokenPartsGiveEmptyRecordsAndTheNextWriteRepairsThem)
{
    EXPECT_EQ(read_record(bus, 1), empty_record);
    write_record(1, record_2);
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, state_path().c_str(), G_KEY_FILE_NONE, NULL))
        << file_text(state_path());
    // A missing or malformed key would give 0 here, so 12.5, the pan of record_2, proves that the
    // value was stored.
    EXPECT_EQ(g_key_file_get_double(file, "channel 1", "pan", NULL), 12.5);
    EXPECT_EQ(read_record(bus, 1), record_2);
}

// One bad or missing field is enough to empty the whole record: PanNoNumber has a valid tilt,
// status and type, and RecordCutShort a valid pan. NegativeStatus is a proper integer, but status
// is a uint32 on the bus.
const state_file_case broken_files[] = {
    { "NoKeyFile", "\x01\x02 no key file at all \xff\n" },
    { "PanNoNumber", "[channel 1]\npan=twelve\ntilt=-38.25\nstatus=2\ntype=1\n" },
    { "RecordCutShort", "[channel 1]\npan=12.5\n" },
    { "NegativeStatus", "[channel 1]\npan=1\ntilt=2\nstatus=-2\ntype=0\n" },
    { "Empty", "" },
};

INSTANTIATE_TEST_SUITE_P(Firmware, PreparedStateFileTest, ::testing::ValuesIn(broken_files),
                         case_name());

// A suite name of its own lets this test run with its own list of files and not with broken_files.
class GoodStateFileTest : public PreparedStateFileTest {};

TEST_P(GoodStateFileTest, ABrokenRecordLeavesTheOthersAsRead)
{
    EXPECT_EQ(read_record(bus, 1), empty_record) << "the broken record";
    EXPECT_EQ(read_record(bus, 2), record_2);
}

// Channel 2 holds the values of record_2, so the test can compare with that text.
const state_file_case partly_broken_files[] = {
    { "FirstRecordBroken",
      "[channel 1]\npan=x\n[channel 2]\npan=12.5\ntilt=-38.25\nstatus=2\ntype=1\n" },
};

INSTANTIATE_TEST_SUITE_P(Firmware, GoodStateFileTest, ::testing::ValuesIn(partly_broken_files),
                         case_name());

/* The state file in a folder of its own, which the test can take away. */
class UnwritableStateFileTest : public StateFileTest {
protected:
    std::string folder() const
    {
        return std::string(g_get_tmp_dir()) + "/state-folder-test-" +
               std::to_string((long)getpid());
    }
    std::vector<std::string> extra_env() const override
    {
        return { "SIMCAM_STATE_FILE=" + folder() + "/ptz-agent.state" };
    }
    void SetUp() override
    {
        // The folder must exist before the environment starts, since the state file path points
        // into it.
        std::filesystem::create_directories(folder());
        StateFileTest::SetUp();
    }
    void TearDown() override
    {
        StateFileTest::TearDown();
        // With an error code remove_all() does not throw, and the ".moved" folder exists only if
        // the test got as far as the rename.
        std::error_code ignored;
        std::filesystem::remove_all(folder(), ignored);
        std::filesystem::remove_all(folder() + ".moved", ignored);
    }
};

TEST_F(UnwritableStateFileTest, FailedWriteIsRefusedAndKeepsTheOldFileAndRecord)
{
    write_record(2, record_2);
    std::string moved = folder() + ".moved";
    std::string old_text = file_text(folder() + "/ptz-agent.state");
    ASSERT_NE(old_text, "(none)");
    /* The path now leads through a plain file: no new file can be made there. */
    std::filesystem::rename(folder(), moved);
    // A plain file in the middle of a path stops even root, which removed write permission would
    // not.
    ASSERT_TRUE(g_file_set_contents(folder().c_str(), "a file, not a folder\n", -1, NULL));

    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant)
        refused = call_agent(2, "SetCalibrationData", g_variant_new_parsed(record_4), &error);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.IOError");
    // The refused record_4 must not have replaced the record that the agent answers with, although
    // its file is no longer at the path.
    EXPECT_EQ(read_record(bus, 2), record_2);
    EXPECT_EQ(file_text(moved + "/ptz-agent.state"), old_text);
    // The read above is a call of another method, so the last SetCalibrationData record is still
    // the refused one.
    g_autoptr(json_t)
        record = camera_last_record(env, { CAMSIM_SERVICE_PTZ_AGENT, "SetCalibrationData" });
    // A record without an "error" member gives NULL here, which EXPECT_STREQ reports as a
    // mismatch.
    EXPECT_STREQ(json_string_value(json_object_get(record, "error")),
                 "org.freedesktop.DBus.Error.IOError");
}

} // namespace
