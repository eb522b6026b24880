// The library frame: load and unload, start-up and shut-down of the
// protocol machinery, and the protocol thread.
//
// Lock order: libraryLock (start-up and shut-down only), then protocolLock
// (all protocol state), then eventLock (the event queue). The protocol
// thread only tries protocolLock at the start of a step and skips the step
// while a client holds it.
//
// The protocol thread steps at millisecond granularity while there is work:
// frames, running timers, open channels, queued events, an adapter waiting
// to be re-opened. When a step finds none of that, the thread blocks until
// a frame arrives, the next timer or re-open is due, or another thread
// releases protocolLock or eventLock (which may have left it work), at most
// kMaxIdleWaitMs. So an idle library costs next to nothing and a busy one
// behaves exactly as a millisecond loop.
#pragma once

#include <cstdint>

#include "platform/lock.h"

#define RADIOLAN_EXPORT __attribute__((visibility("default")))

namespace radiolan {

inline constexpr const char* kBanner = "RADIOLAN.DLL v2.44 (QUAY) #42919, Jul 28 2009 20:00:23";

constexpr uint32_t kProtocolThreadStack = 8192;

constexpr int32_t kMaxIdleWaitMs = 1000;

// A re-entrant lock that wakes the protocol thread when another thread
// releases it for the last time.
class PLAT_CAPABILITY("mutex") WakingLock {
public:
    void Enter() {
        lock_.Enter();
        ++depth_;
    }
    [[nodiscard]] bool TryEnter() {
        if (!lock_.TryEnter()) return false;
        ++depth_;
        return true;
    }
    void Leave();

    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

private:
    plat::CriticalSection lock_;
    int depth_ = 0;  // changed only by the holder
};

extern WakingLock protocolLock;
extern WakingLock eventLock;

// Ends an idle wait of the protocol thread (no-op on that thread itself).
void ProtocolThreadWake();

// Bit n enables polling of adapter n (adapters 0 to 7 at start).
extern uint32_t adapterEnableMask;

int ChanInit(int count, char* names[]);
int ChanDestroy();
// One step of the protocol thread; `deliver` also dispatches events. Returns
// how long the thread may wait for outside work before the next step
// (0 or 1: step again at once; -1: nothing is due at all).
int32_t ChanPoll(bool deliver);

// The lock of the library frame, for the one client call that takes it
// (DectPppoeConnect).
plat::CriticalSection& LibraryLockForClients();

// True while the protocol thread runs (between a DectInit and the last DectDestroy).
bool ProtocolThreadRunning();

}  // namespace radiolan
