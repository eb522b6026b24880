// The channel layer and the event queue.
//
// One record per channel 0 to 254: a receive and a transmit byte queue
// (48 blocks of 251 bytes each), connection and line status, keepalive
// supervision with the "CORDFREE_ECHO" echo, and the channel's share of the
// event queue. Channel n is the data channel of PPPoE session n and the
// connection handle n; n + 128 and n + 192 are the control handles of
// session n.
//
// Events go into one library-wide queue from any thread (AddEvent, under
// eventLock) and reach the registered callback on the protocol thread
// (ChanDispatchEvents), never with a lock held. DATA_IND and TX_READY_IND are
// merged while one waits; a channel holds at most 10 waiting events.
//
// Functions marked PLAT_REQUIRES(protocolLock) need it held (the clang pass
// of the test command checks every call); the byte queues have locks of
// their own, so DectRead and DectWrite move data without protocolLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "locks.h"
#include "queue.h"
#include "radiolan.h"

namespace radiolan {

constexpr int kChannels = 255;
// The channel that also receives every offer (PPPOE_OFFER_IND).
constexpr int kOfferChannel = 254;
constexpr int kQueueBlocks = 48;
constexpr int kBlockSize = 251;
// A receive queue holds a frame per block and takes no frame once it holds
// this many bytes, so that a module sending long frames cannot hold more.
constexpr int kRxQueueBytes = kQueueBlocks * kBlockSize;
constexpr int kMaxEventsPerChannel = 10;
constexpr uint32_t kTxWindowBytes = 10000;
constexpr uint32_t kTxWindowMs = 1000;
constexpr int32_t kMinKeepaliveMs = 6500;
constexpr int kConfigCommandMax = 255;
constexpr uint32_t kRxReadyIntervalMs = 2000;

// What a channel record was opened as (Channel::control).
constexpr uint32_t kChannelData = 0;
constexpr uint32_t kChannelConfig = 1;    // configuration handle, DectOpenControl mode 0
constexpr uint32_t kChannelDownload = 2;  // download handle, DectOpenControl mode 2

struct Channel {
    std::atomic<uint32_t> open;  // changed under protocolLock; read by client threads too
    uint32_t pendingEvents;      // DATA_IND / TX_READY_IND bits queued (under eventLock)
    uint32_t roaming;
    uint32_t locationRegistration;
    uint32_t connStatus;
    uint32_t lineStatus;
    ByteQueue rx;
    ByteQueue tx;
    uint32_t queuedEvents;           // under eventLock
    std::atomic<int32_t> userValue;  // written by client threads, read at delivery
    // What the channel was opened as: a data channel (DectOpen) or a control
    // handle (DectOpenControl), whatever its number.
    std::atomic<uint32_t> control;
    // Tick since which DectRead holds back a new receiver-ready for two
    // seconds (0: none held back). Client threads only; atomic because
    // several may read at once.
    std::atomic<uint32_t> rxReadyFrom;
    uint32_t txWindowStart;
    uint32_t txWindowBytes;
    bool txRefused;  // the last pump stopped because the link took no more: wait for its news
    // A writer found the transmit queue full (DectGetTxFree said 0, or
    // DectWrite took less than it was given): the pump's next freeing of
    // room raises TX_READY_IND, so that the writer can wait for it. Set by
    // client threads, cleared by the pump.
    std::atomic<bool> txWanted;
    int32_t keepaliveTimeout;  // ms, 0 = off
    uint32_t echoInterval;
    uint32_t lastKeepaliveReset;
    uint32_t lastEcho;
    uint32_t echoOutstanding;
    // A download handle's status (0 idle or finished, 2 requested, 3 data
    // phase, -1 error) and progress in percent: set by control.cpp on the
    // protocol thread, read at the delivery of DOWNLOAD_STATUS_IND and by
    // DectLoadFirmware on its own thread.
    std::atomic<int32_t> downloadStatus;
    std::atomic<uint32_t> downloadProgress;
};

// The record of a channel 0 to 254, else null.
Channel* ChanGet(int channel);

// DectWrite on a data channel: queues what the transmit queue takes and
// pumps it. The count taken, or -1 (bad, closed, or a control handle).
int32_t ChanWrite(int32_t channel, const void* data, int32_t length);

// Zeroes the channel table (start-up).
void ChanTableReset() PLAT_REQUIRES(protocolLock);
bool ChanIsOpen(int channel);
// True when the channel is open as `kind` (kChannelData, ...).
bool ChanIsOpenAs(int channel, uint32_t kind);
// Closes every channel and clears the callback (shut-down).
void ChanCloseAll() PLAT_REQUIRES(protocolLock);
void ChanSetCallback(DECT_CALLBACK callback);
// Protocol thread only; takes eventLock itself (tries it, in fact).
void ChanDispatchEvents();
void ChanTxPump(int channel) PLAT_REQUIRES(protocolLock);
// The same at a tick the caller read once for a pass over every channel.
void ChanTxPumpAt(int channel, uint32_t now) PLAT_REQUIRES(protocolLock);
void CheckKeepalive(int channel) PLAT_REQUIRES(protocolLock);
void CheckKeepalive(int channel, uint32_t now) PLAT_REQUIRES(protocolLock);
// Milliseconds until the channels need the protocol thread again (0: now;
// -1: nothing pending at all).
int32_t ChanHorizon(uint32_t now) PLAT_REQUIRES(protocolLock);
// The same for one channel, without the events waiting for delivery (a
// client thread that queues one wakes the protocol thread as it leaves
// eventLock).
int32_t ChanHorizonOf(int channel, uint32_t now) PLAT_REQUIRES(protocolLock);

// A frame for the channel (data channel or configuration handle): true
// taken (the queue takes its own reference; the caller keeps and frees its
// own), false refused. What the connection layer reports arrives through the
// upcalls declared in conn.h; PPPoE offers through those in pppoe.h.
[[nodiscard]] bool ChanRxInd(int channel, MsgBuf* b) PLAT_REQUIRES(protocolLock);
void ChanLocationEvent(int module, const uint8_t* ipui) PLAT_REQUIRES(protocolLock);

// The session last reported connected (-1: none yet).
int ChanLastConnectedSession();
void ChanSetLastConnectedSession(int session);

// Events: `a` and the 10 bytes at `b` (may be null) are the payload. A
// pool object passed as `a` for PPPOE_OFFER_IND or LAP_STATE_IND is consumed
// on every path: the event holds it, or it is released when the event
// cannot be queued (false).
bool AddEvent(int channel, uint32_t code, uint32_t a, const uint8_t* b);
// Events waiting in the queue.
int EventsQueued();

}  // namespace radiolan
