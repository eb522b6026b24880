// The access list: which radio modules may open PPPoE sessions with us.
//
// Kept in the registry under ...\TwQuaySrvc\Parameters\AccessList\ and read
// afresh at every PADI, so the applet's changes count from the next one:
//   IsWhiteList   DWORD  non-zero: the list names the admitted peers
//   ActiveEntries DWORD  non-zero: the per-peer values are consulted
//   "00-0A-1B-2C-3D-4E" DWORD  non-zero: on the list; 0: seen, not on it
// Every peer checked without a value of its own is recorded with 0.
#pragma once

#include <cstdint>

namespace radiolan {

inline constexpr const char* kAccessListKey = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList\\";

// 0 admit, non-zero refuse (-1 when the key cannot be opened with full
// access). With `record`, a peer without a value of its own is recorded as
// seen (a PADI does that; a PADR is only checked).
int AccessListCheck(const uint8_t* mac, bool record = true);

int ChanLocationInd(int module, const uint8_t* ipui);

}  // namespace radiolan
