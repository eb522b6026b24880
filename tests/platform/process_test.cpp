/*
 * Tests the child-process layer. SplitCommandLine breaks a command line into arguments, and
 * CreateChildWithPipes or CreateChildWithTerminal start the program it names with the child's
 * standard streams on pipes or on a pseudo-terminal. PipeRead, PipeWrite, PipeWriteUntil and
 * PipeBytesAvailable move the data and report failures as ERROR_* codes. Most tests start
 * platform_helper, whose sub-commands print what the child sees from inside, and read until the
 * child closes its output. Signal tests check that a broken pipe comes back as ERROR_BROKEN_PIPE
 * and leaves no SIGPIPE behind, whatever the disposition or mask. The last tests cover ending a
 * child and its process group, and a write cancelled through an Event.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/procstat.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

namespace {

using Args = std::vector<std::string>;

// The helper path is quoted so that a path containing spaces stays a single word when the line is
// split.
const std::string kHelper = std::string("\"") + HELPER_PATH + "\"";

// Everything the child writes, until it closes its output.
std::string ReadAll(int fd) {
    // Any result other than success ends the loop. That includes the broken pipe that marks the
    // child's end, so the string holds everything written up to then.
    std::string out;
    char buf[4096];
    size_t got = 0;
    while (plat::PipeRead(fd, buf, sizeof buf, &got) == plat::ERROR_SUCCESS) out.append(buf, got);
    return out;
}

// Closing stdinWrite at once gives the child an immediate end of input. Only the output is
// checked, not the exit code. A start failure comes back as a text that no expected output
// matches.
std::string RunHelper(const std::string& args, const std::string& workDir = "") {
    plat::ChildProcess child;
    uint32_t err = plat::CreateChildWithPipes(kHelper + " " + args, workDir, &child);
    if (err != 0) return "spawn error " + std::to_string(err);
    child.stdinWrite.reset();
    return ReadAll(child.stdoutRead.get());
}

// The ofstream is a temporary destroyed at the end of the statement, so the file is flushed and
// closed before chmod makes it executable.
void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// Outside the program name, 2n backslashes before a quote become n and the quote groups; 2n+1
// become n and a literal quote; backslashes not before a quote stay as they are. For example,
// a\\\"b has three backslashes before the quote, so n=1 gives one backslash and a literal quote:
// a\"b.
TEST(SplitCommandLine, FollowsTheMicrosoftRuntimeRules) {
    struct Case {
        const char* line;
        Args args;
    };
    const Case cases[] = {
        {R"(prog a b)", {"prog", "a", "b"}},
        {"  prog\t a  \t b  ", {"prog", "a", "b"}},
        {R"("C:\Program Files\plink.exe" -telnet)", {R"(C:\Program Files\plink.exe)", "-telnet"}},
        {R"(prog "a b" c)", {"prog", "a b", "c"}},
        {R"(prog "" x)", {"prog", "", "x"}},         // empty argument
        {R"(prog a"b c"d)", {"prog", "ab cd"}},      // quotes inside an argument
        {R"(prog a\\b)", {"prog", R"(a\\b)"}},       // backslashes alone are literal
        {R"(prog a\"b)", {"prog", R"(a"b)"}},        // odd run: literal quote
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},  // even run: halved, quote groups
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},     // 3 backslashes + quote
        {R"(prog "a""b")", {"prog", R"(a"b)"}},      // "" inside quotes
        {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
        {R"(pr\og\ x)", {R"(pr\og\)", "x"}},  // program: backslashes literal
        {R"("pro"g x)", {"prog", "x"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(plat::SplitCommandLine(c.line), c.args);
    }
}

TEST(Process, ChildGetsTheArgumentsAsSplit) {
    // Each split argument is bracketed by the helper: "a b" stays whole, "" gives an empty
    // argument, and c\"d keeps a literal quote.
    EXPECT_EQ(RunHelper(R"(args "a b" "" c\"d)"), "[a b][][c\"d]\n");
}

TEST(Process, ChildSeesOnlyItsThreeStandardDescriptors) {
    int leaky = fcntl(0, F_DUPFD, 20);  // not close-on-exec: must still not reach the child
    ASSERT_GE(leaky, 0);
    std::string fds = RunHelper("fds");
    close(leaky);
    // The helper leaves its own directory listing out, so only the three standard descriptors may
    // appear.
    EXPECT_EQ(fds, "0 1 2 \n");
}

TEST(Process, StderrArrivesOnTheStdoutPipe) {
    // Standard error shares the stdout pipe, so what the child writes to it comes back through
    // ReadAll.
    EXPECT_EQ(RunHelper("stderr oops"), "oops");
}

TEST(Process, ChildRunsInTheGivenDirectoryAndOursIsUnchanged) {
    testsupport::TempDir dir;
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // The working directory applies to the child only; ours is compared before and after.
    EXPECT_EQ(RunHelper("cwd", dir.path()), dir.path() + "\n");
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

// appDir plays the program's own directory and is passed as the fourth argument. Each case tells
// which copy ran by the text that copy prints.
TEST(Process, ProgramLookupFollowsTheLoaderOrderAndTheExeRule) {
    testsupport::TempDir appDir, workDir, pathDir;
    WriteScript(appDir / "comtap", "echo app comtap \"$@\"");
    WriteScript(workDir / "comtap", "echo work comtap");
    WriteScript(workDir / "onlywork", "echo work only");
    WriteScript(pathDir / "onpath", "echo on path");
    WriteScript(appDir / "real.exe", "echo kept exe");
    std::string oldPath = getenv("PATH");
    // pathDir is placed first in PATH, and the old value is put back after the cases.
    setenv("PATH", (pathDir.path() + ":" + oldPath).c_str(), 1);

    struct Case {
        std::string line;
        std::string output;
    };
    const Case cases[] = {
        {"\"comtap.exe\" COM1 COM2", "app comtap COM1 COM2\n"},  // own directory first, .exe dropped
        {"comtap", "app comtap\n"},
        {"onlywork.exe", "work only\n"},                      // then the working directory
        {"onpath.exe", "on path\n"},                          // then PATH
        {"real.exe", "kept exe\n"},                           // an existing .exe is run as it is
        {"\"" + workDir / "comtap" + "\"", "work comtap\n"},  // a path is used as it stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        plat::ChildProcess child;
        ASSERT_EQ(plat::CreateChildWithPipes(c.line, workDir.path(), &child, appDir.path()), 0u);
        EXPECT_EQ(ReadAll(child.stdoutRead.get()), c.output);
    }
    setenv("PATH", oldPath.c_str(), 1);
}

// Each case must fail with its code and leave child with no process and no stdin pipe. This
// process's standard descriptors are compared by inode before and after, which shows a failed
// start did not swap them.
TEST(Process, BadInputFailsWithTheWindowsErrorAndStartsNothing) {
    testsupport::TempDir dir;
    // Written without an execute bit, so the file exists but cannot run, and the expected code is
    // ERROR_ACCESS_DENIED, not not-found.
    std::ofstream(dir / "notexec") << "#!/bin/sh\n";
    struct Case {
        std::string line;
        std::string workDir;
        uint32_t error;
    };
    const Case cases[] = {
        {"no-such-program-here", "", plat::ERROR_FILE_NOT_FOUND},
        {"\"/no/such/dir/prog.exe\"", "", plat::ERROR_FILE_NOT_FOUND},
        {kHelper + " exit 0", "/no/such/directory", plat::ERROR_DIRECTORY},
        {kHelper + " exit 0", HELPER_PATH, plat::ERROR_DIRECTORY},  // a file, not a directory
        {kHelper + " " + std::string(plat::kMaxCommandLine, 'x'), "", plat::ERROR_FILENAME_EXCED_RANGE},
        {"", "", plat::ERROR_INVALID_PARAMETER},
        {"\"\" x", "", plat::ERROR_INVALID_PARAMETER},
        {"\"" + dir / "notexec" + "\"", "", plat::ERROR_ACCESS_DENIED},
    };
    struct stat stdBefore[3];
    for (int fd = 0; fd < 3; ++fd) fstat(fd, &stdBefore[fd]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        plat::ChildProcess child;
        EXPECT_EQ(plat::CreateChildWithPipes(c.line, c.workDir, &child), c.error);
        EXPECT_FALSE(child.process.valid());
        EXPECT_FALSE(child.stdinWrite.valid());
    }
    for (int fd = 0; fd < 3; ++fd) {
        struct stat now;
        ASSERT_EQ(fstat(fd, &now), 0);
        EXPECT_EQ(now.st_ino, stdBefore[fd].st_ino) << "our standard descriptor " << fd << " changed";
    }
}

// The child has exited and been waited for, so its ends of both pipes are closed. Writing, asking
// what is available and reading must each give ERROR_BROKEN_PIPE, and the write must not end this
// process.
TEST(Process, BrokenPipeIsAnErrorNotASignal) {
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(kHelper + " exit 3", "", &child), 0u);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 3u);

    size_t n = 0;
    EXPECT_EQ(plat::PipeWrite(child.stdinWrite.get(), "x", 1, &n), plat::ERROR_BROKEN_PIPE);
    uint32_t avail = 99;
    EXPECT_EQ(plat::PipeBytesAvailable(child.stdoutRead.get(), &avail), plat::ERROR_BROKEN_PIPE);
    char buf[8];
    EXPECT_EQ(plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &n), plat::ERROR_BROKEN_PIPE);
}

// Our libraries set no process-wide signal disposition: loaded into a host
// program (a JVM among them) they leave SIGPIPE as the host had it, and
// every program the host starts inherits it unchanged.
TEST(Process, LoadingOurLibrariesLeavesTheSigpipeDispositionAlone) {
    // The probe gets every library path. The expected output has one line at the start and one per
    // library, each reading default.
    const std::string libraries[] = {PLATFORM_LIB_PATH, RADIOLAN_LIB_PATH, PCAPBRIDGE_LIB_PATH};
    std::string command = std::string("\"") + SIGPIPE_PROBE_PATH + "\"";
    std::string expected = "start default\n";
    for (const std::string& library : libraries) {
        command += " \"" + library + "\"";
        expected += library + " default\n";
    }
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(command, "", &child), 0u);
    child.stdinWrite.reset();
    EXPECT_EQ(ReadAll(child.stdoutRead.get()), expected);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 0u);
}

// A write to a pipe whose reader has gone is ERROR_BROKEN_PIPE whatever this
// thread's signal mask: with SIGPIPE at its default and open the process
// lives on; with it blocked, the write leaves no SIGPIPE of its own pending,
// and one that was pending before stays pending for its owner.
TEST(Process, ABrokenPipeWriteRaisesNoSigpipeAndTakesBackOnlyItsOwn) {
    struct sigaction disposition {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &disposition), 0);
    // With SIGPIPE ignored the kernel would not raise it at all, so the cases would not show
    // anything.
    ASSERT_EQ(disposition.sa_handler, SIG_DFL) << "this test needs SIGPIPE at its default";
    struct Case {
        const char* what;
        bool blocked;
        bool pendingBefore;
    };
    const Case cases[] = {
        {"SIGPIPE open", false, false},
        {"SIGPIPE blocked", true, false},
        {"SIGPIPE blocked with one pending", true, true},
    };
    sigset_t sigpipe, old;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    const timespec none{0, 0};
    for (const Case& c : cases) {
        // Each case runs through both PipeWrite and PipeWriteUntil.
        for (bool until : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (until ? ", PipeWriteUntil" : ", PipeWrite"));
            plat::UniqueFd readEnd, writeEnd;
            ASSERT_EQ(plat::CreatePipe(&readEnd, &writeEnd), 0u);
            // Closing the read end first makes every write go to a pipe with no reader.
            readEnd.reset();
            // old keeps the thread's mask so it can be restored at the end of the case.
            ASSERT_EQ(pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &sigpipe, &old), 0);
            if (c.pendingBefore) {
                // The signal is sent to this thread while SIGPIPE is blocked, so it stays pending.
                // The write must not consume it.
                ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
            }
            size_t written = 99;
            if (until) {
                EXPECT_EQ(plat::PipeWriteUntil(writeEnd.get(), "x", 1, {}, &written), plat::ERROR_BROKEN_PIPE);
            } else {
                EXPECT_EQ(plat::PipeWrite(writeEnd.get(), "x", 1, &written), plat::ERROR_BROKEN_PIPE);
            }
            EXPECT_EQ(written, 0u);
            sigset_t pending;
            sigemptyset(&pending);
            ASSERT_EQ(sigpending(&pending), 0);
            // SIGPIPE must be pending afterwards exactly when it was pending before: the write
            // leaves none of its own and takes away none that was there.
            EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, c.pendingBefore);
            // Leave nothing behind for the next case.
            while (sigtimedwait(&sigpipe, nullptr, &none) == SIGPIPE) {
            }
            // Restores the mask only after the drain above, so no leftover SIGPIPE is delivered at
            // its default action.
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
        }
    }
}

// A program that ignores SIGPIPE through IgnoreSigpipe gets the same
// results from the writes (they skip the mask then). In a child process of
// its own, since the disposition stays for the process's life.
TEST(Process, AfterIgnoreSigpipeABrokenPipeWriteIsStillOnlyAnError) {
    // Runs in a death-test child through EXPECT_EXIT, so IgnoreSigpipe changes only that child's
    // disposition. Each failed step returns its own code, from 2 to 6, and only 0 passes.
    auto child = [] {
        plat::IgnoreSigpipe();
        plat::UniqueFd readEnd;
        plat::UniqueFd writeEnd;
        if (plat::CreatePipe(&readEnd, &writeEnd) != 0) return 2;
        readEnd.reset();
        size_t written = 99;
        if (plat::PipeWriteUntil(writeEnd.get(), "x", 1, {}, &written) != plat::ERROR_BROKEN_PIPE) return 3;
        // The raw write is expected to return -1 with errno EPIPE.
        if (plat::WriteNoSigpipe(writeEnd.get(), "x", 1) != -1 || errno != EPIPE) return 4;
        struct sigaction disposition {};
        if (sigaction(SIGPIPE, nullptr, &disposition) != 0 || disposition.sa_handler != SIG_IGN) return 5;
        return written == 0 ? 0 : 6;
    };
    EXPECT_EXIT(_exit(child()), testing::ExitedWithCode(0), "");
}

// The reader goes while a blocking write waits for room: the write returns
// what it wrote so far, and the kernel raises SIGPIPE all the same. With
// SIGPIPE at its default that signal must not reach the process.
TEST(Process, AWriteTheReaderLeavesHalfwayRaisesNoSigpipe) {
    plat::UniqueFd readEnd, writeEnd;
    ASSERT_EQ(plat::CreatePipe(&readEnd, &writeEnd), 0u);
    constexpr int kRoom = 4096;
    // Shrinking the pipe to 4096 bytes means a 16 x 4096 = 65536-byte block cannot fit, so the
    // writer blocks partway through.
    ASSERT_EQ(fcntl(writeEnd.get(), F_SETPIPE_SZ, kRoom), kRoom);
    const std::string block(16 * kRoom, 'w');
    size_t written = 0;
    uint32_t result = 99;
    plat::Thread writer;
    ASSERT_EQ(plat::Thread::Start(
                  [&]() -> uint32_t {
                      result = plat::PipeWrite(writeEnd.get(), block.data(), block.size(), &written);
                      return 0;
                  },
                  0, &writer),
              0u);
    // Once the first bytes are read the writer is inside its write: the rest
    // of the block cannot fit in the pipe.
    char first[16];
    size_t got = 0;
    ASSERT_EQ(plat::PipeRead(readEnd.get(), first, sizeof first, &got), 0u);
    readEnd.reset();
    writer.Join();
    // The partial write counts as success, with written strictly between zero and the block size.
    // The test process surviving shows that the SIGPIPE the kernel raised did not reach it.
    EXPECT_EQ(result, plat::ERROR_SUCCESS);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
}

// cat echoes "hello". WaitUntil polls PipeBytesAvailable for up to a second until all 5 bytes are
// counted, because readiness can come while only part has arrived. Any error ends the polling.
TEST(Process, PipesCarryDataBothWaysAndReportWhatIsWaiting) {
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(kHelper + " cat", "", &child), 0u);
    size_t n = 0;
    ASSERT_EQ(plat::PipeWrite(child.stdinWrite.get(), "hello", 5, &n), 0u);
    ASSERT_EQ(n, 5u);
    ASSERT_EQ(plat::WaitForSingle(child.stdoutRead.get(), 5000), plat::WAIT_OBJECT_0);
    uint32_t avail = 0;
    uint32_t err = 0;
    (void)testsupport::WaitUntil(
        [&] { return (err = plat::PipeBytesAvailable(child.stdoutRead.get(), &avail)) != 0 || avail >= 5; }, 1000);
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(avail, 5u);
    // Closing cat's input ends it, so ReadAll can return the echoed text.
    child.stdinWrite.reset();
    EXPECT_EQ(ReadAll(child.stdoutRead.get()), "hello");
    EXPECT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 0u);
}

// Whether started by a process without a terminal or by one that has one, the child must lead its
// own session and group, have no tty and fail to open /dev/tty. TERM passes through unchanged.
TEST(Process, AChildBeginsASessionOfItsOwnWithoutATerminalEvenWhenWeHaveOne) {
    struct Case {
        const char* how;
        std::string args;
    };
    const Case kCases[] = {
        {"started by us", "terminal"},
        {"started by a process with a controlling terminal", "from-terminal terminal"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.how);
        EXPECT_EQ(RunHelper(c.args), "session=own group=own tty=none devtty=fails TERM=" +
                                         std::string(getenv("TERM") != nullptr ? getenv("TERM") : "") + "\n");
    }
}

TEST(Process, AChildStartsWithEverySignalAtItsDefaultAction) {
    // As when a shell starts the service in the background: SIGINT and
    // SIGQUIT ignored; and SIGPIPE, which the service ignores itself.
    struct sigaction ignore {
    }, savedInt{}, savedQuit{}, savedPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &savedInt);
    sigaction(SIGQUIT, &ignore, &savedQuit);
    sigaction(SIGPIPE, &ignore, &savedPipe);
    // The changed dispositions are restored as soon as the helper has finished, so only the
    // child's view is being tested.
    std::string actions = RunHelper("signals");
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGQUIT, &savedQuit, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);
    EXPECT_EQ(actions, "default default default default\n") << "SIGINT SIGQUIT SIGTSTP SIGPIPE";
}

// Everything a child on a pseudo-terminal writes, until every slave
// descriptor has gone; `end` gets the read's result at the end.
std::string ReadTerminal(int master, uint32_t* end) {
    // Each read is guarded by a five-second wait. A child that stops writing without ending also
    // ends the loop, and in that case *end keeps its old value.
    std::string out;
    char buf[4096];
    size_t got = 0;
    while (plat::WaitForSingle(master, 5000) == plat::WAIT_OBJECT_0 &&
           (*end = plat::PipeRead(master, buf, sizeof buf, &got)) == plat::ERROR_SUCCESS)
        out.append(buf, got);
    return out;
}

TEST(Process, AChildOnAPseudoTerminalHasItAsItsControllingTerminalWithTheDefaultLineDiscipline) {
    plat::ChildProcess child;
    // The third argument is expected to become TERM, which the helper's line must show.
    ASSERT_EQ(plat::CreateChildWithTerminal(kHelper + " terminal", "", "quay-test", &child), 0u);
    uint32_t end = 0;
    std::string line = ReadTerminal(child.stdoutRead.get(), &end);
    EXPECT_EQ(end, plat::ERROR_BROKEN_PIPE) << "the master's end after the child's";
    // rfind from position 0 is a prefix test, because the pts number varies.
    EXPECT_EQ(line.rfind("session=own group=own tty=/dev/pts/", 0), 0u) << line;
    // The line ends in \r\n because onlcr turns the helper's \n into CR LF. The test expects the
    // size 24x80 and the listed flags as the defaults.
    EXPECT_NE(line.find(" devtty=opens size=24x80 foreground=yes echo icrnl onlcr isig icanon TERM=quay-test\r\n"),
              std::string::npos)
        << line;
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 0u);
}

TEST(Process, APseudoTerminalEchoesEndsLinesOnCrAndSendsCtrlCToTheForegroundJob) {
    plat::ChildProcess child;
    // The shell reads one line and prints it back, then replaces itself with sleep, so Ctrl-C is
    // sent to sleep as the foreground job.
    ASSERT_EQ(plat::CreateChildWithTerminal("/bin/sh -c \"read line; echo \\\"got:$line\\\"; exec sleep 30\"", "",
                                            "vt100", &child),
              0u);
    size_t n = 0;
    // A CR ends the line because icrnl turns it into a newline.
    ASSERT_EQ(plat::PipeWrite(child.stdinWrite.get(), "abc\r", 4, &n), 0u);
    std::string screen;
    char buf[256];
    size_t got = 0;
    while (screen.find("got:abc\r\n") == std::string::npos &&
           plat::WaitForSingle(child.stdoutRead.get(), 5000) == plat::WAIT_OBJECT_0 &&
           plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == 0)
        screen.append(buf, got);
    EXPECT_EQ(screen, "abc\r\ngot:abc\r\n") << "echoed, CR taken as the end of the line, LF shown as CR LF";
    // \x03 is Ctrl-C. The line discipline turns it into SIGINT for the foreground group, and the
    // test expects the death to read as 128 plus SIGINT.
    ASSERT_EQ(plat::PipeWrite(child.stdinWrite.get(), "\x03", 1, &n), 0u);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0) << "Ctrl-C did not end it";
    EXPECT_EQ(child.process.ExitCode(), 128u + SIGINT);
}

TEST(Process, WhatATerminalChildWroteLastIsCountedAndReadAfterItsEnd) {
    constexpr size_t kBytes = 3000;  // less than the line discipline holds
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithTerminal(kHelper + " write-and-exit " + std::to_string(kBytes), "", "vt100", &child),
              0u);
    // Waiting for the child to end first shows that output written just before exit is still
    // counted and can be read from the master afterwards.
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    uint32_t avail = 0;
    ASSERT_EQ(plat::PipeBytesAvailable(child.stdoutRead.get(), &avail), 0u);
    EXPECT_EQ(avail, kBytes);
    uint32_t end = 0;
    EXPECT_EQ(ReadTerminal(child.stdoutRead.get(), &end), std::string(kBytes, 'w'));
    EXPECT_EQ(end, plat::ERROR_BROKEN_PIPE);
    // Once everything has been read, the count also reports the broken pipe.
    EXPECT_EQ(plat::PipeBytesAvailable(child.stdoutRead.get(), &avail), plat::ERROR_BROKEN_PIPE);
}

TEST(Process, TerminateEndsTheChildWithTheGivenCode) {
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(kHelper + " sleep 30000", "", &child), 0u);
    // Before the child ends, ExitCode reads STILL_ACTIVE and a zero wait times out.
    EXPECT_EQ(child.process.ExitCode(), plat::STILL_ACTIVE);
    EXPECT_EQ(plat::WaitForSingle(child.process.WaitFd(), 0), plat::WAIT_TIMEOUT);
    ASSERT_TRUE(child.process.Terminate(0));
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 0u);
    EXPECT_FALSE(child.process.Terminate(1)) << "an ended and reaped child cannot be killed";
}

// The shell prints the pid of its background sleep. In one case the shell is terminated; in the
// other it exits by itself and EndGroup ends what remains in its group. Either way, the sleep must
// be gone within two seconds.
TEST(Process, EndingAChildEndsWhatItStartedInItsGroup) {
    struct Case {
        const char* script;
        bool terminate;  // else the child ends by itself and leaves its own child
    };
    constexpr Case kCases[] = {
        {"sleep 1000 & echo $!; wait", true},
        {"sleep 1000 & echo $!; exit 0", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.script);
        plat::ChildProcess child;
        ASSERT_EQ(plat::CreateChildWithPipes(std::string("/bin/sh -c \"") + c.script + "\"", "", &child), 0u);
        int grandchild = testsupport::ReadPid(child.stdoutRead.get());
        ASSERT_GT(grandchild, 0);
        EXPECT_EQ(getpgid(child.process.pid()), child.process.pid()) << "the child leads a group of its own";
        EXPECT_NE(getpgid(child.process.pid()), getpgrp());
        if (c.terminate) {
            ASSERT_TRUE(child.process.Terminate(0));
        } else {
            ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
            child.process.EndGroup();
        }
        EXPECT_TRUE(testsupport::GoneWithin(grandchild, 2000)) << "the grandchild outlived the child";
    }
}

// The child never reads its stdin, so a 256 KiB write fills the pipe and blocks. The stopper sets
// cancel after 200 ms, and PipeWriteUntil must then return ERROR_OPERATION_ABORTED within two
// seconds, with a count strictly between zero and the block size.
TEST(Process, AWriteToAPipeNobodyReadsEndsWhenItIsCancelled) {
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(kHelper + " sleep 30000", "", &child), 0u);
    plat::Event cancel;
    ASSERT_EQ(plat::Event::Create(false, &cancel), 0u);
    std::string block(256 * 1024, 'x');  // more than a pipe holds
    plat::Thread stopper;
    ASSERT_EQ(plat::Thread::Start(
                  [&]() -> uint32_t {
                      plat::Sleep(200);
                      cancel.Set();
                      return 0;
                  },
                  0, &stopper),
              0u);
    int cancelFds[] = {cancel.WaitFd()};
    size_t written = 0;
    uint32_t start = plat::GetTickCount();
    EXPECT_EQ(plat::PipeWriteUntil(child.stdinWrite.get(), block.data(), block.size(), cancelFds, &written),
              plat::ERROR_OPERATION_ABORTED);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), start), 2000u);
    stopper.Join();
    child.process.Terminate(0);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    // cancel is still set here, yet with the child gone the test expects ERROR_BROKEN_PIPE rather
    // than the cancellation.
    EXPECT_EQ(plat::PipeWriteUntil(child.stdinWrite.get(), "x", 1, cancelFds, &written), plat::ERROR_BROKEN_PIPE);
}

}  // namespace
