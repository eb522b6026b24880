// comtap on serial port pairs made by socat (and on a bare pseudo terminal
// where a port must stall), run as the service runs its children.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/debugmonitor.h"
#include "support/peers.h"
#include "support/streams.h"
#include "support/tempdir.h"

namespace {

// The quoted path keeps a path containing spaces as one argument.
std::string Comtap(const std::string& args) {
    return std::string("\"") + COMTAP_PATH + "\" " + args;
}

// `times` copies of every byte value 0 to 255 in order; 16 copies give 4096 bytes.
std::string AllBytes(int times) {
    std::string s;
    for (int t = 0; t < times; ++t)
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

bool Contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// Voluntary context switches of all threads of a process so far.
long ContextSwitches(pid_t pid) {
    // The sum is taken over every thread directory under /proc/<pid>/task; -1 when that directory
    // cannot be opened.
    long total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.') continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // 24 is the length of "voluntary_ctxt_switches:", and stol skips the tab before the
            // number.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    closedir(d);
    return total;
}

// Each test: its own store (an empty serial map on a system without serial
// hardware), its own run directory with a monitor for the debug output.
class ComtapTest : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TWQUAY_DEBUG_OUTPUT");
        // Both point into this test's directory, so each test starts with an empty serial map and
        // an empty sysfs tree.
        setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        setenv("TWQUAY_SYSFS", (dir_ / "sys").c_str(), 1);
        // Started before any comtap runs, so the monitor sees every line.
        ASSERT_TRUE(monitor_.Start(&error_)) << error_;
    }
    void TearDown() override {
        unsetenv("TWQUAY_REGISTRY");
        unsetenv("TWQUAY_SYSFS");
    }
    void MapPort(const std::string& valueName, const std::string& com) {
        plat::HKEY key = nullptr;
        ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kSerialCommKey, plat::KEY_ALL_ACCESS, &key), 0u);
        // REG_SZ data is stored with its terminating zero, hence size + 1.
        ASSERT_EQ(plat::RegSetValueEx(key, valueName.c_str(), plat::REG_SZ, com.c_str(),
                                      static_cast<uint32_t>(com.size() + 1)),
                  0u);
        plat::RegCloseKey(key);
    }
    // Waits for the "Successfully opened port" line naming `path`.
    void ExpectOpened(const std::string& path) {
        // WaitFor yields a message index, or a negative value on time-out.
        ASSERT_GE(monitor_.WaitFor("Successfully opened port " + path + ".", 10000), 0) << monitor_.All();
    }

    testsupport::TempDir dir_;
    testsupport::ScopedRunDir runDir_;
    testsupport::DebugMonitor monitor_;
    std::string error_;
};

// Sends 16 × 256 bytes each way. Closing stdin then must end comtap with 0, and its output must be
// exactly the bytes from the port, with no error line after them.
TEST_F(ComtapTest, CopiesAllByteValuesBothWaysAndEndsWith0WhenInputEnds) {
    testsupport::PtyPair cable;
    ASSERT_TRUE(cable.Start(&error_)) << error_;
    plat::UniqueFd far = cable.OpenB();
    ASSERT_TRUE(far.valid());
    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap(cable.portA())), 0u);
    ExpectOpened(cable.portA());

    const std::string all = AllBytes(16);
    ASSERT_TRUE(comtap.Write(all));
    testsupport::StreamReader atPort(far.get());
    ASSERT_TRUE(atPort.ReadAtLeast(all.size(), 10000)) << atPort.data.size();
    EXPECT_TRUE(atPort.data == all);

    ASSERT_TRUE(testsupport::WriteAll(far.get(), all));
    ASSERT_TRUE(comtap.out.ReadAtLeast(all.size(), 10000)) << comtap.out.data.size();
    EXPECT_TRUE(comtap.out.data == all);

    comtap.CloseStdin();
    EXPECT_EQ(comtap.WaitExit(5000), 0);
    EXPECT_EQ(comtap.out.data.size(), all.size()) << "no error line";
}

TEST_F(ComtapTest, EndOfInputEndsItAtOnceWithoutSpinning) {
    testsupport::PtyPair cable;
    ASSERT_TRUE(cable.Start(&error_)) << error_;
    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap("-d1 " + cable.portA())), 0u);
    comtap.CloseStdin();  // a closed pipe: every read gives zero bytes
    EXPECT_EQ(comtap.WaitExit(3000), 0) << "a zero-byte read is the end of the input";
    EXPECT_EQ(comtap.out.data, "");
    // Sync makes everything comtap has logged so far visible, so that the zero-time WaitFor below
    // is a plain lookup.
    ASSERT_TRUE(monitor_.Sync());
    EXPECT_GE(monitor_.WaitFor("STDIN_TO_FILE(): Terminating.\n", 0), 0) << monitor_.All();
    EXPECT_FALSE(Contains(monitor_.Messages(), "ReadFile; error")) << "the end of input is no error";
}

TEST_F(ComtapTest, FallsBackPastMissingLockedAndOverlongPortsAndFindsMappedOnes) {
    testsupport::PtyPair first, second;
    ASSERT_TRUE(first.Start(&error_)) << error_;
    ASSERT_TRUE(second.Start(&error_)) << error_;
    // COM7 is the bridge's side of a virtual pair, listed under its path.
    MapPort(second.portA() + " VSerial", "COM7");
    const std::string overlong(300, 'x');
    // The order sets up three failures (COM9 is not mapped, a missing file, a 300-character name)
    // before first's port, with COM7 last.
    const std::string ports = "COM9 " + dir_ / "missing" + " " + overlong + " " + first.portA() + " COM7";

    testsupport::ChildIo one;
    ASSERT_EQ(one.Start(Comtap(ports)), 0u);
    ExpectOpened(first.portA());
    std::vector<std::string> log = monitor_.Messages();
    // An unmapped COM9 falls back to /dev/ttyS8.
    EXPECT_TRUE(Contains(log, "Could not open port '/dev/ttyS8' (error ")) << "COM9 is not in the map";
    EXPECT_TRUE(Contains(log, "Could not open port '" + dir_ / "missing" + "' (error 2)!"));
    EXPECT_TRUE(Contains(log, "Could not open port '" + overlong + "' (error 206)!"))
        << "a name longer than the port name buffer";

    // A second terminal with the same list: the first port is held (also
    // against root), so it goes on to COM7.
    const size_t mark = monitor_.Messages().size();
    // With `mark` taken first, only lines logged after it are searched, so the first instance's
    // lines cannot match.
    testsupport::ChildIo two;
    ASSERT_EQ(two.Start(Comtap(ports)), 0u);
    ASSERT_GE(monitor_.WaitFor("Successfully opened port " + second.portA() + ".", 10000, mark), 0) << monitor_.All();
    // first's port is held by instance one, so instance two logs this error for it and moves on.
    EXPECT_GE(monitor_.WaitFor("Could not open port '" + first.portA() + "' (error 5)!", 0, mark), 0) << monitor_.All();

    // Each one bridges its own port.
    plat::UniqueFd far1 = first.OpenB(), far2 = second.OpenB();
    // Each far end must receive only the text written to its own instance.
    ASSERT_TRUE(one.Write("to-one") && two.Write("to-two"));
    testsupport::StreamReader r1(far1.get()), r2(far2.get());
    ASSERT_TRUE(r1.ReadAtLeast(6, 5000));
    ASSERT_TRUE(r2.ReadAtLeast(6, 5000));
    EXPECT_EQ(r1.data, "to-one");
    EXPECT_EQ(r2.data, "to-two");
}

// The kernel's console is left alone: with a stand-in console list naming
// one end of a cable, comtap passes that port by as unavailable and opens
// the next one, whether the port is named by its path or is the /dev/ttyS
// fallback of a COM name. An administrator's own serial map entry for the
// console makes it available.
TEST_F(ComtapTest, AnActiveConsoleIsPassedByUnlessTheSerialMapNamesIt) {
    testsupport::PtyPair console, other;
    ASSERT_TRUE(console.Start(&error_)) << error_;
    ASSERT_TRUE(other.Start(&error_)) << error_;
    char real[PATH_MAX];
    ASSERT_NE(realpath(console.portA().c_str(), real), nullptr);
    // realpath turns the port path into /dev/pts/<n>; the console list names terminals without
    // "/dev/".
    const std::string consoleTty = std::string(real).substr(strlen("/dev/"));  // "pts/<n>"
    // SetUp's TWQUAY_SYSFS points at dir_/sys, so the console list is read from this file.
    std::filesystem::create_directories(dir_ / "sys/class/tty/console");
    // COM200 falls back to /dev/ttyS199, which no machine has.
    std::ofstream(dir_ / "sys/class/tty/console/active") << "tty0 ttyS199 " << consoleTty << "\n";

    {
        const size_t mark = monitor_.Messages().size();
        testsupport::ChildIo comtap;
        // COM200 (through ttyS199) and the console's path are both in the console list, so only
        // the third port can open.
        ASSERT_EQ(comtap.Start(Comtap("COM200 " + console.portA() + " " + other.portA())), 0u);
        ASSERT_GE(monitor_.WaitFor("Successfully opened port " + other.portA() + ".", 10000, mark), 0)
            << monitor_.All();
        EXPECT_GE(monitor_.WaitFor("Could not open port '/dev/ttyS199' (error 5)!", 0, mark), 0) << monitor_.All();
        EXPECT_GE(monitor_.WaitFor("Could not open port '" + console.portA() + "' (error 5)!", 0, mark), 0)
            << monitor_.All();
        EXPECT_GE(monitor_.WaitFor("Port " + console.portA() + " is an active kernel console", 0, mark), 0)
            << monitor_.All();
        // The terminal's bytes go to the other port; none reach the console.
        plat::UniqueFd consoleFar = console.OpenB(), otherFar = other.OpenB();
        ASSERT_TRUE(comtap.Write("for the other port"));
        testsupport::StreamReader atOther(otherFar.get()), atConsole(consoleFar.get());
        EXPECT_TRUE(atOther.ReadUntil("for the other port", 5000)) << atOther.data;
        // Over 200 ms nothing may arrive at the console.
        EXPECT_EQ(atConsole.ReadFor(200), 0u) << atConsole.data;
        comtap.CloseStdin();
        EXPECT_EQ(comtap.WaitExit(5000), 0);
    }
    {
        // An administrator names the console in the serial map: now it is used.
        MapPort(console.portA() + " console", "COM12");
        const size_t mark = monitor_.Messages().size();
        testsupport::ChildIo comtap;
        // COM12 now maps to the console's path, so comtap opens it first, ahead of the other port.
        ASSERT_EQ(comtap.Start(Comtap("COM12 " + other.portA())), 0u);
        ASSERT_GE(monitor_.WaitFor("Successfully opened port " + console.portA() + ".", 10000, mark), 0)
            << monitor_.All();
        comtap.CloseStdin();
        EXPECT_EQ(comtap.WaitExit(5000), 0);
    }
}

TEST_F(ComtapTest, WithoutAnyPortItReportsAfterTwoSecondsAndExits1) {
    struct Case {
        const char* args;
        const char* line;
    };
    constexpr Case cases[] = {
        {"", "No port available - delaying 2s and aborting! - Error 0\n"},  // no usage text
        {"-d", "No port available - delaying 2s and aborting! - Error 0\n"},
        {"/nonexistent/port", "No port available - delaying 2s and aborting! - Error 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testsupport::ChildIo comtap;
        const uint32_t t0 = plat::GetTickCount();
        ASSERT_EQ(comtap.Start(Comtap(c.args)), 0u);
        EXPECT_EQ(comtap.WaitExit(10000), 1);
        // 1990 leaves 10 ms of slack on the two-second delay.
        EXPECT_GE(plat::TickElapsed(plat::GetTickCount(), t0), 1990u);
        EXPECT_EQ(comtap.out.data, c.line);
    }
    ASSERT_TRUE(monitor_.Sync());
    EXPECT_TRUE(Contains(monitor_.Messages(), "No port available - delaying 2s and aborting! - Error 2\n"))
        << "the error line goes to the debug output too";
}

TEST_F(ComtapTest, AnyOtherOptionShowsTheUsageTextAndExits1) {
    // Each case holds an unknown option, a bad zone suffix, an option after a port name, or a lone
    // "-".
    const char* const cases[] = {"-x COM1", "-dx COM1", "-d -q COM1", "COM1 -D", "-"};
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        testsupport::ChildIo comtap;
        ASSERT_EQ(comtap.Start(Comtap(args)), 0u);
        EXPECT_EQ(comtap.WaitExit(5000), 1);
        const std::string& out = comtap.out.data;
        EXPECT_EQ(out.rfind("WinComtap 0.7 (", 0), 0u) << out;
        // The version line is checked only up to "WinComtap 0.7 ("; everything after ")\n\n" must
        // match the text exactly, including the path comtap was started as.
        const size_t head = out.find(")\n\n");
        ASSERT_NE(head, std::string::npos) << out;
        EXPECT_EQ(out.substr(head + 3),
                  std::string("usage: ") + COMTAP_PATH +
                      " [-d[<z>]] <COM port> [<COM port2> ...]\n"
                      "\n"
                      "Options:\n"
                      "  -d[<z>]   Enable output of debug messages via OutputDebugString(),\n"
                      "            where <z> is a combination of the following log zone bits:\n"
                      "               1   Status and errors\n"
                      "               2   RX/TX status\n"
                      "               4   RX/TX data hex dump\n"
                      "            (if <z> is not specified the default is 3; 7 enables all zones)\n"
                      "\n");
    }
}

TEST_F(ComtapTest, LogZonesSelectStatusTransferAndHexDumpLines) {
    struct Case {
        const char* option;
        bool status, transfer, readLines, dumps;
    };
    // "-d" behaves as zones 1 and 2, which matches the default 3 in the usage text; zone 4
    // replaces the Read lines with dumps.
    constexpr Case cases[] = {
        {"", false, false, false, false},      {"-d", true, true, true, false},
        {"-d1", true, false, false, false},    {"-d2", false, true, true, false},
        {"-d4", false, false, false, true},    {"-d7", true, true, false, true},  // dumps replace the read lines
        {"-d7 -d2", false, true, true, false},                                    // the last one wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        testsupport::PtyPair cable;
        ASSERT_TRUE(cable.Start(&error_)) << error_;
        plat::UniqueFd far = cable.OpenB();
        // The monitor is shared by every case, so each case looks only at lines after its own
        // mark.
        const size_t mark = monitor_.Messages().size();
        testsupport::ChildIo comtap;
        ASSERT_EQ(comtap.Start(Comtap(std::string(c.option) + " " + cable.portA())), 0u);
        ASSERT_GE(monitor_.WaitFor("Successfully opened port", 10000, mark), 0) << monitor_.All();
        ASSERT_TRUE(comtap.Write("hello"));
        testsupport::StreamReader atPort(far.get());
        ASSERT_TRUE(atPort.ReadAtLeast(5, 5000));
        ASSERT_TRUE(testsupport::WriteAll(far.get(), "world!"));
        // Waiting for all six bytes makes sure both directions were logged before stdin closes.
        ASSERT_TRUE(comtap.out.ReadAtLeast(6, 5000));
        comtap.CloseStdin();
        ASSERT_EQ(comtap.WaitExit(5000), 0);
        ASSERT_TRUE(monitor_.Sync());
        std::vector<std::string> all = monitor_.Messages();
        std::vector<std::string> log(all.begin() + static_cast<long>(mark), all.end());

        EXPECT_EQ(Contains(log, "STDIN_TO_FILE(): Started.\n"), c.status);
        EXPECT_EQ(Contains(log, "STDIN_TO_FILE(): Wrote 5 bytes to file/device.\n"), c.transfer);
        // The port side may hand over the six bytes in pieces.
        EXPECT_EQ(Contains(log, "FILE_TO_STDOUT(): Wrote "), c.transfer);
        EXPECT_EQ(Contains(log, "STDIN_TO_FILE(): Read 5 bytes from STDIN.\n"), c.readLines);
        EXPECT_EQ(Contains(log, "FILE_TO_STDOUT(): Read "), c.readLines);
        EXPECT_EQ(Contains(log, "[BEGIN DECT -> PC] (5 Bytes)"), c.dumps);
        EXPECT_EQ(Contains(log, "[BEGIN PC -> DECT] ("), c.dumps);
        EXPECT_EQ(Contains(log, "STDIN_TO_FILE(): Terminating.\n"), c.status);
    }
}

TEST_F(ComtapTest, HexDumpsAreNumberedSixteenBytesALine) {
    testsupport::PtyPair cable;
    ASSERT_TRUE(cable.Start(&error_)) << error_;
    plat::UniqueFd far = cable.OpenB();
    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap("-d4 " + cable.portA())), 0u);
    ExpectOpened(cable.portA());
    // The literal is split because a hex escape takes every hex digit that follows, so "\x01ABC"
    // would be read as one escape; the explicit length 17 keeps every byte.
    const std::string block(
        "\x01"
        "ABCDEFGHIJKLMN\x7F\x80",
        17);
    ASSERT_TRUE(comtap.Write(block));
    testsupport::StreamReader atPort(far.get());
    ASSERT_TRUE(atPort.ReadAtLeast(block.size(), 5000));
    ASSERT_TRUE(testsupport::WriteAll(far.get(), "ok"));
    ASSERT_TRUE(comtap.out.ReadAtLeast(2, 5000));
    // Block numbers are shared by both directions: the block sent to the port is #00001 and the
    // reply is #00002. Waiting for the last END line means both dumps are complete.
    ASSERT_GE(monitor_.WaitFor("#00002 [END PC -> DECT] (2 Bytes)", 5000), 0) << monitor_.All();

    std::vector<std::string> log = monitor_.Messages();
    auto begin = std::find(log.begin(), log.end(), "#00001 [BEGIN DECT -> PC] (17 Bytes)");
    ASSERT_NE(begin, log.end()) << monitor_.All();
    ASSERT_GE(log.end() - begin, 4);
    // Sixteen bytes a line: the hex column first, then the text column, where \x01 appears as '.'.
    EXPECT_EQ(begin[1], "   01 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 7F   .ABCDEFGHIJKLMN\x7F");
    // The 17th byte is alone on its line, with its hex column padded by 15 × 3 + 1 spaces, so the
    // text column lines up with full lines.
    EXPECT_EQ(begin[2], "   80" + std::string(15 * 3 + 1, ' ') + "  .");
    EXPECT_EQ(begin[3], "#00001 [END DECT -> PC] (17 Bytes)");
    auto second = std::find(log.begin(), log.end(), "#00002 [BEGIN PC -> DECT] (2 Bytes)");
    ASSERT_NE(second, log.end()) << monitor_.All();
    // Two bytes leave 14 hex entries of padding before the text "ok".
    EXPECT_EQ(second[1], "   6F 6B" + std::string(14 * 3 + 1, ' ') + "  ok");
}

TEST_F(ComtapTest, AVanishedPortEndsItWith1AndAnErrorLine) {
    testsupport::PtyPair cable;
    ASSERT_TRUE(cable.Start(&error_)) << error_;
    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap(cable.portA())), 0u);
    ExpectOpened(cable.portA());
    cable.Stop();  // the adapter is unplugged
    const uint32_t t0 = plat::GetTickCount();
    EXPECT_EQ(comtap.WaitExit(5000), 1) << "instead of polling a dead port until the input ends";
    // Within one second: comtap must notice the port going, not wait for its input to end.
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), t0), 1000u);
    EXPECT_EQ(comtap.out.data, "FILE_TO_STDOUT(): WaitRxData() failed! - Error 31\n");
    ASSERT_TRUE(monitor_.Sync());
    EXPECT_TRUE(Contains(monitor_.Messages(), "FILE_TO_STDOUT(): WaitRxData() failed! - Error 31\n"));
}

TEST_F(ComtapTest, ThePortRunsAt115200With8DataBitsAndHardwareFlowControl) {
    // A pseudo terminal keeps the line settings it is given; its master reads
    // them back. It starts on other settings, so that comtap must set each.
    plat::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(master.get(), &before), 0);
    // Starts at 9600 baud with 7 data bits, parity, two stop bits and no RTS/CTS, so each expected
    // value can only come from comtap.
    before.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CRTSCTS);
    before.c_cflag |= CS7 | PARENB | CSTOPB;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(master.get(), TCSANOW, &before), 0);
    // comtap opens the slave side; the test reads the settings back through the master.
    const std::string port = ptsname(master.get());

    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap(port)), 0u);
    ExpectOpened(port);
    termios line{};
    ASSERT_EQ(tcgetattr(master.get(), &line), 0);
    EXPECT_EQ(line.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS)) << "no hardware flow control";
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u) << "no parity, one stop bit";
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B115200));
    comtap.CloseStdin();
    EXPECT_EQ(comtap.WaitExit(5000), 0);
}

TEST_F(ComtapTest, AStalledWriteGivesUpAfterItsTimeOutAndNeverBlocksThePort) {
    // A port whose other side reads nothing fills up, as a line with CTS low.
    plat::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(master.get(), &raw), 0);
    // Raw mode on a master that the test never reads, so the slave's output fills the buffer and
    // then stalls.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(master.get(), TCSANOW, &raw), 0);
    const std::string port = ptsname(master.get());

    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap("-d3 " + port)), 0u);
    ExpectOpened(port);
    // The write runs on its own thread because it blocks once comtap stops taking input.
    std::thread feeder([&] { comtap.Write(std::string(256 * 1024, 'q')); });
    // Declared after feeder, so it is destroyed first. Ending comtap makes the feeder's write
    // fail, so the join returns, and no thread is left joinable when a failed ASSERT returns early
    // (that would call std::terminate).
    struct Joiner {  // on every way out: comtap gone, so the feeder's write ends
        testsupport::ChildIo& child;
        std::thread& thread;
        ~Joiner() {
            child.child.process.Terminate(1);
            thread.join();
        }
    } joiner{comtap, feeder};

    // The block's write starts right after its "Read" line and gives up 1 ms
    // per byte plus one second later (5096 ms for a whole block).
    const int mismatch = monitor_.WaitFor("STDIN_TO_FILE(): MISMATCH: Read ", 20000);
    ASSERT_GE(mismatch, 0) << monitor_.All();
    unsigned read = 0, wrote = 0;
    ASSERT_EQ(sscanf(monitor_.Messages()[static_cast<size_t>(mismatch)].c_str(),
                     "STDIN_TO_FILE(): MISMATCH: Read %u, Wrote %u", &read, &wrote),
              2);
    EXPECT_LT(wrote, read);
    const std::vector<std::string> log = monitor_.Messages();
    // Walks back to the nearest "Read " line before the MISMATCH, which marks when that block's
    // write began.
    int started = mismatch - 1;
    while (started >= 0 && log[static_cast<size_t>(started)].rfind("STDIN_TO_FILE(): Read ", 0) != 0) --started;
    ASSERT_GE(started, 0) << monitor_.All();
    const uint32_t gaveUp =
        plat::TickElapsed(monitor_.Tick(static_cast<size_t>(mismatch)), monitor_.Tick(static_cast<size_t>(started)));
    // For example, read 4096 gives 5096 ms, with 5 ms of slack below and 500 ms above.
    EXPECT_GE(gaveUp + 5, 1000u + read) << "1 ms per byte of the block plus one second";
    EXPECT_LE(gaveUp, 1000u + read + 500u);
    printf("a stalled write of %u bytes (%u written) gave up after %u ms\n", read, wrote, gaveUp);

    // The next block is stalled now; the other direction goes on meanwhile.
    ASSERT_TRUE(testsupport::WriteAll(master.get(), "ping"));
    const uint32_t t1 = plat::GetTickCount();
    // The other direction must pass "ping" within 500 ms even while a block to the port is
    // stalled.
    ASSERT_TRUE(comtap.out.ReadUntil("ping", 3000)) << "the stalled write holds the port";
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), t1), 500u);
    EXPECT_TRUE(comtap.Running()) << "a write time-out drops the block, it does not end the bridge";
}

TEST_F(ComtapTest, IdleItSleepsAndABytePassesWithinMilliseconds) {
    testsupport::PtyPair cable;
    ASSERT_TRUE(cable.Start(&error_)) << error_;
    plat::UniqueFd far = cable.OpenB();
    testsupport::ChildIo comtap;
    ASSERT_EQ(comtap.Start(Comtap(cable.portA())), 0u);
    ExpectOpened(cable.portA());

    // Polling the port every millisecond would wake it about 1000 times a
    // second; waiting on the port, about ten times (its 100 ms turn).
    const long before = ContextSwitches(comtap.child.process.pid());
    plat::Sleep(1000);
    const long wakeups = ContextSwitches(comtap.child.process.pid()) - before;
    // At most 100 wake-ups in one idle second.
    EXPECT_LT(wakeups, 100) << "wake-ups in one idle second";

    std::vector<uint32_t> latencies;
    for (int i = 0; i < 20; ++i) {
        const uint32_t t0 = plat::GetTickCount();
        ASSERT_TRUE(testsupport::WriteAll(far.get(), "x"));
        // Each pass adds one byte, so pass i waits for i + 1 bytes in total.
        ASSERT_TRUE(comtap.out.ReadAtLeast(static_cast<size_t>(i + 1), 2000));
        latencies.push_back(plat::TickElapsed(plat::GetTickCount(), t0));
    }
    std::sort(latencies.begin(), latencies.end());
    printf("idle wake-ups per second: %ld; port to output: median %u ms, worst %u ms\n", wakeups,
           latencies[latencies.size() / 2], latencies.back());
    // The median of the 20 sorted latencies is the one at index 10.
    EXPECT_LE(latencies[latencies.size() / 2], 20u);
}

}  // namespace
