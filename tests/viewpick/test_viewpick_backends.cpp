/*
 * The four back ends in process: auto rotation, video pipeline and camera parameter against
 * camsim on a private system bus, the configuration file in a fresh folder; their log lines
 * through the service's log routing into the simulated system log.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "backends/pik_dbus.h"
#include "backends/pik_lumo.h"
#include "backends/pik_param.h"
#include "backends/pik_persistent.h"
#include "bounded_bus.h"
#include "criticals_allowed.h"
#include "log_capture.h"
#include "ovlog.h"
#include "program_camera.h"
#include "viewpick_state.h"

using namespace viewpick_test;

namespace {

// Drives the back ends through their own functions and checks a call by its return value, by what
// the simulated services recorded and by the log lines it left. Tests that need the bus call
// connect() first; the configuration file tests leave it out and point the back end at a file
// through VIEWPICK_CONFIG_FILE. The camera outlives each test, so a case resets it before it sets
// rotations, faults or absent services. A log_capture counts from where it is made, so it is made
// after that preparation and just before the calls it judges.
class Backends : public ::testing::Test {
protected:
    // Routes the log first, because log_capture reads the lines from the simulated system log and
    // would miss what a back end wrote elsewhere.
    void SetUp() override { ov_log_syslog(); }
    void TearDown() override
    {
        // Runs whatever the test started: the file tests never bring up the bus back ends, and
        // some tests have already freed one themselves. The free functions therefore have to
        // accept a back end that is not up.
        pik_lumo_free();
        pik_dbus_free();
        pik_persistent_free();
    }

    // The reset comes before the back ends so that they start against present, faultless services;
    // AutoRotationCallIsBounded, for one, leaves its service absent. The parameter back end needs
    // no init of its own, and the persistent one is left to the tests that use it.
    static void connect()
    {
        reset_view_mode_camera(program_camera());
        pik_dbus_init();
        pik_lumo_init();
    }

    // Takes ownership of TEXT and frees it with g_free. A null becomes "(null)", so that a missing
    // answer fails a comparison readably instead of building a std::string from a null pointer,
    // which is undefined.
    static std::string take(char *text)
    {
        std::string result = text ? text : "(null)";
        g_free(text);
        return result;
    }
};

// The index is the sensor's number, the same N as in the fault targets
// "auto-rotation/N.GetAutoRotation", and gives the sensor order in which a failure decides.
const std::string paths[] = {
    "/com/orvo/Positioning/AutoRotation/0",
    "/com/orvo/Positioning/AutoRotation/1",
    "/com/orvo/Positioning/AutoRotation/2",
    "/com/orvo/Positioning/AutoRotation/3",
};

TEST_F(Backends, AutoRotation)
{
    // Once for all rows: the back end's connection stays up while the reset in the loop puts the
    // camera back for each row.
    connect();
    struct fault {
        const char *target;
        const char *mode;
    };
    // DEGREES holds one value for each sensor, in the order of the paths. ROTATED is compared only
    // when ANSWERED is true. ASKED is a lower bound on the recorded calls, while LOG must match
    // line for line.
    struct rotation_case {
        const char *name;
        std::array<int, 4> degrees;
        std::vector<fault> faults;
        bool answered;
        bool rotated;
        // Must be listed in sorted order, since std::includes works on sorted ranges; path order
        // gives that.
        std::vector<std::string> asked;
        std::vector<std::string> log;
    };
    // A record reads "<path> <method>", and " error" follows when the service answered with the
    // injected error. A delayed or an empty reply leaves no such mark, which is why those rows
    // expect the plain text.
    const std::string call = " GetAutoRotation";
    const std::vector<std::string> all = { paths[0] + call, paths[1] + call, paths[2] + call,
                                           paths[3] + call };
    // A call that failed logs the bus error in parentheses; a call that came back without a value
    // logs the other line. The two texts tell which sensor decided in the rows where two fail in
    // different ways.
    const std::string injected = "err viewpick-dbus: Failed to call dbus method GetAutoRotation "
                                 "(GDBus.Error:org.camsim.Error.Injected: injected fault)";
    const std::string no_value = "err viewpick-dbus: Failed to call dbus method GetAutoRotation, "
                                 "dbus result value is null";
    /* The four are asked at once; the first in sensor order that fails decides, and alone is
     * logged, however the answers come in.  ASKED: the calls that must have been made. */
    const rotation_case cases[] = {
        { "none rotated", { 0, 0, 0, 0 }, {}, true, false, all, {} },
        { "upside down is not rotated", { 0, 0, 180, 0 }, {}, true, false, all, {} },
        { "270 is rotated", { 0, 270, 0, 0 }, {}, true, true, all, {} },
        { "90 is rotated", { 90, 0, 0, 0 }, {}, true, true, all, {} },
        { "-90 is not", { 0, 0, 0, -90 }, {}, true, false, all, {} },
        { "the last sensor answers 270",
          { 0, 0, 0, 0 },
          { { "auto-rotation/3.GetAutoRotation", "value:270" } },
          true,
          true,
          all,
          {} },
        { "the first sensor answers last",
          { 0, 0, 90, 0 },
          { { "auto-rotation/0.GetAutoRotation", "delay:300" } },
          true,
          true,
          all,
          {} },
        { "the third sensor fails",
          { 0, 0, 0, 0 },
          { { "auto-rotation/2.GetAutoRotation", "error" } },
          false,
          false,
          { all[0], all[1], all[2] + " error" },
          { injected } },
        { "the third sensor answers nothing",
          { 0, 0, 0, 0 },
          { { "auto-rotation/2.GetAutoRotation", "empty-reply" } },
          false,
          false,
          { all[0], all[1], all[2] },
          { no_value } },
        { "the first sensor fails",
          { 0, 0, 0, 0 },
          { { "auto-rotation/0.GetAutoRotation", "error" } },
          false,
          false,
          { all[0] + " error" },
          { injected } },
        { "two fail: the earlier sensor decides",
          { 0, 0, 0, 0 },
          { { "auto-rotation/1.GetAutoRotation", "empty-reply" },
            { "auto-rotation/3.GetAutoRotation", "error" } },
          false,
          false,
          { all[0], all[1] },
          { no_value } },
        { "a later sensor fails first, an earlier one after it: the earlier decides",
          { 0, 0, 0, 0 },
          { { "auto-rotation/0.GetAutoRotation", "delay:300" },
            { "auto-rotation/1.GetAutoRotation", "empty-reply" },
            { "auto-rotation/2.GetAutoRotation", "error" } },
          false,
          false,
          { all[0], all[1] },
          { no_value } },
        { "an earlier sensor slow and well, a later one failing",
          { 270, 0, 0, 0 },
          { { "auto-rotation/0.GetAutoRotation", "delay:300" },
            { "auto-rotation/3.GetAutoRotation", "error" } },
          false,
          false,
          { all[0], all[1], all[2], all[3] + " error" },
          { injected } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the faults of the row before, which would otherwise add to this row's own.
        reset_view_mode_camera(program_camera());
        set_rotations(program_camera(), c.degrees);
        for (const auto &f : c.faults)
            set_fault(program_camera(), f.target, f.mode);
        log_capture log;
        // 2 is neither TRUE nor FALSE, so a flag that was never written can be told from one set
        // to FALSE.
        gboolean rotated = 2;
        EXPECT_EQ(pik_dbus_is_rotated(&rotated), c.answered);
        if (c.answered) {
            EXPECT_EQ(rotated, c.rotated);
        } else {
            EXPECT_EQ(rotated, 2) << "the flag is left alone";
        }
        /* Every sensor up to the one that decides was asked, each once; those after it may not
         * have been yet when their calls were cancelled.  The order they reach the service in is
         * the bus's. */
        std::vector<std::string> asked = calls("auto-rotation");
        // Brings the calls into the order std::includes needs and takes the bus's arrival order
        // out of the comparison.
        std::sort(asked.begin(), asked.end());
        // For "the first sensor fails" only the failed call to sensor 0 has to be there; calls to
        // sensors 1 to 3 may be recorded or not, and both pass.
        EXPECT_TRUE(std::includes(asked.begin(), asked.end(), c.asked.begin(), c.asked.end()))
            << testing::PrintToString(asked);
        // The subset check alone would let extra calls through; this bound of four rules out a
        // sensor asked again after all four were.
        EXPECT_LE(asked.size(), all.size());
        EXPECT_EQ(log.lines(), c.log);
    }

    // The query for one sensor hands the degrees on as they are, without judging whether they
    // count as rotated: 45 comes back as 45.
    reset_view_mode_camera(program_camera());
    set_rotations(program_camera(), { 0, 0, 0, 45 });
    gint32 degrees = 0;
    EXPECT_TRUE(pik_dbus_get_auto_rotation(paths[3].c_str(), &degrees));
    EXPECT_EQ(degrees, 45);
}

TEST_F(Backends, AutoRotationServiceAwayOrNoBus)
{
    connect();
    set_absent(program_camera(), "auto-rotation", true);
    log_capture log;
    gboolean rotated = FALSE;
    EXPECT_FALSE(pik_dbus_is_rotated(&rotated));
    // One line although none of the four sensors can answer: only the deciding failure is logged.
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    // The opening parenthesis belongs to the check: it marks a failed call, where a reply without
    // a value would log a comma there. The rest is the bus's own wording and is not compared.
    EXPECT_EQ(log.count_prefix("err viewpick-dbus: Failed to call dbus method GetAutoRotation ("),
              1u);

    /* Without a connection every query fails, without asking anybody. */
    reset_view_mode_camera(program_camera());
    // Freed after the reset, so the service is back and only the missing connection can make the
    // query fail. The reset also empties the records, so a call made now would show up.
    pik_dbus_free();
    EXPECT_FALSE(pik_dbus_is_rotated(&rotated));
    EXPECT_EQ(calls("auto-rotation"), std::vector<std::string>{});
}

TEST_F(Backends, AutoRotationCallIsBounded)
{
    /* An answer 15 s late, past the service's 5 s though within GDBus's default 25 s, fails
     * the call. */
    connect();
    set_fault(program_camera(), "auto-rotation/0.GetAutoRotation", "delay:15000");
    log_capture log;
    // A value the service does not send here, so finding 7 afterwards shows that a failed call
    // leaves the output alone.
    gint32 degrees = 7;
    EXPECT_FALSE(pik_dbus_get_auto_rotation(paths[0].c_str(), &degrees));
    EXPECT_EQ(degrees, 7);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "err viewpick-dbus: Failed to call dbus method GetAutoRotation "
                               "(Timeout was reached)" });
    /* The held call goes with the service. */
    set_absent(program_camera(), "auto-rotation", true);
}

TEST_F(Backends, AutoRotationCallsShareTheRequestsTime)
{
    /* The four calls wait together within what is left of the request's time: an earlier sensor
     * that does not answer in it decides, though a later one failed before it. */
    connect();
    // Sensor 1 would answer after 3000 ms, ten times the 300 ms given below, while sensor 2 fails
    // without a delay. The log must still name the timeout, as sensor 1 comes earlier in sensor
    // order.
    set_fault(program_camera(), "auto-rotation/1.GetAutoRotation", "delay:3000");
    set_fault(program_camera(), "auto-rotation/2.GetAutoRotation", "error");
    log_capture log;
    gboolean rotated = 2;
    // The deadline is a point on the monotonic clock in microseconds, not a duration: 300 *
    // G_TIME_SPAN_MILLISECOND is 300000 microseconds from now.
    bounded_bus_set_deadline(g_get_monotonic_time() + 300 * G_TIME_SPAN_MILLISECOND);
    EXPECT_FALSE(pik_dbus_is_rotated(&rotated));
    // Takes the deadline off again straight after the call. It is not tied to the test's scope, so
    // one left in place would also cut short later bus calls.
    bounded_bus_set_deadline(0);
    EXPECT_EQ(rotated, 2);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "err viewpick-dbus: Failed to call dbus method GetAutoRotation "
                               "(Timeout was reached)" });
    /* The held call goes with the service. */
    set_absent(program_camera(), "auto-rotation", true);

    /* Once that time is over nobody is asked. */
    reset_view_mode_camera(program_camera());
    // A second capture, so that the timeout line logged above does not count among the lines of
    // this part.
    log_capture late;
    // One microsecond in the past, so the time is already over when the query starts. The log then
    // gives that reason instead of a timeout, and the empty record list shows that no call went
    // out.
    bounded_bus_set_deadline(g_get_monotonic_time() - 1);
    EXPECT_FALSE(pik_dbus_is_rotated(&rotated));
    bounded_bus_set_deadline(0);
    EXPECT_EQ(calls("auto-rotation"), std::vector<std::string>{});
    EXPECT_EQ(late.lines(), std::vector<std::string>{
                                "err viewpick-dbus: Failed to call dbus method GetAutoRotation "
                                "(the request's time for bus calls has run out)" });
}

TEST_F(Backends, VideoPipeline)
{
    connect();
    // The start of a recorded Apply. The check below adds the settings argument, a JSON object
    // with the one key "view_mode.name".
    const std::string apply = "/com/orvo/Lumo1/Mode Apply";
    EXPECT_EQ(take(pik_lumo_get_view_mode()), "single");
    EXPECT_EQ(take(pik_lumo_get_available_view_modes()), "single,quad");

    EXPECT_TRUE(pik_lumo_set_view_mode("quad"));
    EXPECT_EQ(video_mode(), "quad");
    EXPECT_EQ(take(pik_lumo_get_view_mode()), "quad");
    EXPECT_EQ(calls("video", "Apply", { "settings" }),
              std::vector<std::string>{ apply + " settings={\"view_mode.name\":\"quad\"}" });

    // The list is passed on as the pipeline gives it, even with a mode the service does not know
    // by default. Once an entry is removed, the answer is the string "none" rather than null.
    set_video_info(program_camera(), "available_view_modes", "single,quad,triple");
    EXPECT_EQ(take(pik_lumo_get_available_view_modes()), "single,quad,triple");
    remove_video_info(program_camera(), "view_mode.name");
    EXPECT_EQ(take(pik_lumo_get_view_mode()), "none");
    remove_video_info(program_camera(), "available_view_modes");
    EXPECT_EQ(take(pik_lumo_get_available_view_modes()), "none");

    {
        reset_view_mode_camera(program_camera());
        log_capture log;
        // A refused mode must leave the pipeline where it was: the set returns false, the mode
        // stays "single" and one warning is logged.
        EXPECT_FALSE(pik_lumo_set_view_mode("triple"));
        EXPECT_EQ(video_mode(), "single");
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_EQ(log.count_prefix("warning viewpick-lumo: failed to apply mode settings: "), 1u);
    }
    {
        reset_view_mode_camera(program_camera());
        // Both reads go through GetInfo, so one fault fails both; each logs its own warning, which
        // tells the current mode's read from that of the available modes.
        set_fault(program_camera(), "video.GetInfo", "error");
        log_capture log;
        EXPECT_EQ(take(pik_lumo_get_view_mode()), "none");
        EXPECT_EQ(take(pik_lumo_get_available_view_modes()), "none");
        ASSERT_EQ(log.lines().size(), 2u) << log.text();
        EXPECT_EQ(log.count_prefix("warning viewpick-lumo: failed to get mode info: "), 1u);
        EXPECT_EQ(log.count_prefix("warning viewpick-lumo: failed to get system caps: "), 1u);
    }
    {
        reset_view_mode_camera(program_camera());
        // Without the service even "single", the mode the camera already has after a reset, cannot
        // be applied, so success is not assumed for a mode that would change nothing.
        set_absent(program_camera(), "video", true);
        EXPECT_EQ(take(pik_lumo_get_view_mode()), "none");
        EXPECT_FALSE(pik_lumo_set_view_mode("single"));
    }
    {
        /* Without the mode instance reads answer "none" and applies fail. */
        reset_view_mode_camera(program_camera());
        // Only the video back end goes and the bus one stays up, so the failures come from the
        // missing instance. The empty call list confirms that nothing was sent.
        pik_lumo_free();
        log_capture log;
        EXPECT_EQ(take(pik_lumo_get_view_mode()), "none");
        EXPECT_FALSE(pik_lumo_set_view_mode("quad"));
        EXPECT_EQ(calls("video"), std::vector<std::string>{});
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "warning viewpick-lumo: failed to get mode info: no video mode "
                                   "instance",
                                   "warning viewpick-lumo: failed to apply mode settings: no "
                                   "video mode instance",
                               }));
    }
}

TEST_F(Backends, CameraParameter)
{
    connect();
    const std::string set = "/com/orvo/ParamStore1 Set";
    const std::vector<std::string> members = { "app", "name", "value", "sync" };
    struct parameter_case {
        guint index;
        const char *value;
    };
    // Index 1 stores "yes" and index 0 "no"; 7, beyond the two modes, is stored as "no" as well
    // and is not refused.
    for (const auto &c :
         { parameter_case{ 1, "yes" }, parameter_case{ 0, "no" }, parameter_case{ 7, "no" } }) {
        SCOPED_TRACE(c.index);
        reset_view_mode_camera(program_camera());
        // Starts from the opposite value, so that the expected one can only come from the call:
        // for index 1 the parameter is "no" before and "yes" after.
        set_camera_parameter(program_camera(), "root.Image.I4.Enabled",
                             c.value[0] == 'y' ? "no" : "yes");
        // Drops what the preparation may have recorded, since the comparison below allows exactly
        // one Set.
        clear_records(program_camera());
        gboolean mirrored = FALSE;
        EXPECT_TRUE(pik_param_set_view_mode(c.index, &mirrored));
        EXPECT_TRUE(mirrored);
        EXPECT_EQ(view_parameter(), c.value);
        EXPECT_EQ(calls("parameters", "Set", members),
                  std::vector<std::string>{
                      set + " app=view-pick name=root.Image.I4.Enabled value=" + c.value +
                      " sync=true" });
    }

    /* A refused set is only logged. */
    reset_view_mode_camera(program_camera());
    set_fault(program_camera(), "parameters.Set", "error");
    log_capture log;
    // Starts as TRUE here, where the loop starts from FALSE, so each outcome has to be written by
    // the call. The return value stays TRUE despite the refusal; a caller that needs to know
    // whether the parameter followed must read this flag.
    gboolean mirrored = TRUE;
    EXPECT_TRUE(pik_param_set_view_mode(1, &mirrored));
    EXPECT_FALSE(mirrored) << "the refusal is told to the caller";
    EXPECT_EQ(view_parameter(), "no");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "err viewpick-param: Error setting parameter root.Image.I4.Enabled "
                               "to yes (setting root.Image.I4.Enabled: injected fault)" });
}

TEST_F(Backends, ConfigurationFile)
{
    struct file_case {
        const char *name;
        const char *contents; /* nullptr: no file */
        const char *mode;     /* what the read gives */
        std::string after;    /* the file after the read */
    };
    // The bytes ff and fe are not valid UTF-8, so the key file loads but the value cannot be given
    // as a string. The read then answers "single" without writing that default back, so the file
    // keeps its bytes.
    const std::string invalid = "[general]\nview_mode=\xff\xfe\n";
    // A missing key or group is filled in by the read, and other entries survive: "other=1" stays
    // and "view_mode=single" is added below it. A malformed first line is different, because the
    // file does not load at all: the valid "quad" further down is lost and only the default is
    // written.
    const file_case cases[] = {
        { "no file", nullptr, "single", config_text("single") },
        { "quad", "[general]\nview_mode=quad\n", "quad", config_text("quad") },
        { "another mode as it stands", "[general]\nview_mode=triple\n", "triple",
          config_text("triple") },
        { "malformed first line", "this is no key file\n[general]\nview_mode=quad\n", "single",
          config_text("single") },
        { "no key", "[general]\nother=1\n", "single", "[general]\nother=1\nview_mode=single\n" },
        { "no group", "[elsewhere]\nview_mode=quad\n", "single",
          "[elsewhere]\nview_mode=quad\n\n[general]\nview_mode=single\n" },
        { "a value that does not read", invalid.c_str(), "single", invalid },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config_file file;
        if (c.contents)
            file.write(c.contents);
        log_capture log;
        // Comes after the contents are written, because init is where the file is loaded or, if
        // missing, created.
        pik_persistent_init();
        EXPECT_EQ(pik_persistent_path(), file.path());
        EXPECT_TRUE(file.exists());
        if (!c.contents) {
            // Init leaves the new file empty; the default mode only gets into it with the first
            // read, which is why this check stands before that read.
            EXPECT_EQ(file.read(), "") << "created empty";
        }
        EXPECT_EQ(take(pik_persistent_get_view_mode()), c.mode);
        EXPECT_EQ(file.read(), c.after);
        // Compares pointers, not text: only the row built from INVALID holds this very address. A
        // row with equal text from elsewhere would take the other branch.
        if (c.contents == invalid.c_str()) {
            EXPECT_EQ(
                log.count_prefix("err viewpick-persistent: Failed to read view mode from file " +
                                 file.path() + ", error(0): "),
                1u)
                << log.text();
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        }

        /* A store rewrites the whole file. */
        EXPECT_TRUE(pik_persistent_set_view_mode("quad"));
        // Holds for every row, so a store also replaces a value that could not be read.
        EXPECT_EQ(file.stored_mode(), "quad");
        // Lets the next row's init start anew with its own file and contents.
        pik_persistent_free();
    }

    config_file file;
    pik_persistent_init();
    // Two stores after a single init, the second with the longer text, so the back end must be
    // able to save repeatedly without loading again.
    EXPECT_TRUE(pik_persistent_set_view_mode("quad"));
    EXPECT_EQ(file.read(), config_text("quad"));
    EXPECT_TRUE(pik_persistent_set_view_mode("single"));
    EXPECT_EQ(file.read(), config_text("single"));
}

TEST_F(Backends, ConfigurationFileTemporariesOfUnfinishedSaves)
{
    /* A save that never got to its rename (the process was killed) leaves its temporary file;
     * the next start removes those of the file, and nothing else in the folder. */
    struct name_case {
        const char *name;
        bool folder;
        bool removed;
    };
    // Removed are plain files named as the configuration file, a dot and exactly six letters or
    // digits. "Ab12C" has five and "Ab12Cde" seven, "Ab-2Cd" holds a dash, "viewpick.confAb12Cd"
    // lacks the dot, and "Dir123" fits but is a folder.
    const name_case names[] = {
        { "viewpick.conf.Ab12Cd", false, true },   { "viewpick.conf.zz9ZZ0", false, true },
        { "viewpick.conf.old", false, false },     { "viewpick.conf.Ab12C", false, false },
        { "viewpick.conf.Ab12Cde", false, false }, { "viewpick.conf.Ab-2Cd", false, false },
        { "other.conf.Ab12Cd", false, false },     { "viewpick.confAb12Cd", false, false },
        { "viewpick.conf.Dir123", true, false },
    };
    config_file file;
    file.write(config_text("quad"));
    for (const auto &n : names) {
        std::string path = file.dir() + "/" + n.name;
        if (n.folder)
            ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
        else
            ASSERT_TRUE(g_file_set_contents(path.c_str(), "[general]\nview_m", -1, nullptr));
    }

    log_capture log;
    pik_persistent_init();
    // The mode comes from the real file: the cut-off text in the temporaries must not reach it.
    EXPECT_EQ(take(pik_persistent_get_view_mode()), "quad");
    std::vector<std::string> expected_lines;
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        std::string path = file.dir() + "/" + n.name;
        EXPECT_EQ(g_file_test(path.c_str(), G_FILE_TEST_EXISTS), !n.removed);
        if (n.removed)
            expected_lines.push_back("notice viewpick-persistent: Removed the temporary file " +
                                     path + " of an unfinished save");
    }
    std::vector<std::string> lines = log.lines();
    // The removals are logged in whatever order the folder is listed, which is not fixed, so both
    // sides are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    std::sort(expected_lines.begin(), expected_lines.end());
    EXPECT_EQ(lines, expected_lines) << log.text();
    EXPECT_EQ(file.read(), config_text("quad"));
}

TEST_F(Backends, ConfigurationFileThatCannotBeWritten)
{
    /* The folder of the file becomes a plain file: no temporary file can be made there, whoever
     * runs the test. */
    config_file file;
    std::string folder = file.dir() + "/localdata";
    std::string path = folder + "/viewpick.conf";
    ASSERT_EQ(g_mkdir(folder.c_str(), 0755), 0);
    g_setenv("VIEWPICK_CONFIG_FILE", path.c_str(), TRUE);
    // Init runs while the folder is still good, so the key file is loaded and the later failure is
    // the save's alone.
    pik_persistent_init();
    // The file goes first because rmdir only takes an empty folder. That the removal succeeds also
    // shows that init had created the file.
    ASSERT_EQ(g_remove(path.c_str()), 0);
    ASSERT_EQ(g_rmdir(folder.c_str()), 0);
    ASSERT_TRUE(g_file_set_contents(folder.c_str(), "", 0, nullptr));

    log_capture log;
    EXPECT_FALSE(pik_persistent_set_view_mode("quad"));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "err viewpick-persistent: Failed to write view mode to file");
    EXPECT_EQ(lines[1].rfind("err viewpick-persistent: error: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("Not a directory"), std::string::npos) << lines[1];
}

TEST_F(Backends, ConfigurationFileThatCannotBeCreated)
{
    config_file file;
    // The folder "missing" is never made. Init does not create it, so the one line logged is the
    // failed write of the new file.
    std::string path = file.dir() + "/missing/viewpick.conf";
    g_setenv("VIEWPICK_CONFIG_FILE", path.c_str(), TRUE);

    log_capture log;
    pik_persistent_init();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("err viewpick-persistent: Failed to write configuration to file, "
                             "path: " +
                                 path + ", error: ",
                             0),
              0u)
        << lines[0];

    /* The service then runs without a key file: every read is "single", every store fails. */
    criticals_allowed allowed;
    // Each of these two calls logs a critical, which is why criticals_allowed has to be in scope.
    // With the line from init that makes three: lines[1] from the read and lines[2] from the
    // store.
    EXPECT_EQ(take(pik_persistent_get_view_mode()), "single");
    EXPECT_FALSE(pik_persistent_set_view_mode("quad"));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[1], "crit viewpick-persistent: get_string: assertion 'key_file' failed");
    EXPECT_EQ(lines[2], "crit viewpick-persistent: set_string: assertion 'key_file' failed");
}

TEST_F(Backends, ConfigurationPathDefault)
{
    const char *folder = "/usr/local/packages/viewpick/localdata";
    if (g_file_test(folder, G_FILE_TEST_EXISTS))
        GTEST_SKIP() << folder << " exists here: the test would write into it";
    /* The default folder is missing here, so the file cannot be made: logged, and no key file. */
    for (const char *setting : { static_cast<const char *>(nullptr), "" }) {
        // A null setting means the variable is not set at all. Both passes expect the same
        // built-in path.
        if (setting)
            g_setenv("VIEWPICK_CONFIG_FILE", setting, TRUE);
        else
            g_unsetenv("VIEWPICK_CONFIG_FILE");
        log_capture log;
        pik_persistent_init();
        EXPECT_STREQ(pik_persistent_path(), "/usr/local/packages/viewpick/localdata/viewpick.conf");
        EXPECT_EQ(log.count_prefix("err viewpick-persistent: Failed to write configuration to "
                                   "file, path: /usr/local/packages/viewpick/localdata/"
                                   "viewpick.conf, error: "),
                  1u)
            << log.text();
        // Freed within the loop so that the second pass works out the path again instead of
        // keeping the first one's.
        pik_persistent_free();
    }
    // The environment belongs to the whole process, so the setting is taken out before other tests
    // run.
    g_unsetenv("VIEWPICK_CONFIG_FILE");
}

} // namespace
