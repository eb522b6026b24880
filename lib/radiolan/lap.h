// The link layer: a reliable HDLC/LAPD-style procedure inside every
// terminal's PPPoE session.
//
// Design note. Frames on the link (after the link byte that the connection
// layer adds) are: address (bit 7 NLF, bits 3-2 SAPI, bit 1 C/R, bit 0 = 1),
// control high byte (N(R) << 1 | P/F), control low byte (I: N(S) << 1;
// RR 0x01, RNR 0x05, REJ 0x09), then information. Sequence numbers are
// modulo 128 and at most 4 I-frames are unacknowledged.
//   Queues: the window, a ring of 4 references to sent, unacknowledged
//   I-frames, oldest first. Each is the very buffer that went down (the
//   window holds a second reference); a retransmission rewrites its header
//   in place and sends it again, no copy.
//   Timers (tasks of the scheduler): T200, 500 ms, runs while I-frames are
//   unacknowledged or the link is being established, and polls the peer
//   (RR command, P = 1) when it expires on an established link; the
//   acknowledgement delay, 100 ms, defers an RR for received I-frames (the
//   fifth deferred one is sent at once; any frame we send carries it).
//   Flags: see kLap* below.
// The concentrator starts the link with an I-frame command, P = 1, carrying
// the New Link Flag (`Send_I_CMD_P1`); the client answers RR response F = 1.
// A saved link-state block lets a link resume with its unacknowledged
// frames (restore only); the link keeps a copy of the block it is given.
//
// Everything runs on the protocol thread under protocolLock (PLAT_REQUIRES).
#pragma once

#include <cstdint>

#include "layer.h"
#include "locks.h"
#include "queue.h"

namespace radiolan {

constexpr uint16_t kLapClient = 0x0001;          // we are the client side (answer the New Link Flag)
constexpr uint16_t kLapOwnBusy = 0x0002;         // we sent RNR: our receive queue is short of room
constexpr uint16_t kLapPeerBusy = 0x0004;        // the peer sent RNR: send no I-frame until it is ready
constexpr uint16_t kLapReject = 0x0010;          // we sent REJ and wait for the frame it asks for
constexpr uint16_t kLapWaitAck = 0x0040;         // a poll (P = 1) is out and T200 waits for its answer
constexpr uint16_t kLapNotEstablished = 0x0080;  // the link is not (or no longer) established
constexpr uint16_t kLapResuming = 0x0100;        // established from a saved state: the window is resent
constexpr uint16_t kLapResumePending = 0x0200;   // a saved state was set and waits for the establishment
constexpr uint16_t kLapRestored = 0x0400;        // the saved state's frames are in the window

// The saved link-state block a client hands back to resume a link
// (DectLapStateCfm, DectDataConnectReq): byte 0 its length, 2 to 11 the
// terminal's IPUI, 12 the call number, 13 to 15 V(R), V(S) and V(A), 16 the
// number of unacknowledged frames, then each frame as a length byte and the
// frame (header and information). A block of kLapStateHeader bytes or fewer
// holds no state.
constexpr int kLapStateLength = 0;
constexpr int kLapStateIpui = 2;
constexpr int kLapStateCallNr = 12;
constexpr int kLapStateVr = 13;
constexpr int kLapStateVs = 14;
constexpr int kLapStateVa = 15;
constexpr int kLapStateFrameCount = 16;
constexpr int kLapStateFrames = 17;
constexpr int kLapStateHeader = 16;

// Receiver busy: with fewer free receive buffers than kLapBusyBelow the link
// tells its peer it is busy (RNR); an I-frame is still taken while at least
// one is free. Answering a poll, kLapPollReadyFrom free buffers are enough
// to be ready again. Without an upper layer to ask, kLapBusyBelow buffers
// count as free (never busy).
constexpr int kLapBusyBelow = 6;
constexpr int kLapPollReadyFrom = 2;

constexpr int kLapWindow = 4;
constexpr uint16_t kLapT200Ms = 500;
constexpr uint16_t kLapAckDelayMs = 100;
constexpr int kLapMaxDeferredAcks = 5;
constexpr int kLapHeader = 3;    // address + control
constexpr int kLapHeadroom = 4;  // link byte + header, what a data request must leave in front

#pragma pack(push, 4)  // a pool record (see layer.h)
struct LapLink {
    LayerInstance layer;  // upper: the connection layer
    uint8_t vs, vr, va;
    uint16_t flags;
    uint16_t t200;  // timer ids, 0 = not running
    uint16_t ackTimer;
    uint8_t deferredAcks;
    PtrRing* window;
    uint8_t* saved;    // copy of the link-state block to resume from (a pool block the link owns), or null
    uint32_t session;  // slot of the session the last frame came on
    uint32_t port;     // where frames go: session slot and connection offset
    uint8_t local;
    uint16_t task;
};
#pragma pack(pop)

extern const LayerOps kLapOps;

// A link-layer instance on its own (the stack builder uses kLapOps.create):
// role 1 client, 0 concentrator, sending its frames to connection `local`
// of session `port`. Null when the pool, the scheduler's tasks or the window
// cannot be had.
LapLink* LapCreate(uint32_t role, uint32_t port = 0, uint8_t local = 0) PLAT_REQUIRES(protocolLock);
void LapDestroy(LapLink* link) PLAT_REQUIRES(protocolLock);

// Data from above, consumed: `b` must leave kLapHeadroom bytes in front of
// its data. Sent, Refused or NoReference.
TxResult LapSendData(LapLink* link, MsgBuf* b) PLAT_REQUIRES(protocolLock);
// A frame from below (without the link byte), consumed: Accepted, Ignored or
// one of the drops (NotParseable, BadNr, OutOfSequence).
RxResult LapReceive(LapLink* link, MsgBuf* b) PLAT_REQUIRES(protocolLock);
void LapControl(LapLink* link, uint16_t code, void* arg) PLAT_REQUIRES(protocolLock);

// Where the link sends its frames: the connection's transmit path (link byte
// in front, out through the PPPoE session). Consumes b.
void ConnTransmit(uint32_t port, uint8_t local, MsgBuf* b) PLAT_REQUIRES(protocolLock);

}  // namespace radiolan
