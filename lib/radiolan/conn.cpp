// Connection table, IPUI helpers, network indications and frame dispatch.
//
// The link layer below each context arrives with the link-layer issue;
// until then a context is the connection layer alone, and frames for a
// connection are released.
#include "conn.h"

#include <cstring>

#include "chan.h"
#include "lap.h"
#include "pppoe.h"
#include "frame.h"
#include "log.h"
#include "radiolan.h"

namespace radiolan {

namespace {

ConCtx* g_byHandle[kConnections];
ConCtx* g_byPort[kConnections];

}  // namespace

void BuildIpuiTypeN(uint8_t* ipui, uint32_t emc, uint32_t sernr) {
    ipui[0] = 0;
    ipui[1] = 0x28;
    ipui[2] = static_cast<uint8_t>((emc >> 12) & 0x0F);
    ipui[3] = static_cast<uint8_t>((emc >> 4) & 0xFF);
    ipui[4] = static_cast<uint8_t>(((emc << 4) & 0xF0) | ((sernr >> 16) & 0x0F));
    ipui[5] = static_cast<uint8_t>((sernr >> 8) & 0xFF);
    ipui[6] = static_cast<uint8_t>(sernr & 0xFF);
    ipui[7] = ipui[8] = ipui[9] = 0;
}

uint32_t IpuiEmc(const uint8_t* ipui) {
    return ((static_cast<uint32_t>(ipui[2] & 0x0F) << 16) | (ipui[3] << 8) | ipui[4]) >> 4;
}

uint32_t IpuiSernr(const uint8_t* ipui) {
    return (static_cast<uint32_t>(ipui[4] & 0x0F) << 16) | (ipui[5] << 8) | ipui[6];
}

void ConnTableReset() {
    for (int i = 0; i < kConnections; ++i) g_byHandle[i] = g_byPort[i] = nullptr;
}

void ConnFreeAll() {
    for (int i = 0; i < kConnections; ++i) {
        if (g_byHandle[i] != nullptr) ConFree(g_byHandle[i]);
    }
    ConnTableReset();
}

ConCtx* ConAlloc(int port, int local, const uint8_t* ipui, ConnStack) {
    if (port < 0 || port > 254 || local != 0) return nullptr;
    int handle = port + local;
    LogMessage("<DEBUG> ConAlloc %d\n", handle);
    auto* ctx = static_cast<ConCtx*>(PoolAlloc(sizeof(ConCtx)));
    if (ctx != nullptr) {
        LogMessage("<DEBUG> ConCtxAlloc %p\n", static_cast<void*>(ctx));
        memset(ctx, 0, sizeof *ctx);
        ctx->handle = static_cast<uint8_t>(handle);
        if (ipui != nullptr) memcpy(ctx->ipui, ipui, kIpuiLength);
        ctx->port = static_cast<uint32_t>(port);
        ctx->local = static_cast<uint8_t>(local);
        // A context already at this place is replaced (and released).
        if (g_byHandle[handle] != nullptr && g_byHandle[handle] != ctx) ConFree(g_byHandle[handle]);
        g_byHandle[handle] = ctx;
        g_byPort[port + local] = ctx;
    }
    LogMessage("CTX=%08lX\n", static_cast<unsigned long>(PoolOffset(ctx)));
    return ctx;
}

void ConFree(ConCtx* ctx) {
    LogMessage("<DEBUG> ConFree CTX=%p\n", static_cast<void*>(ctx));
    if (ctx == nullptr) return;
    if (g_byHandle[ctx->handle] == ctx) g_byHandle[ctx->handle] = nullptr;
    int at = static_cast<int>(ctx->port + ctx->local);
    if (at < kConnections && g_byPort[at] == ctx) g_byPort[at] = nullptr;
    LogMessage("<DEBUG> ConCtxFree %p\n", static_cast<void*>(ctx));
    PoolRelease(ctx);
}

ConCtx* ConFindByHandle(int handle) { return handle >= 0 && handle < kConnections ? g_byHandle[handle] : nullptr; }

ConCtx* ConFindByIpui(const uint8_t* ipui) {
    for (ConCtx* ctx : g_byHandle) {
        if (ctx != nullptr && memcmp(ctx->ipui, ipui, kIpuiLength) == 0) return ctx;
    }
    return nullptr;
}

int DectNwkConnectInd(int port, int conHandle, const uint8_t* ipui, int callnew, int callnr) {
    ConCtx* ctx = ConAlloc(port, conHandle & 0xFF, ipui, ConnStack::Data);
    if (ctx == nullptr) {
        LogMessage("<ERROR> Error DectNwkConnectInd (port = %d, conHandle = %d, ipui = %p)\n", port, conHandle,
                   static_cast<const void*>(ipui));
        return -1;
    }
    ctx->callnew = static_cast<uint16_t>(callnew);
    ctx->callnr = static_cast<uint8_t>(callnr);
    LogMessage("<WARN>     ==> CONNECT_IND %d ipui=%02x-%02x-%02x-%02x-%02x emc=%ld sernr=%ld\n", ctx->handle,
               ctx->ipui[2], ctx->ipui[3], ctx->ipui[4], ctx->ipui[5], ctx->ipui[6],
               static_cast<long>(IpuiEmc(ctx->ipui)), static_cast<long>(IpuiSernr(ctx->ipui)));
    LogMessage("<WARN>                       callnew=%d callnr=%d\n", ctx->callnew, ctx->callnr);
    const Channel* ch = ChanGet(ctx->handle);
    if (callnew || ch == nullptr || !ch->open || !ch->roaming) DectDataConnectReq(ctx->handle, nullptr);
    return 0;
}

int DectNwkDisconnectInd(int handle) {
    ConCtx* ctx = ConFindByHandle(handle);
    if (ctx == nullptr) {
        LogMessage("<ERROR> Error DectNwkDisconnectInd (conHandle = %d)\n", handle);
        return 1;
    }
    LogMessage("<WARN>     ==> DISCONNECT_IND %d emc=%ld sernr=%ld\n", handle, static_cast<long>(IpuiEmc(ctx->ipui)),
               static_cast<long>(IpuiSernr(ctx->ipui)));
    ChanConnStatusInd(handle, 0);
    ConFree(ctx);
    return 0;
}

int DectDataConnectReq(int handle, const uint8_t* lapState) {
    LogMessage("<DEBUG> DectDataConnectReq (conHandle = %d lapStateLen=%d)\n", handle & 0xFF,
               lapState != nullptr ? lapState[0] : 0);
    return ConFindByHandle(handle & 0xFF) == nullptr ? 1 : 0;
}

void FrameDispatch(MsgBuf* b) { MsgBufFree(b); }

void ConnTransmit(uint32_t port, uint8_t local, MsgBuf* b) {
    uint8_t* link = local <= 127 ? MsgBufPrepend(b, 1) : nullptr;
    if (link != nullptr) {
        *link = static_cast<uint8_t>(local * 2);
        b->session = port;
        PppoeSendSessionPacket(b);
    }
    MsgBufFree(b);
}

}  // namespace radiolan

extern "C" RADIOLAN_EXPORT int32_t DectBuildIpuiTypeN(uint8_t* ipui, uint32_t emc, uint32_t serialNumber) {
    if (ipui != nullptr) radiolan::BuildIpuiTypeN(ipui, emc, serialNumber);
    return 0;
}
