/*
 * Switching the debug categories at run time with "setDynamicSyslogDebug", through the
 * dispatcher, and what that does to the flags the guarded log lines test.
 */
#include <string>

#include <gtest/gtest.h>

#include "api/dispatch.h"
#include "calibration_api_texts.h"
#include "api/api_version.h"
#include "log/debug_categories.h"

namespace {

// Each test sends request texts through the dispatcher and checks two things: the reply, compared
// as whole text, and the flag word read back with debug_categories(). set_debug pastes its value
// into the request as raw JSON, so callers supply the quotes; done and refused build the replies
// to expect. The flag word outlives a test and the names toggle, so what a request does depends on
// those before it. The fixture therefore clears the flags on both sides of a test.
std::string set_debug(const std::string &value_member, const std::string &context = "dbg")
{
    std::string request = R"({"apiVersion": "1.0", "context": ")" + context +
                          R"(", "method": "setDynamicSyslogDebug", "params": {"value": )" +
                          value_member + "}}";
    g_autofree gchar *response = get_positioning_calibration_response(request.c_str());
    // The returned string copies the text before g_autofree releases the reply at the end of the
    // scope.
    return response;
}

std::string done(const std::string &context = "dbg")
{
    // Indentation and member order are part of the expected text. The context is inserted as it
    // stands, so it must hold nothing that JSON would escape.
    return "{\n"
           "  \"apiVersion\": \"1.0\",\n"
           "  \"context\": \"" +
           context +
           "\",\n"
           "  \"method\": \"setDynamicSyslogDebug\",\n"
           "  \"data\": {}\n"
           "}";
}

std::string refused(int code, const std::string &message)
{
    return calibration_api::error_reply("setDynamicSyslogDebug", code, message);
}

class debug_categories_api : public testing::Test {
protected:
    void SetUp() override
    {
        // The requests ask for 1.0; unless that version is registered, negotiation refuses them
        // before the handler runs.
        json_add_supported_api_version(1, 0);
        set_debug_category("None");
        // A flag left on would invert the outcome of a toggle, so a test does not start from
        // anything but zero.
        ASSERT_EQ(debug_categories(), 0);
    }
    void TearDown() override
    {
        set_debug_category("None");
        json_free_supported_api_versions();
    }
};

TEST_F(debug_categories_api, match_twice_switches_it_on_then_off)
{
    EXPECT_EQ(set_debug(R"("Match")", "first"), done("first"));
    EXPECT_EQ(debug_categories(), DEBUG_MATCH);
    EXPECT_EQ(set_debug(R"("Match")", "second"), done("second"));
    EXPECT_EQ(debug_categories(), 0);
}

TEST_F(debug_categories_api, each_name_toggles_its_own_bit)
{
    // The bits are literals, so renumbering a category fails here even if the DEBUG_ constants
    // change along with it.
    struct category {
        const char *name;
        gint bit;
    };
    const category categories[] = { { "ManualCalibration", 0x1 },
                                    { "CalibrationSession", 0x2 },
                                    { "AutoCalibration", 0x4 },
                                    { "Match", 0x8 } };
    // Mirrors the flag word by XOR: round 0 gives 0x1, 0x3, 0x7, 0xF and round 1 gives 0xE, 0xC,
    // 0x8, 0x0, so a name that touches a neighbour's bit shows at once.
    gint expected = 0;
    for (int round = 0; round < 2; round++) {
        for (const auto &c : categories) {
            SCOPED_TRACE(testing::Message() << c.name << " in round " << round);
            EXPECT_EQ(set_debug(std::string("\"") + c.name + "\""), done());
            expected ^= c.bit;
            EXPECT_EQ(debug_categories(), expected);
        }
    }
    EXPECT_EQ(expected, 0);
}

TEST_F(debug_categories_api, none_clears_every_category)
{
    for (const char *name : { R"("ManualCalibration")", R"("CalibrationSession")", R"("Match")" })
        ASSERT_EQ(set_debug(name), done());
    ASSERT_EQ(debug_categories(),
              DEBUG_MANUAL_CALIBRATION | DEBUG_CALIBRATION_SESSION | DEBUG_MATCH);

    EXPECT_EQ(set_debug(R"("None")"), done());
    EXPECT_EQ(debug_categories(), 0);
    // "None" is no toggle: sent a second time it still leaves zero, and the category sent after it
    // switches on as usual.
    EXPECT_EQ(set_debug(R"("None")"), done());
    EXPECT_EQ(debug_categories(), 0);
    EXPECT_EQ(set_debug(R"("AutoCalibration")"), done());
    EXPECT_EQ(debug_categories(), DEBUG_AUTO_CALIBRATION);
}

TEST_F(debug_categories_api, refusals_leave_the_flags_alone)
{
    auto with_value = [](const std::string &value_member) {
        return R"({"apiVersion": "1.0", "method": "setDynamicSyslogDebug", "params": {"value": )" +
               value_member + "}}";
    };
    auto invalid = [](const std::string &dumped_value) {
        return refused(1000, "Invalid value '" + dumped_value + "' for parameter 'value'");
    };
    const std::string not_text = refused(4002, "Invalid JSON input value type for key 'value'");
    const std::string no_value = refused(4001, "Failed to find key 'value' in JSON input");
    // Names must match exactly, in case and blanks, and a list in one string is no name. Non-text
    // values are type errors (4002), while a "params" that is not an object counts as lacking the
    // key (4001).
    const std::string requests[][2] = {
        { with_value(R"("match")"), invalid("match") },
        { with_value(R"("none")"), invalid("none") },
        { with_value(R"("ManualCalibration,Match")"), invalid("ManualCalibration,Match") },
        { with_value(R"("Match ")"), invalid("Match ") },
        { with_value(R"("")"), invalid("") },
        { with_value(R"("100%s%n")"), invalid("100%s%n") },
        { with_value(R"("Mätch")"), invalid("Mätch") },
        { with_value("8"), not_text },
        { with_value("null"), not_text },
        { with_value(R"(["Match"])"), not_text },
        { R"({"apiVersion": "1.0", "method": "setDynamicSyslogDebug", "params": {"Value": "Match"}})",
          no_value },
        { R"({"apiVersion": "1.0", "method": "setDynamicSyslogDebug", "params": {}})", no_value },
        { R"({"apiVersion": "1.0", "method": "setDynamicSyslogDebug", "params": "Match"})",
          no_value },
        { R"({"apiVersion": "1.0", "method": "setDynamicSyslogDebug", "value": "Match"})",
          refused(4001, "Failed to find key 'params' in JSON input") },
        /* Not negotiated: the handler never runs. */
        { R"({"apiVersion": "1.5", "method": "setDynamicSyslogDebug", "params": {"value": "Match"}})",
          refused(7000, "The requested API version is not supported by this implementation.") },
    };

    // One category stays on during the refusals so that a wrong clear shows as well as a wrong
    // toggle: from 0x2, a clear would give 0 and a toggled "Match" 0xA.
    ASSERT_EQ(set_debug(R"("CalibrationSession")"), done());
    for (const auto &r : requests) {
        SCOPED_TRACE(r[0]);
        g_autofree gchar *response = get_positioning_calibration_response(r[0].c_str());
        EXPECT_EQ(response, r[1]);
        EXPECT_EQ(debug_categories(), DEBUG_CALIBRATION_SESSION);
    }
}

} // namespace
