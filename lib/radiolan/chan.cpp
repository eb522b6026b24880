// Channel table, the exported byte-stream API, keepalive supervision and
// the event queue.
#include "chan.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "conn.h"
#include "counters.h"
#include "frame.h"
#include "log.h"
#include "platform/tick.h"
#include "pppoe.h"

namespace radiolan {

namespace {

Channel g_channels[kChannels];
std::atomic<DECT_CALLBACK> g_callback{nullptr};
std::atomic<int> g_lastConnectedSession{-1};

// --- The event queue ---------------------------------------------------------------------

// A queued event, one pool block. A and B lie back to back: the callback of
// PPPOE_CONN_STATUS_IND reads the session index straight behind A.
struct Event {
    uint32_t code;
    uint32_t channel;
    uint32_t next;  // arena offset of the next event
    uint32_t a;     // a value, or the arena offset of a held pool object
    uint8_t b[10];
};
// PPPOE_CONN_STATUS_IND hands out &a as a DECT_PPPOE_CONN_STATUS: `up` in a,
// the session index and the MAC in b.
static_assert(offsetof(Event, b) == offsetof(Event, a) + offsetof(DECT_PPPOE_CONN_STATUS, session));
static_assert(sizeof(Event::b) == offsetof(DECT_PPPOE_CONN_STATUS, mac) + sizeof(DECT_PPPOE_CONN_STATUS::mac) -
                                      offsetof(DECT_PPPOE_CONN_STATUS, session));

uint32_t g_eventHead = 0, g_eventTail = 0;  // arena offsets
int g_eventCount = 0;

constexpr uint32_t kMergedEvents = DATA_IND | TX_READY_IND;

Event* EventAt(uint32_t off) {
    return static_cast<Event*>(PoolPointer(off));
}

// Releases the pool object an event of `code` holds in `a`, if any.
void ReleaseHeldObject(uint32_t code, uint32_t a) {
    if (code == PPPOE_OFFER_IND)
        PppoeOfferRelease(static_cast<PppoeOffer*>(PoolPointer(a)));
    else if (code == LAP_STATE_IND)
        PoolRelease(PoolPointer(a));
}

// Releases what an event holds besides itself. Caller holds eventLock or
// owns the unlinked event.
void ReleaseEventPayload(Event* e) {
    ReleaseHeldObject(e->code, e->a);
}

// Removes every event of a channel; caller holds eventLock.
void PurgeEvents(int channel) {
    uint32_t* link = &g_eventHead;
    uint32_t last = 0;
    while (*link != 0) {
        Event* e = EventAt(*link);
        if (static_cast<int>(e->channel) == channel) {
            uint32_t next = e->next;
            ReleaseEventPayload(e);
            PoolRelease(e);
            --g_eventCount;
            *link = next;
        } else {
            last = *link;
            link = &e->next;
        }
    }
    g_eventTail = last;
    g_channels[channel].queuedEvents = 0;
    g_channels[channel].pendingEvents = 0;
}

// --- The pool's worst case ---------------------------------------------------------------

constexpr uint32_t PoolBlock(uint32_t n) {
    return PoolBlockBytes(n);
}

constexpr uint32_t kMaxSessionPayload = kPppoeMaxPayload;
// Transmit queue and the link layer's window hold buffers of the queue's
// size with the link layer's headroom.
constexpr uint32_t kTxWorstCase =
    (kQueueBlocks + kConnTxWindow) * PoolBlock(sizeof(MsgBuf) + kConnHeadroom + kBlockSize);
// Receive queue: frames up to kRxQueueBytes of information, the last one a
// whole session payload; each block also keeps the link byte and header.
constexpr uint32_t kRxWorstCase =
    kRxQueueBytes - 1 + kMaxSessionPayload + kQueueBlocks * PoolBlock(sizeof(MsgBuf) + kConnHeadroom);
constexpr uint32_t kEventsWorstCase = kMaxEventsPerChannel * PoolBlock(sizeof(Event));
constexpr uint32_t kChannelWorstCase = kTxWorstCase + kRxWorstCase + kEventsWorstCase + kConnPoolBytes;
// Besides the channels: the session table, the offers waiting, a PADI's
// Host-Uniq copy, the received frame in hand and a frame being built.
constexpr uint32_t kSharedWorstCase = PoolBlock(kMaxSessions * sizeof(PppoeSession)) +
                                      kMaxPendingOffers * PoolBlock(sizeof(PppoeOffer) + kMaxSessionPayload) +
                                      PoolBlock(kMaxHostUniq) + 2 * PoolBlock(sizeof(MsgBuf) + kMaxSessionPayload);
constexpr uint32_t kLibraryWorstCase = kChannels * kChannelWorstCase + kSharedWorstCase;
static_assert(kPoolArenaSize >= kLibraryWorstCase + kLibraryWorstCase / 4,
              "the pool must hold every queue full, with room for fragmentation");

// --- Channel helpers ---------------------------------------------------------------------

void KeepaliveReset(Channel& c) {
    c.echoOutstanding = 0;
    c.lastKeepaliveReset = c.lastEcho = plat::GetTickCount();
}

void SetKeepalive(Channel& c, int32_t ms) {
    if (ms != 0 && ms < kMinKeepaliveMs) ms = kMinKeepaliveMs;
    c.keepaliveTimeout = ms;
    c.echoInterval = ms > 10000 ? 5000 : 2000;
    KeepaliveReset(c);
}

int Invalid(const char* function, int channel, int result) {
    LogMessage("<ERROR> %s(): Invalid channel %d!\n", function, channel);
    return result;
}

// Ends what keeps a channel connected when the PPPoE disconnect found no
// connection context for it (a session of another service, or a context
// whose session is gone): the session and a leftover context (ConnEndSession)
// and the connected status, so that the keepalive time-out fires once.
void EndWithoutConnection(int channel) PLAT_REQUIRES(protocolLock) {
    ConnEndSession(channel);
    if (g_channels[channel].connStatus != 0) ChanPppoeConnStatusInd(channel, 0);
}

}  // namespace

Channel* ChanGet(int channel) {
    return channel >= 0 && channel < kChannels ? &g_channels[channel] : nullptr;
}

void ChanTableReset() {
    for (Channel& c : g_channels) {
        ByteQueueClear(&c.rx);
        ByteQueueClear(&c.tx);
        c.open = c.pendingEvents = c.roaming = c.locationRegistration = c.connStatus = c.lineStatus = 0;
        c.queuedEvents = 0;
        c.userValue = 0;
        c.control = kChannelData;
        c.rxReadyFrom = 0;
        c.txWindowStart = c.txWindowBytes = 0;
        c.txRefused = false;
        c.txWanted = false;
        c.keepaliveTimeout = 0;
        c.echoInterval = c.lastKeepaliveReset = c.lastEcho = c.echoOutstanding = 0;
        c.downloadStatus = 0;
        c.downloadProgress = 0;
    }
    g_lastConnectedSession = -1;
}

bool ChanIsOpen(int channel) {
    return channel >= 0 && channel < kChannels && g_channels[channel].open;
}

bool ChanIsOpenAs(int channel, uint32_t kind) {
    return ChanIsOpen(channel) && g_channels[channel].control == kind;
}

void ChanCloseAll() {
    for (int ch = 0; ch < kChannels; ++ch) DectClose(ch);
}

void ChanSetCallback(DECT_CALLBACK callback) {
    g_callback.store(callback);
}

int ChanLastConnectedSession() {
    return g_lastConnectedSession;
}
void ChanSetLastConnectedSession(int session) {
    g_lastConnectedSession = session;
}

// --- Events ----------------------------------------------------------------------------------

bool AddEvent(int channel, uint32_t code, uint32_t a, const uint8_t* b) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) {
        ReleaseHeldObject(code, a);
        return false;
    }
    plat::Guard guard(eventLock);
    if (c->queuedEvents >= kMaxEventsPerChannel) {
        LogMessage("<ERROR> Maximum number of events exceeded! Please increase timer interval!\n");
        ReleaseHeldObject(code, a);
        return false;
    }
    // The waiting event covers it (only DATA_IND and TX_READY_IND merge; they hold nothing).
    if ((code & kMergedEvents) != 0 && (c->pendingEvents & code) != 0) return true;
    auto* e = static_cast<Event*>(PoolAlloc(sizeof(Event)));
    if (e == nullptr) {
        LogMessage("<ERROR> AddEvent(): Out of memory!\n");
        ReleaseHeldObject(code, a);
        return false;
    }
    ++c->queuedEvents;
    e->code = code;
    e->channel = static_cast<uint32_t>(channel);
    e->next = 0;
    e->a = a;
    if (b != nullptr)
        memcpy(e->b, b, sizeof e->b);
    else
        memset(e->b, 0, sizeof e->b);
    ++g_eventCount;
    uint32_t off = PoolOffset(e);
    if (g_eventTail != 0)
        EventAt(g_eventTail)->next = off;
    else
        g_eventHead = off;
    g_eventTail = off;
    if (code & kMergedEvents) c->pendingEvents |= code;
    return true;
}

int EventsQueued() {
    plat::Guard guard(eventLock);
    return g_eventCount;
}

void ChanDispatchEvents() {
    int left = -1;
    for (;;) {
        Event* e = nullptr;
        {
            if (!eventLock.TryEnter()) return;  // busy: the next half-step delivers
            if (left < 0) left = g_eventCount;
            if (left > 0 && g_eventHead != 0) {
                e = EventAt(g_eventHead);
                g_eventHead = e->next;
                if (g_eventHead == 0) g_eventTail = 0;
                --g_eventCount;
                Channel& c = g_channels[e->channel];
                if (c.queuedEvents > 0) --c.queuedEvents;
                c.pendingEvents &= ~e->code;
            }
            eventLock.Leave();
        }
        if (e == nullptr) return;
        Channel& c = g_channels[e->channel];
        DECT_CALLBACK callback = g_callback.load();
        if (callback != nullptr) {
            int ch = static_cast<int>(e->channel);
            void* p1 = nullptr;
            void* p2 = nullptr;
            int32_t count = 0, download[2] = {0, 0};
            DECT_PPPOE_CONN_STATUS connStatus = {};
            bool call = true;
            switch (e->code) {
                case DATA_IND:
                    count = ByteQueueBytes(&c.rx);
                    p1 = &count;
                    call = count > 0;
                    break;
                case CONN_STATUS_IND:
                case LOCATION_IND:
                    p1 = &e->a;
                    p2 = e->b;
                    break;
                case LINE_STATUS_IND:
                    p1 = &e->a;
                    break;
                case LAP_STATE_IND:
                    p1 = e->b;
                    p2 = PoolPointer(e->a);
                    break;
                case LAP_STATE_REQ_IND:
                    p1 = e->b;
                    p2 = &e->a;
                    break;
                case PPPOE_CONN_STATUS_IND:
                    connStatus.up = static_cast<int32_t>(e->a);
                    memcpy(&connStatus.session, e->b, sizeof connStatus.session);
                    memcpy(connStatus.mac, e->b + sizeof connStatus.session, sizeof connStatus.mac);
                    p1 = &connStatus;
                    p2 = connStatus.mac;
                    break;
                case PPPOE_OFFER_IND:
                    p1 = PoolPointer(e->a);
                    break;
                case DOWNLOAD_STATUS_IND:
                    download[0] = c.downloadStatus;
                    download[1] = static_cast<int32_t>(c.downloadProgress.load());
                    p1 = &download[0];
                    p2 = &download[1];
                    break;
                default:
                    break;
            }
            if (call) callback(ch, c.userValue, static_cast<int32_t>(e->code), p1, p2);
        }
        ReleaseEventPayload(e);
        PoolRelease(e);
        if (--left <= 0) return;
    }
}

// --- Indications -------------------------------------------------------------------------------

namespace {

// Queues PPPOE_CONN_STATUS_IND for a session's channel. The event keeps `up`
// in a, the session and the peer's MAC in b; the record is built again at
// delivery.
void QueueSessionStatus(int session, int up) PLAT_REQUIRES(protocolLock) {
    DECT_PPPOE_CONN_STATUS status = {up ? 1 : 0, session, {}};
    if (PppoeSession* s = PppoeSessionGet(session)) memcpy(status.mac, s->peer, sizeof status.mac);
    uint8_t b[sizeof(Event::b)];
    static_assert(sizeof b == sizeof status.session + sizeof status.mac);
    memcpy(b, &status.session, sizeof status.session);
    memcpy(b + sizeof status.session, status.mac, sizeof status.mac);
    AddEvent(session, PPPOE_CONN_STATUS_IND, static_cast<uint32_t>(status.up), b);
}

}  // namespace

void ChanPppoeConnStatusInd(int session, int up) {
    LogMessage("<DEBUG> ChanPppoeConnStatusInd(): Session Idx %d: %s\n", session, up ? "connected" : "disconnected");
    Channel* c = ChanGet(session);
    if (c == nullptr) return;
    if (up) g_lastConnectedSession = session;
    if (up) ChannelCountersReset(session);
    c->connStatus = up ? 1 : 0;
    if (!up) c->lineStatus = 0;
    if (c->open) {
        if (up && c->control == kChannelData) {  // a control handle belongs to another session
            ByteQueueClear(&c->rx);
            ByteQueueClear(&c->tx);
        }
        QueueSessionStatus(session, up);
    }
    KeepaliveReset(*c);
}

void ChanConnStatusInd(int channel, int status) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return;
    LogMessage("<DEBUG> ChanConnStatusInd(): Channel %d: %s\n", channel, status ? "connected" : "disconnected");
    c->connStatus = static_cast<uint32_t>(status);
    if (status == 0) c->lineStatus = 0;
    if (c->open) {
        ConCtx* ctx = ConFindByHandle(channel);
        uint8_t ipui[10] = {};
        if (ctx != nullptr) memcpy(ipui, ctx->ipui, sizeof ipui);
        AddEvent(channel, CONN_STATUS_IND, static_cast<uint32_t>(status), ipui);
    }
}

void ChanLineStatusInd(int channel, int status) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return;
    LogMessage("<DEBUG> ChanLineStatusInd(): Channel %d: Line Status: %d\n", channel, status);
    c->lineStatus = static_cast<uint32_t>(status);
    if (c->open) AddEvent(channel, LINE_STATUS_IND, static_cast<uint32_t>(status), nullptr);
}

bool ChanRxInd(int channel, MsgBuf* b) {
    Channel* c = ChanGet(channel);
    if (c == nullptr || !c->open) return false;
    if (ByteQueueBytes(&c->rx) >= kRxQueueBytes) return false;
    MsgBuf* kept = MsgBufAddRef(b);
    if (kept == nullptr) return false;
    if (!ByteQueueAppend(&c->rx, kept)) return false;
    CountChannel(channel, kChanBytesFromTerminal, b->length);
    AddEvent(channel, DATA_IND, 0, nullptr);
    return true;
}

bool ChanDataInd(int channel, MsgBuf* b) {
    // A control handle with the same number belongs to another session.
    return ChanIsOpenAs(channel, kChannelData) && ChanRxInd(channel, b);
}

int ChanRxFreeBlocks(int channel) {
    if (!ChanIsOpenAs(channel, kChannelData)) return 0;
    // Free blocks, and the free bytes counted in blocks: with frames of a
    // block or less (what modules send) the bytes never run out first.
    ByteQueue* rx = &g_channels[channel].rx;
    int32_t blocks = ByteQueueFreeBuffers(rx);
    int32_t byBytes = (kRxQueueBytes - ByteQueueBytes(rx)) / kBlockSize;
    return byBytes < 0 ? 0 : blocks < byBytes ? blocks : byBytes;
}

void ChanTxWindowInd(int channel) {
    if (!ChanIsOpen(channel)) return;
    ChanTxPump(channel);
    AddEvent(channel, TX_READY_IND, 0, nullptr);
}

bool ChanRoamingOn(int channel) {
    const Channel* c = ChanGet(channel);
    return c != nullptr && c->open && c->roaming;
}

void ChanLapStateReqInd(int channel, int callnr, const uint8_t* ipui) {
    AddEvent(channel, LAP_STATE_REQ_IND, static_cast<uint32_t>(callnr), ipui);
}

void ChanLocationEvent(int module, const uint8_t* ipui) {
    AddEvent(module, LOCATION_IND, static_cast<uint32_t>(module), ipui);
}

void ChanPppoeOfferInd(PppoeOffer* offer) {
    const uint8_t* m = offer->mac;
    LogMessage("<DEBUG> ChanPppoeOfferInd(): Offer: %X:%X:%X:%X:%X:%X, name=%s, service=%s\n", m[0], m[1], m[2], m[3],
               m[4], m[5], offer->acName, offer->serviceName);
    int channel = -1;
    if (PppoeEchoReplySeen(offer, &channel)) {
        if (ChanGet(channel) != nullptr) {
            LogMessage("ChanPppoeOfferInd(%d): Reset keepalive\n", channel);
            KeepaliveReset(g_channels[channel]);
        }
    } else if (ChanIsOpen(kOfferChannel)) {
        // The event takes a reference of its own (AddEvent consumes it either way).
        bool queued =
            PoolAddRef(offer) != nullptr && AddEvent(kOfferChannel, PPPOE_OFFER_IND, PoolOffset(offer), nullptr);
        if (queued) LogMessage("ChanPppoeOfferInd(): Added eventPppoeOfferInd for channel %d!", kOfferChannel);
    } else {
        LogMessage("ChanPppoeOfferInd(): Discarding eventPppoeOfferInd for channel %d - NOT OPENED!", kOfferChannel);
    }
    PppoeOfferRelease(offer);
}

// --- The protocol thread's per-channel work -------------------------------------------------

void ChanTxPump(int channel) {
    ChanTxPumpAt(channel, plat::GetTickCount());
}

void ChanTxPumpAt(int channel, uint32_t now) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return;
    if (c->txWindowStart == 0 || plat::TickElapsed(now, c->txWindowStart) >= kTxWindowMs) {
        c->txWindowStart = now != 0 ? now : 1;
        c->txWindowBytes = 0;
    }
    if (c->txWindowBytes >= kTxWindowBytes) return;
    if (ByteQueueLooksEmpty(&c->tx)) return;  // a writer pumps (or wakes the thread) after writing
    if (ConnTxSlotsFree(channel) * kBlockSize <= 0) return;
    c->txRefused = false;
    bool freed = false;
    while (MsgBuf* b = ByteQueuePop(&c->tx)) {
        // The block itself goes down (no copy); a refused block comes back
        // unchanged with the reference lent for it given back.
        uint16_t length = b->length;
        MsgBuf* lent = MsgBufAddRef(b);
        if (lent == nullptr || DectDataDataReq(channel, lent) != TxResult::Sent) {
            ByteQueuePushFront(&c->tx, b);
            // Tried again when a frame, a timer or a client changes something,
            // not in a loop that would spin while the link is not ready.
            c->txRefused = true;
            break;
        }
        freed = true;
        c->txWindowBytes += length;
        CountChannel(channel, kChanBytesToTerminal, length);
        MsgBufFree(b);
        if (c->txWindowBytes >= kTxWindowBytes) break;
    }
    // A writer that found no room hears of it once, whichever pass freed it.
    if (freed && c->txWanted.exchange(false)) AddEvent(channel, TX_READY_IND, 0, nullptr);
}

void CheckKeepalive(int channel) {
    CheckKeepalive(channel, plat::GetTickCount());
}

void CheckKeepalive(int channel, uint32_t now) {
    Channel& c = g_channels[channel];
    if (c.connStatus == 0 || c.keepaliveTimeout == 0) return;
    if (c.echoOutstanding &&
        plat::TickElapsed(now, c.lastKeepaliveReset) >= static_cast<uint32_t>(c.keepaliveTimeout)) {
        LogMessage("<ERROR> CheckKeepalive(): Disconnecting channel %d due to keepalive-timeout!\n", channel);
        CountAdapter(PppoeSessionAdapter(channel), kKeepaliveDrops);
        if (!PppoeDisconnectReq(channel)) EndWithoutConnection(channel);
        return;
    }
    if (plat::TickElapsed(now, c.lastEcho) >= c.echoInterval) {
        if (PppoeSendEcho(channel)) {
            c.echoOutstanding = 1;
            c.lastEcho = now;
        }
    }
}

namespace {

// Milliseconds until one channel needs the protocol thread (0: now; -1:
// nothing pending on it).
int32_t ChannelHorizon(int ch, uint32_t now) PLAT_REQUIRES(protocolLock) {
    const Channel& c = g_channels[ch];
    int32_t horizon = -1;
    auto consider = [&](int32_t ms) {
        if (ms < 0) ms = 0;
        if (horizon < 0 || ms < horizon) horizon = ms;
    };
    if (c.open && !ByteQueueLooksEmpty(&c.tx) && ConnTxSlotsFree(ch) > 0) {
        if (c.txWindowBytes < kTxWindowBytes && !c.txRefused) return 0;
        consider(static_cast<int32_t>(kTxWindowMs - plat::TickElapsed(now, c.txWindowStart)));
    }
    if (c.connStatus != 0 && c.keepaliveTimeout != 0) {
        consider(static_cast<int32_t>(c.echoInterval - plat::TickElapsed(now, c.lastEcho)));
        if (c.echoOutstanding)
            consider(c.keepaliveTimeout - static_cast<int32_t>(plat::TickElapsed(now, c.lastKeepaliveReset)));
    }
    return horizon;
}

}  // namespace

int32_t ChanHorizon(uint32_t now) {
    if (EventsQueued() > 0) return 0;
    int32_t horizon = -1;
    for (int ch = 0; ch < kChannels; ++ch) {
        const int32_t h = ChannelHorizon(ch, now);
        if (h == 0) return 0;
        if (h > 0 && (horizon < 0 || h < horizon)) horizon = h;
    }
    return horizon;
}

int32_t ChanHorizonOf(int channel, uint32_t now) {
    return ChanGet(channel) != nullptr ? ChannelHorizon(channel, now) : -1;
}

}  // namespace radiolan

// --- Exported ---------------------------------------------------------------------------------------

using namespace radiolan;

extern "C" RADIOLAN_EXPORT int32_t DectRegisterCallback(DECT_CALLBACK callback) {
    ChanSetCallback(callback);
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectOpen(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanOpen", channel, -1);
    plat::Guard guard(protocolLock);
    LogMessage("<DEBUG> ChanOpen(): Channel %d opened!\n", channel);
    const bool wasOpen = c->open != 0;
    c->open = 1;
    c->control = kChannelData;
    c->txWanted = false;
    ByteQueueClear(&c->rx);
    ByteQueueClear(&c->tx);
    ByteQueueInit(&c->rx, kQueueBlocks, kBlockSize);
    // Transmit blocks go to the link layer as they are: room for its header.
    ByteQueueInit(&c->tx, kQueueBlocks, kBlockSize, kConnHeadroom);
    c->keepaliveTimeout = kMinKeepaliveMs;
    c->echoInterval = 2000;
    KeepaliveReset(*c);
    // A session that came up while the channel was closed (a terminal that
    // connected while the client opened its channels) had its indication
    // dropped: it is announced now, or the client would never serve it.
    if (!wasOpen && c->connStatus != 0 && PppoeSessionGet(channel) != nullptr) QueueSessionStatus(channel, 1);
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectClose(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanClose", channel, -1);
    plat::Guard guard(protocolLock);
    plat::Guard events(eventLock);
    if (!c->open) return 0;
    LogMessage("<DEBUG> ChanClose(): Channel %d closed!\n", channel);
    c->open = 0;
    c->control = kChannelData;
    ByteQueueDestroy(&c->rx);
    ByteQueueDestroy(&c->tx);
    PurgeEvents(channel);
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectRead(int32_t channel, void* buffer, int32_t size) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanRead", channel, -1);
    int32_t got = buffer != nullptr && size > 0 ? ByteQueueRead(&c->rx, buffer, size) : 0;
    // Receiver-ready at most every two seconds: an unsigned tick difference,
    // right across the tick's wrap.
    uint32_t now = plat::GetTickCount() | 1;  // never 0, which means "none held back"
    if (ByteQueueCount(&c->rx) == 0) {
        uint32_t from = c->rxReadyFrom;
        if (from == 0 || plat::TickElapsed(now, from) >= kRxReadyIntervalMs) {
            plat::Guard guard(protocolLock);
            ConnReceiverReady(channel);
            c->rxReadyFrom = now;
        }
    } else {
        c->rxReadyFrom = now;
    }
    return got;
}

int32_t radiolan::ChanWrite(int32_t channel, const void* data, int32_t length) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanWrite", channel, -1);
    if (!c->open) return -1;  // nothing is queued for a closed channel
    // A data channel is one whatever its number (sessions 128 and above
    // have terminals too); a download handle takes nothing.
    if (c->control != kChannelData) return -1;
    if (data == nullptr || length <= 0) return 0;
    int32_t taken = ByteQueueWrite(&c->tx, data, length);
    if (taken < length) {
        // Short: the next room the pump frees is announced. Room freed
        // before the flag was seen is taken here.
        c->txWanted = true;
        int32_t more = ByteQueueWrite(&c->tx, static_cast<const uint8_t*>(data) + taken, length - taken);
        if (more > 0) taken += more;
    }
    if (taken > 0) {
        // Pumped at once: the window and the link take what they can now.
        // A lock held by the protocol thread's pass (or another client) is
        // not waited for: the bytes are left to the pass after it, which
        // pumps every channel.
        if (!protocolLock.TryEnter()) {
            ProtocolThreadWake();
            return taken;
        }
        // The thread is woken only when the pump left it something due
        // before its next planned pass (a window to wait for, a timer): a
        // streaming writer would otherwise cost it a pass a block.
        const uint32_t now = plat::GetTickCount();
        ChanTxPumpAt(channel, now);
        if (ProtocolPassNeededBefore(ChanHorizonOf(channel, now), now))
            protocolLock.Leave();
        else
            protocolLock.LeaveWithoutWake();
    }
    return taken;
}

extern "C" RADIOLAN_EXPORT int32_t DectGetBytesAvail(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanGetBytesAvail", channel, -1);
    return ByteQueueBytes(&c->rx);
}

extern "C" RADIOLAN_EXPORT int32_t DectGetTxFree(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanGetTxFree", channel, -1);
    int32_t room = ByteQueueFreeBytes(&c->tx);
    if (room > 0) return room;
    // Full: the pump announces the next room it frees (TX_READY_IND); room
    // freed before the flag was seen is counted here.
    c->txWanted = true;
    return ByteQueueFreeBytes(&c->tx);
}

extern "C" RADIOLAN_EXPORT int32_t DectGetTxPending(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanGetTxPending", channel, -1);
    plat::Guard guard(protocolLock);
    // Without a connection the link layer holds nothing.
    int32_t inLink = ConnTxSlotsUsed(channel) * kBlockSize;
    return inLink + ByteQueueBytes(&c->tx);
}

extern "C" RADIOLAN_EXPORT int32_t DectGetConnStatus(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanGetConnStatus", channel, -1);
    plat::Guard guard(protocolLock);
    return static_cast<int32_t>(c->connStatus);
}

extern "C" RADIOLAN_EXPORT int32_t DectGetLineStatus(int32_t channel) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanGetLineStatus", channel, -1);
    plat::Guard guard(protocolLock);
    return static_cast<int32_t>(c->lineStatus);
}

extern "C" RADIOLAN_EXPORT int32_t DectSetKeepaliveTimeout(int32_t channel, int32_t timeoutMs) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return Invalid("ChanSetKeepaliveTimeout", channel, 1);
    plat::Guard guard(protocolLock);
    SetKeepalive(*c, timeoutMs);
    return 0;
}
