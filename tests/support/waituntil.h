// Waiting in a test for a state that another thread or process brings
// about and that offers nothing to wait on (a file a child writes, a process
// that goes away, a counter in a status record). WaitUntil asks the
// predicate again every few milliseconds until it holds or the deadline has
// passed, and says which came first, so that the caller asserts on it:
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return !ProcessAlive(pid); }, 2000)) << "still running";
//
// Where there is something to wait on (an event, a descriptor, a log line
// through LogCapture::WaitFor) a test waits on that instead. This is the one
// place where tests poll.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace testsupport {

// Between two looks: short against the deadlines tests use, long enough not
// to keep a core busy.
constexpr uint32_t kWaitUntilStepMs = 10;

// True as soon as `holds()` returns true; false when it still does not,
// asked once more, after `deadlineMs` milliseconds. The predicate is asked
// at least once. A predicate that is costly to ask (one that starts a
// program) names a longer `stepMs`.
template <typename Predicate>
[[nodiscard]] bool WaitUntil(Predicate&& holds, uint32_t deadlineMs, uint32_t stepMs = kWaitUntilStepMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        if (holds()) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(stepMs), deadline - now));
    }
}

}  // namespace testsupport
