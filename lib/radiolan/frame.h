// The library frame: load and unload, start-up and shut-down of the
// protocol machinery, and the protocol thread.
//
// Lock order: see locks.h.
//
// The protocol thread is driven by events. A step delivers events, drains
// what each adapter has received, the sessions' capture of every adapter
// before any discovery capture (at most kReceiveBatch and kDiscoveryBatch
// frames an adapter, so that a session frame waits for one discovery batch
// at most and timers, transmit pumps and events stay fair under a flood),
// advances the timers, pumps the transmit queues, runs the keepalive and
// delivers the events the step raised. It steps again at once while an adapter had more
// than a batch waiting; otherwise it blocks until a frame arrives, the next
// timer, keepalive or re-open is due, or another thread releases
// protocolLock or eventLock (which may have left it work), at most
// kMaxIdleWaitMs. A client's DectWrite wakes it only when the write left
// something due before its planned pass (ProtocolPassNeededBefore), and
// many wakes during one pass cost one system call. So an idle library costs next to nothing, a busy one takes
// frames as fast as they come, and an event reaches the callback right after
// the frame that raised it. (Where the original platform paused a
// millisecond between steps to share the CPU, blocking on the adapters does
// that here; the order of work in a step is the same.)
#pragma once

#include <cstdint>

#include "locks.h"

namespace radiolan {

inline constexpr const char* kBanner = "RADIOLAN.DLL v2.44 (QUAY) #42919, Jul 28 2009 20:00:23";

constexpr uint32_t kProtocolThreadStack = 8192;

constexpr int32_t kMaxIdleWaitMs = 1000;
constexpr int kReceiveBatch = 64;     // session frames an adapter per pass
constexpr int kDiscoveryBatch = 256;  // PADIs and PADRs an adapter per pass (most held back, cheap)

// Ends an idle wait of the protocol thread (no-op on that thread itself).
void ProtocolThreadWake();

// Whether work due `horizonMs` after `now` (-1: none), or a timer or
// message the caller started, comes before the protocol thread's next
// planned pass; when it does, that pass is planned for then, and the caller
// must wake the thread (leaving protocolLock does).
bool ProtocolPassNeededBefore(int32_t horizonMs, uint32_t now) PLAT_REQUIRES(protocolLock);

// The protocol thread polls the first kPolledAdapters adapters; frames can be
// sent on any of them.
constexpr int kPolledAdapters = 8;

// Start-up: the tables, then the adapters `names` (null entries skipped).
// False when the session table cannot be had or an adapter does not open
// (logged); ChanDestroy undoes what was done.
[[nodiscard]] bool ChanInit(int count, char* names[]);
void ChanDestroy();
// One step of the protocol thread; `deliver` also dispatches events. Returns
// how long the thread may wait for outside work before the next step
// (0: step again at once; -1: nothing is due at all). Captures in `quiet`
// (bit 2 * adapter: the sessions', 2 * adapter + 1: the discovery capture),
// which the thread's wait found empty, are not looked at.
int32_t ChanPoll(bool deliver, uint32_t quiet = 0);

// Client calls that wait for the protocol thread to get on (DectReadTo,
// DectWriteTo, DectPppoeConnect, DectLoadFirmware) wait for the end of a
// pass instead of polling: every pass ends by waking them. Take the mark
// before looking at the state waited for, then wait for a later pass.
uint64_t ProtocolPassMark();
// Until a pass after `mark` has ended, or `ms` passed (false).
bool WaitForProtocolPass(uint64_t mark, uint32_t ms);

// The lock of the library frame, for the one client call that takes it
// (DectPppoeConnect).
plat::CriticalSection& LibraryLockForClients();

// True while the protocol thread runs (between a DectInit and the last DectDestroy).
bool ProtocolThreadRunning();

}  // namespace radiolan
