// The access list: which radio modules may open PPPoE sessions with us.
//
// Kept in the registry under ...\TwQuaySrvc\Parameters\AccessList\; the
// decisions come from a copy in memory that is read again whenever the
// store has changed, so the applet's changes count from the next PADI:
//   IsWhiteList   DWORD  non-zero: the list names the admitted peers
//   ActiveEntries DWORD  non-zero: the per-peer values are consulted
//   "00-0A-1B-2C-3D-4E" DWORD  non-zero: on the list; 0: seen, not on it
// Every peer checked without a value of its own is recorded with 0, within
// bounds: at most kMaxRecordsPerSecond records a second (a burst of as many)
// and no new value once the key holds kMaxRecordedPeers, each bound logged
// once when it starts to hold records back. While the library runs, records
// are written by a recorder thread of their own, so the protocol thread
// never waits for the store (the decision needs only reads).
#pragma once

#include <cstdint>

namespace radiolan {

inline constexpr const char* kAccessListKey =
    "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList\\";

// The protocol thread's passes: within one, the store's stamp is looked at
// by the first check only (a pass takes microseconds; an edit made meanwhile
// counts from the next pass). Outside a pass every check looks.
void AccessListPassBegin();
void AccessListPassEnd();

// True admit, false refuse (also when the key cannot be opened with full
// access). With `record`, a peer without a value of its own is recorded as
// seen (a PADI does that; a PADR is only checked).
[[nodiscard]] bool AccessListCheck(const uint8_t* mac, bool record = true);

constexpr int kMaxRecordsPerSecond = 20;
constexpr uint32_t kMaxRecordedPeers = 4096;

// The recorder thread, from start-up to shut-down. Without it (tests that
// drive the layers directly) records are written at once, within the same
// bounds. Start returns false when the thread cannot be made (records are
// then written at once).
bool AccessListStartRecorder();
void AccessListStopRecorder();
// Resets the bounds (start-up).
void AccessListResetBounds();

}  // namespace radiolan
