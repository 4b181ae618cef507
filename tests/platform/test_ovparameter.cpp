/* The parameter library against camsim's parameter store on a private system bus. */

#include <gtest/gtest.h>

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "ovparameter.h"
#include "program_camera.h"

namespace {

#define VIEW_PARAMETER "root.Image.I4.Enabled"

class OvParameterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_view_mode_camera(program_camera());
        if (HasFailure())
            return;
        g_autoptr(GError) error = NULL;
        handle = ov_parameter_new("view-pick", &error);
        ASSERT_NE(handle, nullptr) << error->message;
    }

    void TearDown() override { g_clear_pointer(&handle, ov_parameter_free); }

    OvParameter *handle = nullptr;
};

TEST_F(OvParameterTest, SetValueIsReadBackAndRecordedWithTheApplication)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *before = ov_parameter_get(handle, VIEW_PARAMETER, &error);
    ASSERT_NE(before, nullptr) << error->message;
    EXPECT_STREQ(before, "no");

    ASSERT_TRUE(ov_parameter_set(handle, VIEW_PARAMETER, "yes", TRUE, &error)) << error->message;
    EXPECT_EQ(camera_parameter(program_camera(), VIEW_PARAMETER), "yes");
    g_autofree char *after = ov_parameter_get(handle, VIEW_PARAMETER, &error);
    ASSERT_NE(after, nullptr) << error->message;
    EXPECT_STREQ(after, "yes");

    ASSERT_TRUE(ov_parameter_set(handle, "root.Viewpick.Note", "two words", FALSE, &error))
        << error->message;
    EXPECT_EQ(camera_parameter(program_camera(), "root.Viewpick.Note"), "two words");

    g_autoptr(json_t) sets = camera_records(program_camera(), { CAMSIM_SERVICE_PARAMETERS, "Set" });
    ASSERT_EQ(json_array_size(sets), 2u);
    const char *keys[] = { "app", "name", "value", "sync" };
    std::string seen[2];
    for (size_t i = 0; i < 2; i++) {
        g_autoptr(json_t) picked = json_object();
        for (const char *key : keys)
            json_object_set(picked, key, json_object_get(json_array_get(sets, i), key));
        seen[i] = json_text_sorted(picked);
    }
    EXPECT_EQ(seen[0], "{\"app\":\"view-pick\",\"name\":\"root.Image.I4.Enabled\",\"sync\":true,"
                       "\"value\":\"yes\"}");
    EXPECT_EQ(seen[1], "{\"app\":\"view-pick\",\"name\":\"root.Viewpick.Note\",\"sync\":false,"
                       "\"value\":\"two words\"}");
}

TEST_F(OvParameterTest, UnknownNameIsNotFound)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *value = ov_parameter_get(handle, "root.No.Such", &error);
    EXPECT_EQ(value, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->code;
    EXPECT_STREQ(error->message, "reading root.No.Such: no parameter root.No.Such");
}

TEST_F(OvParameterTest, NameTheServiceCannotKeepIsRefused)
{
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(ov_parameter_set(handle, "root.a=b", "yes", TRUE, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << error->code;
    EXPECT_TRUE(g_str_has_prefix(error->message, "setting root.a=b: ")) << error->message;
    EXPECT_EQ(strstr(error->message, "GDBus.Error"), nullptr) << error->message;
}

TEST_F(OvParameterTest, FailingCallGivesTheServiceMessage)
{
    g_autoptr(GError) error = NULL;
    set_fault(program_camera(), "parameters.Set", "error");
    EXPECT_FALSE(ov_parameter_set(handle, VIEW_PARAMETER, "yes", TRUE, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED)) << error->code;
    EXPECT_STREQ(error->message, "setting root.Image.I4.Enabled: injected fault");
    EXPECT_EQ(camera_parameter(program_camera(), VIEW_PARAMETER), "no");
}

TEST_F(OvParameterTest, AbsentServiceFailsTheHandleAndItsCalls)
{
    g_autoptr(GError) error = NULL;
    set_absent(program_camera(), CAMSIM_SERVICE_PARAMETERS, true);

    /* A handle made while the service was there. */
    EXPECT_FALSE(ov_parameter_set(handle, VIEW_PARAMETER, "yes", TRUE, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
    EXPECT_TRUE(g_str_has_prefix(error->message, "setting root.Image.I4.Enabled: "))
        << error->message;
    g_clear_error(&error);
    g_autofree char *value = ov_parameter_get(handle, VIEW_PARAMETER, &error);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
    g_clear_error(&error);

    /* A new one. */
    g_autoptr(OvParameter) late = ov_parameter_new("view-pick", &error);
    EXPECT_EQ(late, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
    EXPECT_STREQ(error->message, "the parameter service com.orvo.ParamStore1 is not on the bus");
}

} // namespace
