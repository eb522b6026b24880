// Threads whose handle becomes signalled when they end.
//
// A Thread runs a function returning a 32-bit exit code. Its WaitFd polls
// readable once the function has returned, so a thread's end can be waited
// on together with events and processes. Dropping a Thread that still runs
// detaches it (the thread goes on, as a closed Windows thread handle does).
//
// Requested stack sizes are honoured, but never below StackFloor(): the
// designs ask for stacks as small as 1 KiB, which Linux threads (with their
// TLS, and far more so under the sanitizers) cannot live in.
//
//   plat::Thread t;
//   if (plat::Thread::Start([&] { return Work(); }, 8192, &t) != 0) ...
//   plat::WaitForSingle(t.WaitFd(), plat::INFINITE);
//   uint32_t code; t.Join(&code);
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace plat {

constexpr uint32_t STILL_ACTIVE = 259;

class Thread {
  public:
    using Proc = uint32_t (*)(void* arg);

    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { Close(); }

    [[nodiscard]] static uint32_t Start(Proc proc, void* arg, size_t stackSize, Thread* out);
    [[nodiscard]] static uint32_t Start(std::function<uint32_t()> fn, size_t stackSize, Thread* out);

    // The smallest stack a thread is given, whatever was asked for.
    static size_t StackFloor();

    int WaitFd() const;
    bool valid() const { return state_ != nullptr; }

    // Exit code once ended, STILL_ACTIVE before.
    uint32_t ExitCode() const;

    // Waits for the end, reaps the thread and closes the handle.
    void Join(uint32_t* exitCode = nullptr);

    // Closes the handle; a running thread is detached and runs on.
    void Close();

    // Names the thread (see SetThreadName); the handle must not be closed
    // meanwhile by another thread.
    void SetName(const char* name) const;

    struct State;  // shared with the running thread; internal

  private:
    State* state_ = nullptr;
    pthread_t thread_{};
};

// Stack size of the calling thread as the system reports it (0 if unknown).
size_t CurrentThreadStackSize();

// Names the calling thread as top -H, ps -L and perf show it: its role,
// cut to the 15 characters the system keeps.
void SetThreadName(const char* name);

}  // namespace plat
