// WaitForMultiple on poll(2).
#include "platform/wait.h"

#include <poll.h>

#include <cerrno>

#include "platform/tick.h"
#include "platform/winerror.h"

namespace plat {

namespace {

// pfds is a fixed array of this size on the stack, so a larger set is refused before any poll.
constexpr size_t kMaxHandles = 64;  // as many as a Windows wait takes

uint32_t Fail(uint32_t* error, uint32_t code) {
    if (error != nullptr) *error = code;
    return WAIT_FAILED;
}

}  // namespace

uint32_t WaitForMultiple(std::span<const int> fds, uint32_t timeoutMs, uint32_t* error) {
    if (fds.empty() || fds.size() > kMaxHandles) return Fail(error, ERROR_INVALID_PARAMETER);
    pollfd pfds[kMaxHandles];
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) return Fail(error, ERROR_INVALID_HANDLE);
        pfds[i] = pollfd{fds[i], POLLIN, 0};
    }

    // The start is taken once; each pass recomputes what is left from it. If a wait of 1000 ms is
    // interrupted after 300, the retry polls for 700, not 1000 again.
    const uint32_t start = GetTickCount();
    for (;;) {
        int pollTimeout = -1;
        if (timeoutMs != INFINITE) {
            uint32_t elapsed = TickElapsed(GetTickCount(), start);
            uint32_t left = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
            // Clamped to the largest int poll accepts; an INFINITE wait keeps -1.
            pollTimeout = static_cast<int>(left > 0x7FFFFFFFu ? 0x7FFFFFFFu : left);
        }
        int n = poll(pfds, fds.size(), pollTimeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(error, Win32ErrorFromErrno(errno));
        }
        // Scanning from index 0 returns the lowest signalled entry. A hang-up or error counts as
        // signalled, while a descriptor poll calls invalid fails the wait.
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (pfds[i].revents & POLLNVAL) return Fail(error, ERROR_INVALID_HANDLE);
            if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
        // A poll that came back empty before the full time had passed loops and waits for the
        // rest.
        if (n == 0 && pollTimeout >= 0 && (timeoutMs == 0 || TickElapsed(GetTickCount(), start) >= timeoutMs))
            return WAIT_TIMEOUT;
    }
}

}  // namespace plat
