// Readers, writers and child processes for tests.
#include "support/streams.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"

namespace testsupport {

namespace {

// Milliseconds left of timeoutMs since the tick `start`, clamped at zero. For example, with
// timeoutMs 5000, 1200 ms elapsed gives 3800 and 6000 ms elapsed gives 0, which makes the
// following poll return at once.
int Remaining(uint32_t start, int timeoutMs) {
    uint32_t elapsed = plat::TickElapsed(plat::GetTickCount(), start);
    return elapsed >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(elapsed);
}

}  // namespace

// True when bytes were appended or the wait was interrupted, so that callers simply loop again.
// False on time-out, on a poll error or at the end of the stream, and only the end sets ended_,
// after which every call is false at once.
bool StreamReader::ReadOnce(int timeoutMs) {
    if (ended_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    // An interrupted poll counts as progress, so the caller's loop polls again with its remaining
    // time instead of giving up.
    if (rc < 0 && errno == EINTR) return true;
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Nothing to read this time is not an end; a zero-byte read or any other error falls through
    // and ends the stream.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    ended_ = true;  // end of stream, or a hung-up terminal (EIO)
    return false;
}

bool StreamReader::ReadUntil(const std::string& text, int timeoutMs) {
    const uint32_t start = plat::GetTickCount();
    while (data.find(text) == std::string::npos) {
        // A false ReadOnce appended nothing, so the answer is whether `data` already held the
        // text, which decides between a reached goal and a time-out or end.
        if (!ReadOnce(Remaining(start, timeoutMs))) return data.find(text) != std::string::npos;
    }
    return true;
}

bool StreamReader::ReadAtLeast(size_t n, int timeoutMs) {
    const uint32_t start = plat::GetTickCount();
    while (data.size() < n) {
        if (!ReadOnce(Remaining(start, timeoutMs))) return data.size() >= n;
    }
    return true;
}

bool StreamReader::ReadToEnd(int timeoutMs) {
    const uint32_t start = plat::GetTickCount();
    while (!ended_) {
        // A false ReadOnce that set ended_ is the end reached, and the loop then exits to return
        // true; a false without it is the time-out or a poll error.
        if (!ReadOnce(Remaining(start, timeoutMs)) && !ended_) return false;
    }
    return true;
}

size_t StreamReader::ReadFor(int timeoutMs) {
    const size_t before = data.size();
    const uint32_t start = plat::GetTickCount();
    // The remaining time is checked before each read as well, so a stream that keeps delivering
    // (every ReadOnce true) still stops at the deadline; with zero left, ReadOnce(0) would only
    // poll once more.
    while (Remaining(start, timeoutMs) > 0 && ReadOnce(Remaining(start, timeoutMs))) {
    }
    return data.size() - before;
}

bool WriteAll(int fd, const std::string& bytes, int timeoutMs) {
    const uint32_t start = plat::GetTickCount();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = plat::WriteNoSigpipe(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A write that took nothing, or would block, waits below for room.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        // poll with the time still left: a time-out (0) or an error (-1) ends the write with
        // false; once the deadline has passed, Remaining is 0 and poll only looks once.
        if (poll(&p, 1, Remaining(start, timeoutMs)) <= 0) return false;
    }
    return true;
}

// On a non-zero error `out` stays unattached, with its descriptor at -1, so its reads return
// false.
uint32_t ChildIo::Start(const std::string& commandLine, const std::string& workDir) {
    uint32_t err = plat::CreateChildWithPipes(commandLine, workDir, &child);
    if (err == 0) out.Attach(child.stdoutRead.get());
    return err;
}

int ChildIo::WaitExit(int timeoutMs) {
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        // Slot 0 is always the process; slot 1 is the output pipe until the reader has seen its
        // end, then the process again, because a pipe at its end stays readable and would wake the
        // loop over and over.
        const int fds[] = {child.process.WaitFd(), out.ended() ? child.process.WaitFd() : child.stdoutRead.get()};
        uint32_t w = plat::WaitForMultiple(fds, static_cast<uint32_t>(Remaining(start, timeoutMs)));
        if (w == plat::WAIT_OBJECT_0) break;
        // Slot 1 ready means output arrived; anything other than slot 0 or 1 (a time-out) gives -1
        // with the child left running.
        if (w != plat::WAIT_OBJECT_0 + 1) return -1;
        // One read without waiting drains what woke the wait, so the child never stalls on a full
        // pipe while the test waits for its exit.
        out.ReadOnce(0);
    }
    // After the exit the rest of the output is read; the extra second leaves time for it even when
    // the deadline is already spent.
    out.ReadToEnd(Remaining(start, timeoutMs) + 1000);
    return static_cast<int>(child.process.ExitCode());
}

bool ChildIo::Running() {
    return child.process.valid() && child.process.ExitCode() == plat::STILL_ACTIVE;
}

// Stops a child still running when the test ends, waiting up to 5 s for it to go.
ChildIo::~ChildIo() {
    if (Running()) {
        child.process.Terminate(1);
        (void)plat::WaitForSingle(child.process.WaitFd(), 5000);
    }
    (void)child.process.ExitCode();  // reaps
}

RunResult RunToEnd(const std::string& commandLine, int timeoutMs) {
    plat::ChildProcess child;
    if (plat::CreateChildWithPipes(commandLine, "", &child) != 0) {
        RunResult r;
        r.code = 1000;
        return r;
    }
    return CollectToEnd(child, timeoutMs);
}

RunResult CollectToEnd(plat::ChildProcess& child, int timeoutMs) {
    RunResult r;
    // Closing the child's input first lets a child that reads its standard input to the end
    // finish.
    child.stdinWrite.reset();
    const uint32_t start = plat::GetTickCount();
    char buf[4096];
    size_t got = 0;
    for (;;) {
        uint32_t waited = plat::TickElapsed(plat::GetTickCount(), start);
        // The time left, clamped at zero so that an overrun cannot wrap the unsigned subtraction.
        uint32_t left = waited < static_cast<uint32_t>(timeoutMs) ? static_cast<uint32_t>(timeoutMs) - waited : 0;
        // Either no time left or a wait that did not end with the pipe ready counts as a time-out;
        // the process is then terminated below.
        if (left == 0 || plat::WaitForSingle(child.stdoutRead.get(), left) != plat::WAIT_OBJECT_0) {
            r.timedOut = true;
            break;
        }
        if (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) != 0) break;  // the end of its output
        r.out.append(buf, got);
    }
    uint32_t waited = plat::TickElapsed(plat::GetTickCount(), start);
    uint32_t left = waited < static_cast<uint32_t>(timeoutMs) ? static_cast<uint32_t>(timeoutMs) - waited : 0;
    // After its output has ended, the child still gets the rest of timeoutMs to exit; otherwise it
    // is terminated with code 1001 and given up to 5 s more.
    if (r.timedOut || plat::WaitForSingle(child.process.WaitFd(), left) != plat::WAIT_OBJECT_0) {
        r.timedOut = true;
        child.process.Terminate(1001);
        (void)plat::WaitForSingle(child.process.WaitFd(), 5000);
    }
    r.code = child.process.ExitCode();
    return r;
}

}  // namespace testsupport
