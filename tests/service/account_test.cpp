// ChildAccount: every child runs as that account, with its groups and its
// HOME, USER and LOGNAME, in its working folder; its quit event belongs to
// that account alone. An account that cannot be used is logged and ends the
// session, and the terminal is disconnected. The account is a real one,
// made for the test with useradd.
#include <sys/stat.h>

#include "bridge.h"
#include "platform/process.h"
#include "support/peers.h"

namespace testsupport {
namespace {

class ChildAccount : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        if (HasFatalFailure()) return;
        name_ = "twqt" + std::to_string(getpid() % 100000);
        home_ = dir_ / "home";
        (void)RunCommand("/usr/sbin/userdel " + name_ + " 2>/dev/null");
        ASSERT_EQ(RunCommand("/usr/sbin/useradd --system --no-create-home --home-dir " + home_ +
                             " --shell /usr/sbin/nologin -G dialout " + name_),
                  0);
        made_ = true;
        ASSERT_EQ(plat::LookupAccount(name_, &account_), 0u);
        // Its working folder: its own, and a way through ours to it.
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(chown(home_.c_str(), account_.uid, account_.gid), 0);
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    }
    void TearDown() override {
        BridgeTest::TearDown();
        if (made_) (void)RunCommand("/usr/sbin/userdel " + name_);
    }

    std::string name_, home_;
    plat::Account account_;
    bool made_ = false;
};

TEST_F(ChildAccount, TheChildRunsAsTheAccountInItsFolderAndItsQuitEventIsItsAlone) {
    SetGlobal("ChildAccount", name_);
    SetProfile(TerminalKey(), {{"Application", "/bin/sh"},
                               {"AppParameters", "-c \"id -u; id -G; echo $HOME $USER $LOGNAME; pwd; exec " +
                                                     std::string(QUIT_CHILD_PATH) + " -quitevent <QuitEventName>\""},
                               {"AppDirectory", home_}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string groups;
    for (gid_t g : account_.groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    const std::string want = std::to_string(account_.uid) + "\n" + groups + "\n" + home_ + " " + name_ + " " + name_ +
                             "\n" + home_ + "\nREADY ";
    std::string screen;
    ASSERT_TRUE(t.ReadUntil("READY ", 10000, &screen)) << screen;
    EXPECT_EQ(screen.substr(0, want.size()), want);
    EXPECT_NE(groups.find(" 20"), std::string::npos) << "dialout (20) is among the account's groups: " << groups;

    // The quit event is the account's, and no one else's.
    int events = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "run/events")) {
        if (e.path().filename().string().rfind("ev.EventTwQuaySrvcQuit_", 0) != 0) continue;
        ++events;
        struct stat st {};
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, account_.uid);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(events, 1);

    // The child, as that account, opened it and ends when it is set.
    size_t from = log_.Size();
    EXPECT_EQ(StopService(10000), 0);
    EXPECT_GE(
        log_.WaitFor("TerminateChildProcess(" + TerminalKey() + "): Child process terminated by itself.\n", 2000, from),
        0)
        << "the child did not end on its quit event";
}

TEST_F(ChildAccount, AComPortProfileReachesItsPortThroughTheAccountsGroupDialout) {
    PtyPair cable;
    std::string error;
    ASSERT_TRUE(cable.Start(&error)) << error;
    // The port as a serial port's device is: root's, read and written by
    // group dialout, by no one else.
    std::string port = std::filesystem::canonical(cable.portA()).string();
    ASSERT_EQ(chown(port.c_str(), 0, 20), 0);
    ASSERT_EQ(chmod(port.c_str(), 0660), 0);
    SetGlobal("ChildAccount", name_);
    SetProfile(TerminalKey(), {{"Application", "comtap.exe"}, {"AppParameters", port}, {"AppDirectory", home_}});
    plat::UniqueFd line = cable.OpenB();
    ASSERT_TRUE(line.valid());
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_GE(log_.WaitFor("Creating child process: '\"comtap.exe\" " + port + "'", 5000), 0);

    std::string atPort;
    uint32_t start = plat::GetTickCount();
    ASSERT_TRUE(t.Send("ATI\r"));
    while (atPort.find("ATI\r") == std::string::npos && plat::TickElapsed(plat::GetTickCount(), start) < 8000) {
        if (plat::WaitForSingle(line.get(), 200) != plat::WAIT_OBJECT_0) continue;
        char buf[256];
        ssize_t n = read(line.get(), buf, sizeof buf);
        if (n > 0) atPort.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(atPort, "ATI\r");
    const std::string reply = "OK\r\n";
    ASSERT_EQ(write(line.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil(reply, 5000, &screen)) << screen;
    std::vector<int> comtaps = ChildrenOf(service_.process.pid(), "comtap");
    ASSERT_EQ(comtaps.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(comtaps[0])).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account_.uid) << "comtap runs as the account";
}

TEST_F(ChildAccount, AnAccountThatCannotBeUsedIsLoggedAndEndsTheSession) {
    SetGlobal("ChildAccount", "no-such-account-twq");
    SetProfile(TerminalKey(), {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    size_t from = 0;
    ASSERT_TRUE(StartTerminal(&t, &from));
    EXPECT_GE(log_.WaitFor("LaunchChildProcess(" + TerminalKey() +
                               "): Could not prepare the child account 'no-such-account-twq', Error:1332\n",
                           5000, from),
              0);
    EXPECT_GE(log_.WaitFor("FreeSession(" + TerminalKey() + ")", 5000, from), 0);
    EXPECT_TRUE(t.Ended(10000)) << "the terminal was left connected without a program";
    EXPECT_TRUE(log_.Matching("Creating child process").empty()) << "a child was started anyway";
}

}  // namespace
}  // namespace testsupport
