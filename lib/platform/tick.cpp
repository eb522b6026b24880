// Tick count from CLOCK_MONOTONIC.
#include "platform/tick.h"

#include <sched.h>

#include <atomic>
#include <cerrno>

namespace plat {

namespace {
std::atomic<uint32_t> g_tickOffset{0};
}

uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Both terms are 32-bit, so the sum wraps modulo 2^32; a large test offset brings the wrap
    // within reach.
    return static_cast<uint32_t>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

uint32_t MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Adding one keeps the result nonzero even when tv_sec is 0.
    return static_cast<uint32_t>(ts.tv_sec) + 1u;
}

void SetTickCountOffset(uint32_t offset) {
    g_tickOffset.store(offset, std::memory_order_relaxed);
}

void Sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into req, so a signal resumes the sleep with what
    // is left instead of starting over.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

}  // namespace plat
