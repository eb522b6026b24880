// Waiting on several handles at once.
//
// Every waitable object of the platform layer (events, threads, processes)
// and the capture adapters expose a descriptor that polls readable while the
// object is signalled. WaitForMultiple waits until at least one is, and
// reports the lowest index among those signalled, so callers can order
// their handles by priority:
//
//   int fds[] = {freeing.WaitFd(), child.WaitFd(), connected.WaitFd()};
//   switch (plat::WaitForMultiple(fds, plat::INFINITE)) {
//       case plat::WAIT_OBJECT_0 + 0: ...  // freeing wins over the others
//   }
//
// A time-out of 0 polls without blocking.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace plat {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Waits until one of `fds` is signalled or `timeoutMs` passes. Returns
// WAIT_OBJECT_0 + index of the lowest signalled entry, WAIT_TIMEOUT, or
// WAIT_FAILED with the Win32 error in *error (an invalid descriptor gives
// ERROR_INVALID_HANDLE; an empty set ERROR_INVALID_PARAMETER).
[[nodiscard]] uint32_t WaitForMultiple(std::span<const int> fds, uint32_t timeoutMs, uint32_t* error = nullptr);

[[nodiscard]] inline uint32_t WaitForMultiple(std::initializer_list<int> fds, uint32_t timeoutMs,
                                              uint32_t* error = nullptr) {
    return WaitForMultiple(std::span<const int>(fds.begin(), fds.size()), timeoutMs, error);
}

[[nodiscard]] inline uint32_t WaitForSingle(int fd, uint32_t timeoutMs, uint32_t* error = nullptr) {
    return WaitForMultiple(std::span<const int>(&fd, 1), timeoutMs, error);
}

// Zero-time test: is `fd` signalled now?
[[nodiscard]] inline bool IsSignalled(int fd) {
    return WaitForSingle(fd, 0) == WAIT_OBJECT_0;
}

}  // namespace plat
