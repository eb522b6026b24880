// The library's two protocol locks and its markers (export, nodiscard
// result type), apart from the library frame so that every layer can name
// them.
//
// Lock order: libraryLock (start-up and shut-down only, in frame.cpp), then
// protocolLock (all protocol state), then eventLock (the event queue).
// Functions that need protocolLock say so with PLAT_REQUIRES(protocolLock),
// which clang's thread-safety analysis checks at every call.
#pragma once

#include "platform/lock.h"

#define RADIOLAN_EXPORT __attribute__((visibility("default")))
// [[nodiscard]] for a result type (enum class), so that every call that
// drops one is found, through a function pointer too. A macro because
// clang-format 14 mangles the attribute in an enum's declaration.
#define RADIOLAN_NODISCARD [[nodiscard]]

namespace radiolan {

// A re-entrant lock that wakes the protocol thread when another thread
// releases it for the last time.
class PLAT_CAPABILITY("mutex") WakingLock {
  public:
    void Enter() PLAT_ACQUIRE() PLAT_NO_LOCK_ANALYSIS {
        lock_.Enter();
        ++depth_;
    }
    [[nodiscard]] bool TryEnter() PLAT_TRY_ACQUIRE(true) PLAT_NO_LOCK_ANALYSIS {
        if (!lock_.TryEnter()) return false;
        ++depth_;
        return true;
    }
    void Leave() PLAT_RELEASE();
    // Releases without waking the protocol thread: for a holder that knows
    // it left the thread nothing to do before its next planned pass.
    void LeaveWithoutWake() PLAT_RELEASE() PLAT_NO_LOCK_ANALYSIS {
        --depth_;
        lock_.Leave();
    }

    void lock() PLAT_ACQUIRE() { Enter(); }
    bool try_lock() PLAT_TRY_ACQUIRE(true) { return TryEnter(); }
    void unlock() PLAT_RELEASE() { Leave(); }

  private:
    plat::CriticalSection lock_;
    int depth_ = 0;  // changed only by the holder
};

extern WakingLock protocolLock;
extern WakingLock eventLock;

}  // namespace radiolan
