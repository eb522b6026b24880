// Re-entrant locks, the counterpart of critical sections.
//
// A thread that holds a CriticalSection may enter it again; it is released
// when Leave has been called as often as Enter. TryEnter never blocks, which
// the protocol thread relies on to skip a step while a client holds the
// protocol lock. CriticalSection meets the Lockable requirements, so
// std::lock_guard and std::unique_lock work with it:
//
//   plat::CriticalSection lock;
//   { std::lock_guard guard(lock); ... }
//   if (lock.TryEnter()) { ...; lock.Leave(); }
#pragma once

#include <mutex>

// Clang's thread-safety annotations; other compilers ignore them. A lock
// type marked PLAT_CAPABILITY can be named by PLAT_REQUIRES on a function
// that must be called with that lock held:
//
//   int ConnTxSlotsFree(int handle) PLAT_REQUIRES(protocolLock);
#if defined(__clang__)
#define PLAT_CAPABILITY(name) __attribute__((capability(name)))
#define PLAT_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#define PLAT_CAPABILITY(name)
#define PLAT_REQUIRES(...)
#endif

namespace plat {

class CriticalSection {
  public:
    void Enter() { mutex_.lock(); }
    [[nodiscard]] bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }

    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

  private:
    std::recursive_mutex mutex_;
};

}  // namespace plat
