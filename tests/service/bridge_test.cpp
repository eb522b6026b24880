// The bridge end to end: quayterm terminals on a veth pair, twquaysrvc -a
// with real child programs, bytes both ways, sessions that outlive a
// disconnect, idle time-outs, quit events, the stop and the auto-login.
#include "bridge.h"

#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

using Bridge = BridgeTest;

TEST_F(Bridge, EveryByteValueCrossesBothWaysUnchanged) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string sent;
    // Four rounds make 1024 bytes. Rounds 0 and 2 count up from 0 to 255, and rounds 1 and 3 count
    // down from 255 to 0, so each value, NUL and 0xFF included, crosses with different neighbours.
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) sent += static_cast<char>(round % 2 ? 255 - b : b);
    ASSERT_TRUE(t.Send(sent));
    // Read stops at exactly sent.size() bytes, so extra bytes are left unread rather than
    // compared. A short screen after 15 s fails the comparison.
    EXPECT_EQ(t.Read(sent.size(), 15000), sent);
}

TEST_F(Bridge, ATerminalsOwnProfileWinsOverTheDefault) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    // Both profiles exist; the terminal's own key is its far MAC with dashes. Only its /bin/sh
    // child prints OWN, since the Default cat never writes before it is sent something.
    SetProfile(TerminalKey(), {{"Application", "/bin/sh"}, {"AppParameters", "-c \"printf OWN; exec cat\""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("OWN", 5000, &screen)) << screen;
}

// The child appends its pid to pids in the working folder, then blocks on read until the first
// terminal sends a line. It prints LATE one second later, while that terminal has already hung up.
// IdleTimeout 30 keeps the session through the disconnect.
TEST_F(Bridge, AReturningTerminalKeepsItsChildAndGetsWhatItWroteMeanwhile) {
    SetProfile(TerminalKey(), {{"Application", "/bin/sh"},
                               {"AppParameters", "-c \"echo $$ >> pids; read x; sleep 1; echo LATE; exec cat\""},
                               {"IdleTimeout", "30"}});
    ASSERT_TRUE(StartService());
    {
        Terminal first;
        ASSERT_TRUE(StartTerminal(&first));
        ASSERT_TRUE(first.Send("x\n"));
        ASSERT_TRUE(first.HangUp(10000));
    }
    // Waiting for the DISCONNECTED line makes sure the sleep below really falls in the time the
    // terminal is away.
    ASSERT_GE(log_.WaitFor("PPPOE_CONN_STATUS_IND: MAC=" + TerminalKey() + ", status: DISCONNECTED", 5000), 0);
    int pid = WaitForPid(dir_ / "pids", 1000);
    ASSERT_GT(pid, 0);
    plat::Sleep(1500);  // the child writes while its terminal is away
    Terminal second;
    ASSERT_TRUE(StartTerminal(&second));
    std::string screen;
    EXPECT_TRUE(second.ReadUntil("LATE\n", 5000, &screen)) << screen;
    ASSERT_TRUE(second.Send("again\n"));
    EXPECT_TRUE(second.ReadUntil("again\n", 5000, &screen)) << screen;
    // The pids file is appended to, so a second start of the shell would leave two lines here
    // instead of the one pid.
    EXPECT_EQ(FileText(dir_ / "pids"), std::to_string(pid) + "\n") << "the child was started again";
    EXPECT_TRUE(ProcessAlive(pid));
}

TEST_F(Bridge, IdleTimeoutsEndTheChildAtOrAfterTheDisconnect) {
    struct Case {
        const char* idle;
        int atLeastMs;
        int atMostMs;  // kKept: the child must still run after atLeastMs
    };
    constexpr int kKept = -1;
    // 0 keeps the session for ever; it comes last, as its session stays.
    constexpr Case kCases[] = {{"-1", 0, 1500}, {"2", 1000, 4500}, {"0", 4000, kKept}};
    ASSERT_TRUE(StartService());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.idle);
        // Each case has its own pid file, so a pid written in an earlier case is never read as
        // this one's.
        std::string pidFile = dir_ / (std::string("pid") + c.idle);
        SetProfile(TerminalKey(), {{"Application", "/bin/sh"},
                                   {"AppParameters", "-c \"echo $$ > " + pidFile + "; exec cat\""},
                                   {"IdleTimeout", c.idle}});
        Terminal t;
        ASSERT_TRUE(StartTerminal(&t));
        int pid = WaitForPid(pidFile, 5000);
        ASSERT_GT(pid, 0);
        // The mark is taken before the hang-up, so the waits below only match lines this case
        // produced.
        size_t from = log_.Size();
        ASSERT_TRUE(t.HangUp(10000));
        ASSERT_GE(log_.WaitFor("status: DISCONNECTED", 5000, from), 0);
        if (c.atMostMs == kKept) {
            // WaitGone gives -1 when the pid is still alive after atLeastMs, which is what a kept
            // session requires. A timeout of 0 then only checks lines already logged.
            EXPECT_EQ(WaitGone(pid, c.atLeastMs), -1) << "the child of a session kept for ever ended";
            EXPECT_LT(log_.WaitFor("FreeSession(" + TerminalKey() + "): Freed session", 0, from), 0);
            continue;
        }
        // The wait of 8000 ms is longer than any atMostMs, so a late end shows up as a measured
        // number rather than as -1.
        int gone = WaitGone(pid, 8000);
        EXPECT_GE(gone, c.atLeastMs);
        EXPECT_LE(gone, c.atMostMs);
        EXPECT_GE(log_.WaitFor("FreeSession(" + TerminalKey() + "): Freed session", 3000, from), 0);
    }
    // These look at the whole log with no mark. The -1 case must have ended at the disconnect, and
    // some case must have ended through the session thread's idle timeout.
    EXPECT_GE(log_.WaitFor("HandleDisconnected(" + TerminalKey() + "): TERMINATING SESSION DUE TO IDLE TIMEOUT -1", 0),
              0);
    EXPECT_GE(log_.WaitFor("ThreadSession(): IDLE TIMEOUT - DISCONNECTING DEVICE!!!", 0), 0);
}

TEST_F(Bridge, AChildAskedToQuitEndsItselfAndOneWithoutAQuitEventIsTerminated) {
    struct Case {
        std::string application, parameters;
        const char* endLine;
        bool marked;
    };
    const Case kCases[] = {
        {QUIT_CHILD_PATH, "-quitevent <QuitEventName>", "Child process terminated by itself.", true},
        {"/bin/cat", "", "Child process terminated.", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.application);
        // The mark is removed each round, so a QUIT left by the first case cannot make the second
        // pass. The variable is set before the service starts, so the child sees it.
        std::string mark = dir_ / "quit-mark";
        unlink(mark.c_str());
        setenv("QUIT_CHILD_MARK", mark.c_str(), 1);
        SetProfile(TerminalKey(), {{"Application", c.application}, {"AppParameters", c.parameters}});
        ASSERT_TRUE(StartService());
        Terminal t;
        ASSERT_TRUE(StartTerminal(&t));
        ASSERT_TRUE(t.Send("ping\n"));
        ASSERT_TRUE(t.ReadUntil("ping\n", 5000));
        size_t from = log_.Size();
        // The stop is timed too: it must return within 3 s whether the child ends itself or has to
        // be terminated.
        uint32_t start = plat::GetTickCount();
        EXPECT_EQ(StopService(5000), 0);
        EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), start), 3000u);
        EXPECT_GE(log_.WaitFor("TerminateChildProcess(" + TerminalKey() + "): " + c.endLine + "\n", 1000, from), 0);
        // The quit event is signalled only for the child that asked for one through
        // <QuitEventName>. The plain cat gets no signal and is terminated instead.
        EXPECT_EQ(log_.WaitFor("Signalling quit-event", 0, from) >= 0, c.marked);
        EXPECT_EQ(FileText(mark) == "QUIT", c.marked);
        unsetenv("QUIT_CHILD_MARK");
        service_.process.Close();
    }
}

TEST_F(Bridge, AStopEndsEveryChildAndWhatItStartedBeforeTheLoopReturns) {
    // The shell starts sleep in the background and records that pid in gpid and its own in pid.
    // exec then turns the shell into cat under the same pid.
    SetProfile("Default", {{"Application", "/bin/sh"},
                           {"AppParameters", "-c \"sleep 1000 & echo $! > gpid; echo $$ > pid; exec cat\""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    int child = WaitForPid(dir_ / "pid", 5000);
    int grandchild = WaitForPid(dir_ / "gpid", 5000);
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(StopService(10000), 0);
    // These checks run right after StopService returns, so the child and the grandchild must
    // already be gone by then.
    EXPECT_FALSE(ProcessAlive(child));
    EXPECT_FALSE(ProcessAlive(grandchild)) << "the child's own child outlived the service";
    EXPECT_GE(log_.WaitFor("DoSwitcherLoop(): Returning...\n", 1000), 0);
    EXPECT_GE(log_.WaitFor("ShutdownAllSessions(): All sessions freed.\n", 0), 0);
}

TEST_F(Bridge, AChildThatEndsByItselfTakesWhatItStartedWithIt) {
    // The child exits 0 on its own once a line arrives; its background sleep is the process that
    // must not survive it.
    SetProfile("Default",
               {{"Application", "/bin/sh"}, {"AppParameters", "-c \"sleep 1000 & echo $! > gpid; read x; exit 0\""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    int grandchild = WaitForPid(dir_ / "gpid", 5000);
    ASSERT_GT(grandchild, 0);
    size_t from = log_.Size();
    ASSERT_TRUE(t.Send("x\n"));
    ASSERT_GE(
        log_.WaitFor("TerminateChildProcess(" + TerminalKey() + "): Child process terminated by itself.\n", 5000, from),
        0);
    EXPECT_GE(WaitGone(grandchild, 3000), 0) << "what the child started outlived it";
    // A grandchild that outlived the failed check is killed, so it does not outlast the test.
    if (ProcessAlive(grandchild)) kill(grandchild, SIGKILL);
}

TEST_F(Bridge, WhatAChildWritesJustBeforeItEndsReachesTheTerminal) {
    // More than the channel's transmit room: the child has ended long before
    // the terminal has it all.
    SetProfile("Default", {{"Application", "/bin/sh"},
                           {"AppParameters", "-c \"head -c 20000 /dev/zero | tr '\\0' x; printf END\""},
                           {"IdleTimeout", "0"}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("END", 10000, &screen)) << screen.size() << " bytes arrived";
    // The first 20003 bytes must match exactly, which catches lost, repeated or reordered data,
    // not only a missing END.
    EXPECT_EQ(screen.substr(0, 20003), std::string(20000, 'x') + "END");
}

TEST_F(Bridge, TheAutoLoginTypesTheLoginAndTheTerminalSeesOnlyWhatFollows) {
    // The C++ literal here is a backslash followed by n, two characters in the stored value, not a
    // newline byte.
    SetAutoLoginProfile("\\n");
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    EXPECT_GE(log_.WaitFor("ScanLine() - '[tw/vk] $ ' found", 5000), 0);
    ASSERT_TRUE(t.Send("hello\n"));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("hello\n", 5000, &screen)) << screen;
    // The screen must hold only the echo. The login and password prompts and the [tw/vk] line
    // would appear here if the login exchange leaked through.
    EXPECT_EQ(screen, "hello\n") << "the login exchange must not reach the terminal";
}

TEST(ServiceEntry, DashAInAnyCaseSelectsTheConsoleAndAnythingElseTheServiceDispatcher) {
    TempDir dir;
    ScopedRunDir run;
    setenv("TWQUAY_REGISTRY", (dir / "registry.db").c_str(), 1);
    struct Case {
        const char* args;
        bool console;
    };
    // Only -a and -A select the console. An empty argument, another flag, or "a" without the dash
    // go to the dispatcher.
    constexpr Case kCases[] = {{"-a", true}, {"-A", true}, {"", false}, {"-x", false}, {"a", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        DebugMonitor log;
        std::string error;
        ASSERT_TRUE(log.Start(&error)) << error;
        plat::ChildProcess p;
        ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + TWQUAYSRVC_PATH + "\" " + c.args, "", &p), 0u);
        // Standard input is closed so the process reads end-of-file. Output is then read until the
        // pipe ends, before the wait for exit.
        p.stdinWrite.reset();
        std::string out;
        char buf[256];
        size_t got;
        while (plat::PipeRead(p.stdoutRead.get(), buf, sizeof buf, &got) == 0) out.append(buf, got);
        ASSERT_EQ(plat::WaitForSingle(p.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
        EXPECT_EQ(p.process.ExitCode(), 1u) << "no configuration, or no service control manager";
        if (c.console) {
            EXPECT_EQ(out.rfind("Tarnwick QUAY Service\n\nApplication mode.\n", 0), 0u) << out;
            // The registry store in this fresh folder has no keys, so the console path fails on
            // the missing global configuration and exits with 1.
            EXPECT_GE(log.WaitFor("Could not open global configuration "
                                  "(path:'SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters')!\n",
                                  2000),
                      0);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_GE(log.WaitFor("Calling StartServiceCtrlDispatcher()...\n", 2000), 0);
            EXPECT_GE(log.WaitFor("The function StartServiceCtrlDispatcher() failed! Error:1063\n", 2000), 0);
        }
    }
    unsetenv("TWQUAY_REGISTRY");
}

}  // namespace
}  // namespace testsupport
