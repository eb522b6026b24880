// The terminal a child of the service has: none with pipes, whatever
// terminal the service itself was started from; a pseudo-terminal of its
// own when its profile asks for one, with echo, line ends and signal keys
// handled by the line discipline on the far side of the gateway.
#include "bridge.h"

namespace testsupport {
namespace {

class Terminals : public BridgeTest {
  protected:
    // twquaysrvc -a with a new pseudo-terminal as its controlling terminal,
    // as when an administrator starts it in a terminal window.
    bool StartServiceOnTerminal() {
        std::string cmd = std::string("\"") + TWQUAYSRVC_PATH + "\" -a";
        if (plat::CreateChildWithTerminal(cmd, dir_.path(), "vt100", &service_) != 0) return false;
        return log_.WaitFor("DECT DLL initialized!", 15000) >= 0;
    }
};

// A child that tells whether it leads a session of its own and whether it
// can open /dev/tty, then echoes.
const char* const kReportTerminal =
    "-c \"set -- $(cat /proc/$$/stat); [ $6 = $$ ] && echo session=own || echo session=inherited; "
    "if (: </dev/tty) 2>/dev/null; then echo devtty=opens; else echo devtty=fails; fi; exec cat\"";

TEST_F(Terminals, AChildOnPipesHasNoControllingTerminalAlsoWhenTheServiceWasStartedFromOne) {
    struct Case {
        const char* how;
        bool fromTerminal;
    };
    constexpr Case kCases[] = {{"service without a terminal", false}, {"service started from a terminal", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.how);
        SetProfile(TerminalKey(), {{"Application", "/bin/sh"}, {"AppParameters", kReportTerminal}});
        ASSERT_TRUE(c.fromTerminal ? StartServiceOnTerminal() : StartService());
        Terminal t;
        ASSERT_TRUE(StartTerminal(&t));
        std::string screen;
        EXPECT_TRUE(t.ReadUntil("devtty=", 5000, &screen)) << screen;
        EXPECT_TRUE(t.ReadUntil("\n", 1000, &screen));
        EXPECT_NE(screen.find("session=own\ndevtty=fails\n"), std::string::npos) << screen;
        EXPECT_EQ(StopService(5000), 0);
        service_.process.Close();
    }
}

TEST_F(Terminals, APseudoTerminalProfileGivesTheChildA24By80TerminalOfTheConfiguredType) {
    struct Case {
        const char* terminalType;  // nullptr: not in the profile
        const char* term;
    };
    constexpr Case kCases[] = {{nullptr, "vt100"}, {"xterm", "xterm"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.term);
        SetProfile(TerminalKey(), {{"Application", "/bin/sh"},
                                   {"AppParameters", "-c \"tty; stty size; echo TERM=$TERM; exec cat\""},
                                   {"PseudoTerminal", "1"}});
        if (c.terminalType != nullptr) SetProfile(TerminalKey(), {{"TerminalType", c.terminalType}});
        ASSERT_TRUE(StartService());
        Terminal t;
        ASSERT_TRUE(StartTerminal(&t));
        std::string screen;
        const std::string tail = std::string("\r\n24 80\r\nTERM=") + c.term + "\r\n";
        EXPECT_TRUE(t.ReadUntil(tail, 5000, &screen)) << screen;
        EXPECT_EQ(screen.rfind("/dev/pts/", 0), 0u) << screen;
        // The terminal's Enter is CR: the line discipline echoes the line,
        // ends it on the CR and shows every LF as CR LF.
        t.Clear();
        ASSERT_TRUE(t.Send("hello\r"));
        EXPECT_TRUE(t.ReadUntil("hello\r\nhello\r\n", 5000, &screen)) << screen;
        EXPECT_EQ(screen, "hello\r\nhello\r\n");
        EXPECT_EQ(StopService(5000), 0);
        service_.process.Close();
    }
}

TEST_F(Terminals, AnInteractiveShellOnAPseudoTerminalAnswersAndCtrlCEndsItsForegroundJob) {
    SetProfile(TerminalKey(), {{"Application", "/bin/sh"}, {"AppParameters", "-i"}, {"PseudoTerminal", "1"}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string screen;
    ASSERT_TRUE(t.ReadUntil("# ", 5000, &screen)) << screen;
    ASSERT_TRUE(t.Send("echo $((6 * 7))\r"));
    EXPECT_TRUE(t.ReadUntil("echo $((6 * 7))\r\n42\r\n", 5000, &screen)) << screen;
    t.Clear();
    ASSERT_TRUE(t.Send("sleep 30\r"));
    ASSERT_TRUE(t.ReadUntil("sleep 30\r\n", 5000, &screen)) << screen;
    plat::Sleep(300);  // the shell starts its job
    uint32_t start = plat::GetTickCount();
    ASSERT_TRUE(t.Send("\x03"));
    ASSERT_TRUE(t.Send("echo back\r"));
    EXPECT_TRUE(t.ReadUntil("back\r\n", 5000, &screen)) << screen;
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), start), 5000u) << "the job was not interrupted";
}

TEST_F(Terminals, TheAutoLoginTypesTheLoginIntoAPseudoTerminal) {
    // The user name and password end in the default CR, which the line
    // discipline turns into the end of the line the child reads.
    SetAutoLoginProfile("");
    SetProfile("Default", {{"PseudoTerminal", "1"}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    EXPECT_GE(log_.WaitFor("ScanLine() - '[tw/vk] $ ' found", 5000), 0);
    ASSERT_TRUE(t.Send("hello\r"));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("hello\r\nhello\r\n", 5000, &screen)) << screen;
    EXPECT_EQ(screen, "hello\r\nhello\r\n") << "the login exchange must not reach the terminal";
}

TEST_F(Terminals, WhatAChildOnAPseudoTerminalWritesJustBeforeItEndsReachesTheTerminal) {
    // Far more than the line discipline holds at a time, and more than the
    // channel's transmit room: most of it is still on its way when the
    // child has ended.
    SetProfile("Default", {{"Application", "/bin/sh"},
                           {"AppParameters", "-c \"head -c 20000 /dev/zero | tr '\\0' x; printf END\""},
                           {"PseudoTerminal", "1"},
                           {"IdleTimeout", "0"}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("END", 10000, &screen)) << screen.size() << " bytes arrived";
    EXPECT_EQ(screen.substr(0, 20003), std::string(20000, 'x') + "END");
}

}  // namespace
}  // namespace testsupport
