// The link layer's state machine. See lap.h for the design note.
#include "lap.h"

#include <cstring>

#include "counters.h"
#include "log.h"
#include "timer.h"

namespace radiolan {

namespace {

constexpr uint8_t kRR = 0x01, kRNR = 0x05, kREJ = 0x09;

enum class Kind { I, RR, RNR, REJ, Unnumbered, Bad };

struct Parsed {
    Kind kind;
    uint8_t address;
    bool command;  // as seen from this side
    bool pf;
    uint8_t nr, ns;
};

uint8_t Mod(int v) {
    return static_cast<uint8_t>(v & 0x7F);
}

bool Client(const LapLink* l) {
    return (l->flags & kLapClient) != 0;
}

// Establishing the link, as opposed to resuming it: a client that resumes
// keeps "not established" until its restored frames are acknowledged, but
// polls and retransmits them as on an established link.
bool Establishing(const LapLink* l) {
    return (l->flags & kLapNotEstablished) != 0 && (l->flags & kLapResuming) == 0;
}

// Address low bits of a command and of a response in this instance's role.
uint8_t CmdBits(const LapLink* l) {
    return Client(l) ? 0x01 : 0x03;
}
uint8_t RspBits(const LapLink* l) {
    return Client(l) ? 0x03 : 0x01;
}

// The LAP header of a frame we built: the 3 bytes in front of its information.
uint8_t* HeaderOf(MsgBuf* b) {
    return MsgBufData(b) + (b->headroom >> 4) - kLapHeader;
}

Parsed Parse(const LapLink* l, const MsgBuf* b) {
    Parsed p{Kind::Bad, 0, false, false, 0, 0};
    if (b->length < kLapHeader) return p;
    const uint8_t* h = MsgBufData(b);
    p.address = h[0];
    bool cr = (h[0] & 0x02) != 0;
    p.command = cr == Client(l);
    p.pf = (h[1] & 1) != 0;
    p.nr = h[1] >> 1;
    uint8_t low = h[2];
    if ((low & 1) == 0) {
        p.kind = Kind::I;
        p.ns = low >> 1;
    } else if (low == kRR) {
        p.kind = Kind::RR;
    } else if (low == kRNR) {
        p.kind = Kind::RNR;
    } else if (low == kREJ) {
        p.kind = Kind::REJ;
    } else if ((low & ~0x10) == 0x2F || (low & ~0x10) == 0x63) {
        p.kind = Kind::Unnumbered;
    }
    return p;
}

// --- Timers ------------------------------------------------------------------------

void StopTimer(uint16_t* id) PLAT_REQUIRES(protocolLock) {
    // An id the link holds is running: its expiry clears it before anything else.
    if (*id != 0) (void)TimerStop(*id);
    *id = 0;
}

void StartT200(LapLink* l) PLAT_REQUIRES(protocolLock) {
    StopTimer(&l->t200);
    l->t200 = TimerStart(kLapT200Ms, l->task);
}

void StopAckTimer(LapLink* l) PLAT_REQUIRES(protocolLock) {
    StopTimer(&l->ackTimer);
    l->deferredAcks = 0;
}

// --- Up and down ---------------------------------------------------------------------

void SendDown(LapLink* l, MsgBuf* b) {
    l->layer.ops->sendDown(&l->layer, b);
}

void ControlUp(LapLink* l, uint16_t code, uintptr_t arg) {
    LayerInstance* up = l->layer.upper;
    if (up != nullptr && up->ops->controlInd != nullptr) up->ops->controlInd(up, code, reinterpret_cast<void*>(arg));
}

int FreeReceiveBuffers(LapLink* l) {
    LayerInstance* up = l->layer.upper;
    if (up == nullptr || up->ops->freeReceiveBuffers == nullptr) return kLapBusyBelow;
    return up->ops->freeReceiveBuffers(up);
}

// The frame has been taken (V(R) has moved past it) whatever the layer above
// does with its data: it was asked for room first (FreeReceiveBuffers), and
// refuses only data it has no reader for (a channel not open).
void DeliverUp(LapLink* l, MsgBuf* b) {
    (void)l->layer.ops->deliverUp(&l->layer, b);
}

// A supervisory frame: RR, RNR or REJ as command or response.
void SendSupervisory(LapLink* l, uint8_t type, bool command, bool pf) PLAT_REQUIRES(protocolLock) {
    StopAckTimer(l);  // every frame we send carries the acknowledgement
    MsgBuf* b = MsgBufNew(1 + kLapHeader);
    if (b == nullptr) return;       // the next event sends the acknowledgement
    (void)MsgBufReserveHead(b, 1);  // a new buffer has its length
    uint8_t* h = MsgBufData(b);
    h[0] = command ? CmdBits(l) : RspBits(l);
    h[1] = static_cast<uint8_t>(l->vr << 1 | (pf ? 1 : 0));
    h[2] = type;
    SendDown(l, b);
}

void SendResponse(LapLink* l, uint8_t type, bool f) PLAT_REQUIRES(protocolLock) {
    SendSupervisory(l, type, false, f);
}

// Writes the I-frame header in front of the information of `b` (a window
// buffer with room for it) and sends `down`, a second reference to the same
// buffer, which the layer below consumes; the window keeps its own.
void TransmitIFrame(LapLink* l, MsgBuf* b, MsgBuf* down, uint8_t ns, uint8_t sapiAddress) PLAT_REQUIRES(protocolLock) {
    uint8_t* h = MsgBufPrepend(b, kLapHeader);
    h[0] = static_cast<uint8_t>((sapiAddress & 0x0C) | CmdBits(l));
    h[1] = static_cast<uint8_t>(l->vr << 1);
    h[2] = static_cast<uint8_t>(ns << 1);
    StopAckTimer(l);  // the I-frame carries the acknowledgement
    SendDown(l, down);
}

bool HasHeaderRoom(const MsgBuf* b) {
    return b->data - PoolOffset(MsgBufArea(b)) >= kLapHeader && (b->headroom >> 4) + kLapHeader <= 15;
}

// Sends a window frame again (its header already removed).
bool SendIFrame(LapLink* l, MsgBuf* b, uint8_t ns, uint8_t sapiAddress) PLAT_REQUIRES(protocolLock) {
    if (!HasHeaderRoom(b)) return false;
    MsgBuf* down = MsgBufAddRef(b);
    if (down == nullptr) return false;
    TransmitIFrame(l, b, down, ns, sapiAddress);
    return true;
}

void Send_I_CMD_P1(LapLink* l) PLAT_REQUIRES(protocolLock) {
    bool nlf = (l->flags & kLapResumePending) == 0;
    StopAckTimer(l);
    MsgBuf* b = MsgBufNew(1 + kLapHeader);
    if (b == nullptr) {
        LogMessage("<WARN>  Send_I_CMD_P1: OutOfMem\n");
    } else {
        (void)MsgBufReserveHead(b, 1);  // a new buffer has its length
        uint8_t* h = MsgBufData(b);
        h[0] = static_cast<uint8_t>((nlf ? 0x80 : 0) | CmdBits(l));
        h[1] = static_cast<uint8_t>(l->vr << 1 | 1);
        h[2] = static_cast<uint8_t>(l->vs << 1);
        SendDown(l, b);
    }
    l->vs = Mod(l->vs + 1);
    StartT200(l);
}

void LapLinkEstablished(LapLink* l) PLAT_REQUIRES(protocolLock) {
    l->flags &= static_cast<uint16_t>(~(kLapNotEstablished | kLapWaitAck));
    StopTimer(&l->t200);
    ControlUp(l, CONNECT_IND, 0);
}

// --- Window ------------------------------------------------------------------------------

void EmptyWindow(LapLink* l) {
    while (void* f = PtrRingGet(l->window)) MsgBufFree(static_cast<MsgBuf*>(f));
}

uint8_t WindowNs(MsgBuf* b) {
    return HeaderOf(b)[2] >> 1;
}

// Retransmission from N (0xFF: from the oldest frame).
void LapRetransmit(LapLink* l, uint8_t n) PLAT_REQUIRES(protocolLock) {
    for (uint16_t i = 0; i < PtrRingCount(l->window); ++i) {
        auto* b = static_cast<MsgBuf*>(PtrRingPeek(l->window, i));
        uint8_t ns = WindowNs(b);
        if (n == 0xFF) n = ns;
        if (ns != n) break;
        uint8_t address = HeaderOf(b)[0];
        MsgBufNormalize(b);  // back to the information: link byte and header go
        if (!SendIFrame(l, b, ns, address)) break;
        CountChannel(static_cast<int>(l->port), kChanRetransmissions);
        // Frames restored from a saved state go out again as new ones: V(S)
        // moves past them so that their acknowledgements are in range.
        if (Mod(ns + 1 - l->va) > Mod(l->vs - l->va)) l->vs = Mod(ns + 1);
        StartT200(l);
        l->flags |= kLapWaitAck;
        n = Mod(n + 1);
    }
}

// Acknowledgement processing with N(R); false (nothing changed) when N(R)
// lies outside V(A) .. V(S).
bool LapAckUpTo(LapLink* l, uint8_t nr) PLAT_REQUIRES(protocolLock) {
    if (Mod(nr - l->va) > Mod(l->vs - l->va)) return false;
    const bool establishing = (l->flags & kLapNotEstablished) != 0;
    while (PtrRingCount(l->window) > 0) {
        auto* b = static_cast<MsgBuf*>(PtrRingPeek(l->window, 0));
        uint8_t ns = WindowNs(b);
        if (Mod(ns - l->va) >= Mod(nr - l->va)) break;
        MsgBufFree(static_cast<MsgBuf*>(PtrRingGet(l->window)));
        l->va = Mod(ns + 1);
        bool quiet = (l->flags & (kLapNotEstablished | kLapPeerBusy)) != 0;
        uint16_t freePlaces = static_cast<uint16_t>(kLapWindow - PtrRingCount(l->window));
        if (PtrRingCount(l->window) == 0 && !quiet) StopTimer(&l->t200);
        if (freePlaces > kLapWindow / 2) ControlUp(l, LAP_TX_WINDOW_IND, freePlaces);
        l->flags &= static_cast<uint16_t>(~kLapWaitAck);
        if (PtrRingCount(l->window) > 0 && !quiet) {
            StartT200(l);
            l->flags |= kLapWaitAck;
        }
    }
    if (PtrRingCount(l->window) == 0) {
        if ((l->flags & (kLapNotEstablished | kLapPeerBusy)) == 0) {
            StopTimer(&l->t200);
            l->flags &= static_cast<uint16_t>(~kLapWaitAck);
        }
        if (!establishing) ControlUp(l, LAP_TX_WINDOW_IND, kLapWindow);
        l->va = nr;
        if (l->flags & kLapRestored) {
            l->flags &= static_cast<uint16_t>(~kLapRestored);
            l->vs = l->va;
        }
        if (l->flags & kLapResuming) {
            l->flags &= static_cast<uint16_t>(~kLapResuming);
            LapLinkEstablished(l);
        }
    }
    return true;
}

// Replaces the saved state with a copy of `block` (null: none). The caller
// keeps its block; the copy lives until it is replaced or the link goes.
void SetSaved(LapLink* l, const uint8_t* block) {
    PoolRelease(l->saved);
    l->saved = nullptr;
    if (block == nullptr || block[kLapStateLength] == 0) return;
    l->saved = static_cast<uint8_t*>(PoolAlloc(block[kLapStateLength]));
    if (l->saved != nullptr) memcpy(l->saved, block, block[kLapStateLength]);  // no memory: resumed as a new link
}

// Puts the frames of the saved block into the window; false (window
// emptied) when the block does not add up or does not fit.
[[nodiscard]] bool RestoreSaved(LapLink* l) {
    const uint8_t* s = l->saved;
    if (s == nullptr || s[kLapStateLength] <= kLapStateHeader) return false;
    l->vr = Mod(s[kLapStateVr]);
    l->vs = Mod(s[kLapStateVs]);
    l->va = Mod(s[kLapStateVa]);
    int count = s[kLapStateFrameCount];
    size_t pos = kLapStateFrames, end = s[kLapStateLength];
    EmptyWindow(l);
    for (int i = 0; i < count; ++i) {
        size_t len = pos < end ? s[pos++] : 0;
        if (len < kLapHeader || pos + len > end) {
            EmptyWindow(l);
            return false;
        }
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(kLapHeadroom + len - kLapHeader));
        if (b == nullptr) {
            EmptyWindow(l);
            return false;
        }
        // Laid out as if sent by us: information behind 4 bytes, header in front.
        (void)MsgBufReserveHead(b, kLapHeadroom);  // a new buffer has its length
        memcpy(MsgBufData(b), s + pos + kLapHeader, len - kLapHeader);
        b->length = static_cast<uint16_t>(len - kLapHeader);
        memcpy(MsgBufPrepend(b, kLapHeader), s + pos, kLapHeader);
        pos += len;
        if (!PtrRingPut(l->window, b)) {
            MsgBufFree(b);
            EmptyWindow(l);
            return false;
        }
    }
    return true;
}

// --- Receiving ---------------------------------------------------------------------------

void Acknowledge(LapLink* l) PLAT_REQUIRES(protocolLock) {
    if (l->ackTimer != 0) {
        if (++l->deferredAcks >= kLapMaxDeferredAcks) SendResponse(l, kRR, false);
        return;
    }
    l->ackTimer = TimerStart(kLapAckDelayMs, l->task);
    l->deferredAcks = 1;
}

// Sequence check of an I-frame: true when it is the next one.
bool InSequence(LapLink* l, uint8_t ns) PLAT_REQUIRES(protocolLock) {
    if (ns == l->vr) {
        l->flags &= static_cast<uint16_t>(~kLapReject);
        l->vr = Mod(l->vr + 1);
        return true;
    }
    bool busy = (l->flags & kLapOwnBusy) != 0;
    if (l->flags & kLapReject) {
        SendResponse(l, busy ? kRNR : kRR, false);
    } else if (Mod(ns + 1) != l->vr) {  // a repeat of the last accepted frame is dropped silently
        l->flags |= kLapReject;
        SendResponse(l, busy ? kRNR : kREJ, false);
        if (!busy) CountChannel(static_cast<int>(l->port), kChanRejectsSent);
    }
    return false;
}

RxResult ReceiveInformation(LapLink* l, MsgBuf* b, const Parsed& p) PLAT_REQUIRES(protocolLock) {
    if (!LapAckUpTo(l, p.nr)) {
        MsgBufFree(b);
        return RxResult::BadNr;
    }
    if (!InSequence(l, p.ns)) {
        MsgBufFree(b);
        return RxResult::OutOfSequence;
    }
    (void)MsgBufReserveHead(b, kLapHeader);  // Parse found the header there
    MsgBufSetSapi(b, static_cast<uint8_t>((p.address >> 2) & 3));
    if (!p.command) {  // a response carries no information for us
        MsgBufFree(b);
        return RxResult::Accepted;
    }
    int freeBuffers = FreeReceiveBuffers(l);
    if (l->flags & kLapOwnBusy) {
        if (freeBuffers >= kLapBusyBelow) {
            l->flags &= static_cast<uint16_t>(~kLapOwnBusy);
            Acknowledge(l);
        } else if (freeBuffers >= 1) {
            SendResponse(l, kRNR, false);
        } else {
            l->vr = Mod(l->vr - 1);  // not taken: the peer sends it again
            SendResponse(l, kRNR, false);
            MsgBufFree(b);
            return RxResult::Accepted;
        }
    } else if (freeBuffers < kLapBusyBelow) {
        l->flags |= kLapOwnBusy;
        SendResponse(l, kRNR, false);
    } else {
        Acknowledge(l);
    }
    DeliverUp(l, b);
    return RxResult::Accepted;
}

// An I-frame command with P = 1: the establishment of the link.
RxResult ReceiveEstablishment(LapLink* l, MsgBuf* b, const Parsed& p) PLAT_REQUIRES(protocolLock) {
    MsgBufFree(b);
    if (!LapAckUpTo(l, p.nr)) return RxResult::BadNr;
    if (l->flags & kLapNotEstablished) {
        l->vr = 1;
        if (l->saved != nullptr) {
            if (p.address & 0x80)
                SetSaved(l, nullptr);  // a new link: the saved state is void
            else
                l->flags |= kLapResuming;
        }
    }
    if (l->flags & kLapResuming) {
        EmptyWindow(l);
        // A block that does not restore leaves the window empty: the link
        // resumes with nothing to send again.
        (void)RestoreSaved(l);
        SendResponse(l, kRR, true);
        if (PtrRingCount(l->window) > 0)
            LapRetransmit(l, 0xFF);
        else
            l->flags &= static_cast<uint16_t>(~kLapResuming);
    } else {
        SendResponse(l, kRR, true);
    }
    if (Client(l) && (l->flags & kLapNotEstablished) && !(l->flags & kLapResuming)) LapLinkEstablished(l);
    return RxResult::Accepted;
}

// Answer to a supervisory command with P = 1.
void AnswerPoll(LapLink* l) PLAT_REQUIRES(protocolLock) {
    if (l->flags & kLapOwnBusy) {
        if (FreeReceiveBuffers(l) >= kLapPollReadyFrom) {
            l->flags &= static_cast<uint16_t>(~kLapOwnBusy);
            SendResponse(l, kRR, true);
        } else {
            SendResponse(l, kRNR, true);
        }
    } else {
        SendResponse(l, kRR, true);
    }
}

// An RR response with F = 1 while the link is being established.
void CompleteEstablishment(LapLink* l, uint8_t nr) PLAT_REQUIRES(protocolLock) {
    if (Client(l)) return;
    if ((l->flags & kLapResumePending) == 0) {
        LapLinkEstablished(l);
        return;
    }
    l->flags &= static_cast<uint16_t>(~kLapResumePending);
    if (PtrRingCount(l->window) > 0) {
        l->flags |= kLapResuming;
        l->flags &= static_cast<uint16_t>(~kLapNotEstablished);
        LapRetransmit(l, 0xFF);
    } else {
        l->vs = nr;
        LapLinkEstablished(l);
    }
}

RxResult ReceiveSupervisory(LapLink* l, const Parsed& p) PLAT_REQUIRES(protocolLock) {
    switch (p.kind) {
        case Kind::RR:
            l->flags &= static_cast<uint16_t>(~kLapPeerBusy);
            if (!LapAckUpTo(l, p.nr)) return RxResult::BadNr;
            if (!p.command && p.pf) {
                if (Establishing(l))
                    CompleteEstablishment(l, p.nr);
                else
                    LapRetransmit(l, p.nr);
            } else if (p.command && p.pf) {
                AnswerPoll(l);
            }
            return RxResult::Accepted;
        case Kind::RNR:
            l->flags |= kLapPeerBusy;
            if (!LapAckUpTo(l, p.nr)) return RxResult::BadNr;
            if (p.command && p.pf) {
                AnswerPoll(l);
            } else if (!p.command && p.pf && (l->flags & kLapWaitAck)) {
                StartT200(l);
            }
            return RxResult::Accepted;
        case Kind::REJ:
            CountChannel(static_cast<int>(l->port), kChanRejectsReceived);
            l->flags &= static_cast<uint16_t>(~kLapPeerBusy);
            if (!LapAckUpTo(l, p.nr)) return RxResult::BadNr;
            LapRetransmit(l, p.nr);
            return RxResult::Accepted;
        default:
            return RxResult::Ignored;
    }
}

void T200Expired(LapLink* l) PLAT_REQUIRES(protocolLock) {
    l->t200 = 0;
    if (Establishing(l)) {
        l->vs = Mod(l->vs - 1);
        Send_I_CMD_P1(l);  // restarts T200
        return;
    }
    if (l->flags & kLapOwnBusy) {
        if (FreeReceiveBuffers(l) < kLapBusyBelow)
            SendSupervisory(l, kRNR, true, true);
        else
            l->flags &= static_cast<uint16_t>(~kLapOwnBusy);
    } else {
        SendSupervisory(l, kRR, true, true);
    }
    StartT200(l);
}

void LapTaskHandler(TaskEntry* task, TaskId, uint16_t code, void* arg) PLAT_REQUIRES(protocolLock) {
    if (code == kMsgStart) {
        task->context = arg;
        return;
    }
    auto* l = static_cast<LapLink*>(task->context);
    if (l == nullptr || code != kMsgTimerExpired) return;
    auto id = static_cast<TimerId>(reinterpret_cast<uintptr_t>(arg));
    if (id == l->t200) {
        T200Expired(l);
    } else if (id == l->ackTimer) {
        l->ackTimer = 0;
        l->deferredAcks = 0;
        SendResponse(l, kRR, false);
    }
}

// --- Layer operations ----------------------------------------------------------------------

LayerInstance* OpCreate(uint32_t role, const LayerAddress& address) PLAT_REQUIRES(protocolLock) {
    LapLink* l = LapCreate(role, address.port, address.local);
    return l != nullptr ? &l->layer : nullptr;
}
void OpDestroy(LayerInstance* self) PLAT_REQUIRES(protocolLock) {
    LapDestroy(InstanceOf<LapLink>(self));
}
TxResult OpDataReq(LayerInstance* self, MsgBuf* b) PLAT_REQUIRES(protocolLock) {
    return LapSendData(InstanceOf<LapLink>(self), b);
}
void OpSendDown(LayerInstance* self, MsgBuf* b) PLAT_REQUIRES(protocolLock) {
    auto* l = InstanceOf<LapLink>(self);
    ConnTransmit(l->port, l->local, b);
}
RxResult OpDataInd(LayerInstance* self, MsgBuf* b) PLAT_REQUIRES(protocolLock) {
    return LapReceive(InstanceOf<LapLink>(self), b);
}
RxResult OpDeliverUp(LayerInstance* self, MsgBuf* b) {
    LayerInstance* up = self->upper;
    if (up == nullptr || up->ops->dataInd == nullptr) {
        MsgBufFree(b);  // nobody above: the information goes nowhere
        return RxResult::Accepted;
    }
    return up->ops->dataInd(up, b);
}
void OpControlReq(LayerInstance* self, uint16_t code, void* arg) PLAT_REQUIRES(protocolLock) {
    LapControl(InstanceOf<LapLink>(self), code, arg);
}
void OpControlInd(LayerInstance*, uint16_t, void*) {}

}  // namespace

const LayerOps kLapOps = {OpCreate,    OpDestroy,    OpDataReq,    OpSendDown, OpDataInd,
                          OpDeliverUp, OpControlReq, OpControlInd, nullptr};

LapLink* LapCreate(uint32_t role, uint32_t port, uint8_t local) {
    auto* l = static_cast<LapLink*>(PoolAlloc(sizeof(LapLink)));
    if (l == nullptr) return nullptr;
    memset(l, 0, sizeof *l);
    l->layer.ops = &kLapOps;
    l->port = port;
    l->local = local;
    l->flags = static_cast<uint16_t>((role ? kLapClient : 0) | kLapNotEstablished);
    l->window = PtrRingNew(kLapWindow);
    l->task = l->window != nullptr ? TaskCreate(LapTaskHandler, l) : 0;
    if (l->task == 0) {
        if (l->window != nullptr) PtrRingFree(l->window);
        PoolRelease(l);
        return nullptr;
    }
    return l;
}

void LapDestroy(LapLink* l) {
    if (l == nullptr) return;
    StopTimer(&l->t200);
    StopTimer(&l->ackTimer);
    if (TaskEntry* t = TaskGet(l->task)) t->context = nullptr;  // late messages find no instance
    // False only with the ring full, which is sized for every link starting and
    // stopping in one step (timer.h).
    (void)TaskStop(l->task);
    EmptyWindow(l);
    PtrRingFree(l->window);
    SetSaved(l, nullptr);
    PoolRelease(l);
}

TxResult LapSendData(LapLink* l, MsgBuf* b) {
    if ((l->flags & (kLapNotEstablished | kLapResuming)) != 0 || !HasHeaderRoom(b)) {
        MsgBufFree(b);
        return TxResult::Refused;
    }
    MsgBuf* down = MsgBufAddRef(b);
    if (down == nullptr) {
        MsgBufFree(b);
        return TxResult::NoReference;
    }
    if (!PtrRingPut(l->window, b)) {  // the window takes the reference from above
        MsgBufFree(down);
        MsgBufFree(b);
        return TxResult::Refused;
    }
    TransmitIFrame(l, b, down, l->vs, static_cast<uint8_t>(MsgBufSapi(b) << 2));
    l->vs = Mod(l->vs + 1);
    if (l->t200 == 0) StartT200(l);
    l->flags |= kLapWaitAck;
    return TxResult::Sent;
}

RxResult LapReceive(LapLink* l, MsgBuf* b) {
    l->session = b->session;
    Parsed p = Parse(l, b);
    if (p.kind == Kind::Bad) {
        MsgBufFree(b);
        return RxResult::NotParseable;
    }
    if ((l->flags & kLapResumePending) != 0 && (p.kind != Kind::RR || p.command || !p.pf)) {
        MsgBufFree(b);
        return RxResult::Ignored;
    }
    if (p.kind == Kind::I) return p.command && p.pf ? ReceiveEstablishment(l, b, p) : ReceiveInformation(l, b, p);
    MsgBufFree(b);
    if (p.kind == Kind::Unnumbered) return RxResult::Ignored;
    return ReceiveSupervisory(l, p);
}

void LapControl(LapLink* l, uint16_t code, void* arg) {
    switch (code) {
        case LAP_ESTABLISH_REQ:
            l->flags |= kLapNotEstablished;
            l->vs = 0;
            if (l->saved != nullptr) {
                l->flags |= kLapNotEstablished | kLapResumePending;
                if (RestoreSaved(l) && PtrRingCount(l->window) > 0) {
                    l->vs = Mod(l->va - 1);
                    l->flags |= kLapRestored;
                }
            }
            Send_I_CMD_P1(l);
            return;
        case LAP_RX_READY_REQ:
            if (l->flags & kLapOwnBusy) {
                l->flags &= static_cast<uint16_t>(~kLapOwnBusy);
                SendResponse(l, (l->flags & kLapReject) ? kREJ : kRR, false);
            }
            return;
        case LAP_STATE_SET_REQ:
            SetSaved(l, static_cast<const uint8_t*>(arg));
            return;
        default:
            return;
    }
}

}  // namespace radiolan
