// Discovery admission: the budget that holds the work a LAN host can make
// the gateway do with discovery frames to a bound.
//
// Every PADI and PADR is admitted here before anything else is done with it
// (no log line, no tag parsing, no access-list check, no answer for a frame
// held back). Three limits, each a token bucket whose burst is one second's
// worth:
//   - PADIs a second from one module (a MAC on an adapter), and PADRs a
//     second from one module, kept in a fixed table of kModuleEntries
//     modules; the entry whose buckets are the fullest makes room (a new
//     entry starts full, so that forgives nothing): a MAC that floods stays
//     in the table and is held to its rate, a MAC heard once costs nothing;
//   - PADIs a second for the whole gateway. A PADI held back by it leaves
//     its MAC in a bounded "asked before" set (two generations of a blocked
//     Bloom filter, kAskedBitsLog2 bits each, kAskedGenerationMs long), and
//     the next PADI of a MAC in that set is admitted from a second bucket of
//     the same rate: a module that asks again, as every module does, gets
//     through a flood of PADIs from MACs that are never heard twice.
// A limit logs one line when it starts to hold frames back and one when a
// whole second has passed without that (PppoeAdmitTick). A rate of 0 turns
// its limit off. The rates come from the service's Parameters key
// (PppoeAdmitReadLimits, at start-up): PadiPerSecond, PadiPerSecondPerModule
// and PadrPerSecondPerModule, REG_DWORD or a number as text; the defaults
// never hold back a site of 255 modules that start at once.
//
// Protocol thread only (with protocolLock), except the counters.
#pragma once

#include <cstdint>

namespace radiolan {

struct AdmitLimits {
    uint32_t padiPerSecond;           // gateway-wide; 0 = no limit
    uint32_t padiPerSecondPerModule;  // 0 = no limit
    uint32_t padrPerSecondPerModule;  // 0 = no limit
};
inline constexpr AdmitLimits kDefaultAdmitLimits = {1000, 10, 10};

inline constexpr const char* kAdmitPadiPerSecond = "PadiPerSecond";
inline constexpr const char* kAdmitPadiPerSecondPerModule = "PadiPerSecondPerModule";
inline constexpr const char* kAdmitPadrPerSecondPerModule = "PadrPerSecondPerModule";

constexpr int kModuleEntries = 1024;  // per-module table: 256 sets of 4
constexpr int kAskedBitsLog2 = 23;    // bits of one generation of the "asked before" set (1 MiB)
constexpr uint32_t kAskedGenerationMs = 2000;
constexpr uint32_t kAdmitQuietMs = 1000;  // without a frame held back: the limit's end line

// Sets the limits and forgets every count and table (start-up, tests).
void PppoeAdmitConfigure(const AdmitLimits& limits, uint32_t now);
// Reads the limits from the Parameters key (defaults for values missing or
// unreadable), logs them and configures them.
void PppoeAdmitReadLimits();
const AdmitLimits& PppoeAdmitCurrentLimits();

// True when the frame from `mac`, read on `adapter`, may be handled; false
// when a limit holds it back. A module is a MAC on an adapter.
bool PppoeAdmitPADI(int adapter, const uint8_t* mac, uint32_t now);
bool PppoeAdmitPADR(int adapter, const uint8_t* mac, uint32_t now);

// Logs the end of a limit's holding back once it has been quiet for
// kAdmitQuietMs; milliseconds until the next such check is due, -1 when no
// limit holds frames back.
int32_t PppoeAdmitTick(uint32_t now);

// Frames held back since start-up (any limit), and by kind.
struct AdmitCounts {
    uint64_t padiHeldGateway;  // by the gateway-wide limit
    uint64_t padiHeldModule;   // by the per-module limit
    uint64_t padrHeldModule;
    uint64_t padiAskedAgain;  // admitted because the MAC had asked before
};
AdmitCounts PppoeAdmitGetCounts();

}  // namespace radiolan
