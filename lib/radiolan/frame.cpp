// Library frame: load and unload banners, DectDllInit/DectDllExit,
// DectInit/DectDestroy, and the protocol thread with its ChanPoll step.
#include "frame.h"

#include <memory>
#include <mutex>

#include "chan.h"
#include "conn.h"
#include "eth.h"
#include "log.h"
#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "pppoe.h"
#include "radiolan.h"
#include "timer.h"

namespace radiolan {

plat::CriticalSection protocolLock;
plat::CriticalSection eventLock;
uint32_t adapterEnableMask = 0xFF;

namespace {

constexpr int kMaxReceiveRounds = 5;

plat::CriticalSection& LibraryLock() {
    static auto* lock = new plat::CriticalSection;  // lives as long as the process
    return *lock;
}

int32_t g_dllUsers = 0;
int32_t g_initCount = 0;
plat::Thread* g_protocolThread = nullptr;
plat::Event* g_stopEvent = nullptr;
uint32_t g_lastAdvance = 0;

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
void AdvanceTimers() {
    uint32_t now = plat::GetTickCount();
    SchedulerAdvance(static_cast<uint16_t>(now - g_lastAdvance));
    g_lastAdvance = now;
}

uint32_t ProtocolThread(void* arg) {
    auto* stop = static_cast<plat::Event*>(arg);
    while (plat::WaitForSingle(stop->WaitFd(), 0) == plat::WAIT_TIMEOUT) ChanPoll(true);
    return 0;
}

// Starts the protocol thread; false when it or its stop event cannot be made.
bool StartProtocolThread() {
    if (g_protocolThread != nullptr) return false;
    auto stop = std::make_unique<plat::Event>();
    if (plat::Event::Create(false, stop.get()) != 0) return false;
    auto thread = std::make_unique<plat::Thread>();
    if (plat::Thread::Start(ProtocolThread, stop.get(), kProtocolThreadStack, thread.get()) != 0) return false;
    g_stopEvent = stop.release();
    g_protocolThread = thread.release();
    return true;
}

void StopProtocolThread() {
    if (g_protocolThread == nullptr) return;
    g_stopEvent->Set();
    g_protocolThread->Join();
    delete g_protocolThread;
    delete g_stopEvent;
    g_protocolThread = nullptr;
    g_stopEvent = nullptr;
}

}  // namespace

bool ProtocolThreadRunning() {
    std::lock_guard guard(LibraryLock());
    return g_protocolThread != nullptr;
}

int ChanInit(int count, char* names[]) {
    LogMessage("<DEBUG> ChanInit(): NumDevices %d\n", count);
    ChanTableReset();
    LogMessage("<DEBUG> DectInit ()\n");
    ConnTableReset();
    PppoeInit(0);
    for (int i = 0; i < count; ++i) {
        if (names == nullptr || names[i] == nullptr) continue;
        LogMessage("<DEBUG> ChanInit(): Opening device %s ...\n", names[i]);
        if (EthOpen(names[i]) == nullptr) {
            LogMessage("<ERROR> ChanInit(): Error opening device %s.\n", names[i]);
            return -1;
        }
    }
    g_lastAdvance = plat::GetTickCount();
    return 0;
}

int ChanDestroy() {
    LogMessage("<DEBUG> ChanDestroy(): Closing devices!\n");
    ChanSetCallback(nullptr);
    ChanCloseAll();
    LogMessage("<DEBUG> DectExit ()\n");
    ConnFreeAll();
    return EthCloseAll();
}

void ChanPoll(bool deliver) {
    if (deliver) ChanDispatchEvents();
    if (!protocolLock.TryEnter()) return;

    bool timedOut = false;
    bool again = true;
    for (int round = 0; round < kMaxReceiveRounds && again; ++round) {
        again = false;
        for (int n = 0; n < EthCount(); ++n) {
            if (n >= 32 || (adapterEnableMask & (1u << n)) == 0) continue;
            AdvanceTimers();
            if (MsgBuf* frame = PppoeReceiveFrame(n)) FrameDispatch(frame);
            if (!timedOut) {
                protocolLock.Leave();
                int signalled = EthEventWait(n, 1);
                protocolLock.Enter();
                if (signalled == 1)
                    again = true;
                else
                    timedOut = true;
            }
        }
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        if (ChanIsOpen(ch)) ChanTxPump(ch);
    }
    for (int ch = 0; ch < kChannels; ++ch) CheckKeepalive(ch);
    protocolLock.Leave();

    if (deliver) ChanDispatchEvents();
    if (!timedOut) plat::Sleep(1);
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
    int rc = ChanInit(numDevices, devices);
    if (rc == 0 && StartProtocolThread()) return 0;
    // A failed start leaves nothing behind and does not count, so a later
    // DectInit tries again and DectDestroy has nothing to tear down.
    ChanDestroy();
    --g_initCount;
    return rc != 0 ? rc : -1;
}

extern "C" RADIOLAN_EXPORT int32_t DectDestroy(void) {
    std::lock_guard guard(LibraryLock());
    if (g_initCount == 0) return 0;
    if (--g_initCount > 0) return 0;
    StopProtocolThread();
    return ChanDestroy();
}
