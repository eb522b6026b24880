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
