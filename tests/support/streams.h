// Talking to programs under test through descriptors: a reader that
// collects what arrives and waits (on the descriptor, with a time-out) for
// what a test expects, and a child process run the way the service runs
// its children, with its standard streams on pipes.
//
//   testsupport::ChildIo tool;
//   ASSERT_EQ(tool.Start("\"" PLINK_PATH "\" -raw -P 7 ::1"), 0u);
//   tool.Write("hello");
//   ASSERT_TRUE(tool.out.ReadUntil("hello", 5000)) << tool.out.data;
//   tool.CloseStdin();
//   EXPECT_EQ(tool.WaitExit(5000), 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/process.h"

namespace testsupport {

// Collects the bytes read from a descriptor in `data`.
class StreamReader {
  public:
    explicit StreamReader(int fd = -1) : fd_(fd) {}
    void Attach(int fd) { fd_ = fd; }

    // Reads until `data` holds `text` (anywhere); false after timeoutMs or
    // at the end of the stream.
    bool ReadUntil(const std::string& text, int timeoutMs);
    // Reads until `data` holds at least `n` bytes.
    bool ReadAtLeast(size_t n, int timeoutMs);
    // Reads until the end of the stream; false after timeoutMs.
    bool ReadToEnd(int timeoutMs);
    // Reads what arrives within timeoutMs (for checking that nothing more
    // came); the number of bytes added.
    size_t ReadFor(int timeoutMs);

    // One read once the descriptor polls readable; false on time-out or end.
    bool ReadOnce(int timeoutMs);

    bool ended() const { return ended_; }
    std::string data;

  private:
    int fd_;
    bool ended_ = false;
};

// Writes all of `bytes`, waiting for room up to timeoutMs; false on error or
// time-out (a reader that has gone is an error, not a SIGPIPE).
bool WriteAll(int fd, const std::string& bytes, int timeoutMs = 5000);

// What a program run to its end printed on its standard output and its exit
// code (1000: it could not be started; 1001: it did not end within
// timeoutMs and was terminated with its process group, so that nothing a
// test starts outlives it).
struct RunResult {
    std::string out;
    uint32_t code = 0;
    bool timedOut = false;
};
RunResult RunToEnd(const std::string& commandLine, int timeoutMs);
// The same for a child already started with its standard streams on pipes:
// closes its input, reads its output until it ends.
RunResult CollectToEnd(plat::ChildProcess& child, int timeoutMs);

// A program run as the service runs its children: plat::CreateChildWithPipes,
// standard output and error on one pipe. Killed when the object goes.
class ChildIo {
  public:
    ChildIo() = default;
    ~ChildIo();
    ChildIo(const ChildIo&) = delete;
    ChildIo& operator=(const ChildIo&) = delete;

    [[nodiscard]] uint32_t Start(const std::string& commandLine, const std::string& workDir = "");
    bool Write(const std::string& bytes) { return WriteAll(child.stdinWrite.get(), bytes); }
    void CloseStdin() { child.stdinWrite.reset(); }
    // Waits for the end, reading the output meanwhile and then to its end:
    // the exit code, or -1 after timeoutMs.
    int WaitExit(int timeoutMs);
    bool Running();

    plat::ChildProcess child;
    StreamReader out;  // standard output and error
};

}  // namespace testsupport
