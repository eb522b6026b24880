// plink against real hosts on the loopback addresses: inetutils telnetd with
// a login, and socat as a raw TCP host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/event.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/peers.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

namespace {

// Wraps PLINK_PATH in double quotes so a path with spaces stays one word, then appends the
// arguments unchanged; callers build the whole option string themselves.
std::string Plink(const std::string& args) {
    return std::string("\"") + PLINK_PATH + "\" " + args;
}

// Returns each byte value from 0 to 255 in ascending order, repeated `times` times; AllBytes(64)
// is 64 × 256 = 16384 bytes, and 0 or a negative count gives an empty string.
std::string AllBytes(int times) {
    std::string s;
    for (int t = 0; t < times; ++t)
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Leaves the sanitizers' leak scan out of the programs started meanwhile: it
// runs at exit and, on a busy machine, alone takes longer than the time a
// test allows for plink to react. Other tests run plink with it.
class NoLeakScanAtExit {
  public:
    NoLeakScanAtExit() {
        const char* old = getenv("ASAN_OPTIONS");
        // had_ tells an unset variable apart from one set to an empty string, so the destructor
        // can restore either state exactly.
        if (old != nullptr) saved_ = old, had_ = true;
        // Appends to any existing options instead of replacing them; "abort_on_error=1" becomes
        // "abort_on_error=1:detect_leaks=0", and an unset or empty value becomes just
        // "detect_leaks=0". Children started while the object lives inherit this.
        setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    }
    ~NoLeakScanAtExit() {
        if (had_)
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

  private:
    std::string saved_;
    bool had_ = false;
};

class PlinkTest : public testing::Test {
  protected:
    // Keeps a value inherited from the environment running the tests from reaching the plink
    // children.
    void SetUp() override { unsetenv("TWQUAY_DEBUG_OUTPUT"); }

    // A quit event as the service makes it for a child.
    plat::Event MakeQuitEvent(const std::string& name) {
        plat::Event ev;
        // The name must match the -quitevent argument given to plink, or plink cannot find the
        // event.
        EXPECT_EQ(plat::Event::CreateNamed(name.c_str(), false, &ev), 0u);
        return ev;
    }

    testsupport::ScopedRunDir runDir_;  // named events live here, for us and plink
    testsupport::TempDir dir_;
    std::string error_;
};

TEST_F(PlinkTest, LogsIntoARealTelnetHostAndEndsWithin100msOfTheQuitEvent) {
    testsupport::TelnetServer host;
    ASSERT_TRUE(host.Start(testsupport::TelnetLogin{}, &error_)) << error_;
    // Created before plink starts, so the event already exists when plink looks it up by name.
    plat::Event quit = MakeQuitEvent("EventTwQuaySrvcQuit_4711");

    testsupport::ChildIo plink;
    // Declared before plink.Start so the started process inherits the changed ASAN_OPTIONS; the
    // timing checks below depend on a quick exit.
    NoLeakScanAtExit timed;
    ASSERT_EQ(plink.Start(Plink("-quitevent EventTwQuaySrvcQuit_4711 -telnet -P " + std::to_string(host.port()) +
                                " 127.0.0.1")),
              0u);
    ASSERT_TRUE(plink.out.ReadUntil("login: ", 10000)) << plink.out.data;
    ASSERT_TRUE(plink.Write("tw\r"));
    ASSERT_TRUE(plink.out.ReadUntil("Password: ", 5000)) << plink.out.data;
    // Only text after the password prompt is searched for "vk", so the echo of the login name and
    // anything earlier cannot match.
    const size_t afterPasswordPrompt = plink.out.data.size();
    ASSERT_TRUE(plink.Write("vk\r"));
    ASSERT_TRUE(plink.out.ReadUntil("Welcome tw\r\n$ ", 5000)) << plink.out.data;
    EXPECT_EQ(plink.out.data.find("vk", afterPasswordPrompt), std::string::npos)
        << "the host said it would echo and did not echo the password: nothing else may";
    EXPECT_NE(plink.out.data.find("login: tw\r\n"), std::string::npos) << "the host echoes typed text";

    // A partial line goes through at once and comes back as the host's echo.
    const size_t before = plink.out.data.size();
    // "hel" is sent without a line end; if plink held input back until a CR, this read would time
    // out.
    ASSERT_TRUE(plink.Write("hel"));
    ASSERT_TRUE(plink.out.ReadUntil("hel", 5000));
    ASSERT_TRUE(plink.Write("lo \xFF!\r"));
    // The reply holds the whole line "hello" with the 0xFF byte, so the two writes were joined and
    // that byte reached the host as plain data.
    ASSERT_TRUE(plink.out.ReadUntil("got:hello \xFF!\r\n$ ", 5000)) << plink.out.data.substr(before);

    quit.Set();
    // The clock starts only after Set, so the 100 ms limit measures plink's reaction alone, not
    // the setup.
    const uint32_t t0 = plat::GetTickCount();
    ASSERT_EQ(plat::WaitForSingle(plink.child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    const uint32_t took = plat::TickElapsed(plat::GetTickCount(), t0);
    EXPECT_LE(took, 100u);
    EXPECT_EQ(plink.child.process.ExitCode(), 0u);
    printf("plink ended %u ms after the quit event was set\n", took);
}

TEST_F(PlinkTest, QuitEventEndsItWhileNobodyReadsItsOutput) {
    // The service stops reading while the terminal is away; the host keeps
    // sending. The quit event must still be seen.
    testsupport::TcpListener flood;
    ASSERT_TRUE(flood.Start("OPEN:/dev/zero,rdonly", &error_)) << error_;
    plat::Event quit = MakeQuitEvent("EventTwQuaySrvcQuit_17");
    testsupport::ChildIo plink;
    NoLeakScanAtExit timed;
    ASSERT_EQ(
        plink.Start(Plink("-quitevent EventTwQuaySrvcQuit_17 -raw -P " + std::to_string(flood.port()) + " 127.0.0.1")),
        0u);
    // Wait until its output pipe is full.
    int queued = 0;
    (void)testsupport::WaitUntil(
        [&] { return ioctl(plink.child.stdoutRead.get(), FIONREAD, &queued) == 0 && queued >= 65536; }, 5000);
    // The WaitUntil result is ignored on purpose; this assertion reports how many bytes were
    // actually queued. At 65536 queued bytes plink is blocked writing, which is the situation
    // under test.
    ASSERT_GE(queued, 65536);
    quit.Set();
    const uint32_t t0 = plat::GetTickCount();
    ASSERT_EQ(plat::WaitForSingle(plink.child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_LE(plat::TickElapsed(plat::GetTickCount(), t0), 100u);
    EXPECT_EQ(plink.child.process.ExitCode(), 0u);
}

TEST_F(PlinkTest, AnOutputReaderThatGoesAwayEndsItWith0) {
    testsupport::TcpListener flood;
    ASSERT_TRUE(flood.Start("OPEN:/dev/zero,rdonly", &error_)) << error_;
    testsupport::ChildIo plink;
    ASSERT_EQ(plink.Start(Plink("-raw -P " + std::to_string(flood.port()) + " 127.0.0.1")), 0u);
    // One byte read proves the connection is up and data is flowing before the read end is closed.
    ASSERT_TRUE(plink.out.ReadAtLeast(1, 5000));
    // From now on plink's writes to standard output fail; exit code 0 shows it treats this as a
    // normal end.
    plink.child.stdoutRead.reset();  // the service closed its end
    ASSERT_EQ(plat::WaitForSingle(plink.child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plink.child.process.ExitCode(), 0u) << "not killed by SIGPIPE (141)";
}

TEST_F(PlinkTest, RawModePassesAllByteValuesBothWaysOverIpv4AndIpv6) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        testsupport::TcpEchoServer echo;
        ASSERT_TRUE(echo.Start(&error_, ipv6)) << error_;
        testsupport::ChildIo plink;
        ASSERT_EQ(plink.Start(Plink("-raw -P " + std::to_string(echo.port()) + " " + echo.host())), 0u);
        const std::string all = AllBytes(64);  // IAC, CR NUL, CR LF ... all as they are
        ASSERT_TRUE(plink.Write(all));
        ASSERT_TRUE(plink.out.ReadAtLeast(all.size(), 10000)) << plink.out.data.size();
        EXPECT_TRUE(plink.out.data == all) << "bytes changed on the way";
        plink.CloseStdin();
        EXPECT_EQ(plink.WaitExit(5000), 0) << "standard input ended";
        // Checked after exit, so plink also sent no extra bytes once standard input ended.
        EXPECT_EQ(plink.out.data.size(), all.size());
    }
}

TEST_F(PlinkTest, HostCloseEndsItAfterEverythingTheHostSentIsPassedOn) {
    // A fixed seed makes the 1 MiB (1 << 20 bytes) blob the same on every run.
    std::mt19937 rng(7);
    std::string blob(1 << 20, '\0');
    for (char& c : blob) c = static_cast<char>(rng());
    const std::string rawFile = dir_ / "blob";
    // The temporary stream is flushed and closed at the end of the statement, before any host
    // opens the file.
    std::ofstream(rawFile, std::ios::binary) << blob;
    // A telnet host's data, doubled 0xFF and CR NUL, then the host closes.
    const std::string telnetFile = dir_ / "telnet";
    // The literal is split because a hex escape takes every following hex digit, and 'b' is one;
    // the explicit length 10 keeps the embedded NUL and the bytes after it.
    std::ofstream(telnetFile, std::ios::binary) << std::string(
        "a\xFF\xFF"
        "b\r\0c\r\nd",
        10);

    struct Case {
        const char* mode;
        std::string file;
        std::string expected;
    };
    // In telnet mode the 10 host bytes become 8: the doubled 0xFF becomes one 0xFF, and CR NUL
    // becomes CR, while CR LF stays as it is.
    const Case cases[] = {
        {"-raw", rawFile, blob},
        {"-telnet", telnetFile,
         std::string("a\xFF"
                     "b\rc\r\nd",
                     8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::TcpListener host;
        // The socat OPEN address sends the file's contents to the connection and then closes it.
        ASSERT_TRUE(host.Start("OPEN:" + c.file + ",rdonly", &error_)) << error_;
        testsupport::ChildIo plink;
        ASSERT_EQ(plink.Start(Plink(std::string(c.mode) + " -P " + std::to_string(host.port()) + " localhost")), 0u);
        // The host closing must end plink with 0; comparing the size then shows nothing sent just
        // before the close was lost.
        EXPECT_EQ(plink.WaitExit(20000), 0);
        EXPECT_EQ(plink.out.data.size(), c.expected.size());
        EXPECT_TRUE(plink.out.data == c.expected);
    }
}

TEST_F(PlinkTest, InputEndingBeforeASlowHostTookItAllStillReachesTheHostWhole) {
    std::mt19937 rng(11);
    // 16 << 20 is 16 MiB.
    std::string blob(16 << 20, '\0');  // far more than the socket buffers hold
    for (char& c : blob) c = static_cast<char>(rng());
    // The host reads nothing for two seconds, then everything, into a file.
    const std::string received = dir_ / "received";
    testsupport::TcpListener host;
    // The two-second sleep keeps the socket buffers full, so plink still holds unsent data when
    // its input ends.
    ASSERT_TRUE(host.Start("SYSTEM:sleep 2; exec cat > " + received, &error_)) << error_;
    testsupport::ChildIo plink;
    ASSERT_EQ(plink.Start(Plink("-raw -P " + std::to_string(host.port()) + " 127.0.0.1")), 0u);
    ASSERT_TRUE(testsupport::WriteAll(plink.child.stdinWrite.get(), blob, 30000));
    plink.CloseStdin();  // while the host still has most of it to take
    EXPECT_EQ(plink.WaitExit(30000), 0);
    // The host has it all once its file has grown to the blob's size (or,
    // when bytes were lost, once it stops growing).
    auto size = [&] {
        std::error_code ec;
        uintmax_t n = std::filesystem::file_size(received, ec);
        return ec ? 0 : n;
    };
    uintmax_t last = 0;
    uint32_t grew = plat::GetTickCount();
    // Stops the wait once the file reaches the blob's size, or once its size has not changed for
    // 5000 ms. A short file then fails the size check below soon after it stops growing, instead
    // of waiting out the full 30 s.
    auto complete = [&] {
        const uintmax_t now = size();
        if (now >= blob.size()) return true;
        if (now != last) last = now, grew = plat::GetTickCount();
        return plat::TickElapsed(plat::GetTickCount(), grew) >= 5000;  // stopped growing
    };
    (void)testsupport::WaitUntil(complete, 30000);
    std::ifstream in(received, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), blob.size());
    EXPECT_TRUE(got == blob) << "the host received other bytes";
}

TEST_F(PlinkTest, ArgumentsAreTakenInAnyOrder) {
    testsupport::TcpEchoServer echo;
    ASSERT_TRUE(echo.Start(&error_)) << error_;
    const std::string p = std::to_string(echo.port());
    plat::Event quit = MakeQuitEvent("EventTwQuaySrvcQuit_5");
    // The orders cover a port glued to -P, a host in brackets, and both modes given; each must
    // still end up in raw mode.
    const std::string orders[] = {
        "-quitevent EventTwQuaySrvcQuit_5 -raw -P " + p + " 127.0.0.1",  // as the service writes it
        "127.0.0.1 -P " + p + " -raw",
        "-raw 127.0.0.1 -quitevent EventTwQuaySrvcQuit_5 -P" + p,
        "-P " + p + " -telnet -raw [127.0.0.1]",                 // the last mode wins
        "-quitevent NoSuchEvent_1 -raw -P " + p + " 127.0.0.1",  // runs on without its event
    };
    for (const std::string& args : orders) {
        SCOPED_TRACE(args);
        testsupport::ChildIo plink;
        ASSERT_EQ(plink.Start(Plink(args)), 0u);
        // The same two bytes coming back unchanged show raw mode was chosen; telnet mode would
        // have doubled the 0xFF and put a NUL after the CR.
        ASSERT_TRUE(plink.Write(std::string("\xFF\r", 2)));
        ASSERT_TRUE(plink.out.ReadAtLeast(2, 5000)) << plink.out.data;
        EXPECT_EQ(plink.out.data, std::string("\xFF\r", 2)) << "raw: nothing doubled, no NUL added";
        plink.CloseStdin();
        EXPECT_EQ(plink.WaitExit(5000), 0);
    }
}

TEST_F(PlinkTest, AnswersNegotiationAndEncodesWhatItSendsInTelnetMode) {
    // A scripted host, to see the exact bytes plink sends.
    plat::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With port 0 the kernel picks a free port; getsockname then writes it back into addr, and len
    // is both input and output.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

    testsupport::ChildIo plink;
    ASSERT_EQ(plink.Start(Plink("-telnet -P " + std::to_string(ntohs(addr.sin_port)) + " 127.0.0.1")), 0u);
    // The listening socket becomes readable once plink's connection is pending, so accept4 below
    // does not block.
    ASSERT_EQ(plat::WaitForSingle(listener.get(), 10000), plat::WAIT_OBJECT_0);
    plat::UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    testsupport::StreamReader fromPlink(conn.get());

    // DO NAWS, WILL ECHO, DO TTYPE, SB TTYPE SEND, and some text.
    ASSERT_TRUE(
        testsupport::WriteAll(conn.get(), std::string("\xFF\xFD\x1F\xFF\xFB\x01\xFF\xFD\x18\xFF\xFA\x18\x01\xFF\xF0"
                                                      "ok>",
                                                      18)));
    // The comparison is exact and covers the whole reply, including the terminal type VT100, so
    // any extra or reordered byte fails it.
    const std::string answers(
        "\xFF\xFC\x1F\xFF\xFD\x01\xFF\xFB\x18\xFF\xFA\x18\x00"
        "VT100\xFF\xF0",
        20);
    ASSERT_TRUE(fromPlink.ReadAtLeast(answers.size(), 5000));
    EXPECT_EQ(fromPlink.data, answers);
    ASSERT_TRUE(plink.out.ReadUntil("ok>", 5000));
    // Exact equality shows that none of the negotiation bytes reached plink's output, only the
    // text.
    EXPECT_EQ(plink.out.data, "ok>");

    ASSERT_TRUE(plink.Write(std::string("x\xFFy\r", 4)));
    const std::string encoded("x\xFF\xFFy\r\0", 6);
    // fromPlink.data keeps everything received so far, so the count includes the 20 answer bytes
    // before the 6 encoded ones.
    ASSERT_TRUE(fromPlink.ReadAtLeast(answers.size() + encoded.size(), 5000));
    EXPECT_EQ(fromPlink.data.substr(answers.size()), encoded);

    // The host closes: plink ends with 0.
    conn.reset();
    EXPECT_EQ(plink.WaitExit(5000), 0);
}

TEST_F(PlinkTest, AnUnreachableHostIsOneClearLineAndExitStatus1) {
    // Ports that nothing listens on, one per address family, so each connect is refused.
    const int port4 = testsupport::FreeTcpPort(false);
    const int port6 = testsupport::FreeTcpPort(true);
    struct Case {
        std::string args, line;
    };
    // The IPv6 case shows the host printed without its brackets.
    const Case cases[] = {
        {"-telnet -P " + std::to_string(port4) + " 127.0.0.1",
         "plink: cannot connect to 127.0.0.1 port " + std::to_string(port4) + ": Connection refused\n"},
        {"-raw -P " + std::to_string(port6) + " [::1]",
         "plink: cannot connect to ::1 port " + std::to_string(port6) + ": Connection refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testsupport::ChildIo plink;
        ASSERT_EQ(plink.Start(Plink(c.args)), 0u);
        EXPECT_EQ(plink.WaitExit(15000), 1);
        EXPECT_EQ(plink.out.data, c.line);
    }
}

TEST_F(PlinkTest, BadArgumentsAreOneLineAndTheUsageExitStatus) {
    struct Case {
        const char* args;
        const char* line;
    };
    // Only the missing-host and unknown-option lines suggest --help; ports outside 1 to 65535, a
    // missing value and two hosts are each reported with their own message.
    constexpr Case cases[] = {
        {"-telnet -P 23", "plink: no host given (try --help)\n"},
        {"-ssh host", "plink: unknown option -ssh (try --help)\n"},
        {"-P 0 host", "plink: port '0' is not between 1 and 65535\n"},
        {"-P 65536 host", "plink: port '65536' is not between 1 and 65535\n"},
        {"host -P", "plink: -P needs a port\n"},
        {"-quitevent", "plink: -quitevent needs an event name\n"},
        {"one two", "plink: more than one host given ('one' and 'two')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testsupport::ChildIo plink;
        ASSERT_EQ(plink.Start(Plink(c.args)), 0u);
        // 64 is the usage exit status; --help below must exit with 0 instead.
        EXPECT_EQ(plink.WaitExit(5000), 64);
        EXPECT_EQ(plink.out.data, c.line);
    }
    testsupport::ChildIo help;
    ASSERT_EQ(help.Start(Plink("--help")), 0u);
    EXPECT_EQ(help.WaitExit(5000), 0);
    EXPECT_EQ(help.out.data.rfind("Usage: plink [-quitevent NAME] [-telnet | -raw] [-P PORT] HOST\n", 0), 0u)
        << help.out.data;
}

}  // namespace
