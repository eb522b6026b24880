// Access list, location and roaming switches.
#include "access.h"

#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <span>

#include "chan.h"
#include "conn.h"
#include "frame.h"
#include "log.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "radiolan.h"

namespace radiolan {

namespace {

constexpr size_t kNameSize = 18;  // "00-0A-1B-2C-3D-4E" and its NUL

// A DWORD value, or 0 when it is missing or of another type.
uint32_t ReadDword(plat::HKEY key, const char* name) {
    uint32_t value = 0, type = 0, size = sizeof value;
    if (plat::RegQueryValueEx(key, name, &type, &value, &size) != 0 || type != plat::REG_DWORD || size != 4) return 0;
    return value;
}

// --- The bounds -------------------------------------------------------------------------

// Records in the current one-second window; the rate line is logged when
// records start to be held back and again only after a whole window
// without that.
uint32_t g_windowStart = 0;
int32_t g_windowRecords = 0;
bool g_heldInWindow = false;
bool g_rateHeld = false;
std::atomic<bool> g_capHeld{false};  // the cap line was logged (recorder thread)

// True when one more record may go now (protocol thread).
bool TakeRecordToken() {
    uint32_t now = plat::GetTickCount();
    if (plat::TickElapsed(now, g_windowStart) >= 1000) {
        if (!g_heldInWindow) g_rateHeld = false;
        g_windowStart = now;
        g_windowRecords = 0;
        g_heldInWindow = false;
    }
    if (g_windowRecords < kMaxRecordsPerSecond) {
        ++g_windowRecords;
        return true;
    }
    g_heldInWindow = true;
    if (!g_rateHeld) {
        LogMessage("<WARN>  AccessListCheck(): more than %d peers a second to record - the others are not recorded\n",
                   kMaxRecordsPerSecond);
        g_rateHeld = true;
    }
    return false;
}

// Writes a peer's value 0 (replacing another value, or creating it while the
// key holds fewer than kMaxRecordedPeers values). False when the store was
// busy with another writer and the record should be tried again.
bool WritePeer(const char* name) {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) return true;
    uint32_t type = 0, size = 0;
    bool exists = plat::RegQueryValueEx(key, name, &type, nullptr, &size) == 0;
    uint32_t values = 0;
    if (!exists && plat::RegQueryInfoKey(key, nullptr, &values) == 0 && values >= kMaxRecordedPeers) {
        if (!g_capHeld) {
            LogMessage("<WARN>  AccessListCheck(): %u peers recorded - no further peer is recorded\n",
                       static_cast<unsigned>(values));
            g_capHeld = true;
        }
        plat::RegCloseKey(key);
        return true;
    }
    uint32_t zero = 0;
    uint32_t err = plat::RegSetValueEx(key, name, plat::REG_DWORD, &zero, sizeof zero);
    plat::RegCloseKey(key);
    return err != plat::ERROR_SHARING_VIOLATION;  // a failed write does not change any decision
}

// --- The recorder thread ------------------------------------------------------------------

constexpr int kRecordQueue = 64;
constexpr uint32_t kRecordRetryMs = 50;

struct Recorder {
    plat::CriticalSection lock;  // guards the queue
    char queue[kRecordQueue][kNameSize];
    int head = 0, count = 0;
    plat::Event work;  // set when the queue holds names
    plat::Event stop;
    plat::Thread thread;
    bool running = false;  // changed by start-up and shut-down only
};
Recorder g_recorder;

// Queues a name unless it waits already; false when the queue is full.
bool Enqueue(const char* name) {
    std::lock_guard guard(g_recorder.lock);
    for (int i = 0; i < g_recorder.count; ++i) {
        if (strcmp(g_recorder.queue[(g_recorder.head + i) % kRecordQueue], name) == 0) return true;
    }
    if (g_recorder.count >= kRecordQueue) return false;
    snprintf(g_recorder.queue[(g_recorder.head + g_recorder.count) % kRecordQueue], kNameSize, "%s", name);
    ++g_recorder.count;
    g_recorder.work.Set();
    return true;
}

uint32_t RecorderThread() {
    // Never wait for another process's write while holding the store: a busy
    // store is tried again a little later, so the protocol thread's reads
    // wait at most for one write of ours. Records are written again when
    // lost, so no need to wait for the disk either.
    plat::RegSetThreadWriteTimeout(0);
    plat::RegSetThreadRelaxedDurability(true);
    for (;;) {
        int fds[2] = {g_recorder.stop.WaitFd(), g_recorder.work.WaitFd()};
        if (plat::WaitForMultiple(std::span<const int>(fds, 2), plat::INFINITE) == plat::WAIT_OBJECT_0) return 0;
        for (;;) {
            char name[kNameSize];
            {
                std::lock_guard guard(g_recorder.lock);
                if (g_recorder.count == 0) {
                    g_recorder.work.Reset();
                    break;
                }
                memcpy(name, g_recorder.queue[g_recorder.head], kNameSize);
            }
            if (!WritePeer(name)) {
                if (plat::WaitForSingle(g_recorder.stop.WaitFd(), kRecordRetryMs) == plat::WAIT_OBJECT_0) return 0;
                continue;
            }
            std::lock_guard guard(g_recorder.lock);
            g_recorder.head = (g_recorder.head + 1) % kRecordQueue;
            --g_recorder.count;
        }
    }
}

// Records a peer seen, within the bounds (protocol thread).
void RecordPeer(const char* name) {
    if (!TakeRecordToken()) return;
    if (!g_recorder.running) {
        (void)WritePeer(name);
    } else if (!Enqueue(name)) {
        --g_windowRecords;  // not queued: the record did not happen
    }
}

}  // namespace

bool AccessListStartRecorder() {
    if (g_recorder.running) return true;
    g_recorder.head = g_recorder.count = 0;
    if (plat::Event::Create(false, &g_recorder.work) != 0 || plat::Event::Create(false, &g_recorder.stop) != 0)
        return false;
    if (plat::Thread::Start(RecorderThread, 64 * 1024, &g_recorder.thread) != 0) return false;
    g_recorder.running = true;
    return true;
}

void AccessListStopRecorder() {
    if (!g_recorder.running) return;
    g_recorder.stop.Set();
    g_recorder.thread.Join();
    g_recorder.running = false;
    g_recorder.work.Close();
    g_recorder.stop.Close();
}

void AccessListResetBounds() {
    g_windowStart = plat::GetTickCount();
    g_windowRecords = 0;
    g_heldInWindow = g_rateHeld = false;
    g_capHeld = false;
}

int AccessListCheck(const uint8_t* mac, bool record) {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) return -1;
    uint32_t white = ReadDword(key, "IsWhiteList");
    uint32_t active = ReadDword(key, "ActiveEntries");
    char name[18];
    snprintf(name, sizeof name, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);

    int decision;
    uint32_t value = 0, type = 0, size = sizeof value;
    bool known = plat::RegQueryValueEx(key, name, &type, &value, &size) == 0 && type == plat::REG_DWORD && size == 4;
    plat::RegCloseKey(key);
    if (active != 0 && known) {
        decision = white ? (value == 0 ? 1 : 0) : (value != 0 ? 1 : 0);
    } else {
        // Record the peer as seen (a value of 0 is that already); the record
        // does not change the decision.
        if (record && !(known && value == 0)) RecordPeer(name);
        decision = white ? 1 : 0;
    }
    return decision;
}

int ChanLocationInd(int module, const uint8_t* ipui) {
    Channel* c = ChanGet(module);
    if (c == nullptr) {
        LogMessage("<ERROR> ChanLocationInd(): Invalid module %d!\n", module);
        return 1;
    }
    if (c->open && c->locationRegistration) {
        LogMessage("<DEBUG> ChanLocationInd(): Module %d, generating event.\n", module);
        ChanLocationEvent(module, ipui);
        return 0;
    }
    LogMessage("<DEBUG> ChanLocationInd(): Module %d, (automatic) accepting connection.\n", module);
    const uint8_t accept = 0;
    ComposeNetworkMessage(module, kMsgLocationRes, ipui, &accept, 1);
    return 0;
}

}  // namespace radiolan

using namespace radiolan;

extern "C" RADIOLAN_EXPORT int32_t DectSwitchRoaming(int32_t channel, int32_t flag) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) {
        LogMessage("<ERROR> ChanSwitchRoaming(): Invalid channel %d!\n", channel);
        return 1;
    }
    std::lock_guard guard(protocolLock);
    LogMessage("<DEBUG> ChanSwitchRoaming(): Channel %d: Roaming %s.\n", channel, flag ? "activated" : "disabled");
    c->roaming = flag ? 1 : 0;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectSwitchLocation(int32_t module, int32_t flag) {
    Channel* c = ChanGet(module);
    if (c == nullptr) return 1;
    std::lock_guard guard(protocolLock);
    LogMessage("<DEBUG> ChanSwitchLocation(): Module %d: Location registration %s.\n", module,
               flag ? "activated" : "disabled");
    c->locationRegistration = flag ? 1 : 0;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectLocationRes(int32_t module, const uint8_t* ipui, int32_t result) {
    if (ChanGet(module) == nullptr) {
        LogMessage("<ERROR> ChanLocationRes(): Invalid module %d!\n", module);
        return 1;
    }
    std::lock_guard guard(protocolLock);
    LogMessage("<DEBUG> ChanLocationRes(): Module %d, Result: %s\n", module, result ? "rejected" : "accepted");
    const uint8_t low = static_cast<uint8_t>(result & 0xFF);
    ComposeNetworkMessage(module, kMsgLocationRes, ipui, &low, 1);
    return 0;
}
