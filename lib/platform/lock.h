// Re-entrant locks, the counterpart of critical sections, and the
// annotations that let clang's thread-safety analysis check who holds them.
//
// A thread that holds a CriticalSection may enter it again; it is released
// when Leave has been called as often as Enter. TryEnter never blocks, which
// the protocol thread relies on to skip a step while a client holds the
// protocol lock. plat::Guard holds a lock for a scope in a way the analysis
// understands (std::lock_guard works too, but the analysis cannot see it):
//
//   plat::CriticalSection lock;
//   { plat::Guard guard(lock); ... }
//   if (lock.TryEnter()) { ...; lock.Leave(); }
#pragma once

#include <mutex>

// Clang's thread-safety annotations; other compilers ignore them. A lock
// type marked PLAT_CAPABILITY can be named by PLAT_REQUIRES on a function
// that must be called with that lock held, and the analysis (the clang pass
// of the test command) checks every call:
//
//   int ConnTxSlotsFree(int handle) PLAT_REQUIRES(protocolLock);
//
// PLAT_NO_LOCK_ANALYSIS marks the few functions that run where no other
// thread can touch the state (start-up before the protocol thread, shut-down
// after it); their first comment line says why.
#if defined(__clang__)
#define PLAT_CAPABILITY(name) __attribute__((capability(name)))
#define PLAT_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define PLAT_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define PLAT_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define PLAT_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define PLAT_TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define PLAT_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define PLAT_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define PLAT_NO_LOCK_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#define PLAT_CAPABILITY(name)
#define PLAT_SCOPED_CAPABILITY
#define PLAT_REQUIRES(...)
#define PLAT_ACQUIRE(...)
#define PLAT_RELEASE(...)
#define PLAT_TRY_ACQUIRE(...)
#define PLAT_EXCLUDES(...)
#define PLAT_GUARDED_BY(x)
#define PLAT_NO_LOCK_ANALYSIS
#endif

namespace plat {

class PLAT_CAPABILITY("mutex") CriticalSection {
  public:
    void Enter() PLAT_ACQUIRE() { mutex_.lock(); }
    [[nodiscard]] bool TryEnter() PLAT_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void Leave() PLAT_RELEASE() { mutex_.unlock(); }

    void lock() PLAT_ACQUIRE() { Enter(); }
    bool try_lock() PLAT_TRY_ACQUIRE(true) { return TryEnter(); }
    void unlock() PLAT_RELEASE() { Leave(); }

  private:
    std::recursive_mutex mutex_;
};

// Holds `lock` (any type with Enter and Leave) from construction to the end
// of the scope.
template <class Lock>
class PLAT_SCOPED_CAPABILITY Guard {
  public:
    explicit Guard(Lock& lock) PLAT_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
    ~Guard() PLAT_RELEASE() { lock_.Leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    Lock& lock_;
};

}  // namespace plat
