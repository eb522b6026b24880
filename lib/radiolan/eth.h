// Ethernet adapter access: the protocol library's only contact with the wire.
//
// An adapter is two captures of the platform layer (platform/capture.h) on
// one interface, non-blocking and in immediate mode, whose kernel filters
// split the PPPoE frames between them: the sessions' capture takes session
// frames and the discovery frames that sessions and our own requests bring
// (PADO, PADS, PADT); the discovery capture takes PADIs and PADRs, which any
// host can send in any number. A flood of those fills only the discovery
// capture's buffer, and the protocol thread reads the sessions' capture
// first in every pass.
// It is addressed by its index in the adapter table (DectInit order). The
// configured name selects the interface: a literal name, "*" (first real
// adapter), "*text" (first whose description holds text) or "$n" (first of
// interface type n). A failed read closes the adapter; the next read or send
// opens it again at once, later attempts at most once a second.
//
// Reads and re-opens run on the protocol thread under protocolLock, waits
// outside it; sends on whichever thread builds the frame, also under
// protocolLock (PLAT_REQUIRES marks what needs it).
#pragma once

#include <cstdint>

#include "locks.h"
#include "platform/capture.h"

namespace radiolan {

constexpr int kMaxAdapters = 255;
constexpr int kEthSnapLen = 1500;
constexpr uint32_t kEthReopenIntervalMs = 1000;

// Sends a whole frame for a virtual adapter; the frame's length, or -1.
using EthSendFn = int (*)(void* context, const uint8_t* frame, int length);

// The two captures of an adapter.
enum class EthQueue { Sessions, Discovery };

struct EthAdapter {
    char configuredName[255];
    char openedName[255];
    uint32_t lastFailedOpen;  // tick of the last failed re-open; 0 = none pending
    plat::Capture capture;    // the sessions' capture; closed while the adapter is away
    plat::Capture discovery;  // PADIs and PADRs; open exactly when `capture` is
    plat::AdapterLock lock;   // held while the captures are open: one process serves an adapter
    uint8_t mac[6];
    EthSendFn virtualSend;  // set for a virtual adapter: no capture, sends go here
    void* virtualContext;
};

// Takes the next record and opens it. Null (nothing counted) on failure,
// except for a "*" name, whose record is kept closed and retried.
EthAdapter* EthOpen(const char* name) PLAT_REQUIRES(protocolLock);
// Opens the record's captures on the interface its configured name selects;
// false (logged) when none matches or it does not open.
[[nodiscard]] bool OpenDeviceAuto(EthAdapter* adapter) PLAT_REQUIRES(protocolLock);
// Descriptors to wait on for frames (both captures) into fds[0..1]: their
// number, 0 while closed or virtual.
int EthWaitFds(int adapter, int fds[2]);
// One frame, without blocking, from one of the adapter's captures: its
// length (> 0) with *frame pointing at it until the next read on this
// adapter, or -1 (no frame, closed, error).
int EthReadFrom(int adapter, EthQueue queue, const uint8_t** frame) PLAT_REQUIRES(protocolLock);
// Hands up to `max` waiting frames of one capture to `handle`, each valid
// only during its call, with at most one system call however many wait:
// the number handed over, 0 when none waited or the adapter is virtual, -1
// when closed or failed (a failed capture closes the adapter, as a failed
// EthReadFrom does).
using EthFrameFn = void (*)(void* context, int adapter, const uint8_t* frame, int length);
int EthDispatch(int adapter, EthQueue queue, int max, EthFrameFn handle, void* context) PLAT_REQUIRES(protocolLock);
// One frame from either capture, the sessions' first.
int EthRead(int adapter, const uint8_t** frame) PLAT_REQUIRES(protocolLock);
// Sends the whole frame; its length, or -1.
int EthSend(int adapter, const uint8_t* frame, int length) PLAT_REQUIRES(protocolLock);
// Sends `count` whole frames in order with as few system calls as the
// kernel allows: how many went, fewer than `count` when the adapter refused
// the next one; -1 when the adapter is closed.
int EthSendBatch(int adapter, const uint8_t* const* frames, const int* lengths, int count) PLAT_REQUIRES(protocolLock);
// Waits up to `ms` for a frame on the adapter.
enum class RADIOLAN_NODISCARD EthWait {
    Signalled,
    TimedOut,
    Failed,  // bad index, closed, or the wait failed
};
EthWait EthEventWait(int adapter, uint32_t ms);
const uint8_t* EthGetMac(int adapter);
int EthCount();
const EthAdapter* EthGet(int adapter);
// Closes every adapter, last first, and empties the table.
void EthCloseAll() PLAT_REQUIRES(protocolLock);

// Adds a virtual adapter: no capture behind it, frames sent on it go to
// `send`. For simulations and tests that feed the receive path directly.
EthAdapter* EthOpenVirtual(const char* name, const uint8_t* mac, EthSendFn send, void* context)
    PLAT_REQUIRES(protocolLock);

// Frames read so far (wraps); tells the protocol thread whether a step did work.
uint32_t EthFramesRead();
// Milliseconds until a closed adapter of `mask` is due for its next open
// attempt (0: now); -1 when every such adapter is open.
int32_t EthReopenHorizon(uint32_t mask) PLAT_REQUIRES(protocolLock);

}  // namespace radiolan
