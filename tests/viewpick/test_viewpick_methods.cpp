/*
 * The view-mode methods through the request framework, as an operator calls them, against camsim:
 * what "getViewModeInfo" answers, what "setViewMode" refuses and changes, and what stays applied
 * when a step of applying a mode fails.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "backends/pik_dbus.h"
#include "backends/pik_lumo.h"
#include "backends/pik_persistent.h"
#include "api/ovcgijson.h"
#include "api/pik_cgi_methods.h"
#include "log_capture.h"
#include "program_camera.h"
#include "viewpick_state.h"

using namespace viewpick_test;

namespace {

// Error replies carry this 200 status too, because reply() puts it in front of error and data
// outcomes alike. It has to stay above set_done, whose initialiser calls reply() and so reads it;
// globals of one source file are initialised from top to bottom.
const std::string head = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";

// Builds the whole response text, so the tests compare it byte for byte, spacing and line ends
// included. The outcome goes in unescaped and must already be a complete JSON member, such as
// "data": {} or what error() returns.
std::string reply(const std::string &method, const std::string &outcome)
{
    return head + "{\"apiVersion\": \"1.0\", \"method\": \"" + method + "\", " + outcome + "}\r\n";
}

// Gives just the error member, to be passed to reply(). For example, error(1000, "Invalid
// parameter value.") becomes "error": {"code": 1000, "message": "Invalid parameter value."}, which
// stands where a success has "data".
std::string error(int code, const std::string &message)
{
    return "\"error\": {\"code\": " + std::to_string(code) + ", \"message\": \"" + message + "\"}";
}

const std::string invalid_value = error(1000, "Invalid parameter value.");
const std::string missing = error(4001, "Mandatory input parameter was not found in the input.");
const std::string wrong_type = error(4002, "The type of a provided JSON parameter was incorrect.");
const std::string internal = error(8000, "Internal error, could not complete request.");

// The current mode gets its quotes here, but the list of modes is pasted between the brackets as
// it is, so the caller quotes the entries. With quad and "single" the data reads {"current":
// "quad", "viewModes": ["single"]}.
std::string info(const std::string &current, const std::string &modes)
{
    return reply("getViewModeInfo",
                 "\"data\": {\"current\": \"" + current + "\", \"viewModes\": [" + modes + "]}");
}

const std::string set_done = reply("setViewMode", "\"data\": {}");

// Runs the back ends inside the test process and sends requests straight to the request framework,
// with no HTTP socket between. Table tests call restart() for each case, so that no stored mode or
// back-end state carries over from the case before.
class Methods : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_view_mode_camera(program_camera());
        start_service();
    }

    void TearDown() override
    {
        // FailedStepsStayApplied takes this service away, and a failed ASSERT there can leave the
        // test before it is brought back. Bringing it back here keeps the shared camera usable for
        // the next test.
        set_absent(program_camera(), "parameters", false);
        stop_service();
    }

    void start_service()
    {
        // The configuration file is set up before pik_persistent_init(), the same order that
        // restart() keeps when it writes contents for the service to find.
        file = std::make_unique<config_file>();
        pik_persistent_init();
        pik_dbus_init();
        pik_lumo_init();
    }

    void stop_service()
    {
        // The back ends go down in the reverse order of their start, and the configuration file
        // goes last, so it outlives the back end that works on it.
        pik_lumo_free();
        pik_dbus_free();
        pik_persistent_free();
        file.reset();
    }

    /* A fresh service state: camera reset, a new configuration file holding CONTENTS (in a
     * folder "localdata" of its own when NESTED). */
    void restart(const char *contents = nullptr, bool nested = false)
    {
        // The old service must be down before the camera and the file are replaced, or the init
        // calls below would run on back ends that are still up. It also drops the old config_file
        // first; the assignment below alone would construct the new one before destroying the old.
        stop_service();
        reset_view_mode_camera(program_camera());
        file = std::make_unique<config_file>();
        if (nested) {
            std::string folder = file->dir() + "/localdata";
            ASSERT_EQ(g_mkdir(folder.c_str(), 0755), 0);
            // Replaces whatever path was set before, and has to happen before
            // pik_persistent_init() below. file->dir() still names the outer folder, which lets
            // FailedStepsStayApplied remove "localdata" and put something else in its place.
            g_setenv("VIEWPICK_CONFIG_FILE", (folder + "/viewpick.conf").c_str(), TRUE);
            if (contents) {
                ASSERT_TRUE(g_file_set_contents((folder + "/viewpick.conf").c_str(), contents, -1,
                                                nullptr));
            }
        } else if (contents) {
            file->write(contents);
        }
        pik_persistent_init();
        pik_dbus_init();
        pik_lumo_init();
        // Clearing comes after the init calls, so the records that a test reads hold what its
        // request caused and nothing from the start.
        clear_records(program_camera());
    }

    static std::string call(const std::string &body)
    {
        // The response is freed when the function returns, after its text has been copied into the
        // returned string. A null response becomes a text that no expected reply equals, since
        // those begin with the status line, so the comparison fails instead of the test crashing.
        g_autofree char *response = nullptr;
        const ovcgi_request_headers headers = { OVCGI_CONTENT_TYPE, nullptr, nullptr };
        ovcgi_handle_request(version_list, method_list, "POST", &headers, body.c_str(), "operator",
                             &response);
        return response ? response : "(no response)";
    }

    static std::string get_info()
    {
        return call("{\"apiVersion\": \"1.0\", \"method\": \"getViewModeInfo\"}");
    }

    static std::string set_mode(const std::string &params)
    {
        // An empty string leaves the "params" member out altogether, while "{}" sends it as an
        // empty object; the refusal table needs both. Other text is inserted unchecked, which is
        // how values of a wrong type get through to the method.
        return call("{\"apiVersion\": \"1.0\", \"method\": \"setViewMode\"" +
                    (params.empty() ? "" : ", \"params\": " + params) + "}");
    }

    std::unique_ptr<config_file> file;
};

TEST_F(Methods, ViewModeInfo)
{
    struct info_case {
        const char *name;
        std::array<int, 4> degrees;
        const char *stored; /* file contents, or nullptr */
        bool rotation_away;
        std::string expected;
    };
    // Quad is offered while the sensors stand at 0 or 180 and drops out as soon as one is at 90 or
    // 270. "current" is the stored text and is not checked against that list: a stored quad is
    // still reported with a sensor at 90, and "Quad" comes back with its capital.
    const info_case cases[] = {
        { "nothing rotated",
          { 0, 0, 0, 0 },
          nullptr,
          false,
          info("single", "\"single\", \"quad\"") },
        { "upside down",
          { 180, 180, 0, 0 },
          nullptr,
          false,
          info("single", "\"single\", \"quad\"") },
        { "one sensor at 270", { 0, 0, 0, 270 }, nullptr, false, info("single", "\"single\"") },
        { "stored quad, a sensor at 90",
          { 0, 90, 0, 0 },
          "[general]\nview_mode=quad\n",
          false,
          info("quad", "\"single\"") },
        { "the stored mode as it stands",
          { 0, 0, 0, 0 },
          "[general]\nview_mode=Quad\n",
          false,
          info("Quad", "\"single\", \"quad\"") },
        { "rotation service away",
          { 0, 0, 0, 0 },
          nullptr,
          true,
          reply("getViewModeInfo", internal) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart(c.stored);
        // The rotations change after the service has started, so a right answer has to reflect
        // them as they are at the request, not as they were at the start.
        set_rotations(program_camera(), c.degrees);
        if (c.rotation_away)
            set_absent(program_camera(), "auto-rotation", true);
        // Capturing begins after the restart, so the line counts below cover the request alone.
        log_capture log;
        EXPECT_EQ(get_info(), c.expected);
        if (c.rotation_away) {
            std::vector<std::string> lines = log.lines();
            // The size is asserted before lines[1] is read, which would otherwise reach past the
            // end of a shorter log. The first line is counted but its text is left open.
            ASSERT_EQ(lines.size(), 2u) << log.text();
            EXPECT_EQ(lines[1], "err viewpick-methods: Failed to get view modes");
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        }
        /* Reading changes nothing, but a file without a mode gains "single". */
        EXPECT_EQ(calls("video", "Apply"), std::vector<std::string>{});
        EXPECT_EQ(calls("parameters", "Set"), std::vector<std::string>{});
        EXPECT_EQ(file->read(), c.stored ? c.stored : config_text("single"));
    }
}

TEST_F(Methods, SetViewModeRefusals)
{
    struct refusal_case {
        const char *name;
        std::string params;
        std::array<int, 4> degrees;
        bool rotation_away;
        std::string expected;
    };
    // A missing value gives 4001 and one that is not a string gives 4002, with null counted as a
    // wrong type and not as missing. A string that names no currently allowed mode gives 1000.
    // Without the rotation service even "single" is refused, although a rotated sensor alone does
    // not rule it out.
    const refusal_case cases[] = {
        { "Quad", "{\"value\": \"Quad\"}", { 0, 0, 0, 0 }, false, invalid_value },
        { "triple", "{\"value\": \"triple\"}", { 0, 0, 0, 0 }, false, invalid_value },
        { "the number 1", "{\"value\": 1}", { 0, 0, 0, 0 }, false, wrong_type },
        { "null", "{\"value\": null}", { 0, 0, 0, 0 }, false, wrong_type },
        { "no params", "", { 0, 0, 0, 0 }, false, missing },
        { "empty params", "{}", { 0, 0, 0, 0 }, false, missing },
        { "another member only", "{\"mode\": \"quad\"}", { 0, 0, 0, 0 }, false, missing },
        { "quad while a sensor is at 90",
          "{\"value\": \"quad\"}",
          { 0, 0, 90, 0 },
          false,
          invalid_value },
        { "single without the rotation service",
          "{\"value\": \"single\"}",
          { 0, 0, 0, 0 },
          true,
          invalid_value },
        { "quad without the rotation service",
          "{\"value\": \"quad\"}",
          { 0, 0, 0, 0 },
          true,
          invalid_value },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart("[general]\nview_mode=single\n");
        set_rotations(program_camera(), c.degrees);
        if (c.rotation_away)
            set_absent(program_camera(), "auto-rotation", true);
        EXPECT_EQ(set_mode(c.params), reply("setViewMode", c.expected));
        // The recorded calls are checked as well as the resulting state. In the case that asks for
        // "single", the pipeline, parameter and file would look the same had the mode been
        // applied, so the records alone can tell.
        EXPECT_EQ(calls("video", "Apply"), std::vector<std::string>{});
        EXPECT_EQ(calls("parameters", "Set"), std::vector<std::string>{});
        EXPECT_EQ(video_mode(), "single");
        EXPECT_EQ(view_parameter(), "no");
        EXPECT_EQ(file->read(), "[general]\nview_mode=single\n");
    }
}

TEST_F(Methods, SetViewModeAppliesEverywhere)
{
    const std::vector<std::string> members = { "settings", "app", "name", "value", "sync" };
    // The expected calls of one successful change: one Apply with the mode name, then one
    // synchronous Set of the parameter. For quad the value is yes, for single it is no.
    auto applied = [&](const char *mode, const char *value) {
        return std::vector<std::string>{
            std::string("/com/orvo/Lumo1/Mode Apply settings={\"view_mode.name\":\"") + mode +
                "\"}",
            std::string("/com/orvo/ParamStore1 Set app=view-pick name=root.Image.I4.Enabled "
                        "value=") +
                value + " sync=true",
        };
    };
    // Lists the pipeline calls first and the parameter calls after them, whatever their real order
    // in time. Comparing with applied() thus proves which calls were made and how often, not which
    // service was called first.
    auto both = [&]() {
        std::vector<std::string> lines = calls("video", "Apply", members);
        for (const auto &line : calls("parameters", "Set", members))
            lines.push_back(line);
        return lines;
    };

    EXPECT_EQ(set_mode("{\"value\": \"quad\"}"), set_done);
    EXPECT_EQ(video_mode(), "quad");
    EXPECT_EQ(view_parameter(), "yes");
    EXPECT_EQ(file->read(), config_text("quad"));
    EXPECT_EQ(both(), applied("quad", "yes"));
    EXPECT_EQ(get_info(), info("quad", "\"single\", \"quad\""));

    /* The mode already set runs every step again. */
    clear_records(program_camera());
    EXPECT_EQ(set_mode("{\"value\": \"quad\"}"), set_done);
    EXPECT_EQ(both(), applied("quad", "yes"));

    /* "single" is allowed while a sensor is rotated. */
    clear_records(program_camera());
    set_rotations(program_camera(), { 270, 0, 0, 0 });
    // The extra member "other" is ignored and does not cause a refusal.
    EXPECT_EQ(set_mode("{\"value\": \"single\", \"other\": 1}"), set_done);
    EXPECT_EQ(video_mode(), "single");
    EXPECT_EQ(view_parameter(), "no");
    EXPECT_EQ(file->read(), config_text("single"));
    EXPECT_EQ(both(), applied("single", "no"));
    EXPECT_EQ(get_info(), info("single", "\"single\""));
}

TEST_F(Methods, FailedStepsStayApplied)
{
    enum failure { PIPELINE, PARAMETER_LIBRARY, PARAMETER_REFUSED, FILE_UNWRITABLE };
    struct step_case {
        const char *name;
        failure failing;
        std::string expected;
        std::vector<std::string> log; /* beginnings of the lines */
        const char *video;            /* the pipeline afterwards */
        const char *parameter;        /* the parameter afterwards */
        const char *current;          /* "current" of getViewModeInfo afterwards */
    };
    // The results show the order of the steps: pipeline, parameter, file. A step that fails ends
    // the request with 8000 and what came before it stays, so without the parameter library the
    // pipeline is at quad while the stored mode is still single. A refused parameter is different:
    // it is logged, the file step still runs and the reply is a success.
    const step_case cases[] = {
        { "the pipeline refuses",
          PIPELINE,
          reply("setViewMode", internal),
          { "warning viewpick-lumo: failed to apply mode settings: applying the view mode: "
            "injected fault",
            "err viewpick-methods: Failed pik_lumo_set_view_mode" },
          "single",
          "no",
          "single" },
        { "the parameter library cannot be opened",
          PARAMETER_LIBRARY,
          reply("setViewMode", internal),
          { "err viewpick-methods: Failed pik_param_set_view_mode" },
          "quad",
          "no",
          "single" },
        { "the parameter is refused",
          PARAMETER_REFUSED,
          set_done,
          { "err viewpick-param: Error setting parameter root.Image.I4.Enabled to yes (setting "
            "root.Image.I4.Enabled: injected fault)" },
          "quad",
          "no",
          "quad" },
        /* The key file in memory holds the new mode although its file could not be written. */
        { "the file cannot be written",
          FILE_UNWRITABLE,
          reply("setViewMode", internal),
          { "err viewpick-persistent: Failed to write view mode to file",
            "err viewpick-persistent: error: ",
            "err viewpick-methods: Failed pik_persistent_set_view_mode" },
          "quad",
          "yes",
          "quad" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The service starts in good order and the failure is arranged afterwards, so it hits the
        // request and not the start.
        restart("[general]\nview_mode=single\n", c.failing == FILE_UNWRITABLE);
        switch (c.failing) {
        case PIPELINE:
            // Nothing in this test lifts the fault again. The next case expects the pipeline to
            // reach quad, so it relies on the reset in restart().
            set_fault(program_camera(), "video.Apply", "error");
            break;
        case PARAMETER_LIBRARY:
            /* The parameter library cannot be opened without its service. */
            set_absent(program_camera(), "parameters", true);
            break;
        case PARAMETER_REFUSED:
            set_fault(program_camera(), "parameters.Set", "error");
            break;
        case FILE_UNWRITABLE: {
            /* The file's folder becomes a plain file: no temporary file can be made there,
             * whoever runs the test. */
            std::string folder = file->dir() + "/localdata";
            // The stored file goes first because g_rmdir() removes only an empty folder, and the
            // folder must be gone before a plain file can take its name.
            ASSERT_EQ(g_remove((folder + "/viewpick.conf").c_str()), 0);
            ASSERT_EQ(g_rmdir(folder.c_str()), 0);
            ASSERT_TRUE(g_file_set_contents(folder.c_str(), "", 0, nullptr));
            break;
        }
        }
        log_capture log;
        EXPECT_EQ(set_mode("{\"value\": \"quad\"}"), c.expected);
        expect_line_prefixes(log, c.log);
        // The service has to be back before view_parameter() looks at the parameter. In the cases
        // that never took it away this changes nothing.
        set_absent(program_camera(), "parameters", false);
        EXPECT_EQ(video_mode(), c.video);
        EXPECT_EQ(view_parameter(), c.parameter);
        // Asked of the same running service, without a restart, so the answer comes from what it
        // holds now. That is why the unwritable file still gives quad.
        EXPECT_EQ(get_info(), info(c.current, "\"single\", \"quad\""));
    }
}

} // namespace
