/*
 * Checks the 32-bit millisecond tick helpers. TickElapsed is expected to give now minus then
 * modulo 2^32, and TickReached to compare against a deadline across the wrap. A tick offset pushes
 * the live clock through its wrap without a jump. The live tick must follow real sleeps, and
 * WallSeconds must match time().
 */
#include "platform/tick.h"

#include <gtest/gtest.h>

#include "platform/lock.h"

namespace {

struct TickCase {
    uint32_t now, then, elapsed;
};

// Each elapsed value is now minus then modulo 2^32: 5 - 0xFFFFFFFB wraps to 10, and 0x7FFFFFFF -
// 0xFFFFFFFF gives 0x80000000, half the range.
constexpr TickCase kTickCases[] = {
    {1000, 0, 1000},
    {5, 0xFFFFFFFBu, 10},  // across the wrap
    {0, 0xFFFFFFFFu, 1},   // the wrap itself
    {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u},
    {42, 42, 0},
};

TEST(Tick, ElapsedIsCorrectAcrossTheWrap) {
    for (const TickCase& c : kTickCases) {
        SCOPED_TRACE(testing::Message() << c.now << " - " << c.then);
        EXPECT_EQ(plat::TickElapsed(c.now, c.then), c.elapsed);
    }
    // 3 lies 0x13 ticks past 0xFFFFFFF0, so that deadline is reached; with the two swapped, the
    // deadline is still 0x13 ticks ahead.
    EXPECT_TRUE(plat::TickReached(3, 0xFFFFFFF0u));   // deadline before the wrap, now after
    EXPECT_FALSE(plat::TickReached(0xFFFFFFF0u, 3));  // deadline after the wrap, now before
}

TEST(Tick, OffsetRunsTheClockThroughTheWrapWithoutAJump) {
    uint32_t raw = plat::GetTickCount();
    plat::SetTickCountOffset(0xFFFFFFFFu - raw - 20);  // 20 ms before the wrap
    uint32_t before = plat::GetTickCount();
    plat::Sleep(60);
    uint32_t after = plat::GetTickCount();
    // Reset so the tests that follow read the raw tick again.
    plat::SetTickCountOffset(0);
    EXPECT_LT(after, before) << "the tick should have wrapped";
    EXPECT_GE(plat::TickElapsed(after, before), 60u);
    // The one-second ceiling catches a jump of the clock at the wrap, not merely a slow sleep.
    EXPECT_LT(plat::TickElapsed(after, before), 1000u);
}

TEST(Tick, FollowsTheMonotonicClockAndWallSecondsFollowTime) {
    uint32_t t0 = plat::GetTickCount();
    plat::Sleep(50);
    uint32_t dt = plat::TickElapsed(plat::GetTickCount(), t0);
    EXPECT_GE(dt, 50u);
    EXPECT_LT(dt, 1000u);
    int64_t now = plat::WallSeconds();
    // One second of slack, since the two reads may straddle a second boundary.
    EXPECT_LE(std::abs(now - static_cast<int64_t>(::time(nullptr))), 1);
}

}  // namespace
