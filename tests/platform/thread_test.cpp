/*
 * Tests plat::Thread: a started thread's WaitFd becomes signalled when it returns, ExitCode reads
 * STILL_ACTIVE until then and its return value after, and Join hands back that value and leaves
 * the handle invalid. Threads are started either from a lambda or from a plain function with a
 * void* argument. Requested stack sizes below Thread::StackFloor() are raised to it. Destroying a
 * Thread object does not stop the thread it started.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/event.h"
#include "platform/wait.h"
#include "platform/winerror.h"

namespace {

TEST(Thread, HandleBecomesSignalledWhenTheThreadEnds) {
    plat::Event go;
    ASSERT_EQ(plat::Event::Create(false, &go), 0u);
    plat::Thread t;
    ASSERT_EQ(plat::Thread::Start(
                  [&] {
                      (void)plat::WaitForSingle(go.WaitFd(), plat::INFINITE);
                      return 7u;
                  },
                  8192, &t),
              plat::ERROR_SUCCESS);
    // The thread is still blocked on go, so a 50 ms wait must time out.
    EXPECT_EQ(plat::WaitForSingle(t.WaitFd(), 50), plat::WAIT_TIMEOUT);
    EXPECT_EQ(t.ExitCode(), plat::STILL_ACTIVE);

    // A thread's end is waited on beside events, by priority order.
    plat::Event other;
    ASSERT_EQ(plat::Event::Create(false, &other), 0u);
    go.Set();
    // other is never set, so only the thread's end can wake this wait, and it reports index 1 of
    // the list.
    EXPECT_EQ(plat::WaitForMultiple({other.WaitFd(), t.WaitFd()}, 5000), plat::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(t.ExitCode(), 7u);
    uint32_t code = 0;
    t.Join(&code);
    EXPECT_EQ(code, 7u);
    // Join consumes the handle, so the object no longer refers to a thread.
    EXPECT_FALSE(t.valid());
}

TEST(Thread, PlainProcEntryReceivesItsArgument) {
    // Static, so the captureless lambda can reach it and still convert to the plain function
    // pointer Start takes.
    static std::atomic<int> seen{0};
    int value = 41;
    plat::Thread t;
    ASSERT_EQ(plat::Thread::Start(
                  [](void* arg) -> uint32_t {
                      seen = *static_cast<int*>(arg) + 1;
                      return 0;
                  },
                  &value, 0, &t),
              0u);
    t.Join();
    EXPECT_EQ(seen, 42);
}

TEST(Thread, StackSizesAreHonouredAboveASafeFloor) {
    struct Case {
        size_t requested;
        size_t atLeast;
    };
    const Case cases[] = {
        {1024, plat::Thread::StackFloor()},  // the session threads ask for 1 KiB
        {8192, plat::Thread::StackFloor()},  // the protocol thread asks for 8 KiB
        {4 * 1024 * 1024, 4 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        std::atomic<size_t> size{0};
        plat::Thread t;
        ASSERT_EQ(plat::Thread::Start(
                      [&] {
                          // Touching 16 KiB exceeds the 1 KiB and 8 KiB requests, so those cases
                          // run only because the floor raises their stacks.
                          volatile char scratch[16 * 1024];  // more than any request here
                          memset(const_cast<char*>(scratch), 1, sizeof scratch);
                          size = plat::CurrentThreadStackSize();
                          return static_cast<uint32_t>(scratch[100]);
                      },
                      c.requested, &t),
                  0u);
        t.Join();
        EXPECT_GE(size.load(), c.atLeast);
    }
    EXPECT_GE(plat::Thread::StackFloor(), 64u * 1024);
}

TEST(Thread, ClosingTheHandleOfARunningThreadLetsItFinish) {
    plat::Event go, done;
    ASSERT_EQ(plat::Event::Create(false, &go), 0u);
    ASSERT_EQ(plat::Event::Create(false, &done), 0u);
    {
        plat::Thread t;
        ASSERT_EQ(plat::Thread::Start(
                      [&] {
                          (void)plat::WaitForSingle(go.WaitFd(), plat::INFINITE);
                          done.Set();
                          return 0u;
                      },
                      0, &t),
                  0u);
    }  // handle closed while the thread waits
    // t was destroyed above, yet the thread must still wake here and set done.
    go.Set();
    EXPECT_EQ(plat::WaitForSingle(done.WaitFd(), 5000), plat::WAIT_OBJECT_0);
}

}  // namespace
