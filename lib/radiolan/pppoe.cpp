// PPPoE discovery, session table, session frames and connection indications.
//
// Every length and tag in a received frame is checked against the bytes
// actually read before it is used; a frame that does not add up is dropped.
#include "pppoe.h"

#include <cstring>
#include <mutex>

#include "access.h"
#include "admit.h"
#include "counters.h"
#include "eth.h"
#include "log.h"
#include "platform/lock.h"
#include "platform/mac.h"
#include "platform/tick.h"

namespace radiolan {

namespace {

// --- State -------------------------------------------------------------------------

PppoeSession* g_slots = nullptr;  // pool block of g_maxSessions slots
// The limit on slots in use. PppoeInit chooses it, and PppoeSMgrInit sets it to the table size.
int g_maxSessions = kMaxSessions;
// Raised by PppoeSessionCreate and lowered by PppoeSessionFree.
int g_inUse = 0;
// Free and used slots form two doubly linked lists through listPrev and listNext with these heads;
// kNoSlot ends a list.
uint16_t g_freeHead = kNoSlot;
uint16_t g_usedHead = kNoSlot;
uint16_t g_hash[kHashBuckets];  // slot index + 1, 0 = empty bucket

// The one PADI being handled. Its busy flag makes ProcessPADI ignore further PADIs while
// PppoeInitiationInd runs.
PppoeInitiation g_initiation;
// Offers handed to ChanPppoeOfferInd and not yet freed through PppoeOfferRelease, capped at
// kMaxPendingOffers.
int g_pendingOffers = 0;

// What the latest offer of each concentrator asked us to return in our PADR
// (RFC 2516: AC-Cookie and Relay-Session-Id come back unchanged). A few
// concentrators at most are in reach; the oldest entry makes room.
constexpr uint16_t kTagAcCookie = 0x0104;
constexpr uint16_t kTagRelaySessionId = 0x0110;
constexpr int kCookieEntries = 8;
// A cookie or relay value longer than this is not remembered at all.
constexpr uint16_t kMaxCookie = 256;
struct OfferTags {
    uint8_t mac[6];
    bool used;
    // Set from g_offerStamp on each update; the lowest stamp marks the oldest entry.
    uint32_t stamp;
    uint16_t cookieLength, relayLength;
    uint8_t cookie[kMaxCookie];
    uint8_t relay[kMaxCookie];
};
OfferTags g_offerTags[kCookieEntries];
uint32_t g_offerStamp = 0;

// A concentrator that already has an entry gets it overwritten, even by an offer with neither tag,
// which clears what was kept. A new concentrator gets an entry only when it sends one of the tags.
// It takes the first unused entry, or else the one with the lowest stamp.
void RememberOfferTags(const uint8_t* mac, const uint8_t* tags, size_t tagLength) {
    const uint8_t *cookie = nullptr, *relay = nullptr;
    uint16_t cookieLength = 0, relayLength = 0;
    bool hasCookie = PppoeFindTag(kTagAcCookie, tags, tagLength, &cookie, &cookieLength) && cookieLength <= kMaxCookie;
    bool hasRelay =
        PppoeFindTag(kTagRelaySessionId, tags, tagLength, &relay, &relayLength) && relayLength <= kMaxCookie;
    OfferTags* slot = nullptr;
    for (OfferTags& e : g_offerTags) {
        if (e.used && memcmp(e.mac, mac, 6) == 0) slot = &e;
    }
    if (slot == nullptr) {
        if (!hasCookie && !hasRelay) return;
        slot = &g_offerTags[0];
        for (OfferTags& e : g_offerTags) {
            if (!e.used) {
                slot = &e;
                break;
            }
            if (e.stamp < slot->stamp) slot = &e;
        }
    }
    slot->used = true;
    slot->stamp = ++g_offerStamp;
    memcpy(slot->mac, mac, 6);
    slot->cookieLength = hasCookie ? cookieLength : 0;
    slot->relayLength = hasRelay ? relayLength : 0;
    // Both lengths were checked against kMaxCookie, so the copies fit the arrays.
    if (hasCookie) memcpy(slot->cookie, cookie, cookieLength);
    if (hasRelay) memcpy(slot->relay, relay, relayLength);
}

// The PADRs we sent as a client, so that only the answer to one of them
// makes a session: an unsolicited PADS is ignored. An entry is used up by
// its PADS and void after kPadrAnswerMs.
constexpr int kPadrEntries = 8;
constexpr uint32_t kPadrAnswerMs = 10000;
struct PadrSent {
    uint8_t mac[6];
    bool used;
    uint16_t adapter;
    int service;
    uint32_t tick;
};
PadrSent g_padrSent[kPadrEntries];

// The entry already held for this adapter and peer is reused. Otherwise the last unused or expired
// entry found is taken; when all eight are live and fresh, entry 0 is overwritten and its PADR
// forgotten.
void RememberPadr(int adapter, const uint8_t* mac, const char* service) {
    uint32_t now = plat::GetTickCount();
    PadrSent* slot = &g_padrSent[0];
    for (PadrSent& e : g_padrSent) {
        if (e.used && e.adapter == adapter && memcmp(e.mac, mac, 6) == 0) {
            slot = &e;
            break;
        }
        if (!e.used || plat::TickElapsed(now, e.tick) >= kPadrAnswerMs) slot = &e;
    }
    *slot =
        PadrSent{{}, true, static_cast<uint16_t>(adapter), PppoeServiceIndex(service != nullptr ? service : ""), now};
    // The aggregate initialiser left mac zeroed, so the peer is copied in afterwards.
    memcpy(slot->mac, mac, 6);
}

// Takes the PADR that a PADS from `mac` answers; false when none is waiting.
bool TakePadr(int adapter, const uint8_t* mac, int service) {
    for (PadrSent& e : g_padrSent) {
        if (!e.used || e.adapter != adapter || memcmp(e.mac, mac, 6) != 0) continue;
        // A stale entry is not cleared here; RememberPadr reuses it later.
        bool fresh = plat::TickElapsed(plat::GetTickCount(), e.tick) < kPadrAnswerMs;
        // The service index must match what RememberPadr stored for the PADR.
        if (fresh && e.service == service) {
            e.used = false;
            return true;
        }
    }
    return false;
}

const OfferTags* OfferTagsFor(const uint8_t* mac) {
    for (const OfferTags& e : g_offerTags) {
        if (e.used && memcmp(e.mac, mac, 6) == 0) return &e;
    }
    return nullptr;
}

// The one transmit frame buffer. Every frame is built and sent under
// protocolLock (client threads that send take it too), so build-and-send is
// one step.
uint8_t g_frame[kPppoeHeader + kPppoeMaxPayload] PLAT_GUARDED_BY(protocolLock);

// The destination of a PADI when the caller names none.
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Network byte order, high byte first.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Folds the peer and the session ID into a bucket. Bytes 0-3 form a little-endian word, which is
// XORed with bytes 4-5 in the upper half and the session ID in the lower half, then taken modulo
// kHashBuckets.
uint32_t HashOf(const uint8_t* mac, uint16_t sessionId) {
    uint32_t low = static_cast<uint32_t>(mac[0]) | static_cast<uint32_t>(mac[1]) << 8 |
                   static_cast<uint32_t>(mac[2]) << 16 | static_cast<uint32_t>(mac[3]) << 24;
    uint32_t high = static_cast<uint32_t>(mac[4] | mac[5] << 8);
    return (low ^ ((high << 16) | sessionId)) % kHashBuckets;
}

// The lowest bit of the first octet is set for multicast and broadcast addresses.
bool IsGroup(const uint8_t* mac) {
    return (mac[0] & 1) != 0;
}

// PADOs held while a batch of received frames is handled (PppoeHoldAnswers):
// copies of whole frames, all for one adapter.
struct HeldAnswers {
    // Set by PppoeHoldAnswers and cleared by PppoeSendHeldAnswers.
    bool holding;
    // The one adapter that all held frames go to. SendFrame flushes the held frames before holding
    // one for another adapter.
    int adapter;
    int count;
    uint8_t frames[kHeldAnswers][kPppoeHeader + kPppoeMaxPayload];
    int lengths[kHeldAnswers];
};
HeldAnswers g_held PLAT_GUARDED_BY(protocolLock);

// Sends the held PADOs, in order; each one that went counts as an answered
// PADI, each one refused is logged as a failed send would be.
void SendHeld() PLAT_REQUIRES(protocolLock) {
    HeldAnswers& h = g_held;
    // EthSendBatch takes an array of frame pointers, so one is built over the held copies.
    const uint8_t* frames[kHeldAnswers];
    for (int i = 0; i < h.count; ++i) frames[i] = h.frames[i];
    int at = 0;
    while (at < h.count) {
        // went is how many frames from `at` onward the adapter took; a negative result counts as
        // none.
        int went = EthSendBatch(h.adapter, frames + at, h.lengths + at, h.count - at);
        if (went < 0) went = 0;
        for (int i = 0; i < went; ++i) {
            CountAdapter(h.adapter, kFramesSent);
            CountAdapter(h.adapter, kPadiAnswered);
            LogMessage("PppoeSendPADO(): sent PADO.\n");
        }
        at += went;
        if (at < h.count) {
            LogMessage("<ERROR> PppoeSendPADO(): ERROR WRITING PACKET\n");
            ++at;  // the refused one; the others are tried
        }
    }
    // Each held frame has now been sent or given up. The hold itself stays on.
    h.count = 0;
}

// Fills the 20 header bytes in front of `payload` bytes already in the frame
// buffer and sends the frame; true when the adapter took it. A PADO is held
// instead while answers are held (and counted when it goes out); any other
// frame first sends the held ones, so frames leave in the order built.
bool SendFrame(int adapter, const uint8_t* dest, uint16_t ethertype, uint8_t code, uint16_t sessionId, size_t payload)
    PLAT_REQUIRES(protocolLock) {
    // An unknown adapter, or a payload too large for g_frame, fails before anything is written.
    const uint8_t* own = EthGetMac(adapter);
    if (own == nullptr || payload > kPppoeMaxPayload) return false;
    memcpy(g_frame + kEthDest, dest, 6);
    memcpy(g_frame + kEthSource, own, 6);
    Put16(g_frame + kEthType, ethertype);
    // Version 1 and type 1 in one byte, with the version in the high nibble, as PppoeProcessFrame
    // checks on receive.
    g_frame[kPppoeVersionType] = 0x11;
    g_frame[kPppoeCode] = code;
    Put16(g_frame + kPppoeSessionId, sessionId);
    Put16(g_frame + kPppoeLength, static_cast<uint16_t>(payload));
    const int length = static_cast<int>(kPppoeHeader + payload);
    HeldAnswers& h = g_held;
    const bool hold = h.holding && ethertype == kEtherTypeDiscovery && code == kCodePADO;
    // The held frames go out first whenever this frame cannot join them: it is not a held PADO, it
    // is for another adapter, or the hold is full. A held PADO returns true before the adapter has
    // seen it.
    if (h.count > 0 && (!hold || h.adapter != adapter || h.count == kHeldAnswers)) SendHeld();
    if (hold) {
        h.adapter = adapter;
        memcpy(h.frames[h.count], g_frame, static_cast<size_t>(length));
        h.lengths[h.count++] = length;
        return true;
    }
    // A result of zero or less from EthSend is a failure, and the frame is not counted.
    if (EthSend(adapter, g_frame, length) <= 0) return false;
    CountAdapter(adapter, kFramesSent);
    return true;
}

// Callers write tags here, then SendFrame fills the header in front. The buffer is shared, hence
// protocolLock.
uint8_t* Payload() PLAT_REQUIRES(protocolLock) {
    return g_frame + kPppoeHeader;
}

// --- Receivers ---------------------------------------------------------------------

void ProcessPADI(int adapter, const uint8_t* frame, const uint8_t* tags, size_t tagLength) PLAT_REQUIRES(protocolLock) {
    // Counted before any check, so PADIs that are limited or ignored are counted too.
    CountAdapter(adapter, kPadiReceived);
    PppoeInitiation& in = g_initiation;
    if (in.busy) return;
    const uint8_t* src = frame + kEthSource;
    // The rate check comes before any logging or tag parsing, so a flood of PADIs costs little.
    if (!PppoeAdmitPADI(adapter, src, plat::GetTickCount())) {
        CountAdapter(adapter, kPadiLimited);
        return;  // held back: not a line, not a tag read
    }
    if (IsGroup(src)) {
        LogMessage("<ERROR> ProcessPADI(): packet from non-unicast source address");
        return;
    }
    // g_initiation is written only after the admit and group-address checks have passed.
    in.adapter = static_cast<uint16_t>(adapter);
    memcpy(in.peer, src, 6);
    if (!PppoeGetStringTag(kTagServiceName, in.serviceName, sizeof in.serviceName, tags, tagLength)) {
        LogMessage("<WARN>  ProcessPADI(): no service name tag\n");
        return;
    }
    LogMessage("<WARN>  ProcessPADI(): service_name='%s'\n", in.serviceName);
    int service = PppoeServiceIndex(in.serviceName);
    // An unknown service gets no answer and no log line here.
    if (service < 0) return;
    in.service = static_cast<uint32_t>(service);
    // len goes in as the longest host-uniq accepted and comes back as the tag's length. An absent
    // tag leaves hostUniq null with length 0, and the PADI is still handled.
    uint32_t len = kMaxHostUniq;
    TagCopy rc = PppoeGetTagCopy(kTagHostUniq, &in.hostUniq, &len, tags, tagLength);
    if (rc == TagCopy::TooLong || rc == TagCopy::NoMemory) {
        LogMessage("<ERROR> ProcessPADI(): Failed to get tag host-uniq; Result=%d, DataLen=%d", static_cast<int>(rc),
                   static_cast<int>(len));
        return;
    }
    in.hostUniqLength = len;
    PppoeInitiationInd(&in);
}

void ProcessPADO(int adapter, const uint8_t* frame, const uint8_t* tags, size_t tagLength) PLAT_REQUIRES(protocolLock) {
    (void)adapter;
    const uint8_t* src = frame + kEthSource;
    LogMessage("Received PADO from %X:%X:%X:%X:%X:%X\n", src[0], src[1], src[2], src[3], src[4], src[5]);
    // Bounds the offers held by the layer above; PppoeOfferRelease lowers the count again.
    if (g_pendingOffers >= kMaxPendingOffers) {
        LogMessage("<WARN>  ProcessPADO(): Discarding offer - too many pending offers!\n");
        return;
    }
    // One pool block holds the offer record and a copy of every tag byte after the header.
    auto* offer =
        static_cast<PppoeOffer*>(PoolAlloc(static_cast<uint32_t>(offsetof(PppoeOffer, tags) + 1 + tagLength)));
    if (offer == nullptr) {
        LogMessage("<ERROR> ProcessPADO(): Failed to allocate offer-indication!\n");
        return;
    }
    memcpy(offer->mac, src, 6);
    if (!PppoeGetStringTag(kTagAcName, offer->acName, sizeof offer->acName, tags, tagLength)) {
        LogMessage("<WARN>  ProcessPADO(): no server name tag\n");
        PoolRelease(offer);
        return;
    }
    if (!PppoeGetStringTag(kTagServiceName, offer->serviceName, sizeof offer->serviceName, tags, tagLength)) {
        LogMessage("<WARN>  ProcessPADO(): no service name tag\n");
        PoolRelease(offer);
        return;
    }
    LogMessage("Offer: server=%s, service=%s.\n", offer->acName, offer->serviceName);
    // The tags are kept apart from the offer record, so a later PppoeSendPADR to this peer can
    // return the cookie and relay ID after the offer is freed.
    RememberOfferTags(src, tags, tagLength);
    // The tag length is stored little-endian in two bytes; PppoeEchoReplySeen reads it back the
    // same way.
    offer->tagLength[0] = static_cast<uint8_t>(tagLength);
    offer->tagLength[1] = static_cast<uint8_t>(tagLength >> 8);
    memcpy(offer->tags, tags, tagLength);
    // The offer is now held by the layer above and must come back through PppoeOfferRelease, which
    // lowers this count.
    ++g_pendingOffers;
    ChanPppoeOfferInd(offer);
}

// The service a PADR or PADS asks for: its index, or -1 after the warning
// of `who` ("ProcessPADR", ...) that names an `unknown` ("unsupported", ...) one.
int RequestedService(const char* who, const char* unknown, const uint8_t* tags, size_t tagLength, char* name) {
    // name must hold kMaxNameLength + 1 bytes; a longer service name counts as no tag.
    if (!PppoeGetStringTag(kTagServiceName, name, kMaxNameLength + 1, tags, tagLength)) {
        LogMessage("<WARN>  %s(): no service name tag\n", who);
        return -1;
    }
    int service = PppoeServiceIndex(name);
    if (service < 0) LogMessage("<WARN>  %s(): %s service:'%s'\n", who, unknown, name);
    return service;
}

void ProcessPADR(int adapter, const uint8_t* frame, const uint8_t* tags, size_t tagLength) PLAT_REQUIRES(protocolLock) {
    const uint8_t* own = EthGetMac(adapter);
    // A PADR must be sent to this adapter's own MAC; any other is dropped without being counted.
    if (own == nullptr || memcmp(frame, own, 6) != 0) return;
    CountAdapter(adapter, kPadrReceived);
    const uint8_t* src = frame + kEthSource;
    if (!PppoeAdmitPADR(adapter, src, plat::GetTickCount())) {
        CountAdapter(adapter, kPadrLimited);
        return;
    }
    if (IsGroup(src)) {
        LogMessage("<WARN>  ProcessPADR(): packet from non-unicast source address\n");
        return;
    }
    char name[kMaxNameLength + 1];
    int service = RequestedService("ProcessPADR", "unsupported", tags, tagLength, name);
    if (service < 0) return;
    // The rule that decides on a PADI decides on a PADR: skipping the PADI
    // gets a refused module nowhere. A PADR records nothing.
    if (!AccessListCheck(src, false)) {
        CountAdapter(adapter, kPadrRefused);
        LogMessage("<WARN>  ProcessPADR(): PEER %s ACCESS DENIED (Access List)\n", plat::FormatMac(src).text);
        return;
    }
    // Session ID 0 asks PppoeSessionCreate to choose one, which is the slot index + 1.
    PppoeSession* slot = PppoeSessionCreate(src, 0);
    if (slot == nullptr) {
        LogMessage("<ERROR> ProcessPADR(): No more session slots available!\n");
        return;
    }
    slot->adapter = static_cast<uint16_t>(adapter);
    slot->service = static_cast<uint32_t>(service);
    CountAdapter(adapter, kSessionsUp);
    bool sent;
    {
        // The PADS carries only the service-name tag.
        size_t n = PppoePutStringTag(kTagServiceName, name, Payload(), kPppoeMaxPayload);
        sent = SendFrame(adapter, src, kEtherTypeDiscovery, kCodePADS, slot->sessionId, n);
    }
    if (!sent) {
        LogMessage("<ERROR> ProcessPADR(): ERROR WRITING PACKET\n");
        PppoeSessionFree(slot);  // the module never learnt of it
        return;
    }
    LogMessage("ProcessPADR(): sent PADS - session id:%d.\n", slot->sessionId);
    CountAdapter(adapter, kPadrAnswered);
    // The connection layer hears of the session only after the PADS has gone out.
    PppoeConnectInd(slot, PppoeRole::Concentrator);
}

void ProcessPADS(int adapter, const uint8_t* frame, uint16_t sessionId, const uint8_t* tags, size_t tagLength)
    PLAT_REQUIRES(protocolLock) {
    LogMessage("ProcessPADS(): Received PADS, session id:%d\n", sessionId);
    const uint8_t* own = EthGetMac(adapter);
    if (own == nullptr || memcmp(frame, own, 6) != 0) {
        LogMessage("ProcessPADS(): not addressed to me; MAC: %X-%X-%X-%X-%X-%X\n", frame[0], frame[1], frame[2],
                   frame[3], frame[4], frame[5]);
        return;
    }
    char name[kMaxNameLength + 1];
    int service = RequestedService("ProcessPADS", "unknown", tags, tagLength, name);
    if (service < 0) return;
    const uint8_t* src = frame + kEthSource;
    // A PADS makes a session only if it answers a PADR that we sent to this peer for this service
    // within kPadrAnswerMs. The matching entry is used up here.
    if (!TakePadr(adapter, src, service)) {
        LogMessage("<WARN>  ProcessPADS(): no PADR of ours went to %X-%X-%X-%X-%X-%X for '%s' - ignored\n", src[0],
                   src[1], src[2], src[3], src[4], src[5], name);
        return;
    }
    // The concentrator's session ID is kept as it was given.
    PppoeSession* slot = PppoeSessionCreate(src, sessionId);
    if (slot == nullptr) {
        LogMessage("<ERROR> ProcessPADS(): No more session slots available!\n");
        return;
    }
    slot->adapter = static_cast<uint16_t>(adapter);
    slot->service = static_cast<uint32_t>(service);
    CountAdapter(adapter, kSessionsUp);
    LogMessage("ProcessPADS(): Got session id %d!\n", slot->sessionId);
    PppoeConnectInd(slot, PppoeRole::Client);
}

void ProcessPADT(int adapter, const uint8_t* frame, uint16_t sessionId) PLAT_REQUIRES(protocolLock) {
    const uint8_t* src = frame + kEthSource;
    LogMessage("Received PADT from %X:%X:%X:%X:%X:%X, session id:%d\n", src[0], src[1], src[2], src[3], src[4], src[5],
               sessionId);
    const uint8_t* own = EthGetMac(adapter);
    // The address check comes after the log line, so PADTs meant for others are logged but not
    // counted.
    if (own == nullptr || memcmp(frame, own, 6) != 0) return;
    CountAdapter(adapter, kPadtReceived);
    // The lookup uses peer and ID together, so a PADT from another peer with the same ID finds
    // nothing.
    PppoeSession* slot = PppoeSessionFind(src, sessionId);
    if (slot == nullptr) {
        LogMessage("<WARN>  ProcessPADT(): received PADT with unknown session id:%d\n", sessionId);
        return;
    }
    // PppoeDisconnectInd tells the connection layer and frees the slot.
    PppoeDisconnectInd(slot);
    LogMessage("Terminated session id:%d\n", sessionId);
}

void ProcessDiscoveryPacket(int adapter, const uint8_t* frame, uint8_t code, uint16_t sessionId, const uint8_t* tags,
                            size_t tagLength) PLAT_REQUIRES(protocolLock) {
    switch (code) {
        case kCodePADO:
            ProcessPADO(adapter, frame, tags, tagLength);
            break;
        case kCodePADI:
            ProcessPADI(adapter, frame, tags, tagLength);
            break;
        case kCodePADR:
            ProcessPADR(adapter, frame, tags, tagLength);
            break;
        case kCodePADS:
            ProcessPADS(adapter, frame, sessionId, tags, tagLength);
            break;
        case kCodePADT:
            ProcessPADT(adapter, frame, sessionId);
            break;
        default:
            CountAdapter(adapter, kDropInvalid);
            LogMessage("<WARN>  ProcessDiscoveryPacket(): unknown/invalid code in discovery packet:%d.\n", code);
            break;
    }
}

// Answers a session frame with an unknown ID by sending the sender a PADT with that ID and an
// empty payload.
void ReplyUnknownSessionPacket(int adapter, const uint8_t* frame, uint16_t sessionId) PLAT_REQUIRES(protocolLock) {
    bool sent;
    { sent = SendFrame(adapter, frame + kEthSource, kEtherTypeDiscovery, kCodePADT, sessionId, 0); }
    if (sent) CountAdapter(adapter, kPadtSent);
    LogMessage(sent ? "PppoeReplyUnknownSessionPacket(): sent PADT.\n"
                    : "<ERROR> PppoeReplyUnknownSessionPacket(): ERROR WRITING PACKET\n");
}

MsgBuf* ProcessSessionPacket(int adapter, const uint8_t* frame, uint8_t code, uint16_t sessionId,
                             const uint8_t* payload, uint16_t length) PLAT_REQUIRES(protocolLock) {
    // Session frames must carry code 0.
    if (code != 0) {
        CountAdapter(adapter, kDropInvalid);
        LogMessage("<WARN>  PppoeProcessSessionPacket(): unknown/invalid code in session packet:%d\n", code);
        return nullptr;
    }
    PppoeSession* slot = PppoeSessionFind(frame + kEthSource, sessionId);
    if (slot == nullptr) {
        CountAdapter(adapter, kDropUnknownSession);
        LogMessage("<WARN>  PppoeProcessSessionPacket(): received session packet with unknown session id:%d\n",
                   sessionId);
        ReplyUnknownSessionPacket(adapter, frame, sessionId);
        return nullptr;
    }
    // Only the declared length is copied, which leaves out any Ethernet padding.
    MsgBuf* b = MsgBufNew(length);
    if (b == nullptr) {
        LogMessage("<CRIT>  PppoeProcessSessionPacket(): OUT OF MEM\n");
        return nullptr;
    }
    memcpy(MsgBufData(b), payload, length);
    // The buffer carries the slot index, not the session ID on the wire;
    // PppoeSendSessionPacketOwnBuf maps it back.
    b->session = slot->index;
    return b;
}

void HashInsert(PppoeSession* s) {
    uint32_t bucket = HashOf(s->peer, s->sessionId);
    s->hashPrev = kNoSlot;
    // New entries go at the front of their bucket's chain. g_hash stores index + 1 so that 0 can
    // mean an empty bucket.
    s->hashNext = g_hash[bucket] != 0 ? static_cast<uint16_t>(g_hash[bucket] - 1) : kNoSlot;
    if (s->hashNext != kNoSlot) g_slots[s->hashNext].hashPrev = s->index;
    g_hash[bucket] = static_cast<uint16_t>(s->index + 1);
}

void HashRemove(PppoeSession* s) {
    // The chain head has no hashPrev, so its bucket entry is updated instead. HashOf must give the
    // bucket used at insert, so peer and sessionId must not change while the slot is hashed.
    if (s->hashPrev != kNoSlot)
        g_slots[s->hashPrev].hashNext = s->hashNext;
    else
        g_hash[HashOf(s->peer, s->sessionId)] = s->hashNext != kNoSlot ? static_cast<uint16_t>(s->hashNext + 1) : 0;
    if (s->hashNext != kNoSlot) g_slots[s->hashNext].hashPrev = s->hashPrev;
    s->hashPrev = s->hashNext = kNoSlot;
}

}  // namespace

// --- Tag codec ------------------------------------------------------------------------

bool PppoeFindTag(uint16_t type, const uint8_t* data, size_t length, const uint8_t** value, uint16_t* valueLength) {
    size_t pos = 0;
    // Walks type-length-value entries, each 4 header bytes plus its value, and stops when fewer
    // than 4 bytes remain.
    while (data != nullptr && pos + 4 <= length) {
        uint16_t t = Get16(data + pos);
        uint16_t len = Get16(data + pos + 2);
        if (t == type) {
            // A value that runs past the data ends the search with false, whether it belongs to
            // the wanted tag or to one before it. Example: 01 01 00 02 aa bb 01 02 00 00 has tag
            // 0x0101 with 2 bytes, then tag 0x0102, empty, at position 6.
            if (len > length - pos - 4) return false;
            *value = data + pos + 4;
            *valueLength = len;
            return true;
        }
        if (len > length - pos - 4) return false;
        pos += 4u + len;
    }
    return false;
}

int PppoeGetTag(uint16_t type, uint8_t* buffer, size_t capacity, const uint8_t* data, size_t length) {
    const uint8_t* value;
    uint16_t len;
    // -1 both when the tag is absent and when its value is longer than capacity.
    if (!PppoeFindTag(type, data, length, &value, &len) || len > capacity) return -1;
    if (len > 0) memcpy(buffer, value, len);
    return len;
}

bool PppoeGetStringTag(uint16_t type, char* buffer, size_t size, const uint8_t* data, size_t length) {
    if (size == 0) return false;
    // One byte is kept for the terminator. A value containing a zero byte reads as a shorter
    // string.
    int len = PppoeGetTag(type, reinterpret_cast<uint8_t*>(buffer), size - 1, data, length);
    if (len < 0) return false;
    buffer[len] = '\0';
    return true;
}

TagCopy PppoeGetTagCopy(uint16_t type, uint8_t** copy, uint32_t* len, const uint8_t* data, size_t length) {
    // *len is the capacity on entry and the tag's length on return, even on TooLong.
    uint32_t capacity = *len;
    *copy = nullptr;
    *len = 0;
    const uint8_t* value;
    uint16_t vlen;
    if (!PppoeFindTag(type, data, length, &value, &vlen)) return TagCopy::Absent;
    *len = vlen;
    if (vlen > capacity) return TagCopy::TooLong;
    // An empty tag counts as Copied with a null copy, and no block is taken.
    if (vlen == 0) return TagCopy::Copied;
    *copy = static_cast<uint8_t*>(PoolAlloc(vlen));
    if (*copy == nullptr) return TagCopy::NoMemory;
    memcpy(*copy, value, vlen);
    return TagCopy::Copied;
}

size_t PppoePutTag(uint16_t type, const void* value, size_t length, uint8_t* buffer, size_t room) {
    // A null value is written as an empty tag.
    if (value == nullptr) length = 0;
    // 0 means nothing was written, so callers that add the result to their offset simply skip the
    // tag.
    if (length > 0xFFFF || 4 + length > room) return 0;
    Put16(buffer, type);
    Put16(buffer + 2, static_cast<uint16_t>(length));
    if (length > 0) memcpy(buffer + 4, value, length);
    return 4 + length;
}

size_t PppoePutStringTag(uint16_t type, const char* text, uint8_t* buffer, size_t room) {
    return PppoePutTag(type, text, text != nullptr ? strlen(text) : 0, buffer, room);
}

int PppoeServiceIndex(const char* name) {
    for (int i = 0; i < kServiceCount; ++i) {
        // Exact, case-sensitive match against kServiceNames.
        if (strcmp(name, kServiceNames[i]) == 0) return i;
    }
    return -1;
}

// --- Session manager ------------------------------------------------------------------

bool PppoeInit(int max) {
    // A request of zero or less, or of 256 and up, falls back to kMaxSessions.
    g_maxSessions = max <= 0 || max >= 256 ? kMaxSessions : max;
    LogMessage("<DEBUG> PppoeInit(): max sessions: %d\n", g_maxSessions);
    return PppoeSMgrInit(g_maxSessions);
}

bool PppoeSMgrInit(int n) {
    // Refused from 256 up.
    if (n >= 256) {
        LogMessage("<ERROR> PppoeSMgrInit(): maximum number of sessions exceeded (requested=%d, limit=%d)\n", n, 255);
        return false;
    }
    if (g_slots != nullptr) PoolRelease(g_slots);  // a table left by an earlier start
    g_slots =
        static_cast<PppoeSession*>(PoolAlloc(static_cast<uint32_t>(static_cast<size_t>(n) * sizeof(PppoeSession))));
    if (g_slots == nullptr) {
        LogMessage("<ERROR> PppoeSMgrInit(): could not allocate session slots\n");
        return false;
    }
    memset(g_slots, 0, static_cast<size_t>(n) * sizeof(PppoeSession));
    // Each slot starts on the free list in index order, with 0 at the head. A sessionId of 0 marks
    // a slot as free throughout this file.
    for (int i = 0; i < n; ++i) {
        PppoeSession& s = g_slots[i];
        s.index = static_cast<uint16_t>(i);
        s.listPrev = i > 0 ? static_cast<uint16_t>(i - 1) : kNoSlot;
        s.listNext = i + 1 < n ? static_cast<uint16_t>(i + 1) : kNoSlot;
        s.hashPrev = s.hashNext = kNoSlot;
    }
    g_maxSessions = n;
    g_freeHead = n > 0 ? 0 : kNoSlot;
    g_usedHead = kNoSlot;
    g_inUse = 0;
    memset(g_hash, 0, sizeof g_hash);
    // The pending initiation and the remembered PADRs are cleared too; g_offerTags is kept.
    memset(&g_initiation, 0, sizeof g_initiation);
    memset(g_padrSent, 0, sizeof g_padrSent);
    return true;
}

void PppoeRelease() {
    if (g_slots != nullptr) PoolRelease(g_slots);
    g_slots = nullptr;
    g_inUse = 0;
    g_freeHead = g_usedHead = kNoSlot;
    memset(g_hash, 0, sizeof g_hash);
}

PppoeSession* PppoeSessionCreate(const uint8_t* peer, uint16_t sessionId) {
    // Creation is limited both by the count and by the free list.
    if (g_slots == nullptr || g_inUse >= g_maxSessions || g_freeHead == kNoSlot) return nullptr;
    // Takes the head of the free list and pushes it onto the used list.
    PppoeSession* s = &g_slots[g_freeHead];
    g_freeHead = s->listNext;
    if (g_freeHead != kNoSlot) g_slots[g_freeHead].listPrev = kNoSlot;
    s->listPrev = kNoSlot;
    s->listNext = g_usedHead;
    if (g_usedHead != kNoSlot) g_slots[g_usedHead].listPrev = s->index;
    g_usedHead = s->index;
    memcpy(s->peer, peer, 6);
    // A zero ID means we are the concentrator and pick one: slot 3 gets ID 4. The result is never
    // 0, so 0 stays the free marker.
    s->sessionId = sessionId != 0 ? sessionId : static_cast<uint16_t>(s->index + 1);
    HashInsert(s);
    ++g_inUse;
    LogMessage("Created session, id=%d, idx=%d\n", s->sessionId, s->index);
    return s;
}

void PppoeSessionFree(PppoeSession* s) {
    // A slot that is already free (ID 0) is left alone, so freeing it twice does nothing.
    if (s == nullptr || s->sessionId == 0) return;
    CountAdapter(s->adapter, kSessionsDown);
    HashRemove(s);
    if (s->listPrev != kNoSlot)
        g_slots[s->listPrev].listNext = s->listNext;
    else
        g_usedHead = s->listNext;
    if (s->listNext != kNoSlot) g_slots[s->listNext].listPrev = s->listPrev;
    s->listPrev = kNoSlot;
    s->listNext = g_freeHead;
    if (g_freeHead != kNoSlot) g_slots[g_freeHead].listPrev = s->index;
    g_freeHead = s->index;
    // Zeroing the ID marks the slot free for PppoeSessionGet and PppoeSessionInUse; adapter and
    // service keep their values.
    s->sessionId = 0;
    --g_inUse;
}

PppoeSession* PppoeSessionFind(const uint8_t* peer, uint16_t sessionId) {
    if (g_slots == nullptr) return nullptr;
    uint16_t at = g_hash[HashOf(peer, sessionId)];
    // Follows the bucket's chain and matches both ID and peer.
    for (uint16_t i = at != 0 ? static_cast<uint16_t>(at - 1) : kNoSlot; i != kNoSlot; i = g_slots[i].hashNext) {
        PppoeSession& s = g_slots[i];
        if (s.sessionId == sessionId && memcmp(s.peer, peer, 6) == 0) return &s;
    }
    return nullptr;
}

PppoeSession* PppoeSessionGet(int index) {
    if (g_slots == nullptr || index < 0 || index >= g_maxSessions) return nullptr;
    PppoeSession* s = &g_slots[index];
    if (s->sessionId == 0) {
        LogMessage("<ERROR> !!! Session invalid, id=%d, idx=%d\n", s->sessionId, index);
        return nullptr;
    }
    return s;
}

int PppoeSessionsInUse() {
    return g_inUse;
}

// --- Frames -----------------------------------------------------------------------------

MsgBuf* PppoeReceiveFrame(int adapter) {
    const uint8_t* frame = nullptr;
    int length = EthRead(adapter, &frame);
    if (length <= 0) return nullptr;
    return PppoeProcessFrame(adapter, frame, length);
}

MsgBuf* PppoeReceiveFrameFrom(int adapter, EthQueue queue) {
    const uint8_t* frame = nullptr;
    int length = EthReadFrom(adapter, queue, &frame);
    if (length <= 0) return nullptr;
    return PppoeProcessFrame(adapter, frame, length);
}

MsgBuf* PppoeProcessFrame(int adapter, const uint8_t* frame, int length) {
    // Shorter than an Ethernet header: not looked at.
    if (frame == nullptr || length < 14) return nullptr;
    uint16_t type = Get16(frame + kEthType);
    if (type != kEtherTypeDiscovery && type != kEtherTypeSession) return nullptr;
    const uint8_t* own = EthGetMac(adapter);
    if (own != nullptr && memcmp(frame + kEthSource, own, 6) == 0) return nullptr;  // our own frame seen again
    if (length < kPppoeHeader) {
        CountAdapter(adapter, kDropTooShort);
        return nullptr;
    }
    uint8_t version = frame[kPppoeVersionType] >> 4, kind = frame[kPppoeVersionType] & 0x0F, code = frame[kPppoeCode];
    uint16_t sessionId = Get16(frame + kPppoeSessionId), declared = Get16(frame + kPppoeLength);
    int present = length - kPppoeHeader;
    // The declared length may be shorter than the bytes read, because of Ethernet padding, but
    // never longer.
    if (present < declared) {
        CountAdapter(adapter, kDropTooShort);
        LogMessage("<WARN>  Bogus PPPoE length field (%u) - received %d bytes\n", declared, present);
        return nullptr;
    }
    if (version != 1 || kind != 1) {
        CountAdapter(adapter, kDropInvalid);
        LogMessage("<WARN>  Invalid PPPoE version or type (ver=%d, type=%d)\n", version, kind);
        return nullptr;
    }
    const uint8_t* payload = frame + kPppoeHeader;
    if (type == kEtherTypeDiscovery) {
        // Tags are all the bytes after the header, padding included.
        ProcessDiscoveryPacket(adapter, frame, code, sessionId, payload, static_cast<size_t>(present));
        return nullptr;
    }
    // A session payload is cut to the declared length.
    return ProcessSessionPacket(adapter, frame, code, sessionId, payload, declared);
}

bool PppoeSendPADI(int adapter, const uint8_t* dest, const char* service, const uint8_t* hostUniq, size_t length) {
    bool sent;
    {
        // Tags go straight into the shared frame buffer, which needs protocolLock held by the
        // caller.
        size_t n = PppoePutStringTag(kTagServiceName, service, Payload(), kPppoeMaxPayload);
        // Host-uniq is added only when one is given. PppoePutTag returns 0 when there is no room,
        // so n stays correct.
        if (hostUniq != nullptr && length > 0)
            n += PppoePutTag(kTagHostUniq, hostUniq, length, Payload() + n, kPppoeMaxPayload - n);
        sent = SendFrame(adapter, dest != nullptr ? dest : kBroadcast, kEtherTypeDiscovery, kCodePADI, 0, n);
    }
    if (!sent) {
        LogMessage("<ERROR> PppoeSendPADI(): ERROR WRITING PACKET\n");
        return false;
    }
    LogMessage("PppoeSendPADI(): sent PADI service_name='%s'.\n", service != nullptr ? service : "");
    return true;
}

bool PppoeSendPADR(int adapter, const uint8_t* dest, const char* service) {
    bool sent;
    {
        size_t n = PppoePutStringTag(kTagServiceName, service, Payload(), kPppoeMaxPayload);
        // If this concentrator's last offer carried an AC-Cookie or a Relay-Session-Id, they go
        // back in the PADR.
        if (const OfferTags* t = dest != nullptr ? OfferTagsFor(dest) : nullptr) {
            if (t->cookieLength > 0)
                n += PppoePutTag(kTagAcCookie, t->cookie, t->cookieLength, Payload() + n, kPppoeMaxPayload - n);
            if (t->relayLength > 0)
                n += PppoePutTag(kTagRelaySessionId, t->relay, t->relayLength, Payload() + n, kPppoeMaxPayload - n);
        }
        sent = SendFrame(adapter, dest, kEtherTypeDiscovery, kCodePADR, 0, n);
        // The PADR is remembered only once it has gone out, so TakePadr accepts a PADS only for
        // PADRs that were sent.
        if (sent) RememberPadr(adapter, dest, service);
    }
    LogMessage(sent ? "PppoeSendPADR(): sent PADR.\n" : "<ERROR> PppoeSendPADR(): ERROR WRITING PACKET\n");
    return sent;
}

bool PppoeSendPADO(PppoeInitiation* in) {
    bool sent;
    {
        uint8_t* p = Payload();
        size_t n = PppoePutStringTag(kTagAcName, kAcName, p, kPppoeMaxPayload);
        n += PppoePutStringTag(kTagServiceName, in->serviceName, p + n, kPppoeMaxPayload - n);
        if (in->hostUniq != nullptr && in->hostUniqLength > 0)
            n += PppoePutTag(kTagHostUniq, in->hostUniq, in->hostUniqLength, p + n, kPppoeMaxPayload - n);
        sent = SendFrame(in->adapter, in->peer, kEtherTypeDiscovery, kCodePADO, 0, n);
    }
    if (g_held.holding && sent) return true;  // counted and logged when it goes out
    if (sent) CountAdapter(in->adapter, kPadiAnswered);
    LogMessage(sent ? "PppoeSendPADO(): sent PADO.\n" : "<ERROR> PppoeSendPADO(): ERROR WRITING PACKET\n");
    return sent;
}

void PppoeHoldAnswers() {
    g_held.holding = true;
}

void PppoeSendHeldAnswers() {
    if (g_held.count > 0) SendHeld();
    g_held.holding = false;
}

bool PppoeSendPADT(int index) {
    PppoeSession* s = PppoeSessionGet(index);
    if (s == nullptr) {
        LogMessage("PppoeSendPADT(): no session for idx:%d\n", index);
        return false;
    }
    bool sent;
    { sent = SendFrame(s->adapter, s->peer, kEtherTypeDiscovery, kCodePADT, s->sessionId, 0); }
    if (sent) CountAdapter(s->adapter, kPadtSent);
    LogMessage(sent ? "PppoeSendPADT(): sent PADT.\n" : "<ERROR> PppoeSendPADT(): ERROR WRITING PACKET\n");
    return sent;
}

bool PppoeSendSessionPacketOwnBuf(const MsgBuf* b) {
    PppoeSession* s = PppoeSessionGet(static_cast<int>(b->session));
    if (s == nullptr) {
        LogMessage("<WARN>  PppoeSendSessionPacketOwnBuf(): could not get session for index %d\n",
                   static_cast<int>(b->session));
        return false;
    }
    // The payload must fit g_frame behind the header.
    if (b->length > kPppoeMaxPayload) {
        LogMessage("<ERROR> PppoeSendSessionPacketOwnBuf(): ERROR WRITING PACKET\n");
        return false;
    }
    bool sent;
    {
        // Copies the valid bytes; the buffer is only borrowed and is not released here.
        memcpy(Payload(), MsgBufData(b), b->length);
        sent = SendFrame(s->adapter, s->peer, kEtherTypeSession, 0, s->sessionId, b->length);
    }
    if (!sent) {
        LogMessage("<ERROR> PppoeSendSessionPacketOwnBuf(): ERROR WRITING PACKET\n");
        return false;
    }
    return true;
}

// --- Session start and end ------------------------------------------------------------

void PppoeIpuiFromMac(const uint8_t* mac, uint8_t* ipui) {
    // Bytes 4-6 come from the address: the low nibble of mac[3], then mac[4] and mac[5]. The other
    // bytes are constants.
    const uint8_t bytes[10] = {0x00,   0x28,   0x00, 0x14, static_cast<uint8_t>(0x20 | (mac[3] & 0x0F)),
                               mac[4], mac[5], 0x00, 0x00, 0x00};
    memcpy(ipui, bytes, sizeof bytes);
}

void PppoeInitiationInd(PppoeInitiation* in) {
    // Set before the access check, so ProcessPADI ignores PADIs for the whole time this runs.
    in->busy = true;
    // Only the two services named below get a PADO; any other admitted service gets no answer.
    if (!AccessListCheck(in->peer)) {
        CountAdapter(in->adapter, kPadiRefused);
        LogMessage("<WARN>  PppoeInitiationInd(): PEER %s ACCESS DENIED (Access List)\n",
                   plat::FormatMac(in->peer).text);
    } else if (in->service == kServiceQuay || in->service == kServiceEcho) {
        (void)PppoeSendPADO(in);  // counts the answer when it goes out
    }
    // hostUniq came from PppoeGetTagCopy. By now its bytes are in the frame buffer or in a held
    // copy, so it can go.
    PoolRelease(in->hostUniq);
    in->hostUniq = nullptr;
    in->hostUniqLength = 0;
    in->busy = false;
}

void PppoeDisconnectInd(PppoeSession* slot) {
    // The connection layer hears first, while the slot still holds its session ID.
    ConnSessionDownInd(slot);
    // The session is over whatever the layers above held of it; nothing
    // else frees its slot.
    PppoeSessionFree(slot);
    if (slot->service == kServiceQuay) LogMessage("PppoeDisconnectInd(): Freed session.\n");
}

int PppoeSessionAdapter(int index) {
    // -1 for a free or out-of-range index.
    return PppoeSessionInUse(index) ? g_slots[index].adapter : -1;
}

bool PppoeSessionInUse(int index) {
    return g_slots != nullptr && index >= 0 && index < g_maxSessions && g_slots[index].sessionId != 0;
}

bool PppoeSessionEnd(int index) {
    (void)PppoeSendPADT(index);  // the session ends here whether the peer hears of it or not (logged)
    // Checked after the PADT attempt, so a free slot gives a logged send failure and then false.
    if (PppoeSessionInUse(index)) {
        PppoeDisconnectInd(&g_slots[index]);
        return true;
    }
    LogMessage("<ERROR> Sesssion not found\n");
    return false;
}

// --- The keepalive echo ---------------------------------------------------------------

bool PppoeSendEcho(int index) {
    PppoeSession* s = PppoeSessionGet(index);
    if (s == nullptr) return false;
    // The host-uniq carries the slot index in its first byte, little-endian; PppoeEchoReplySeen
    // reads it back to find the session.
    uint8_t uniq[4] = {static_cast<uint8_t>(index), 0, 0, 0};
    // An echo lost on the way counts as sent: the keepalive time-out is what
    // a missing answer leads to, whichever way it was lost.
    (void)PppoeSendPADI(s->adapter, s->peer, kServiceNames[kServiceEcho], uniq, sizeof uniq);
    return true;
}

bool PppoeEchoReplySeen(const PppoeOffer* offer, int* session) {
    *session = -1;
    // Any offer for the echo service counts as an echo reply; *session stays -1 when no index can
    // be read.
    if (strcmp(offer->serviceName, kServiceNames[kServiceEcho]) != 0) return false;
    uint16_t tagLength = static_cast<uint16_t>(offer->tagLength[0] | offer->tagLength[1] << 8);
    const uint8_t* value;
    uint16_t len;
    if (PppoeFindTag(kTagHostUniq, offer->tags, tagLength, &value, &len) && len <= 4) {
        uint32_t named = 0;
        // Little-endian: the value 05 00 00 00 gives 5.
        for (int i = 0; i < len; ++i) named |= static_cast<uint32_t>(value[i]) << (8 * i);
        // Indices of kMaxSessions and above are ignored.
        if (named < kMaxSessions) *session = static_cast<int>(named);
    }
    return true;
}

int PppoePendingOffers() {
    return g_pendingOffers;
}

void PppoeOfferRelease(PppoeOffer* offer) {
    if (offer == nullptr) return;
    // Only the release that frees the block lowers the count, so an offer with extra holders stays
    // counted until its last release.
    if (PoolRelease(offer) == PoolReleased::Freed && g_pendingOffers > 0) --g_pendingOffers;
}

}  // namespace radiolan
