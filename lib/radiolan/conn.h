// Connection contexts: one per terminal connection, bound to the PPPoE
// session (port) it lives in, found by handle (= port = channel) or by the
// terminal's IPUI.
//
// All functions here run with protocolLock held.
#pragma once

#include <cstdint>

#include "pool.h"

namespace radiolan {

constexpr int kIpuiLength = 10;
constexpr int kConnections = 255;

struct ConCtx {
    uint8_t handle;
    uint8_t ipui[kIpuiLength];
    uint32_t port;
    uint8_t local;
    uint16_t callnew;
    uint8_t callnr;
};

// IPUI helpers: type N with an equipment manufacturer code and serial number.
void BuildIpuiTypeN(uint8_t* ipui, uint32_t emc, uint32_t sernr);
uint32_t IpuiEmc(const uint8_t* ipui);
uint32_t IpuiSernr(const uint8_t* ipui);

enum class ConnStack { Data, Client };

// Clears the connection table (start-up).
void ConnTableReset();
// Frees every connection context (shut-down).
void ConnFreeAll();

ConCtx* ConAlloc(int port, int local, const uint8_t* ipui, ConnStack stack);
void ConFree(ConCtx* ctx);
ConCtx* ConFindByHandle(int handle);
ConCtx* ConFindByIpui(const uint8_t* ipui);

int DectNwkConnectInd(int port, int conHandle, const uint8_t* ipui, int callnew, int callnr);
int DectNwkDisconnectInd(int handle);
int DectDataConnectReq(int handle, const uint8_t* lapState);

// Routes a frame from the PPPoE layer to its connection; consumes b.
void FrameDispatch(MsgBuf* b);

}  // namespace radiolan
