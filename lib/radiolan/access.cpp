// The access list: decisions from a copy in memory, records of peers seen.
#include "access.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "counters.h"
#include "log.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/mac.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"

namespace radiolan {

namespace {

constexpr size_t kNameSize = 18;  // "00-0A-1B-2C-3D-4E" and its NUL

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
// busy with another writer and the record should be tried again. *written
// tells whether the value was written.
bool WritePeer(const char* name, bool* written) {
    *written = false;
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
    if (err == 0 && !exists) CountLibrary(kPeersRecorded);
    *written = err == 0;
    return err != plat::ERROR_SHARING_VIOLATION;  // a failed write does not change any decision
}

// --- The recorder thread ------------------------------------------------------------------

void NoteRecorded(const char* name);
void NoteRecordedLocked(const char* name);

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
    plat::SetThreadName("quay-recorder");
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
            bool written = false;
            if (!WritePeer(name, &written)) {
                if (plat::WaitForSingle(g_recorder.stop.WaitFd(), kRecordRetryMs) == plat::WAIT_OBJECT_0) return 0;
                continue;
            }
            if (written) NoteRecorded(name);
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
        bool written = false;
        (void)WritePeer(name, &written);
        if (written) NoteRecordedLocked(name);
    } else if (!Enqueue(name)) {
        --g_windowRecords;  // not queued: the record did not happen
    }
}

// --- The list in memory ----------------------------------------------------------------

// What the decisions need from the key, read again only when the store's
// stamp moved (any write by this process, the applet or quayreg moves it),
// so a check costs a stamp and a binary search instead of three reads. The
// recorder's own records are taken in as written when nothing else changed,
// so a burst of new peers does not read the whole key again for each one.
// Reading it again reuses the vector's room: once warm, no allocation.
struct AccessList {
    struct Peer {
        uint64_t mac;
        uint32_t value;
    };
    std::mutex lock;       // checks come from the protocol thread; tests call from theirs
    plat::RegStamp stamp;  // of the store when read; invalid: read at the next check
    bool inPass = false;   // a pass of the protocol thread runs
    bool fresh = false;    // the stamp was looked at in this pass
    bool opened = false;   // the key opened with full access
    uint32_t white = 0, active = 0;
    uint32_t values = 0;      // all values of the key, whatever their name and type
    std::vector<Peer> peers;  // DWORD values named by a MAC, sorted by MAC
};
AccessList g_list;

uint64_t MacKey(const uint8_t* mac) {
    uint64_t k = 0;
    for (int i = 0; i < 6; ++i) k = k << 8 | mac[i];
    return k;
}

using plat::HexDigit;

// A value name of the form "00-0A-1B-2C-3D-4E" (either case: names compare
// without case in the store) as a MAC key; false for any other name.
bool ParsePeerName(const char* name, uint32_t length, uint64_t* key) {
    if (length != kNameSize - 1) return false;
    uint64_t k = 0;
    for (uint32_t i = 0; i < length; i += 3) {
        int hi = HexDigit(name[i]), lo = HexDigit(name[i + 1]);
        if (hi < 0 || lo < 0 || (i + 2 < length && name[i + 2] != '-')) return false;
        k = k << 8 | static_cast<uint64_t>(hi << 4 | lo);
    }
    *key = k;
    return true;
}

// Takes one value of the key into the list (a RegVisitValues visitor).
bool TakeValue(void* context, const char* name, uint32_t length, uint32_t type, const void* data, uint32_t size) {
    auto& list = *static_cast<AccessList*>(context);
    ++list.values;
    if (type != plat::REG_DWORD || size != 4) return true;  // read as missing (the flags as 0)
    uint32_t value;
    memcpy(&value, data, 4);
    uint64_t mac = 0;
    if (ParsePeerName(name, length, &mac))
        list.peers.push_back({mac, value});
    else if (length == 11 && strncasecmp(name, "IsWhiteList", 11) == 0)
        list.white = value;
    else if (length == 13 && strncasecmp(name, "ActiveEntries", 13) == 0)
        list.active = value;
    return true;
}

void Reload(AccessList& list) {
    list.opened = false;
    list.white = list.active = list.values = 0;
    list.peers.clear();
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) return;
    list.opened = true;
    if (plat::RegVisitValues(key, TakeValue, &list) != 0) {
        // Read what could be read; the stamp is not kept, so the next check reads again.
        list.stamp = plat::RegStamp{};
    }
    plat::RegCloseKey(key);
    std::sort(list.peers.begin(), list.peers.end(),
              [](const AccessList::Peer& a, const AccessList::Peer& b) { return a.mac < b.mac; });
}

void RefreshIfChanged(AccessList& list) {
    plat::RegStamp now = plat::RegStoreStamp();
    if (now == list.stamp) return;
    list.stamp = now;  // taken before the read: a change meanwhile reads again next time
    Reload(list);
}

// A record of ours just written (value 0 for the peer `name`): when it was
// the only change since the list was read, the list takes it as it is,
// instead of reading the whole key again at the next check (g_list.lock held).
void NoteRecordedLocked(const char* name) {
    AccessList& list = g_list;
    plat::RegStamp before, after;
    uint64_t mac = 0;
    if (!plat::RegLastWriteStamps(&before, &after) || !(before == list.stamp) || !list.opened ||
        !ParsePeerName(name, static_cast<uint32_t>(strlen(name)), &mac))
        return;
    auto it = std::lower_bound(list.peers.begin(), list.peers.end(), mac,
                               [](const AccessList::Peer& p, uint64_t k) { return p.mac < k; });
    if (it != list.peers.end() && it->mac == mac) {
        it->value = 0;
    } else {
        list.peers.insert(it, {mac, 0});
        ++list.values;
    }
    list.stamp = after;
}

void NoteRecorded(const char* name) {
    std::lock_guard guard(g_list.lock);
    NoteRecordedLocked(name);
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

void AccessListPassBegin() {
    std::lock_guard guard(g_list.lock);
    g_list.inPass = true;
    g_list.fresh = false;
}

void AccessListPassEnd() {
    std::lock_guard guard(g_list.lock);
    g_list.inPass = false;
}

bool AccessListCheck(const uint8_t* mac, bool record) {
    AccessList& list = g_list;
    std::lock_guard guard(list.lock);
    if (!list.inPass || !list.fresh) {
        RefreshIfChanged(list);
        list.fresh = list.inPass;
    }
    if (!list.opened) return false;
    const uint64_t peer = MacKey(mac);
    auto it = std::lower_bound(list.peers.begin(), list.peers.end(), peer,
                               [](const AccessList::Peer& p, uint64_t k) { return p.mac < k; });
    const bool known = it != list.peers.end() && it->mac == peer;
    const uint32_t value = known ? it->value : 0;

    bool admitted;
    if (list.active != 0 && known) {
        admitted = list.white ? value != 0 : value == 0;
    } else {
        // Record the peer as seen (a value of 0 is that already); the record
        // does not change the decision.
        if (record && !(known && value == 0)) {
            if (!known && list.values >= kMaxRecordedPeers) {
                // Full, as the copy tells: no record to try, no token taken.
                if (!g_capHeld.exchange(true))
                    LogMessage("<WARN>  AccessListCheck(): %u peers recorded - no further peer is recorded\n",
                               static_cast<unsigned>(list.values));
            } else {
                RecordPeer(plat::FormatMac(mac).text);
            }
        }
        admitted = !list.white;
    }
    return admitted;
}

}  // namespace radiolan
