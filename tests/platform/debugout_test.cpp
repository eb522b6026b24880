/*
 * Tests the debug-output layer, which picks where messages go from the TWQUAY_DEBUG_OUTPUT
 * variable: a file path, stderr or the monitor socket, with an unknown setting expected to be
 * reported once. An installed hook sees each message exactly as it was sent. Capture registers
 * itself as that hook for its lifetime and gathers messages under a mutex. The DebugOutTest
 * fixture sets or clears the variable and calls ReconfigureDebugOutput so each change takes
 * effect, and TearDown puts the unset state back. StderrToFile swaps this process's standard error
 * for a file so the tests can check what reaches it.
 */
#include "platform/debugout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/rundir.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/tempdir.h"

namespace {

// Collects what the capture hook sees.
struct Capture {
    // Hook takes this lock before appending, so messages sent from more than one thread do not
    // race. The tests read messages without it, but only after sending has finished.
    std::mutex lock;
    std::vector<std::string> messages;

    // Installs Hook with this object as its context. The destructor clears the hook again, so no
    // message reaches a Capture that has gone.
    Capture() { plat::SetDebugOutputHook(&Capture::Hook, this); }
    ~Capture() { plat::SetDebugOutputHook(nullptr, nullptr); }
    // Copies exactly len bytes rather than reading to a terminator, so the stored text is
    // precisely the span the library passed, trailing newline included.
    static void Hook(void* ctx, const char* msg, size_t len) {
        auto* self = static_cast<Capture*>(ctx);
        std::lock_guard guard(self->lock);
        self->messages.emplace_back(msg, len);
    }
};

class DebugOutTest : public testing::Test {
  protected:
    // Setting the variable alone is not enough: ReconfigureDebugOutput makes the library read it
    // again. Passing nullptr removes it, which the quaymon test expects to leave the monitor as
    // the sink.
    void UseSink(const char* sink) {
        if (sink != nullptr)
            setenv("TWQUAY_DEBUG_OUTPUT", sink, 1);
        else
            unsetenv("TWQUAY_DEBUG_OUTPUT");
        plat::ReconfigureDebugOutput();
    }
    // Puts every test back to the unset variable, so a sink chosen by one test does not carry over
    // to the next.
    void TearDown() override { UseSink(nullptr); }

    testsupport::ScopedRunDir runDir_;
};

// Reads in binary so line ends are compared exactly as written.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The expected length is the text length or the buffer less one, whichever is smaller; the byte
// left over is for the terminator. For example, a 256-byte buffer with 600 characters gives 255, a
// 16-byte buffer with 3 characters keeps all 3, and a 1-byte buffer leaves an empty message.
TEST_F(DebugOutTest, FormattedLinesAreCutToTheCallersBufferNeverOverflowed) {
    Capture cap;
    const std::string longText(600, 'y');
    struct Case {
        size_t buffer;
        size_t textLength;
        size_t expected;
    };
    const Case cases[] = {
        {256, 600, 255},  // the library's line buffer
        {512, 600, 511},  // the service's line buffer
        {256, 255, 255},  // fits exactly
        {16, 3, 3},         {1, 10, 0},
        {100000, 600, 600},  // larger than the biggest line is capped at it, still whole here
    };
    // Each call must give exactly one hook message whatever the cut, so the list is cleared before
    // every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        cap.messages.clear();
        // %.*s takes its length from the int argument, so only textLength characters of longText
        // are formatted, not the whole 600.
        plat::DebugPrintf(c.buffer, "%.*s", static_cast<int>(c.textLength), longText.c_str());
        ASSERT_EQ(cap.messages.size(), 1u);
        EXPECT_EQ(cap.messages[0], longText.substr(0, c.expected));
    }
}

// Three sends must give three file lines. "abc" gains a line end, while "def\n" keeps its one line
// end without getting a second. The hook still sees each text unchanged.
TEST_F(DebugOutTest, AFileGetsOneLineAMessageAndTheHookTheMessageAsSent) {
    testsupport::TempDir dir;
    std::string file = dir / "debug.log";
    UseSink(file.c_str());
    Capture cap;
    plat::OutputDebugStringA("abc");
    plat::OutputDebugStringA("def\n");
    plat::DebugPrintf(256, "%s=%d", "x", 5);
    EXPECT_EQ(FileText(file), "abc\ndef\nx=5\n");
    EXPECT_EQ(cap.messages, (std::vector<std::string>{"abc", "def\n", "x=5"}));
}

// Standard error of this process into a file while the object lives.
class StderrToFile {
  public:
    // Flushing stdio first keeps anything buffered before the swap out of the file. The saved
    // duplicate lets the destructor restore the old standard error, and closing fd after dup2
    // leaves only descriptor 2 on the file.
    explicit StderrToFile(const std::string& path) {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    // Flushing before dup2 sends what stdio still holds into the file, not to the restored
    // standard error.
    ~StderrToFile() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

// Messages without a line end get one, and one that has it keeps a single one. The redirect's
// scope closes before the file is read, so everything is flushed and the old standard error is
// back.
TEST_F(DebugOutTest, StandardErrorGetsOneLineAMessage) {
    testsupport::TempDir dir;
    std::string text;
    {
        StderrToFile redirect(dir / "stderr");
        UseSink("stderr");
        plat::OutputDebugStringA("Opening device (pcap_open_live)...");
        plat::OutputDebugStringA("OpenDeviceAuto():   Adapter index=3.");
        plat::OutputDebugStringA("whole\n");
    }
    EXPECT_EQ(FileText(dir / "stderr"),
              "Opening device (pcap_open_live)...\nOpenDeviceAuto():   Adapter index=3.\nwhole\n");
}

// The same bad setting is applied three times, with a message sent after each. The file must still
// hold exactly one line, and that line is the complaint. So none of the messages may reach
// standard error, and the complaint must not repeat.
TEST_F(DebugOutTest, AnUnknownSettingIsSaidOnceOnStandardError) {
    testsupport::TempDir dir;
    {
        StderrToFile redirect(dir / "stderr");
        for (int i = 0; i < 3; ++i) {
            UseSink("stdrr");
            plat::OutputDebugStringA("a message\n");
        }
    }
    std::string said = FileText(dir / "stderr");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("TWQUAY_DEBUG_OUTPUT=\"stdrr\" is not one of monitor, stderr, syslog or an absolute file path"),
              std::string::npos)
        << said;
}

// Eight threads send a thousand lines each, with a pad whose length and letter come from the
// thread and index. Thread 2, message 3, for example, carries (3*37 + 2*11) % 480 = 133 'c's.
// Reading back, every line must parse to its thread and index and carry exactly that pad, and each
// thread's indexes must run in order.
TEST_F(DebugOutTest, MessagesFromManyThreadsArriveWholeAndInOrderPerThread) {
    testsupport::TempDir dir;
    std::string file = dir / "debug.log";
    UseSink(file.c_str());
    constexpr int kThreads = 8, kMessages = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                // Lengths vary up to the service's 512-byte line.
                std::string pad(static_cast<size_t>((i * 37 + t * 11) % 480), static_cast<char>('a' + t));
                // The longest line is "T7 M999 ", 479 pad characters, "|" and "\n", which is 489
                // bytes. That is under the 512 buffer, so no line is cut.
                plat::DebugPrintf(512, "T%d M%d %s|\n", t, i, pad.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(FileText(file));
    std::string line;
    std::map<int, int> next;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        int t = -1, i = -1, consumed = 0;
        // %n records how far the prefix reached, so the rest of the line is the pad and the
        // closing bar. sscanf does not count %n in its result, hence 2.
        ASSERT_EQ(sscanf(line.c_str(), "T%d M%d %n", &t, &i, &consumed), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        std::string pad = line.substr(static_cast<size_t>(consumed));
        std::string expected(static_cast<size_t>((i * 37 + t * 11) % 480), static_cast<char>('a' + t));
        ASSERT_EQ(pad, expected + "|") << "message torn or interleaved";
        // next[t] starts at 0 through the map's default value, so the first line seen from each
        // thread must be M0.
        ASSERT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
    // The total also catches a lost line, or two messages merged into one line.
    EXPECT_EQ(lines, kThreads * kMessages);
}

// No monitor has announced itself, so 2000 sends must finish in under two seconds. Sending must
// not wait for a listener.
TEST_F(DebugOutTest, WithoutAMonitorMessagesVanishQuickly) {
    UseSink("monitor");
    uint32_t t0 = plat::GetTickCount();
    for (int i = 0; i < 2000; ++i) plat::OutputDebugStringA("nobody listens\n");
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), t0), 2000u);
}

// Messages go to the monitor socket only while a monitor has announced
// itself: a socket bound without the announcement receives nothing, and one
// that announces itself receives what is sent from then on.
TEST_F(DebugOutTest, OnlyAnAnnouncedMonitorIsSentTo) {
    // A socket is bound at the monitor path by hand, so that the library's choice can be observed
    // at the receiving end.
    UseSink("monitor");
    const std::string path = plat::MonitorSocketPath();
    plat::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminator that is copied with the path, hence strictly less.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // MSG_DONTWAIT makes an empty queue return at once, read here as an empty string, so a message
    // that was never sent shows as "".
    auto next = [&]() -> std::string {
        char buf[256];
        ssize_t n = recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };

    plat::OutputDebugStringA("before the monitor\n");
    plat::DebugPrintf(64, "formatted %d before the monitor\n", 1);
    // The test expects DebugOutputWanted to follow the announcement: false here, and true once
    // AnnounceMonitor(true) has run.
    EXPECT_FALSE(plat::DebugOutputWanted());
    EXPECT_EQ(next(), "");

    ASSERT_TRUE(plat::AnnounceMonitor(true));
    EXPECT_TRUE(plat::DebugOutputWanted());
    plat::DebugPrintf(64, "formatted %d\n", 2);
    EXPECT_EQ(next(), "formatted 2\n");

    // Withdrawing the announcement must stop sending, although the socket is still bound and able
    // to receive.
    ASSERT_TRUE(plat::AnnounceMonitor(false));
    plat::OutputDebugStringA("after the monitor\n");
    EXPECT_EQ(next(), "");
    // Removes the socket file, because binding a Unix socket fails while a file already sits at
    // its path.
    unlink(path.c_str());
}

// Only who may bind the monitor's socket in the run directory may announce
// a monitor there: the presence file takes the directory's owner, group and
// read and write bits, also when it was left behind more open.
TEST_F(DebugOutTest, ThePresenceFileTakesTheRunDirectorysOwnerAndMode) {
    // fileMode is the directory's mode with its execute bits taken away. For example, 0755 gives
    // 0644, 0770 gives 0660 and 0777 gives 0666. The file left behind at 0666 in a 0755 directory
    // must come down to 0644.
    struct Case {
        const char* name;
        mode_t dirMode;
        bool otherUsersDir;  // owned by nobody (65534), made by root
        bool leftOpen;       // a file of mode 0666 is there already
        mode_t fileMode;
    };
    constexpr Case kCases[] = {
        {"system", 0755, false, false, 0644},   {"group", 0770, false, false, 0660},
        {"left open", 0755, false, true, 0644}, {"a user's own", 0700, true, false, 0600},
        {"world", 0777, false, false, 0666},
    };
    testsupport::TempDir top;
    const std::string saved = plat::RunDirectory();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.otherUsersDir && geteuid() != 0) continue;  // needs root to make it
        const std::string dir = top / c.name;
        // The directory is made at 0700 and then set with chmod, because mkdir's mode is reduced
        // by the umask and chmod's is not.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
        const uid_t owner = c.otherUsersDir ? 65534 : geteuid();
        const gid_t group = c.otherUsersDir ? 65534 : getegid();
        ASSERT_EQ(chown(dir.c_str(), owner, group), 0);
        const std::string file = dir + "/debug.listen";
        if (c.leftOpen) {
            // chmod follows the open because open's creation mode is also reduced by the umask.
            ASSERT_EQ(close(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)), 0);
            ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        }
        setenv("TWQUAY_RUNDIR", dir.c_str(), 1);
        // Announcing and then withdrawing is expected to leave the presence file in place, which
        // the stat below relies on.
        EXPECT_TRUE(plat::AnnounceMonitor(true));
        EXPECT_TRUE(plat::AnnounceMonitor(false));
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
    }
    // Puts back the run directory read before the cases, so later tests use the usual one.
    setenv("TWQUAY_RUNDIR", saved.c_str(), 1);
}

// Starts quaymon as a child and waits for its listening line. It then sends through the default
// sink and looks for each message prefixed with this process's pid in brackets; a message without
// a line end must get one.
TEST_F(DebugOutTest, QuaymonPrintsWhatAnotherProcessSends) {
    plat::ChildProcess mon;
    ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + QUAYMON_PATH + "\"", "", &mon), 0u);
    std::string sock = plat::MonitorSocketPath();
    std::string out;
    // Appends output until text appears or five seconds pass. The 100 ms waits keep the deadline
    // checked while the child is quiet, and a read error ends the loop early.
    auto readUntil = [&](const std::string& text) {
        char buf[4096];
        uint32_t deadline = plat::GetTickCount() + 5000;
        while (out.find(text) == std::string::npos && !plat::TickReached(plat::GetTickCount(), deadline)) {
            if (plat::WaitForSingle(mon.stdoutRead.get(), 100) != plat::WAIT_OBJECT_0) continue;
            size_t got = 0;
            if (plat::PipeRead(mon.stdoutRead.get(), buf, sizeof buf, &got) != 0) break;
            out.append(buf, got);
        }
    };
    // It says so once it has bound its socket and announced itself; a
    // message sent before the announcement is not sent at all.
    readUntil("quaymon: listening on " + sock);
    struct stat st {};
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "quaymon did not bind " << sock << ": " << out;

    UseSink(nullptr);  // the default sink is the monitor
    plat::OutputDebugStringA("hello from the test\n");
    plat::OutputDebugStringA("second, without line end");
    readUntil("line end");
    std::string pid = "[" + std::to_string(getpid()) + "] ";
    EXPECT_NE(out.find(pid + "hello from the test\n"), std::string::npos) << out;
    EXPECT_NE(out.find(pid + "second, without line end\n"), std::string::npos) << out;
    EXPECT_NE(out.find(':'), std::string::npos) << "a time stamp leads each line";

    // A second monitor on the same socket is refused.
    plat::ChildProcess second;
    // A second quaymon started while the first holds the socket is expected to exit with code 1.
    ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + QUAYMON_PATH + "\"", "", &second), 0u);
    ASSERT_EQ(plat::WaitForSingle(second.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(second.process.ExitCode(), 1u);

    // SIGTERM is expected to end quaymon with exit code 0.
    kill(mon.process.pid(), SIGTERM);
    ASSERT_EQ(plat::WaitForSingle(mon.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(mon.process.ExitCode(), 0u);
    EXPECT_NE(stat(sock.c_str(), &st), 0) << "quaymon removes its socket when it ends";
}

}  // namespace
