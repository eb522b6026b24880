// Millisecond tick count and wall-clock time.
//
// The tick is a 32-bit millisecond count from CLOCK_MONOTONIC that wraps at
// 2^32 (about 49.7 days), like the Windows tick the protocol was designed
// around. Every elapsed-time computation must go through TickElapsed (an
// unsigned 32-bit difference), never through a comparison of two ticks:
//
//   uint32_t start = GetTickCount();
//   ...
//   if (TickElapsed(GetTickCount(), start) >= 1000) ...
#pragma once

#include <cstdint>
#include <ctime>

namespace plat {

// Milliseconds since an arbitrary start, modulo 2^32.
uint32_t GetTickCount();

// Milliseconds from `then` to `now`, correct across one wrap of the tick.
constexpr uint32_t TickElapsed(uint32_t now, uint32_t then) {
    return now - then;
}

// True when `deadline` has been reached at `now`; valid while the two are
// less than 2^31 ms apart.
constexpr bool TickReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}

// Shifts every later GetTickCount result by `offset`, so that a whole
// program can be run just before the 2^32 wrap. For tests.
void SetTickCountOffset(uint32_t offset);

// Wall-clock seconds since the epoch, as time() gives them.
inline int64_t WallSeconds() {
    return static_cast<int64_t>(::time(nullptr));
}

// Whole seconds of CLOCK_MONOTONIC plus one: never 0, never jumps when the
// wall clock is set. For time-outs counted in seconds.
uint32_t MonotonicSeconds();

// Sleeps at least `ms` milliseconds (0 yields the processor).
void Sleep(uint32_t ms);

}  // namespace plat
