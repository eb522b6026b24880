/*
 * Tests plat::CriticalSection: the same thread may enter it again, another thread gets in only
 * once every entry has been left, and it works with std::lock_guard.
 */
#include "platform/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A second thread's TryEnter fails while one of the two entries remains. After the last Leave it
// succeeds, and that thread leaves again so the section is not left held.
TEST(CriticalSection, IsReentrantAndExcludesOtherThreadsUntilFullyLeft) {
    plat::CriticalSection cs;
    cs.Enter();
    ASSERT_TRUE(cs.TryEnter());  // same thread: enters again
    cs.Leave();

    bool otherGotIt = true;
    std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt) << "still held once";

    cs.Leave();
    std::thread([&] {
        otherGotIt = cs.TryEnter();
        if (otherGotIt) cs.Leave();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(CriticalSection, SerialisesIncrementsFromManyThreads) {
    plat::CriticalSection cs;
    long counter = 0;
    std::thread threads[4];
    for (auto& t : threads) {
        t = std::thread([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard guard(cs);
                // The nested guard enters twice for each increment, so reentry is tested under
                // contention; 4 threads of 20000 increments each must give 80000.
                std::lock_guard nested(cs);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

}  // namespace
