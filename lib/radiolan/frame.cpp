// Library frame: load and unload banners, DectDllInit/DectDllExit,
// DectInit/DectDestroy, the start-up and shut-down of the layers (ChanInit,
// ChanDestroy), and the protocol thread with its step (ChanPoll).
#include "frame.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>

#include "access.h"
#include "admit.h"
#include "chan.h"
#include "conn.h"
#include "control.h"
#include "counters.h"
#include "eth.h"
#include "log.h"
#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "pppoe.h"
#include "radiolan.h"
#include "timer.h"

namespace radiolan {

WakingLock protocolLock;
WakingLock eventLock;

namespace {

// Markers kept in the binary beside the banner, for tools that look for them;
// the library itself never reads them.
[[gnu::used]] const char kProgMarker[] = "TWK_Prog=42919";
[[gnu::used]] const char kVersionMarker[] = "TWK_Ver=2.44 (QUAY)";

constexpr uint32_t kRegistryWriteTimeoutMs = 20;

plat::CriticalSection& LibraryLock() {
    static auto* lock = new plat::CriticalSection;  // lives as long as the process
    return *lock;
}

int32_t g_dllUsers = 0;
int32_t g_initCount = 0;
plat::Thread* g_protocolThread = nullptr;
plat::Event* g_stopEvent = nullptr;
std::atomic<plat::Event*> g_wakeEvent{nullptr};
// Set by the first wake since the protocol thread began its pass, so that
// more wakes before that pass's end cost no system call: the thread passes
// once more after it in any case.
std::atomic<bool> g_wakePending{false};
thread_local bool t_onProtocolThread = false;
// When the protocol thread runs its next pass if nothing wakes it earlier:
// set at the end of every pass, moved earlier by ProtocolPassNeededBefore.
uint32_t g_nextPass PLAT_GUARDED_BY(protocolLock) = 0;

// Process attach and detach: the shared library's constructor and destructor.
__attribute__((constructor)) void ProcessAttach() {
    LibraryLock();
    plat::OutputDebugStringA("+=*( DLL_PROCESS_ATTACH )*=+++++++++++++++++++++++++++++++++++++");
    plat::OutputDebugStringA(kBanner);
    plat::OutputDebugStringA("+=*( YOU ARE WELCOME! THANKS FOR USING OUR PRODUCTS )*=++++++++++");
}

__attribute__((destructor)) void ProcessDetach() {
    plat::OutputDebugStringA("-=*( DLL_PROCESS_DETACH )*=-------------------------------------");
    plat::OutputDebugStringA(kBanner);
    plat::OutputDebugStringA("-=*( GOODBYE )*=------------------------------------------------");
}

// Advances the protocol timers by the milliseconds since the last advance.
void AdvanceTimers() PLAT_REQUIRES(protocolLock) {
    SchedulerAdvanceToNow();  // what is due next comes from TimerHorizon
}

// Blocks until a frame arrives on a polled adapter, another thread leaves
// work, the library stops, or `ms` pass. Returns the captures it found
// without frames, so that the pass after it need not look at them (a look
// at an empty capture costs a system call): bit 2 * adapter for the
// sessions' capture, 2 * adapter + 1 for the discovery capture.
uint32_t IdleWait(plat::Event* stop, plat::Event* wake, int32_t ms) {
    pollfd fds[2 + 2 * kPolledAdapters];
    uint32_t bits[2 + 2 * kPolledAdapters] = {};  // the quiet bit of each capture's entry
    nfds_t n = 0;
    fds[n++] = pollfd{stop->WaitFd(), POLLIN, 0};
    fds[n++] = pollfd{wake->WaitFd(), POLLIN, 0};
    uint32_t captures = 0;
    for (int a = 0; a < EthCount() && a < kPolledAdapters; ++a) {
        const EthAdapter* adapter = EthGet(a);
        const plat::Capture* both[2] = {&adapter->capture, &adapter->discovery};
        for (int q = 0; q < 2; ++q) {
            if (both[q]->WaitFd() < 0) continue;
            bits[n] = 1u << (2 * a + q);
            captures |= bits[n];
            fds[n++] = pollfd{both[q]->WaitFd(), POLLIN, 0};
        }
    }
    int ready = poll(fds, n, ms);
    uint32_t quiet = 0;
    if (ready >= 0) {
        quiet = captures;
        for (nfds_t i = 2; i < n; ++i) {
            if (fds[i].revents != 0) quiet &= ~bits[i];
        }
    }
    if (ready > 0 && fds[0].revents == 0 && fds[1].revents != 0) wake->Reset();
    return quiet;
}

struct ThreadEvents {
    plat::Event* stop;
    plat::Event* wake;
};

std::atomic<bool> g_stopping{false};

uint32_t ProtocolThread(void* arg) {
    auto* events = static_cast<ThreadEvents*>(arg);
    t_onProtocolThread = true;
    plat::SetThreadName("quay-protocol");
    // Recording a new peer in the access list must not hold up the thread
    // behind another process's write; the decision does not depend on it.
    plat::RegSetThreadWriteTimeout(kRegistryWriteTimeoutMs);
    // Its only writes record peers seen, which the next PADI records again
    // if an operating-system crash loses them: no need to wait for the disk.
    plat::RegSetThreadRelaxedDurability(true);
    uint32_t quiet = 0;  // captures the last wait found empty
    while (!g_stopping.load(std::memory_order_acquire)) {
        g_wakePending.store(false);  // before the pass: a wake from now on sets the event again
        int32_t idle = ChanPoll(true, quiet);
        if (idle < 0 || idle > kMaxIdleWaitMs) idle = kMaxIdleWaitMs;
        quiet = idle > 0 ? IdleWait(events->stop, events->wake, idle) : 0;
    }
    return 0;
}

ThreadEvents g_threadEvents{};

// Starts the protocol thread; false when it or its events cannot be made.
bool StartProtocolThread() {
    if (g_protocolThread != nullptr) return false;
    auto stop = std::make_unique<plat::Event>();
    auto wake = std::make_unique<plat::Event>();
    if (plat::Event::Create(false, stop.get()) != 0 || plat::Event::Create(false, wake.get()) != 0) return false;
    g_threadEvents = ThreadEvents{stop.get(), wake.get()};
    auto thread = std::make_unique<plat::Thread>();
    if (plat::Thread::Start(ProtocolThread, &g_threadEvents, kProtocolThreadStack, thread.get()) != 0) return false;
    g_stopEvent = stop.release();
    g_wakeEvent = wake.release();
    g_protocolThread = thread.release();
    return true;
}

void StopProtocolThread() {
    if (g_protocolThread == nullptr) return;
    g_stopping = true;
    g_stopEvent->Set();
    g_protocolThread->Join();
    delete g_protocolThread;
    delete g_stopEvent;
    delete g_wakeEvent.exchange(nullptr);
    g_protocolThread = nullptr;
    g_stopEvent = nullptr;
    g_stopping = false;
}

// Milliseconds until the timers need the thread again (-1: none runs).
int32_t TimerHorizon() PLAT_REQUIRES(protocolLock) {
    if (SchedulerPendingMessages() > 0) return 0;
    int32_t next = SchedulerNextExpiry();
    if (next < 0) return -1;
    uint32_t since = SchedulerSinceLastPass();
    return since >= static_cast<uint32_t>(next) ? 0 : next - static_cast<int32_t>(since);
}

int32_t Earliest(int32_t a, int32_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// One frame read by EthDispatch (inside ReceiveBatch, under protocolLock).
void HandleFrame(void*, int adapter, const uint8_t* frame, int length) PLAT_REQUIRES(protocolLock) {
    if (MsgBuf* b = PppoeProcessFrame(adapter, frame, length)) FrameDispatch(b);
}

// Reads and handles up to `batch` frames of one capture, all that wait with
// one system call at most, none for a capture in `quiet`; true when the batch
// ended with frames perhaps still waiting. Discovery answers built meanwhile
// go out together at its end.
bool ReceiveBatch(int adapter, EthQueue queue, int batch, uint32_t quiet) PLAT_REQUIRES(protocolLock) {
    const int bit = 2 * adapter + (queue == EthQueue::Discovery ? 1 : 0);
    if (bit < 32 && (quiet & (1u << bit)) != 0) return false;
    if (queue == EthQueue::Discovery) PppoeHoldAnswers();
    const int handled = EthDispatch(adapter, queue, batch, HandleFrame, nullptr);
    if (queue == EthQueue::Discovery) PppoeSendHeldAnswers();
    return handled >= batch;
}

}  // namespace

plat::CriticalSection& LibraryLockForClients() {
    return LibraryLock();
}

namespace {

struct PassSignal {
    std::mutex lock;
    std::condition_variable ended;
    uint64_t passes = 0;  // under lock
};

PassSignal& Passes() {
    static auto* signal = new PassSignal;  // lives as long as the process
    return *signal;
}

void PassEnded() {
    PassSignal& p = Passes();
    {
        std::lock_guard guard(p.lock);
        ++p.passes;
    }
    p.ended.notify_all();
}

}  // namespace

uint64_t ProtocolPassMark() {
    PassSignal& p = Passes();
    std::lock_guard guard(p.lock);
    return p.passes;
}

bool WaitForProtocolPass(uint64_t mark, uint32_t ms) {
    PassSignal& p = Passes();
    std::unique_lock guard(p.lock);
    return p.ended.wait_for(guard, std::chrono::milliseconds(ms), [&] { return p.passes != mark; });
}

void WakingLock::Leave() PLAT_NO_LOCK_ANALYSIS {
    bool last = --depth_ == 0;
    lock_.Leave();
    if (last && !t_onProtocolThread) ProtocolThreadWake();
}

bool ProtocolPassNeededBefore(int32_t horizonMs, uint32_t now) {
    horizonMs = Earliest(horizonMs, TimerHorizon());
    if (horizonMs < 0) return false;
    const uint32_t due = now + static_cast<uint32_t>(horizonMs);
    // A planned pass already behind us: the thread is in a pass or about to
    // start one, which sees what the caller changed.
    if (plat::TickReached(now, g_nextPass) || plat::TickReached(due, g_nextPass)) return false;
    g_nextPass = due;
    return true;
}

void ProtocolThreadWake() {
    if (t_onProtocolThread) return;
    if (g_wakePending.exchange(true)) return;
    if (plat::Event* wake = g_wakeEvent.load()) wake->Set();
}

bool ProtocolThreadRunning() {
    std::lock_guard guard(LibraryLock());
    return g_protocolThread != nullptr;
}

// Start-up and shut-down run before the protocol thread starts and after it
// ended; they hold protocolLock all the same, which costs nothing and keeps
// every call to the layers under the lock they ask for.
bool ChanInit(int count, char* names[]) {
    LogMessage("<DEBUG> ChanInit(): NumDevices %d\n", count);
    AccessListResetBounds();
    CountersReset();
    (void)AccessListStartRecorder();  // without it, peers are recorded on the protocol thread
    plat::Guard guard(protocolLock);
    ControlCloseAll();
    ChanTableReset();
    LogMessage("<DEBUG> DectInit ()\n");
    ConnTableReset();
    if (!PppoeInit(0)) return false;
    PppoeAdmitReadLimits();
    for (int i = 0; i < count; ++i) {
        if (names == nullptr || names[i] == nullptr) continue;
        LogMessage("<DEBUG> ChanInit(): Opening device %s ...\n", names[i]);
        if (EthOpen(names[i]) == nullptr) {
            LogMessage("<ERROR> ChanInit(): Error opening device %s.\n", names[i]);
            return false;
        }
    }
    SchedulerSetClock(plat::GetTickCount);
    return true;
}

void ChanDestroy() {
    LogMessage("<DEBUG> ChanDestroy(): Closing devices!\n");
    {
        plat::Guard guard(protocolLock);
        ChanSetCallback(nullptr);
        ControlCloseAll();
        ChanCloseAll();
        LogMessage("<DEBUG> DectExit ()\n");
        ConnFreeAll();
        PppoeRelease();
        SchedulerSetClock(nullptr);
    }
    AccessListStopRecorder();
    plat::Guard guard(protocolLock);
    EthCloseAll();
}

int32_t ChanPoll(bool deliver, uint32_t quiet) {
    if (deliver) ChanDispatchEvents();
    protocolLock.Enter();
    AccessListPassBegin();
    // Every adapter's sessions first, then its PADIs and PADRs: a flood of
    // discovery frames delays a session frame by one discovery batch at most.
    bool more = false;  // an adapter still had frames when its batch ended
    const int polled = EthCount() < kPolledAdapters ? EthCount() : kPolledAdapters;
    for (int n = 0; n < polled; ++n) {
        AdvanceTimers();
        if (ReceiveBatch(n, EthQueue::Sessions, kReceiveBatch, quiet)) more = true;
    }
    for (int n = 0; n < polled; ++n) {
        if (ReceiveBatch(n, EthQueue::Discovery, kDiscoveryBatch, quiet)) more = true;
    }
    AdvanceTimers();
    const uint32_t now = plat::GetTickCount();  // one reading for the passes over every channel
    for (int ch = 0; ch < kChannels; ++ch) {
        if (ChanIsOpen(ch)) ChanTxPumpAt(ch, now);
    }
    for (int ch = 0; ch < kChannels; ++ch) CheckKeepalive(ch, now);
    const int32_t admit = PppoeAdmitTick(now);
    int32_t idle = more ? 0
                        : Earliest(Earliest(Earliest(TimerHorizon(), EthReopenHorizon((1u << kPolledAdapters) - 1)),
                                            ChanHorizon(now)),
                                   admit);
    AccessListPassEnd();
    g_nextPass = now + static_cast<uint32_t>(idle < 0 || idle > kMaxIdleWaitMs ? kMaxIdleWaitMs : idle);
    protocolLock.Leave();

    if (deliver) ChanDispatchEvents();
    PassEnded();
    return idle;
}

}  // namespace radiolan

using namespace radiolan;

extern "C" RADIOLAN_EXPORT int32_t DectDllInit(void) {
    std::lock_guard guard(LibraryLock());
    ++g_dllUsers;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectDllExit(void) {
    std::lock_guard guard(LibraryLock());
    if (g_dllUsers > 0) --g_dllUsers;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectInit(int32_t numDevices, char* devices[]) {
    std::lock_guard guard(LibraryLock());
    if (++g_initCount != 1) return 0;
    if (ChanInit(numDevices, devices) && StartProtocolThread()) return 0;
    // A failed start leaves nothing behind and does not count, so a later
    // DectInit tries again and DectDestroy has nothing to tear down.
    ChanDestroy();
    --g_initCount;
    return -1;
}

extern "C" RADIOLAN_EXPORT int32_t DectDestroy(void) {
    std::lock_guard guard(LibraryLock());
    if (g_initCount == 0) return 0;
    if (--g_initCount > 0) return 0;
    StopProtocolThread();
    ChanDestroy();
    return 0;
}
