/* The video mode library against camsim's video pipeline on a private system bus. */

#include <gtest/gtest.h>

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "lumo.h"
#include "program_camera.h"
#include "table_cases.h"

namespace {

// Gives each test a camera that has been reset and a LumoMode of its own. The tests act through
// the library and then check the result from the camera's side, in its video info or its call
// records.
class LumoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_view_mode_camera(program_camera());
        // A fatal failure inside the reset returns only from that function. Without this check the
        // set-up would go on against a camera in an unknown state.
        if (HasFailure())
            return;
        g_autoptr(GError) error = NULL;
        mode = lumo_mode_new(&error);
        ASSERT_NE(mode, nullptr) << error->message;
    }

    // g_clear_object does nothing on a null pointer, so this also holds when SetUp stopped before
    // mode was made.
    void TearDown() override { g_clear_object(&mode); }

    /* A map holding "view_mode.name" = NAME, or nothing when NAME is NULL. */
    static LumoMap *settings(const char *name)
    {
        // The caller owns the map; the tests take it into a g_autoptr.
        LumoMap *map = lumo_map_new();
        if (name)
            lumo_map_set_string(map, CAMSIM_VIDEO_KEY_MODE, name);
        return map;
    }

    LumoMode *mode = nullptr;
};

TEST_F(LumoTest, InfoHoldsTheLiveModeAndTheAvailableOnes)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(LumoMap) info = lumo_mode_get_info(mode, &error);
    ASSERT_NE(info, nullptr) << error->message;
    EXPECT_STREQ(lumo_map_get_string(info, "view_mode.name", NULL, "none"), "single");
    EXPECT_STREQ(lumo_map_get_string(info, "available_view_modes", NULL, "none"), "single,quad");
    EXPECT_STREQ(lumo_map_get_string(info, "no.such.key", NULL, "none"), "none");
    // With a NULL default a missing key gives NULL, which tells it apart from a key whose text is
    // empty.
    EXPECT_EQ(lumo_map_get_string(info, "no.such.key", NULL, NULL), nullptr);

    g_autoptr(json_t) calls = camera_records(program_camera(), { CAMSIM_SERVICE_VIDEO, "GetInfo" });
    // One call only: the lookups above read the map already fetched and do not go back to the
    // service.
    ASSERT_EQ(json_array_size(calls), 1u);
    EXPECT_EQ(json_text_sorted(json_object_get(json_array_get(calls, 0), "info")),
              "{\"available_view_modes\":\"single,quad\",\"view_mode.name\":\"single\"}");
}

TEST_F(LumoTest, InfoWithoutTheLiveModeAnswersTheDefault)
{
    remove_video_info(program_camera(), CAMSIM_VIDEO_KEY_MODE);
    // The commas, blanks and equals sign have to come through as one plain value, not be split
    // into entries.
    set_video_info(program_camera(), "view_mode.extra", "x=1, y=2");
    g_autoptr(GError) error = NULL;
    g_autoptr(LumoMap) info = lumo_mode_get_info(mode, &error);
    ASSERT_NE(info, nullptr) << error->message;
    EXPECT_STREQ(lumo_map_get_string(info, "view_mode.name", NULL, "none"), "none");
    EXPECT_STREQ(lumo_map_get_string(info, "view_mode.extra", NULL, "none"), "x=1, y=2");
}

TEST_F(LumoTest, ApplyingQuadSwitchesThePipeline)
{
    g_autoptr(LumoMap) quad = settings("quad");
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(lumo_mode_apply(mode, quad, &error)) << error->message;
    // The switch is checked three ways: in the pipeline's own state, in the settings the service
    // was sent, and in what the library reads back.
    EXPECT_EQ(video_info(program_camera(), CAMSIM_VIDEO_KEY_MODE), "quad");

    g_autoptr(json_t) calls = camera_records(program_camera(), { CAMSIM_SERVICE_VIDEO, "Apply" });
    ASSERT_EQ(json_array_size(calls), 1u);
    EXPECT_EQ(json_text_sorted(json_object_get(json_array_get(calls, 0), "settings")),
              "{\"view_mode.name\":\"quad\"}");

    g_autoptr(LumoMap) info = lumo_mode_get_info(mode, &error);
    ASSERT_NE(info, nullptr) << error->message;
    EXPECT_STREQ(lumo_map_get_string(info, "view_mode.name", NULL, "none"), "quad");
}

TEST_F(LumoTest, EveryKeyOfTheMapIsSent)
{
    g_autoptr(LumoMap) map = settings("single");
    lumo_map_set_string(map, "view_mode.layout", "first");
    // Setting a key again replaces its value, so the recorded call below has "second" and no trace
    // of "first".
    lumo_map_set_string(map, "view_mode.layout", "second");
    EXPECT_STREQ(lumo_map_get_string(map, "view_mode.layout", NULL, "none"), "second");
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(lumo_mode_apply(mode, map, &error)) << error->message;
    g_autoptr(json_t) calls = camera_records(program_camera(), { CAMSIM_SERVICE_VIDEO, "Apply" });
    ASSERT_EQ(json_array_size(calls), 1u);
    EXPECT_EQ(json_text_sorted(json_object_get(json_array_get(calls, 0), "settings")),
              "{\"view_mode.layout\":\"second\",\"view_mode.name\":\"single\"}");
}

struct refusal_case {
    const char *name;
    const char *mode; /* NULL: the map names no mode */
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const refusal_case &c, std::ostream *out)
{
    *out << c.name;
}

class LumoRefusalTest : public LumoTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(LumoRefusalTest, RefusedModeLeavesThePipelineAsItWas)
{
    const refusal_case &c = GetParam();
    g_autoptr(LumoMap) map = settings(c.mode);
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(lumo_mode_apply(mode, map, &error));
    // Fatal, because the lines below dereference error.
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
        << g_quark_to_string(error->domain) << " " << error->code;
    EXPECT_STREQ(error->message, c.message);
    // "single" is the mode the reset left, so finding it here shows that the refused call changed
    // nothing.
    EXPECT_EQ(video_info(program_camera(), CAMSIM_VIDEO_KEY_MODE), "single");
}

// settings() tests the pointer, not the text. So "" gives a map whose mode is the empty string,
// refused as not available, while NULL gives an empty map, refused for naming no mode.
const refusal_case refusal_cases[] = {
    { "UnknownMode", "triple",
      "applying the view mode: view mode \"triple\" is not available (available: single,quad)" },
    { "EmptyName", "",
      "applying the view mode: view mode \"\" is not available (available: single,quad)" },
    { "NoName", NULL, "applying the view mode: the settings name no view_mode.name" },
};

INSTANTIATE_TEST_SUITE_P(Lumo, LumoRefusalTest, ::testing::ValuesIn(refusal_cases), case_name());

TEST_F(LumoTest, AbsentPipelineFailsEveryCall)
{
    g_autoptr(GError) error = NULL;
    // The service goes away after SetUp has made mode, so it is the calls that have to report the
    // absence, not the constructor.
    set_absent(program_camera(), CAMSIM_SERVICE_VIDEO, true);

    g_autoptr(LumoMap) info = lumo_mode_get_info(mode, &error);
    EXPECT_EQ(info, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
    EXPECT_TRUE(g_str_has_prefix(error->message, "reading the view mode: ")) << error->message;
    // GLib puts "GDBus.Error:" and the remote error's name before the message of an error that
    // came over the bus; the library's message has to be without it.
    EXPECT_EQ(strstr(error->message, "GDBus.Error"), nullptr) << error->message;
    // error is used again below, and a GError location passed to a call has to hold NULL.
    g_clear_error(&error);

    g_autoptr(LumoMap) quad = settings("quad");
    EXPECT_FALSE(lumo_mode_apply(mode, quad, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
    EXPECT_TRUE(g_str_has_prefix(error->message, "applying the view mode: ")) << error->message;
}

TEST_F(LumoTest, FailingCallGivesTheServiceMessage)
{
    g_autoptr(GError) error = NULL;
    set_fault(program_camera(), "video.GetInfo", "error");
    g_autoptr(LumoMap) info = lumo_mode_get_info(mode, &error);
    EXPECT_EQ(info, nullptr);
    ASSERT_NE(error, nullptr);
    // A service that is there but answers with an error gives FAILED, where an absent one gives
    // NOT_CONNECTED.
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED)) << error->code;
    EXPECT_STREQ(error->message, "reading the view mode: injected fault");
}

} // namespace
