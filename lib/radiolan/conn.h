// Connection contexts: one per terminal connection, a stack of the
// connection layer (ConCtx, on top) over a link-layer instance, bound to the
// PPPoE session (port) it lives in. Found by handle (= port = channel) or by
// the terminal's IPUI. Also the glue between link layer and channels, the
// dispatch of received session payloads and the network messages.
//
// All functions here run with protocolLock held.
#pragma once

#include <cstdint>

#include "layer.h"
#include "pool.h"

namespace radiolan {

constexpr int kIpuiLength = 10;
constexpr int kConnections = 255;

#pragma pack(push, 4)  // a pool record (see layer.h)
struct ConCtx {
    LayerInstance layer;  // lower: the link layer
    uint8_t handle;
    uint8_t ipui[kIpuiLength];
    uint32_t port;
    uint8_t local;
    uint16_t callnew;
    uint8_t callnr;
};
#pragma pack(pop)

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
int DectNwkResetInd(int port);
int DectNwkDisconnectReq(int handle);
int DectDataConnectReq(int handle, const uint8_t* lapState);
// Data for a connection's link layer, consumed: `b` keeps the link layer's
// headroom in front of its data (transmit queue blocks do). 0 accepted.
int DectDataDataReq(int handle, MsgBuf* b);

// The link layer of a connection's handle, or null.
struct LapLink;
LapLink* ConnLink(int handle);

// Network messages for a module: type, connection index 0, the IPUI (zeros
// for null), then `extra`. They are composed, but no transport carries them
// to the modules in this design, so they go no further.
constexpr uint8_t kMsgConnectReq = 3;
constexpr uint8_t kMsgLocationRes = 6;
void ComposeNetworkMessage(int port, uint8_t type, const uint8_t* ipui, const uint8_t* extra, uint16_t extraLength);

// Routes a session payload from the PPPoE layer (session = its slot);
// consumes b.
void FrameDispatch(MsgBuf* b);

}  // namespace radiolan
