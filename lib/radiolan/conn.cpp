// Connection contexts (ConAlloc, ConFree, the DectNwk and DectData glue),
// what a PPPoE session's start and end mean for them (PppoeConnectInd,
// ConnSessionDownInd, PppoeDisconnectReq), the dispatch of received session
// payloads (FrameDispatch) and the link layer's transmit path (ConnTransmit).
#include "conn.h"

#include <cstring>

#include "counters.h"
#include "lap.h"
#include "location.h"
#include "locks.h"
#include "log.h"
#include "pppoe.h"
#include "radiolan.h"

namespace radiolan {

namespace {

// Two lookup tables of live contexts: one by connection handle, one by port + local. ConAlloc
// accepts only local 0, so a context sits at the same index in both, and that index is its session
// number.
ConCtx* g_byHandle[kConnections];
ConCtx* g_byPort[kConnections];

// SAPI values a link frame carries: 0 marks channel data and 3 a line status. ConDataInd and
// DectDataLeadReq both use this split.
constexpr uint8_t kSapiData = 0;
constexpr uint8_t kSapiLineStatus = 3;

// Network messages (first payload byte with bit 0 set, class 0).
constexpr uint8_t kMsgConnectInd = 1;
// Type bytes of a class-0 network message, read from p[0] in HandleNetworkMessage; any other type
// is ignored there.
constexpr uint8_t kMsgDisconnectInd = 2;
constexpr uint8_t kMsgLocationInd = 5;

// The link of a connection came up, went down, or brought a line status; a
// handle without a connection is logged.
void DectDataConnectInd(int handle) PLAT_REQUIRES(protocolLock);
void DectDataDisconnectInd(int handle) PLAT_REQUIRES(protocolLock);
void DectDataLeadInd(int handle, int lead) PLAT_REQUIRES(protocolLock);
[[nodiscard]] bool DectDataLeadReq(int handle, int lead) PLAT_REQUIRES(protocolLock);

// --- The connection layer's operations ------------------------------------------------

LayerInstance* ConCtxAlloc(uint32_t, const LayerAddress& address) PLAT_REQUIRES(protocolLock) {
    // Gets the context from the pool and zeroes it, so handle, ipui, callnew and callnr all start
    // at 0 until ConAlloc and DectNwkConnectInd fill them. The unnamed first parameter is not
    // used. Returns the embedded layer instance; null when the pool is exhausted.
    auto* ctx = static_cast<ConCtx*>(PoolAlloc(sizeof(ConCtx)));
    if (ctx == nullptr) return nullptr;
    memset(ctx, 0, sizeof *ctx);
    ctx->port = address.port;
    ctx->local = address.local;
    LogMessage("<DEBUG> ConCtxAlloc %p\n", static_cast<void*>(ctx));
    return &ctx->layer;
}

void ConCtxFree(LayerInstance* self) PLAT_REQUIRES(protocolLock) {
    LogMessage("<DEBUG> ConCtxFree %p\n", static_cast<void*>(self));
    PoolRelease(self);
}

// Data from the link layer: to the channel, or a line status.
RxResult ConDataInd(LayerInstance* self, MsgBuf* b) PLAT_REQUIRES(protocolLock) {
    // SAPI 0 payloads go to the channel, and a refusal there is passed down as Refused. A
    // line-status frame needs at least 2 bytes, because the lead is byte 1, as DectDataLeadReq
    // writes it. Frames with any other SAPI, or a short line status, are accepted and dropped. b
    // is freed on every path.
    auto* ctx = InstanceOf<ConCtx>(self);
    RxResult result = RxResult::Accepted;
    if (MsgBufSapi(b) == kSapiData) {
        if (!ChanDataInd(ctx->handle, b)) result = RxResult::Refused;
    } else if (MsgBufSapi(b) == kSapiLineStatus && b->length >= 2) {
        DectDataLeadInd(ctx->handle, MsgBufData(b)[1]);
    }
    MsgBufFree(b);  // the channel holds its own reference
    return result;
}

// Upcalls from the link layer for this context's handle. Only connect, disconnect and
// transmit-window news are acted on; other codes and arg are ignored.
void HostDataLowerRecMsg(LayerInstance* self, uint16_t code, void* arg) PLAT_REQUIRES(protocolLock) {
    auto* ctx = InstanceOf<ConCtx>(self);
    int handle = ctx->handle;
    switch (code) {
        case CONNECT_IND:
            LogMessage("<DEBUG> HostDataLowerRecMsg: CONNECT_IND, handle=%d\n", handle);
            DectDataConnectInd(handle);
            return;
        case DISCONNECT_IND:
            LogMessage("<ERROR> HostDataLowerRecMsg: DISCONNECT_IND, handle=%d\n", handle);
            DectDataDisconnectInd(handle);
            return;
        case LAP_TX_WINDOW_IND:
            ChanTxWindowInd(handle);
            return;
        default:
            (void)arg;
            return;
    }
}

// Gives the link layer the number of free receive blocks the channel reports for this context's
// handle.
int ConFreeReceiveBuffers(LayerInstance* self) PLAT_REQUIRES(protocolLock) {
    return ChanRxFreeBlocks(InstanceOf<ConCtx>(self)->handle);
}

// Control requests sent down to the connection layer are accepted and do nothing.
void ConControlReq(LayerInstance*, uint16_t, void*) PLAT_REQUIRES(protocolLock) {}

const LayerOps kConnOps = {ConCtxAlloc,   ConCtxFree,          nullptr,
                           nullptr,       ConDataInd,          nullptr,
                           ConControlReq, HostDataLowerRecMsg, ConFreeReceiveBuffers};

// Both stacks put the connection layer over the LAP layer and differ only in the second field of
// the LAP entry (0 for a data connection, 1 for a client one). ConAlloc picks between them by
// ConnStack.
const LayerDescriptor kDataStack[] = {{&kConnOps, 0}, {&kLapOps, 0}, {nullptr, 0}};
const LayerDescriptor kClientStack[] = {{&kConnOps, 0}, {&kLapOps, 1}, {nullptr, 0}};

// Connection `local` of session `port`, or null: a frame or a message only
// ever reaches a context of the session it arrived on, whatever its link
// byte or connection index says.
ConCtx* ConOnSession(int port, int local) PLAT_REQUIRES(protocolLock) {
    // The slot is g_byPort[port + local], but the stored context must also match both port and
    // local. Example: a frame on session 3 whose link byte names local 2 looks at slot 5. If
    // session 5's context (port 5, local 0) sits there, the match fails and null is returned.
    if (port < 0 || local < 0 || port + local >= kConnections) return nullptr;
    ConCtx* ctx = g_byPort[port + local];
    return ctx != nullptr && static_cast<int>(ctx->port) == port && ctx->local == local ? ctx : nullptr;
}

// The LAP link is the instance directly below the context; null for a null context.
LapLink* LinkOf(ConCtx* ctx) PLAT_REQUIRES(protocolLock) {
    return ctx != nullptr ? InstanceOf<LapLink>(ctx->layer.lower) : nullptr;
}

// What a connection costs the pool at most: the figure the channel layer
// counts with.
constexpr uint32_t kConnPoolUse = PoolBlockBytes(sizeof(ConCtx)) + PoolBlockBytes(sizeof(LapLink)) +
                                  PoolBlockBytes(offsetof(PtrRing, slots) + kLapWindow * sizeof(uint32_t)) +
                                  PoolBlockBytes(255);  // a saved link state
// Fails the build if a connection's worst-case pool use exceeds the budget the channel layer
// reserves per connection.
static_assert(kConnPoolUse <= kConnPoolBytes);
// The channel layer's window and headroom constants must match the LAP layer's, or its transmit
// accounting would disagree with the link.
static_assert(kConnTxWindow == kLapWindow && kConnHeadroom == kLapHeadroom);

// A context without a lower layer drops the request silently.
void LinkControl(ConCtx* ctx, uint16_t code, void* arg) PLAT_REQUIRES(protocolLock) {
    LayerInstance* lower = ctx->layer.lower;
    if (lower != nullptr) lower->ops->controlReq(lower, code, arg);
}

// Consumes b.
TxResult LinkSend(ConCtx* ctx, MsgBuf* b) PLAT_REQUIRES(protocolLock) {
    // Consumes b on both paths: it is freed here when there is no link, otherwise handed to the
    // lower layer's dataReq.
    LayerInstance* lower = ctx->layer.lower;
    if (lower == nullptr) {
        MsgBufFree(b);
        return TxResult::Refused;
    }
    return lower->ops->dataReq(lower, b);
}

// On link up, the module is first sent line status 4, then the channel is told it is connected
// (status 1). The connected status is reported whether or not the send succeeds.
void DectDataConnectInd(int handle) PLAT_REQUIRES(protocolLock) {
    if (ConFindByHandle(handle) == nullptr) {
        LogMessage("<ERROR> Error DectDataConnectInd (conHandle = %d)\n", handle);
        return;
    }
    LogMessage("<WARN>  DectDataConnectInd (conHandle = %d)\n", handle);
    // The connection is up whether or not the module hears of the line
    // status; a link that just came up has room for it.
    (void)DectDataLeadReq(handle, 4);
    ChanConnStatusInd(handle, 1);
}

// On link loss, the PPPoE session behind the handle is ended via DectNwkDisconnectReq →
// PppoeDisconnectReq → PppoeSessionEnd.
void DectDataDisconnectInd(int handle) PLAT_REQUIRES(protocolLock) {
    if (ConFindByHandle(handle) == nullptr) {
        LogMessage("<ERROR> Error DectDataDisconnectInd (conHandle = %d)\n", handle);
        return;
    }
    LogMessage("<WARN>  DectDataDisconnectInd (conHandle = %d)\n", handle);
    // Without a session there is nothing left to end (and it is logged).
    (void)DectNwkDisconnectReq(handle);
}

void DectDataLeadInd(int handle, int lead) PLAT_REQUIRES(protocolLock) {
    if (ConFindByHandle(handle) == nullptr) {
        LogMessage("<ERROR> Error DectDataLeadInd (conHandle = %d)\n", handle);
        return;
    }
    LogMessage("<WARN>  DectDataLeadInd (conHandle = %d, lead = %d)\n", handle, lead);
    // Only the low byte of the lead reaches the channel.
    ChanLineStatusInd(handle, lead & 0xFF);
}

// Sends a line status to the module: true when the link took it.
bool DectDataLeadReq(int handle, int lead) PLAT_REQUIRES(protocolLock) {
    ConCtx* ctx = ConFindByHandle(handle);
    if (ctx == nullptr) {
        LogMessage("<ERROR> Error DectDataLeadReq (conHandle = %d)\n", handle);
        return false;
    }
    LogMessage("<WARN>  DectDataLeadReq (conHandle = %d, lead = %d)\n", handle, lead);
    // The buffer is allocated with headroom plus 3 bytes, and reserving the headroom leaves
    // exactly the 3 payload bytes. Example: lead 4 gives 00 04 00 with SAPI 3; ConDataInd on the
    // far side reads the 04 from byte 1.
    MsgBuf* b = MsgBufNew(kLapHeadroom + 3);
    if (b == nullptr) {
        LogMessage("<ERROR> OutOfMem DectDataLeadReq\n");
        return false;
    }
    (void)MsgBufReserveHead(b, kLapHeadroom);  // a new buffer has its length
    uint8_t* p = MsgBufData(b);
    p[0] = 0;
    p[1] = static_cast<uint8_t>(lead);
    p[2] = 0;
    MsgBufSetSapi(b, kSapiLineStatus);
    return LinkSend(ctx, b) == TxResult::Sent;
}

// p starts after the two class-header bytes: p[0] is the type, p[1] the connection index, and the
// IPUI follows from p[2]. A connect may carry one more byte: bit 7 is callnew and bits 0–6 are
// callnr. Example: 0x85 gives callnew 1 and callnr 5. Without that byte the values are 1 and 0,
// meaning a new call. A connect or location shorter than the IPUI is ignored.
void HandleNetworkMessage(int port, const uint8_t* p, uint16_t length) PLAT_REQUIRES(protocolLock) {
    if (length < 2) return;
    uint8_t type = p[0], index = p[1];
    const uint8_t* ipui = p + 2;
    switch (type) {
        case kMsgConnectInd:
            if (length < 2 + kIpuiLength) return;
            if (length > 2 + kIpuiLength) {
                uint8_t call = p[2 + kIpuiLength];
                DectNwkConnectInd(port, index, ipui, call >> 7, call & 0x7F);
            } else {
                DectNwkConnectInd(port, index, ipui, 1, 0);
            }
            return;
        case kMsgDisconnectInd:
            // A disconnect only reaches a context on the session the message came in on; an
            // unknown index does nothing.
            if (ConCtx* ctx = ConOnSession(port, index)) DectNwkDisconnectInd(ctx->handle);
            return;
        case kMsgLocationInd:
            // A session's slot is always a module number: nothing fails here.
            if (length >= 2 + kIpuiLength) (void)ChanLocationInd(port, ipui);
            return;
        default:
            return;
    }
}

}  // namespace

// --- Network messages to the modules ---------------------------------------------------

void ComposeNetworkMessage(int, uint8_t, const uint8_t*, const uint8_t*, uint16_t) {
    // No transport carries network messages to the modules: nothing to build.
}

// --- IPUI ------------------------------------------------------------------------------

void BuildIpuiTypeN(uint8_t* ipui, uint32_t emc, uint32_t sernr) {
    // Packs a 16-bit emc and a 20-bit sernr into bytes 2–6 by nibbles; higher bits are dropped.
    // Example: emc 0x1234 and sernr 0x56789 give 01 23 45 67 89, where byte 4 holds the low emc
    // nibble over the top sernr nibble.
    ipui[0] = 0;
    ipui[1] = 0x28;
    ipui[2] = static_cast<uint8_t>((emc >> 12) & 0x0F);
    ipui[3] = static_cast<uint8_t>((emc >> 4) & 0xFF);
    ipui[4] = static_cast<uint8_t>(((emc << 4) & 0xF0) | ((sernr >> 16) & 0x0F));
    ipui[5] = static_cast<uint8_t>((sernr >> 8) & 0xFF);
    ipui[6] = static_cast<uint8_t>(sernr & 0xFF);
    ipui[7] = ipui[8] = ipui[9] = 0;
}

// Reverses BuildIpuiTypeN. Example: bytes 01 23 45 form 0x012345, and the shift by 4 yields emc
// 0x1234.
uint32_t IpuiEmc(const uint8_t* ipui) {
    return ((static_cast<uint32_t>(ipui[2] & 0x0F) << 16) | static_cast<uint32_t>(ipui[3] << 8) | ipui[4]) >> 4;
}

// Example: the low nibble 5 of 0x45, followed by 67 89, gives sernr 0x56789.
uint32_t IpuiSernr(const uint8_t* ipui) {
    return (static_cast<uint32_t>(ipui[4] & 0x0F) << 16) | static_cast<uint32_t>(ipui[5] << 8) | ipui[6];
}

// --- The connection table -------------------------------------------------------------

void ConnTableReset() {
    // Only forgets the pointers and frees nothing; ConnFreeAll is the one that releases contexts.
    for (int i = 0; i < kConnections; ++i) g_byHandle[i] = g_byPort[i] = nullptr;
}

// Each context is released once through g_byHandle; the tables are then cleared, since ConFree
// only clears entries that still point at that context.
void ConnFreeAll() {
    for (int i = 0; i < kConnections; ++i) {
        if (g_byHandle[i] != nullptr) ConFree(g_byHandle[i]);
    }
    ConnTableReset();
}

// Only local 0 is accepted, so handle equals port. The tables change only when the stack was
// built. An old context at that handle is freed before the new one is stored, so a repeated
// connect on a session replaces its connection.
ConCtx* ConAlloc(int port, int local, const uint8_t* ipui, ConnStack stack) {
    if (port < 0 || port >= kConnections || local != 0) return nullptr;
    int handle = port + local;
    LogMessage("<DEBUG> ConAlloc %d\n", handle);
    const LayerAddress address = {static_cast<uint32_t>(port), static_cast<uint8_t>(local)};
    LayerInstance* top = LayerStackBuild(stack == ConnStack::Data ? kDataStack : kClientStack, address);
    auto* ctx = InstanceOf<ConCtx>(top);
    if (ctx != nullptr) {
        ctx->handle = static_cast<uint8_t>(handle);
        if (ipui != nullptr) memcpy(ctx->ipui, ipui, kIpuiLength);
        // A context already at this place is replaced (and released).
        if (g_byHandle[handle] != nullptr) ConFree(g_byHandle[handle]);
        g_byHandle[handle] = ctx;
        g_byPort[port + local] = ctx;
    }
    LogMessage("CTX=%08lX\n", static_cast<unsigned long>(PoolOffset(ctx)));
    return ctx;
}

// A table entry is cleared only if it still points at this context, so freeing a context never
// removes a different one stored there later. The stack is then destroyed, which releases the
// context itself.
void ConFree(ConCtx* ctx) {
    LogMessage("<DEBUG> ConFree CTX=%p\n", static_cast<void*>(ctx));
    if (ctx == nullptr) return;
    if (g_byHandle[ctx->handle] == ctx) g_byHandle[ctx->handle] = nullptr;
    int at = static_cast<int>(ctx->port + ctx->local);
    if (at < kConnections && g_byPort[at] == ctx) g_byPort[at] = nullptr;
    LayerStackDestroy(&ctx->layer);
}

ConCtx* ConFindByHandle(int handle) {
    return handle >= 0 && handle < kConnections ? g_byHandle[handle] : nullptr;
}

// Linear scan in handle order; the first context with the same IPUI wins.
ConCtx* ConFindByIpui(const uint8_t* ipui) {
    for (ConCtx* ctx : g_byHandle) {
        if (ctx != nullptr && memcmp(ctx->ipui, ipui, kIpuiLength) == 0) return ctx;
    }
    return nullptr;
}

LapLink* ConnLink(int handle) {
    return LinkOf(ConFindByHandle(handle));
}

// A handle with no link reports 0 free slots, so it looks full rather than writable.
int ConnTxSlotsFree(int handle) {
    LapLink* link = ConnLink(handle);
    return link != nullptr ? kLapWindow - PtrRingCount(link->window) : 0;
}

int ConnTxSlotsUsed(int handle) {
    LapLink* link = ConnLink(handle);
    return link != nullptr ? PtrRingCount(link->window) : 0;
}

// Passes a receiver-ready request to the link, if the handle has a context.
void ConnReceiverReady(int handle) {
    if (ConCtx* ctx = ConFindByHandle(handle)) LinkControl(ctx, LAP_RX_READY_REQ, nullptr);
}

// --- Network indications and requests -------------------------------------------------

void DectNwkConnectInd(int port, int conHandle, const uint8_t* ipui, int callnew, int callnr) {
    // The index is masked to a byte and must be 0 for ConAlloc to accept it, so a connect naming
    // any other index is logged and dropped.
    ConCtx* ctx = ConAlloc(port, conHandle & 0xFF, ipui, ConnStack::Data);
    if (ctx == nullptr) {
        LogMessage("<ERROR> Error DectNwkConnectInd (port = %d, conHandle = %d, ipui = %p)\n", port, conHandle,
                   static_cast<const void*>(ipui));
        return;
    }
    ctx->callnew = static_cast<uint16_t>(callnew);
    ctx->callnr = static_cast<uint8_t>(callnr);
    LogMessage("<WARN>     ==> CONNECT_IND %d ipui=%02x-%02x-%02x-%02x-%02x emc=%ld sernr=%ld\n", ctx->handle,
               ctx->ipui[2], ctx->ipui[3], ctx->ipui[4], ctx->ipui[5], ctx->ipui[6],
               static_cast<long>(IpuiEmc(ctx->ipui)), static_cast<long>(IpuiSernr(ctx->ipui)));
    LogMessage("<WARN>                       callnew=%d callnr=%d\n", ctx->callnew, ctx->callnr);
    // A continued call (callnew 0) on a roaming channel asks the client for its saved link state;
    // the answer comes back through DectLapStateCfm into DectDataConnectReq. Every other call
    // starts a fresh link straight away.
    if (!callnew && ChanRoamingOn(ctx->handle))
        ChanLapStateReqInd(ctx->handle, ctx->callnr, ctx->ipui);
    else
        (void)DectDataConnectReq(ctx->handle, nullptr);  // the context was made just now
}

// The channel sees status 0 before the context is freed, and the IPUI is logged from the context
// while it still exists.
void DectNwkDisconnectInd(int handle) {
    ConCtx* ctx = ConFindByHandle(handle);
    if (ctx == nullptr) {
        LogMessage("<ERROR> Error DectNwkDisconnectInd (conHandle = %d)\n", handle);
        return;
    }
    LogMessage("<WARN>     ==> DISCONNECT_IND %d emc=%ld sernr=%ld\n", handle, static_cast<long>(IpuiEmc(ctx->ipui)),
               static_cast<long>(IpuiSernr(ctx->ipui)));
    ChanConnStatusInd(handle, 0);
    ConFree(ctx);
}

bool DectNwkDisconnectReq(int handle) {
    LogMessage("<WARN>  DectNwkDisconnectReq (conHandle = %d)\n", handle);
    return PppoeDisconnectReq(handle);
}

bool PppoeDisconnectReq(int handle) {
    LogMessage("<DEBUG> PppoeDisconnectReq\n");
    ConCtx* ctx = ConFindByHandle(handle);
    if (ctx == nullptr) {
        LogMessage("<ERROR> ConCtx not found\n");
        return false;
    }
    // A context's port is its PPPoE session index, so ending the connection ends the session.
    int index = static_cast<int>(ctx->port);
    LogMessage("<DEBUG> SessionIdx=%d\n", index);
    return PppoeSessionEnd(index);
}

// The PADT is sent and the disconnect reported only while the session exists. A connection left at
// the same number is then taken down, since a connection's handle equals its session index.
void ConnEndSession(int session) {
    if (PppoeSessionGet(session) != nullptr) {
        (void)PppoeSendPADT(session);  // ends whether the peer hears of it or not (logged)
        PppoeDisconnectInd(PppoeSessionGet(session));
    }
    if (ConFindByHandle(session) != nullptr) DectNwkDisconnectInd(session);
}

// --- PPPoE sessions -------------------------------------------------------------------

void PppoeConnectInd(const PppoeSession* slot, PppoeRole role) {
    // Only QUAY sessions carry a connection; any other service just reports status 1 on its
    // session.
    if (slot->service != kServiceQuay) {
        LogMessage("<DEBUG> PppoeConnectInd (!= QUAY)\n");
        ChanPppoeConnStatusInd(slot->index, 1);
        return;
    }
    LogMessage("<DEBUG> PppoeConnectInd (QUAY)\n");
    uint8_t ipui[kIpuiLength];
    PppoeIpuiFromMac(slot->peer, ipui);
    LogMessage("<DEBUG> Searching IPUI %02X%02X%02X%02X%02X\n", ipui[2], ipui[3], ipui[4], ipui[5], ipui[6]);
    // The IPUI is derived from the peer MAC, so a terminal reconnecting from the same MAC finds
    // its previous connection here.
    if (ConCtx* old = ConFindByIpui(ipui)) {
        // The terminal came back on a new session: its old connection and
        // session end.
        int handle = old->handle;
        LogMessage("<DEBUG> IPUI found, DisconnectInd handle=%d\n", handle);
        DectNwkDisconnectInd(handle);
        ChanPppoeConnStatusInd(handle, 0);
        LogMessage("<DEBUG> Searching old session_idx %d\n", handle);
        // The old handle is the old session's index. If it equals the new slot, the session being
        // set up would be freed, hence the check.
        if (handle != slot->index && PppoeSessionInUse(handle)) {
            LogMessage("<DEBUG> Old Session found, free it\n");
            PppoeSessionFree(PppoeSessionGet(handle));
        }
    } else {
        LogMessage("<DEBUG> IPUI not found!!!\n");
    }
    ChanPppoeConnStatusInd(slot->index, 1);
    // As concentrator, a data connection is made with callnew 1, so the link starts fresh.
    // Otherwise only a client-stack context is allocated, and no link is established here.
    if (role == PppoeRole::Concentrator)
        DectNwkConnectInd(slot->index, 0, ipui, 1, 0);
    else
        ConAlloc(slot->index, 0, ipui, ConnStack::Client);
}

// Status 0 is reported for every service before the QUAY check. The connection is found by the
// IPUI derived from the peer MAC.
void ConnSessionDownInd(const PppoeSession* slot) {
    ChanPppoeConnStatusInd(slot->index, 0);
    // Only a QUAY session carries a connection; the slot is freed below us.
    if (slot->service != kServiceQuay) return;
    LogMessage("<DEBUG> PppoeDisconnectInd\n");
    uint8_t ipui[kIpuiLength];
    PppoeIpuiFromMac(slot->peer, ipui);
    LogMessage("<DEBUG> Searching IPUI %02X%02X%02X%02X%02X\n", ipui[2], ipui[3], ipui[4], ipui[5], ipui[6]);
    if (ConCtx* ctx = ConFindByIpui(ipui)) {
        LogMessage("<DEBUG> IPUI found, DisconnectInd handle=%d\n", ctx->handle);
        DectNwkDisconnectInd(ctx->handle);
    } else {
        LogMessage("<DEBUG> IPUI not found!!!\n");
    }
}

// A saved state is used only if its length byte exceeds the header and both its IPUI and its
// callnr match this context. Otherwise the link is reset to a fresh state. Either way
// establishment is requested, so the result is false only when the handle has no context.
bool DectDataConnectReq(int handle, const uint8_t* lapState) {
    LogMessage("<DEBUG> DectDataConnectReq (conHandle = %d lapStateLen=%d)\n", handle & 0xFF,
               lapState != nullptr ? lapState[kLapStateLength] : 0);
    ConCtx* ctx = ConFindByHandle(handle & 0xFF);
    if (ctx == nullptr) return false;
    if (lapState != nullptr && lapState[kLapStateLength] <= kLapStateHeader) {
        lapState = nullptr;  // too short to hold a state
    } else if (lapState != nullptr && memcmp(lapState + kLapStateIpui, ctx->ipui, kIpuiLength) != 0) {
        LogMessage("<ERROR> DectDataConnectReq: Wrong IPUI\n");
        lapState = nullptr;
    } else if (lapState != nullptr && lapState[kLapStateCallNr] != ctx->callnr) {
        LogMessage("<ERROR> DectDataConnectReq: Wrong CallNr\n");
        lapState = nullptr;
    }
    if (lapState != nullptr) {
        LinkControl(ctx, LAP_STATE_SET_REQ, const_cast<uint8_t*>(lapState));
        LogMessage("<DEBUG> DectDataConnectReq: LAP-State restored.\n");
    } else {
        LinkControl(ctx, LAP_STATE_SET_REQ, nullptr);
    }
    LinkControl(ctx, LAP_ESTABLISH_REQ, nullptr);
    return true;
}

// An empty buffer is freed and counted as sent. Otherwise SAPI 0 is set and the link takes
// ownership of b.
TxResult DectDataDataReq(int handle, MsgBuf* b) {
    if (b->length == 0) {
        MsgBufFree(b);
        return TxResult::Sent;  // nothing to send is sent
    }
    ConCtx* ctx = ConFindByHandle(handle);
    if (ctx == nullptr) {
        LogMessage("<ERROR> Error1 DectDataDataReq (conHandle = %d)\n", handle);
        MsgBufFree(b);
        return TxResult::Refused;
    }
    MsgBufSetSapi(b, kSapiData);
    return LinkSend(ctx, b);
}

// --- Frames -------------------------------------------------------------------------------

void FrameDispatch(MsgBuf* b) {
    // Example first bytes: 0x04 is even, so it is a link frame for local 2, which ConnTransmit
    // wrote as 2*2. 0x11 is odd with bits 4–6 equal to 1, so it is a configuration reply for the
    // control handle.
    int port = static_cast<int>(b->session);
    if (b->length == 0) {
        CountAdapter(PppoeSessionAdapter(port), kDropTooShort);
        return void(MsgBufFree(b));
    }
    uint8_t first = MsgBufData(b)[0];
    if ((first & 1) == 0) {
        // The link byte selects the connection only within this frame's session, and a frame for a
        // missing link is dropped.
        ConCtx* ctx = ConOnSession(port, first >> 1);
        LayerInstance* lower = ctx != nullptr ? ctx->layer.lower : nullptr;
        if (lower == nullptr) return void(MsgBufFree(b));
        (void)MsgBufReserveHead(b, 1);  // the link byte read above
        CountLinkResult(PppoeSessionAdapter(port), lower->ops->dataInd(lower, b));
        return;
    }
    // Upper classes: (class << 4) | 1, then 3, then the message. Class 0
    // carries network messages; configuration replies (1) and download
    // messages (3) belong to the control handles; the rest is released.
    const uint8_t* p = MsgBufData(b);
    uint8_t upperClass = (first >> 4) & 7;
    // A network message needs 3 as its second byte. The buffer is still freed at the end, because
    // HandleNetworkMessage only reads it.
    if (upperClass == 0 && b->length >= 2 && p[1] == 3) {
        HandleNetworkMessage(port, p + 2, static_cast<uint16_t>(b->length - 2));
    } else if ((upperClass == 1 || upperClass == 3) && b->length >= 2) {
        (void)MsgBufReserveHead(b, 2);  // length checked above
        // The two header bytes are stripped, and b is passed on without being freed here.
        if (upperClass == 1)
            ControlConfigReplyInd(port, b);
        else
            AppDlDataInd(port, b);
        return;
    }
    MsgBufFree(b);
}

void ConnTransmit(uint32_t port, uint8_t local, MsgBuf* b) {
    // The link byte is local*2: even, so FrameDispatch reads it as a link frame. It fits a byte
    // only up to local 127 (254). Example: local 3 becomes 0x06.
    uint8_t* link = local <= 127 ? MsgBufPrepend(b, 1) : nullptr;
    if (link != nullptr) {
        *link = static_cast<uint8_t>(local * 2);
        b->session = port;
        // A frame that does not go out is lost as on the wire (logged): the
        // link layer sends it again.
        (void)PppoeSendSessionPacketOwnBuf(b);
    }
    // b is freed here on every path, including local above 127 and a failed prepend.
    MsgBufFree(b);
}

}  // namespace radiolan

// --- Exported ------------------------------------------------------------------------------

using namespace radiolan;

// A null ipui is ignored; the call always returns 0.
extern "C" RADIOLAN_EXPORT int32_t DectBuildIpuiTypeN(uint8_t* ipui, uint32_t emc, uint32_t serialNumber) {
    if (ipui != nullptr) BuildIpuiTypeN(ipui, emc, serialNumber);
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectConnectReq(int32_t channel, const uint8_t* ipui, int32_t) {
    // Channel -1 is accepted here besides 0 to kConnections-1. The last argument is not used.
    if (channel < -1 || channel >= kConnections) {
        LogMessage("<ERROR> ChanRequestConnection(): Invalid channel %d!\n", channel);
        return -1;
    }
    plat::Guard guard(protocolLock);
    LogMessage("<WARN>  DectNwkConnectReq (port = %d, ipui = %p)\n", channel, static_cast<const void*>(ipui));
    ComposeNetworkMessage(channel, kMsgConnectReq, ipui, nullptr, 0);
    return 0;
}

// Returns -1 only for a channel out of range; 0 otherwise.
extern "C" RADIOLAN_EXPORT int32_t DectDisconnectReq(int32_t channel, int32_t) {
    if (channel < 0 || channel >= kConnections) {
        LogMessage("<ERROR> ChanDisconnect(): Invalid channel %d!\n", channel);
        return -1;
    }
    plat::Guard guard(protocolLock);
    // The call reports a bad channel only: a channel without a session has
    // nothing to end (and that is logged).
    (void)DectNwkDisconnectReq(channel);
    return 0;
}

// Returns -1 for a bad channel, a channel without a connection, or a null output. Otherwise
// kIpuiLength bytes are copied.
extern "C" RADIOLAN_EXPORT int32_t DectGetIpui(int32_t channel, uint8_t* ipui) {
    if (channel < 0 || channel >= kConnections) {
        LogMessage("<ERROR> ChanGetIpui(): Invalid channel %d!\n", channel);
        return -1;
    }
    plat::Guard guard(protocolLock);
    ConCtx* ctx = ConFindByHandle(channel);
    if (ctx == nullptr || ipui == nullptr) return -1;
    memcpy(ipui, ctx->ipui, kIpuiLength);
    return 0;
}

// Reads the state block's length byte, the same one DectDataConnectReq checks against the header
// size. A null block gives 0.
extern "C" RADIOLAN_EXPORT int32_t DectLapStateGetLen(const uint8_t* block) {
    return block != nullptr ? block[kLapStateLength] : 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectLapStateGetIpui(const uint8_t* block, uint8_t* ipui) {
    if (block == nullptr || ipui == nullptr) return -1;
    memcpy(ipui, block + kLapStateIpui, kIpuiLength);
    return 0;
}

// Returns the stored callnr, which DectDataConnectReq compares with the connection's; a null block
// gives -1.
extern "C" RADIOLAN_EXPORT int32_t DectLapStateGetCallNr(const uint8_t* block) {
    return block != nullptr ? block[kLapStateCallNr] : -1;
}

// A bad channel gives 1 here, not -1. A block failing DectDataConnectReq's checks is not an error:
// the link then starts from a fresh state.
extern "C" RADIOLAN_EXPORT int32_t DectLapStateCfm(int32_t channel, const uint8_t* block) {
    if (channel < 0 || channel >= kConnections) return 1;
    plat::Guard guard(protocolLock);
    // The call reports a bad channel only: a connection gone meanwhile has
    // no link to resume.
    (void)DectDataConnectReq(channel, block);
    return 0;
}
