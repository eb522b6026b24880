// Nothing the service starts outlives it: after a kill -9 its children,
// even ones that never read their input, and what they started are gone
// within 2 s; and a start after an instance that died together with its
// warden ends what that instance left.
#include "bridge.h"

namespace testsupport {
namespace {

class Orphans : public BridgeTest {
  protected:
    // The child is a shell that leaves a grandchild and becomes `sleep
    // 1000`, neither reading its input; their pids in *child, *grandchild.
    void StartChildAndGrandchild(int* child, int* grandchild) {
        SetProfile("Default",
                   {{"Application", "/bin/sh"},
                    {"AppParameters", "-c \"sleep 1000 & echo $! > grandchild; echo $$ > child; exec sleep 1000\""},
                    {"IdleTimeout", "0"}});
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(StartTerminal(&terminal_));
        *child = WaitForPid(dir_ / "child", 5000);
        *grandchild = WaitForPid(dir_ / "grandchild", 5000);
        ASSERT_GT(*child, 0);
        ASSERT_GT(*grandchild, 0);
    }
    // The service's warden: its child named twquay-warden.
    int Warden() {
        std::vector<int> wardens = ChildrenOf(service_.process.pid(), "twquay-warden");
        return wardens.size() == 1 ? wardens[0] : 0;
    }

    Terminal terminal_;
};

TEST_F(Orphans, AServiceKilledWithSignal9LeavesNoChildAndNoGrandchildBehind) {
    int child = 0, grandchild = 0;
    ASSERT_NO_FATAL_FAILURE(StartChildAndGrandchild(&child, &grandchild));
    ASSERT_TRUE(ProcessAlive(child));
    ASSERT_TRUE(ProcessAlive(grandchild));
    const int warden = Warden();

    ASSERT_EQ(kill(service_.process.pid(), SIGKILL), 0);
    EXPECT_GE(WaitGone(child, 2000), 0) << "the child outlived the service";
    EXPECT_GE(WaitGone(grandchild, 2000), 0) << "the grandchild outlived the service";
    EXPECT_GE(WaitGone(warden, 2000), 0) << "the warden outlived its work";
}

TEST_F(Orphans, AStartEndsWhatAnInstanceThatDiedWithItsWardenLeft) {
    int child = 0, grandchild = 0;
    ASSERT_NO_FATAL_FAILURE(StartChildAndGrandchild(&child, &grandchild));
    int warden = Warden();
    ASSERT_GT(warden, 0) << "the service started no warden";
    ASSERT_EQ(kill(warden, SIGKILL), 0);
    ASSERT_GE(WaitGone(warden, 2000), 0);
    ASSERT_EQ(kill(service_.process.pid(), SIGKILL), 0);
    ASSERT_EQ(plat::WaitForSingle(service_.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    // The child had the parent-death signal; what it started had nobody.
    EXPECT_GE(WaitGone(child, 2000), 0);
    plat::Sleep(300);
    ASSERT_TRUE(ProcessAlive(grandchild)) << "the fixture needs a grandchild left behind";

    size_t from = log_.Size();
    std::string cmd = std::string("\"") + TWQUAYSRVC_PATH + "\" -a";
    ASSERT_EQ(plat::CreateChildWithPipes(cmd, dir_.path(), &service_), 0u);
    EXPECT_GE(log_.WaitFor("DoSwitcherLoop(): Ended 1 process group(s) left by an earlier instance.\n", 10000, from),
              0);
    EXPECT_GE(WaitGone(grandchild, 2000), 0) << "the next start left the grandchild running";
    EXPECT_GE(log_.WaitFor("DECT DLL initialized!", 15000, from), 0);
}

TEST_F(Orphans, AnOrderlyStopLeavesNoRecordsAndTheWardenEnds) {
    int child = 0, grandchild = 0;
    ASSERT_NO_FATAL_FAILURE(StartChildAndGrandchild(&child, &grandchild));
    int warden = Warden();
    ASSERT_GT(warden, 0);
    EXPECT_FALSE(FileText(dir_ / ("run/children/" + std::to_string(child))).empty()) << "the child's group is recorded";
    EXPECT_EQ(StopService(10000), 0);
    EXPECT_GE(WaitGone(child, 0), 0);
    EXPECT_GE(WaitGone(grandchild, 0), 0);
    EXPECT_GE(WaitGone(warden, 2000), 0) << "the warden outlived its service";
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run/children")) << "records of ended children were left";
}

}  // namespace
}  // namespace testsupport
