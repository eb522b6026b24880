/*
 * Tests plat::Event, an object with a set and a clear state that is waited on through the
 * descriptor WaitFd returns, using WaitForSingle or WaitForMultiple. Events are unnamed or named.
 * A named event is shared by every holder of the name, including other processes reached through
 * platform_helper's wait-event and set-event, and the test expects it to disappear with its last
 * holder. EventFiles lists the events directory under the fixture's run directory, so tests can
 * check that no name file is left behind.
 */
#include "platform/event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/rundir.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

using plat::Event;

class EventTest : public testing::Test {
  protected:
    testsupport::ScopedRunDir runDir_;

    std::vector<std::string> EventFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload gives an empty range instead of throwing when the directory is
        // missing. So "no event files" holds both before the directory exists and after it is
        // emptied.
        for (auto& e : std::filesystem::directory_iterator(runDir_.path() + "/events", ec))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// The same checks run on an unnamed and on a named event.
struct Kind {
    const char* label;
    // Creates into the given Event and returns the error code, so one loop body can check both
    // kinds.
    std::function<uint32_t(Event*)> make;
};

// Four threads each wait up to five seconds on the same event. A single Set must wake all four and
// leave the event set.
TEST_F(EventTest, ManualResetStaysSetForEveryWaiterUntilReset) {
    const Kind kinds[] = {
        {"unnamed", [](Event* e) { return Event::Create(false, e); }},
        {"named", [](Event* e) { return Event::CreateNamed("StaysSet", false, e); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.label);
        Event ev;
        ASSERT_EQ(kind.make(&ev), plat::ERROR_SUCCESS);
        EXPECT_FALSE(ev.IsSet());
        // A zero timeout only polls: a clear event answers WAIT_TIMEOUT at once.
        EXPECT_EQ(plat::WaitForSingle(ev.WaitFd(), 0), plat::WAIT_TIMEOUT);

        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                if (plat::WaitForSingle(ev.WaitFd(), 5000) == plat::WAIT_OBJECT_0) ++woken;
            });
        }
        ASSERT_TRUE(ev.Set());
        ASSERT_TRUE(ev.Set());  // setting twice changes nothing
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken, 4);
        EXPECT_TRUE(ev.IsSet()) << "waking the waiters must not reset it";
        EXPECT_EQ(plat::WaitForSingle(ev.WaitFd(), 0), plat::WAIT_OBJECT_0);

        ASSERT_TRUE(ev.Reset());
        EXPECT_FALSE(ev.IsSet());
        // After Reset, a 20 ms wait must time out, so the reset reaches the descriptor as well as
        // IsSet.
        EXPECT_EQ(plat::WaitForSingle(ev.WaitFd(), 20), plat::WAIT_TIMEOUT);
        ASSERT_TRUE(ev.Reset());  // resetting a clear event is fine
    }
}

TEST_F(EventTest, InitialStateIsHonoured) {
    Event a, b;
    ASSERT_EQ(Event::Create(true, &a), plat::ERROR_SUCCESS);
    ASSERT_EQ(Event::CreateNamed("InitiallySet", true, &b), plat::ERROR_SUCCESS);
    EXPECT_TRUE(a.IsSet());
    EXPECT_TRUE(b.IsSet());
}

// With events 1 and 3 set, the result is WAIT_OBJECT_0 + 1, the lowest set index. Setting 0 as
// well moves it to WAIT_OBJECT_0 + 0.
TEST_F(EventTest, WaitReportsTheLowestSignalledIndex) {
    Event ev[4];
    for (auto& e : ev) ASSERT_EQ(Event::Create(false, &e), plat::ERROR_SUCCESS);
    int fds[4] = {ev[0].WaitFd(), ev[1].WaitFd(), ev[2].WaitFd(), ev[3].WaitFd()};

    ev[3].Set();
    ev[1].Set();
    EXPECT_EQ(plat::WaitForMultiple(fds, plat::INFINITE), plat::WAIT_OBJECT_0 + 1);
    ev[0].Set();
    EXPECT_EQ(plat::WaitForMultiple(fds, 0), plat::WAIT_OBJECT_0 + 0);
    for (auto& e : ev) e.Reset();

    // With every event clear, a 60 ms wait must time out and take at least 60 ticks, so it really
    // waits rather than returning early.
    uint32_t t0 = plat::GetTickCount();
    EXPECT_EQ(plat::WaitForMultiple(fds, 0), plat::WAIT_TIMEOUT);
    EXPECT_EQ(plat::WaitForMultiple(fds, 60), plat::WAIT_TIMEOUT);
    EXPECT_GE(plat::TickElapsed(plat::GetTickCount(), t0), 60u);

    // Sets event 2 from another thread after 30 ms, while the main thread is already in a wait of
    // up to five seconds, so the wait must end with index 2.
    std::thread setter([&] {
        plat::Sleep(30);
        ev[2].Set();
    });
    EXPECT_EQ(plat::WaitForMultiple(fds, 5000), plat::WAIT_OBJECT_0 + 2);
    setter.join();
}

// err receives the reason for WAIT_FAILED. A negative or unopened descriptor gives
// ERROR_INVALID_HANDLE, and an empty set gives ERROR_INVALID_PARAMETER.
TEST_F(EventTest, WaitRejectsBadHandleSets) {
    uint32_t err = 0;
    EXPECT_EQ(plat::WaitForMultiple({-1}, 0, &err), plat::WAIT_FAILED);
    EXPECT_EQ(err, plat::ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat::WaitForMultiple(std::span<const int>{}, 0, &err), plat::WAIT_FAILED);
    EXPECT_EQ(err, plat::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat::WaitForMultiple({1000000}, 0, &err), plat::WAIT_FAILED);  // not open
    EXPECT_EQ(err, plat::ERROR_INVALID_HANDLE);
}

TEST_F(EventTest, NamedEventSetInOneProcessWakesAWaiterInAnother) {
    Event quit;
    ASSERT_EQ(Event::CreateNamed("EventTwQuaySrvcQuit_12345", false, &quit), plat::ERROR_SUCCESS);

    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(
                  std::string("\"") + HELPER_PATH + "\" wait-event EventTwQuaySrvcQuit_12345 10000", "", &child),
              plat::ERROR_SUCCESS);
    char line[16] = {};
    size_t got = 0;
    // Reading at most sizeof line - 1 bytes keeps a zero at the end, so the data compares as a C
    // string.
    ASSERT_EQ(plat::PipeRead(child.stdoutRead.get(), line, sizeof line - 1, &got), 0u);
    // The child prints "opened" once it holds the event, so the Set below cannot come before the
    // event exists in the child. A Set made before its wait still counts, because the event stays
    // set.
    ASSERT_STREQ(line, "opened\n");

    EXPECT_EQ(plat::WaitForSingle(child.process.WaitFd(), 100), plat::WAIT_TIMEOUT)
        << "the child must keep waiting while the event is clear";
    quit.Set();
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 0u) << "the child saw the event set";

    // And the other way: the child sets, we see it.
    quit.Reset();
    // quit was reset just before, so the wait below can end only through this child's Set.
    plat::ChildProcess setter;
    ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + HELPER_PATH + "\" set-event EventTwQuaySrvcQuit_12345", "",
                                         &setter),
              plat::ERROR_SUCCESS);
    EXPECT_EQ(plat::WaitForSingle(quit.WaitFd(), 5000), plat::WAIT_OBJECT_0);
}

// wait-event exits with 1 when its 100 ms wait times out; the outer five-second wait only bounds
// the test.
TEST_F(EventTest, ChildWaitTimesOutWhileTheEventStaysClear) {
    Event quit;
    ASSERT_EQ(Event::CreateNamed("NeverSet", false, &quit), plat::ERROR_SUCCESS);
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + HELPER_PATH + "\" wait-event NeverSet 100", "", &child),
              plat::ERROR_SUCCESS);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 1u);
}

TEST_F(EventTest, NamedEventVanishesWhenTheLastHolderClosesIt) {
    Event creator, opener;
    bool existed = true;
    ASSERT_EQ(Event::CreateNamed("Shared", false, &creator, &existed), plat::ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    ASSERT_EQ(Event::OpenNamed("Shared", &opener), plat::ERROR_SUCCESS);

    Event second;  // creating an existing name opens it and shares its state
    ASSERT_EQ(Event::CreateNamed("Shared", true, &second, &existed), plat::ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(second.IsSet()) << "the initial state of an existing event is ignored";
    opener.Set();
    EXPECT_TRUE(creator.IsSet());
    EXPECT_TRUE(second.IsSet());

    creator.Close();  // others still hold it: the name stays
    Event again;
    // The "Global\\" prefix is accepted and names the same event as the bare name; it still sees
    // the set made through opener.
    ASSERT_EQ(Event::OpenNamed("Global\\Shared", &again), plat::ERROR_SUCCESS);
    EXPECT_TRUE(again.IsSet());

    again.Close();
    second.Close();
    opener.Close();
    Event gone;
    // Once the last of the four holders closes, opening must fail with ERROR_FILE_NOT_FOUND and no
    // file may remain in the events directory.
    EXPECT_EQ(Event::OpenNamed("Shared", &gone), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(EventFiles().empty());

    // A fresh event of the same name starts clear.
    Event fresh;
    ASSERT_EQ(Event::CreateNamed("Shared", false, &fresh), plat::ERROR_SUCCESS);
    EXPECT_FALSE(fresh.IsSet());
}

// A FIFO named ev.Stale plays the file of a holder that ended without closing. OpenNamed must
// treat it as absent, and the test expects the file to be removed.
TEST_F(EventTest, NameLeftByACrashedHolderCountsAsAbsent) {
    ASSERT_EQ(plat::MakeDirectories(runDir_.path() + "/events", 0755), 0u);
    ASSERT_EQ(mkfifo((runDir_.path() + "/events/ev.Stale").c_str(), 0600), 0);
    Event ev;
    EXPECT_EQ(Event::OpenNamed("Stale", &ev), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(EventFiles().empty());
}

// Every refused name must leave ev invalid and no file behind, and OpenNamed must refuse it with
// the same code. A name of exactly kMaxNameLength is accepted; one character more gives
// ERROR_FILENAME_EXCED_RANGE.
TEST_F(EventTest, BadNamesAreRefusedAndCreateNothing) {
    struct Case {
        std::string name;
        uint32_t error;
    };
    const Case cases[] = {
        {"", plat::ERROR_INVALID_NAME},
        {"Global\\", plat::ERROR_INVALID_NAME},
        {"a/b", plat::ERROR_INVALID_NAME},
        {"..", plat::ERROR_SUCCESS},  // an ordinary name here, kept inside the directory
        {std::string(Event::kMaxNameLength, 'x'), plat::ERROR_SUCCESS},
        {std::string(Event::kMaxNameLength + 1, 'x'), plat::ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        // Only the first 20 characters go into the trace, so the long-name cases stay readable.
        SCOPED_TRACE(c.name.substr(0, 20));
        Event ev;
        EXPECT_EQ(Event::CreateNamed(c.name.c_str(), false, &ev), c.error);
        EXPECT_EQ(ev.valid(), c.error == plat::ERROR_SUCCESS);
        // Closing before listing extends the check to the accepted names: their files must go with
        // their only holder.
        ev.Close();
        EXPECT_TRUE(EventFiles().empty());
        Event opened;
        if (c.error != plat::ERROR_SUCCESS) {
            EXPECT_EQ(Event::OpenNamed(c.name.c_str(), &opened), c.error);
        }
    }
    Event ev;
    // A null name is refused with the same code as an empty one.
    EXPECT_EQ(Event::CreateNamed(nullptr, false, &ev), plat::ERROR_INVALID_NAME);
}

}  // namespace
