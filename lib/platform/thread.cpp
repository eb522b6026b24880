// Threads on pthreads; the end is signalled through an eventfd.
#include "platform/thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/wait.h"
#include "platform/winerror.h"

namespace plat {

// Shared by the handle and the running thread; the last of the two frees it.
struct Thread::State {
    // The function to run; the thread sets it to null once it returns, so whatever it captured is
    // destroyed on that thread before the end is signalled.
    std::function<uint32_t()> fn;
    // Written once by Trampoline when the function has returned. It stays open while either side
    // holds the state, so the WaitFd of a live handle stays usable.
    int doneFd = -1;
    // Stays STILL_ACTIVE until the thread stores the function's result.
    std::atomic<uint32_t> exitCode{STILL_ACTIVE};
    // One reference for the handle and one for the running thread.
    std::atomic<int> refs{2};

    // fetch_sub returns the old count, so only the side that sees 1 is last and frees the state.
    // acq_rel makes the other side's writes visible before the delete.
    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            close(doneFd);
            delete this;
        }
    }
};

namespace {

// The exit code is stored before the eventfd write. A waiter woken by the descriptor then reads
// the final code from ExitCode rather than STILL_ACTIVE.
void* Trampoline(void* p) {
    auto* state = static_cast<Thread::State*>(p);
    uint32_t code = state->fn();
    state->fn = nullptr;
    state->exitCode.store(code, std::memory_order_release);
    uint64_t one = 1;
    (void)!write(state->doneFd, &one, sizeof one);
    // If the handle was already closed, this release is the last one, and it closes the descriptor
    // and frees the state.
    state->Release();
    return nullptr;
}

// Rounds up to a whole number of pages: with 4096-byte pages, 8192 stays 8192 and 8193 becomes
// 12288.
size_t PageRound(size_t n) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

size_t Thread::StackFloor() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kFloor = 1024 * 1024;  // sanitizer frames are several times larger
#else
    constexpr size_t kFloor = 64 * 1024;  // vsnprintf into a log line needs a few KiB
#endif
    // sysconf gives -1 when it knows no minimum, so the min > 0 test falls back to kFloor.
    long min = sysconf(_SC_THREAD_STACK_MIN);
    return PageRound(min > 0 && static_cast<size_t>(min) > kFloor ? static_cast<size_t>(min) : kFloor);
}

// A null proc is rejected here, because a lambda wrapping it would pass the !fn test below.
uint32_t Thread::Start(Proc proc, void* arg, size_t stackSize, Thread* out) {
    if (proc == nullptr) return ERROR_INVALID_PARAMETER;
    return Start([proc, arg] { return proc(arg); }, stackSize, out);
}

uint32_t Thread::Start(std::function<uint32_t()> fn, size_t stackSize, Thread* out) {
    if (!fn) return ERROR_INVALID_PARAMETER;
    auto* state = new State;
    state->fn = std::move(fn);
    state->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->doneFd < 0) {
        uint32_t err = Win32ErrorFromErrno(errno);
        delete state;
        return err;
    }
    // The requested size is raised to the floor or rounded up to whole pages. A request of 8192
    // without the sanitizer gets the 64 KiB floor, unless the system minimum is larger.
    size_t size = stackSize < StackFloor() ? StackFloor() : PageRound(stackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, size);
    pthread_t tid{};
    if (rc == 0) rc = pthread_create(&tid, &attr, Trampoline, state);
    pthread_attr_destroy(&attr);
    // The thread never received the state, so this side frees it alone, whatever refs says.
    if (rc != 0) {
        close(state->doneFd);
        delete state;
        return Win32ErrorFromErrno(rc);
    }
    // Only after success is the old handle in out closed, which detaches any thread it held; on
    // failure out is left untouched.
    out->Close();
    out->state_ = state;
    out->thread_ = tid;
    return ERROR_SUCCESS;
}

// The source is left with a null state, so its destructor's Close does nothing.
Thread::Thread(Thread&& other) noexcept : state_(std::exchange(other.state_, nullptr)), thread_(other.thread_) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        Close();
        state_ = std::exchange(other.state_, nullptr);
        thread_ = other.thread_;
    }
    return *this;
}

// -1 for an empty handle; WaitForMultiple rejects it with ERROR_INVALID_HANDLE.
int Thread::WaitFd() const {
    return state_ != nullptr ? state_->doneFd : -1;
}

uint32_t Thread::ExitCode() const {
    return state_ != nullptr ? state_->exitCode.load(std::memory_order_acquire) : STILL_ACTIVE;
}

// After pthread_join the thread has already released its reference, so this release frees the
// state.
void Thread::Join(uint32_t* exitCode) {
    if (state_ == nullptr) return;
    pthread_join(thread_, nullptr);
    if (exitCode != nullptr) *exitCode = state_->exitCode.load(std::memory_order_acquire);
    std::exchange(state_, nullptr)->Release();
}

// Detaching lets the system reclaim the thread when it ends; its own Release later frees the
// state.
void Thread::Close() {
    if (state_ == nullptr) return;
    pthread_detach(thread_);
    std::exchange(state_, nullptr)->Release();
}

namespace {

void NameThread(pthread_t thread, const char* name) {
    // 16 bytes hold 15 characters and the NUL; a longer name is cut and a null name becomes empty.
    char cut[16];
    snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
    (void)pthread_setname_np(thread, cut);
}

}  // namespace

void Thread::SetName(const char* name) const {
    if (state_ != nullptr) NameThread(thread_, name);
}

void SetThreadName(const char* name) {
    NameThread(pthread_self(), name);
}

size_t CurrentThreadStackSize() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace plat
