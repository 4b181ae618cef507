/* The data points of a manual calibration and the one open target. */
#include <gtest/gtest.h>

#include "workflow/manual/calibration_session.h"

namespace {

// Checks the bookkeeping of a calibration session by making its calls and then reading its fields
// directly. A data point takes three steps in a fixed order: set a target, record a PTZ position
// for it, commit. Between the last two steps the point is pending: on_target is set and the
// position sits in pending_pan and pending_tilt. The tests walk through this cycle, leave steps
// out, repeat them or undo them, and check what survives. The fixture gives each test its own
// freshly reset session.
struct SessionTest : ::testing::Test {
    calibration_session *session = calibration_session_new();
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs and then passes null
        // to calibration_session_free.
        ASSERT_NE(session, nullptr);
        calibration_session_reset(session);
    }
    void TearDown() override { calibration_session_free(session); }
    // Runs one whole cycle, so afterwards the point is committed and no target is open. A failed
    // ASSERT returns from this helper only; the calling test carries on with the failure recorded.
    void add_point(gfloat x, gfloat y, gfloat pan, gfloat tilt)
    {
        calibration_session_set_target(session, x, y);
        ASSERT_TRUE(calibration_session_set_ptz_position(session, pan, tilt));
        ASSERT_TRUE(calibration_session_commit(session));
    }
};

TEST_F(SessionTest, NewSessionIsEmptyAndHasNoTarget)
{
    // Made separately because the fixture's session has already been through a reset; this one
    // shows the state that creation alone gives.
    g_autoptr(calibration_session) fresh = calibration_session_new();
    EXPECT_EQ(fresh->count, 0u);
    EXPECT_EQ(fresh->x, nullptr);
    EXPECT_EQ(fresh->pan, nullptr);
    EXPECT_FALSE(fresh->target_open);
    EXPECT_FALSE(fresh->on_target);
    gfloat x, y;
    EXPECT_FALSE(calibration_session_get_target(fresh, &x, &y));
}

TEST_F(SessionTest, PickingAgainReplacesTheOpenTargetInSinglePrecision)
{
    calibration_session_set_target(session, 0.5f, -0.25f);
    calibration_session_set_target(session, 0.1f, 0.2f);
    EXPECT_EQ(session->count, 0u);
    // 0.1 has no exact binary form, so the float widened to double differs from the double literal
    // 0.1, and comparing with that would fail.
    EXPECT_EQ(session->x[0], static_cast<double>(0.1f));
    EXPECT_EQ(session->y[0], static_cast<double>(0.2f));
    gfloat x, y;
    ASSERT_TRUE(calibration_session_get_target(session, &x, &y));
    EXPECT_EQ(x, 0.1f);
    EXPECT_EQ(y, 0.2f);
}

TEST_F(SessionTest, PendingPointIsCountedAndCommittedOnlyOnCommit)
{
    calibration_session_set_target(session, 0.5f, -0.25f);
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 30.0f, -20.0f));
    // The count rises when the position is recorded, not at the commit. Until then pan has no
    // entry for the point, so count alone does not tell how many committed positions can be read.
    EXPECT_EQ(session->count, 1u);
    EXPECT_EQ(session->pan, nullptr);
    EXPECT_EQ(session->pending_pan, 30.0);
    EXPECT_EQ(session->pending_tilt, -20.0);
    ASSERT_TRUE(calibration_session_commit(session));
    EXPECT_EQ(session->pan[0], 30.0);
    EXPECT_EQ(session->tilt[0], -20.0);
    EXPECT_FALSE(session->target_open);
    EXPECT_FALSE(session->on_target);
    EXPECT_EQ(session->count, 1u);
}

TEST_F(SessionTest, DroppingThePendingPointReopensTheTarget)
{
    add_point(0.0f, 0.0f, 10.0f, -40.0f);
    calibration_session_set_target(session, -0.75f, 0.5f);
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 1.0f, 2.0f));
    // Dropping a pending point takes back only its position: the count goes from 2 to 1, while the
    // target at index 1 stays and is open again.
    calibration_session_drop_last(session);
    EXPECT_EQ(session->count, 1u);
    EXPECT_FALSE(session->on_target);
    EXPECT_TRUE(session->target_open);
    gfloat x, y;
    ASSERT_TRUE(calibration_session_get_target(session, &x, &y));
    EXPECT_EQ(x, -0.75f);
    EXPECT_EQ(y, 0.5f);
    /* The reopened target can be confirmed again. */
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 3.0f, 4.0f));
    ASSERT_TRUE(calibration_session_commit(session));
    EXPECT_EQ(session->pan[1], 3.0);
    EXPECT_EQ(session->x[1], -0.75);
}

TEST_F(SessionTest, WithoutAnOpenTargetNothingChanges)
{
    add_point(0.0f, 0.0f, 10.0f, -40.0f);
    // The commit inside add_point closed the target, so there is nothing to attach this position
    // to.
    EXPECT_FALSE(calibration_session_set_ptz_position(session, 1.0f, 1.0f));
    EXPECT_FALSE(calibration_session_commit(session));
    EXPECT_EQ(session->count, 1u);
    EXPECT_EQ(session->pan[0], 10.0);
}

TEST_F(SessionTest, CommitWithoutARecordedPositionKeepsTheLastPoint)
{
    /* An open target that has no position yet must not overwrite the last committed point. */
    add_point(0.0f, 0.0f, 10.0f, -40.0f);
    calibration_session_set_target(session, 0.5f, 0.5f);
    // An open target is not enough for a commit; a position must have been recorded since, which
    // on_target shows.
    EXPECT_FALSE(calibration_session_commit(session));
    EXPECT_EQ(session->count, 1u);
    EXPECT_EQ(session->pan[0], 10.0);
    EXPECT_TRUE(session->target_open);
}

TEST_F(SessionTest, ResetAfterThreePointsEmptiesEverything)
{
    // Any value other than G_MAXUINT would do; it lets the check below see that reset changed the
    // field.
    session->camera = 2;
    add_point(0.1f, 0.1f, 1.0f, 1.0f);
    add_point(0.2f, 0.2f, 2.0f, 2.0f);
    add_point(0.3f, 0.3f, 3.0f, 3.0f);
    calibration_session_reset(session);
    EXPECT_EQ(session->count, 0u);
    EXPECT_EQ(session->x, nullptr);
    EXPECT_EQ(session->tilt, nullptr);
    EXPECT_EQ(session->camera, G_MAXUINT);
}

TEST_F(SessionTest, PickingWhileAPointIsPendingReplacesThePendingTarget)
{
    add_point(0.0f, 0.0f, 10.0f, -40.0f);
    calibration_session_set_target(session, 0.5f, 0.5f);
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 12.0f, -35.0f));
    // The new pick overwrites the target at index 1 instead of starting a third point, and the
    // recorded position stays. The commit below therefore pairs pan 12 with x -0.25.
    calibration_session_set_target(session, -0.25f, 0.75f);
    EXPECT_EQ(session->count, 2u);
    EXPECT_TRUE(session->on_target);
    EXPECT_TRUE(session->target_open);
    EXPECT_EQ(session->x[0], 0.0) << "the committed point keeps its target";
    EXPECT_EQ(session->x[1], -0.25);
    EXPECT_EQ(session->y[1], 0.75);
    gfloat x, y;
    ASSERT_TRUE(calibration_session_get_target(session, &x, &y));
    EXPECT_EQ(x, -0.25f);
    EXPECT_EQ(y, 0.75f);
    ASSERT_TRUE(calibration_session_commit(session));
    EXPECT_EQ(session->count, 2u);
    EXPECT_EQ(session->pan[0], 10.0);
    EXPECT_EQ(session->pan[1], 12.0);
    EXPECT_EQ(session->x[1], -0.25);
}

TEST_F(SessionTest, PendingPointIsTheOpenTarget)
{
    add_point(0.0f, 0.0f, 10.0f, -40.0f);
    calibration_session_set_target(session, 0.5f, -0.5f);
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 1.0f, 2.0f));
    gfloat x, y;
    // With a pending point the open target is at index count - 1, here 1; without one it is at
    // index count, as after a first pick, when count is 0 and the target is at index 0.
    ASSERT_TRUE(calibration_session_get_target(session, &x, &y));
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(y, -0.5f);
}

TEST_F(SessionTest, DroppingACommittedPointLetsTheNextOneTakeItsPlace)
{
    add_point(0.1f, 0.1f, 1.0f, -1.0f);
    add_point(0.2f, 0.2f, 2.0f, -2.0f);
    // Unlike a pending point, a committed one goes together with its target, so nothing is
    // reopened and a new pick is needed.
    calibration_session_drop_last(session);
    EXPECT_EQ(session->count, 1u);
    EXPECT_FALSE(session->target_open);
    EXPECT_FALSE(session->on_target);
    gfloat x, y;
    EXPECT_FALSE(calibration_session_get_target(session, &x, &y));
    add_point(0.3f, 0.3f, 3.0f, -3.0f);
    EXPECT_EQ(session->count, 2u);
    EXPECT_EQ(session->x[0], static_cast<double>(0.1f));
    // The third point reuses index 1, where 0.2 was, so the entries stay contiguous.
    EXPECT_EQ(session->x[1], static_cast<double>(0.3f));
    EXPECT_EQ(session->pan[1], 3.0);
    EXPECT_EQ(session->tilt[1], -3.0);
}

TEST_F(SessionTest, PositionsAreKeptInSinglePrecision)
{
    calibration_session_set_target(session, 0.0f, 0.0f);
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 33.1f, -38.7f));
    // 33.1 and -38.7 are inexact in binary, so they reveal the precision kept; values such as 30
    // or 0.5 would look the same in float and double.
    EXPECT_EQ(session->pending_pan, static_cast<double>(33.1f));
    EXPECT_EQ(session->pending_tilt, static_cast<double>(-38.7f));
    ASSERT_TRUE(calibration_session_commit(session));
    EXPECT_EQ(session->pan[0], static_cast<double>(33.1f));
    EXPECT_EQ(session->tilt[0], static_cast<double>(-38.7f));
}

TEST_F(SessionTest, ResetKeepsThePendingPositionButNothingElse)
{
    session->camera = 3;
    session->width = 800;
    session->height = 600;
    calibration_session_set_target(session, 0.5f, 0.5f);
    ASSERT_TRUE(calibration_session_set_ptz_position(session, 7.0f, -8.0f));
    calibration_session_reset(session);
    EXPECT_EQ(session->camera, G_MAXUINT);
    EXPECT_EQ(session->width, 0u);
    EXPECT_EQ(session->height, 0u);
    EXPECT_EQ(session->count, 0u);
    EXPECT_EQ(session->x, nullptr);
    EXPECT_EQ(session->y, nullptr);
    EXPECT_EQ(session->pan, nullptr);
    EXPECT_FALSE(session->on_target);
    EXPECT_FALSE(session->target_open);
    // The old position outlives the reset but belongs to no point, so the pending fields mean
    // something only while on_target is set.
    EXPECT_EQ(session->pending_pan, 7.0);
    EXPECT_EQ(session->pending_tilt, -8.0);
}

TEST_F(SessionTest, FreeingNothingIsHarmless)
{
    // There is nothing to assert: the test passes if the call returns.
    calibration_session_free(nullptr);
}

} // namespace
