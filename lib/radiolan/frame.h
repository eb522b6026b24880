// The library frame: load and unload, start-up and shut-down of the
// protocol machinery, and the protocol thread.
//
// Lock order: libraryLock (start-up and shut-down only), then protocolLock
// (all protocol state), then eventLock (the event queue). The protocol
// thread only tries protocolLock at the start of a step and skips the step
// while a client holds it.
#pragma once

#include <cstdint>

#include "platform/lock.h"

#define RADIOLAN_EXPORT __attribute__((visibility("default")))

namespace radiolan {

inline constexpr const char* kBanner = "RADIOLAN.DLL v2.44 (QUAY) #42919, Jul 28 2009 20:00:23";
inline constexpr const char* kProgMarker = "TWK_Prog=42919";
inline constexpr const char* kVersionMarker = "TWK_Ver=2.44 (QUAY)";

constexpr uint32_t kProtocolThreadStack = 8192;

extern plat::CriticalSection protocolLock;
extern plat::CriticalSection eventLock;

// Bit n enables polling of adapter n (adapters 0 to 7 at start).
extern uint32_t adapterEnableMask;

int ChanInit(int count, char* names[]);
int ChanDestroy();
// One step of the protocol thread; `deliver` also dispatches events.
void ChanPoll(bool deliver);

// True while the protocol thread runs (between a DectInit and the last DectDestroy).
bool ProtocolThreadRunning();

}  // namespace radiolan
