// The service with the child programs it ships: a terminal bridged to a
// serial port through comtap, and to a telnet host through plink with the
// auto-login typing the login.
#include "bridge.h"
#include "support/peers.h"

namespace testsupport {
namespace {

using Children = BridgeTest;

TEST_F(Children, AComPortProfileBridgesTheTerminalToTheSerialPort) {
    PtyPair cable;
    std::string error;
    ASSERT_TRUE(cable.Start(&error)) << error;
    // The port as an administrator adds it to the serial device map.
    Set("HARDWARE\\DEVICEMAP\\SERIALCOMM", cable.portA().c_str(), "COM8");
    SetProfile(TerminalKey(), {{"Application", "comtap.exe"}, {"AppParameters", "COM8"}});
    plat::UniqueFd line = cable.OpenB();
    ASSERT_TRUE(line.valid());
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_GE(log_.WaitFor("Creating child process: '\"comtap.exe\" COM8'", 5000), 0);

    // Terminal to port: what the terminal types comes out of the cable.
    std::string atPort;
    uint32_t start = plat::GetTickCount();
    ASSERT_TRUE(t.Send("AT+GMI\r"));
    while (atPort.find("AT+GMI\r") == std::string::npos && plat::TickElapsed(plat::GetTickCount(), start) < 8000) {
        if (plat::WaitForSingle(line.get(), 200) != plat::WAIT_OBJECT_0) continue;
        char buf[256];
        ssize_t n = read(line.get(), buf, sizeof buf);
        if (n > 0) atPort.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(atPort, "AT+GMI\r");

    // Port to terminal.
    const std::string reply = "TARNWICK\r\nOK\r\n";
    ASSERT_EQ(write(line.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil(reply, 5000, &screen)) << screen;
}

TEST_F(Children, ATelnetProfileLogsInForTheUserWhoSeesTheShell) {
    TelnetServer host;
    std::string error;
    ASSERT_TRUE(host.Start(TelnetLogin{}, &error)) << error;
    SetProfile(TerminalKey(), {{"Application", "plink.exe"},
                               {"AppParameters", "-quitevent <QuitEventName> -telnet -P " +
                                                     std::to_string(host.port()) + " " + host.host()},
                               {"AutoLogin", "1"},
                               {"LoginPrompt", "login:"},
                               {"UserName", "tw"},
                               {"PasswordPrompt", "Password:"},
                               {"Password", "vk"},
                               {"ShellPrompt", ""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string screen;
    ASSERT_TRUE(t.ReadUntil("$ ", 20000, &screen)) << screen;
    EXPECT_NE(screen.find("Welcome tw"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("login:"), std::string::npos) << "the login exchange reached the terminal: " << screen;
    ASSERT_TRUE(t.Send("hello\r"));
    EXPECT_TRUE(t.ReadUntil("got:hello", 5000, &screen)) << screen;

    size_t from = log_.Size();
    EXPECT_EQ(StopService(5000), 0);
    EXPECT_GE(
        log_.WaitFor("TerminateChildProcess(" + TerminalKey() + "): Child process terminated by itself.\n", 1000, from),
        0)
        << "plink did not end on its quit event";
}

}  // namespace
}  // namespace testsupport
