// Connection contexts: one per terminal connection, a stack of the
// connection layer (ConCtx, on top) over a link-layer instance, bound to the
// PPPoE session (port) it lives in. Found by handle (= port = channel) or by
// the terminal's IPUI. Also the glue between link layer and channels, the
// dispatch of received session payloads, the network messages, and what a
// PPPoE session's start and end mean for the connections.
//
// Layers, bottom up: eth, pppoe, lap, conn, chan (with control). A layer
// includes the headers of the layers below it only; what it reports upward
// it calls through functions declared in its own header and implemented
// above (the upcalls).
//
// Every function here but the IPUI helpers needs protocolLock held
// (PLAT_REQUIRES, checked by the clang pass of the test command).
#pragma once

#include <cstdint>

#include "layer.h"
#include "locks.h"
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
void ConnTableReset() PLAT_REQUIRES(protocolLock);
// Frees every connection context (shut-down).
void ConnFreeAll() PLAT_REQUIRES(protocolLock);

ConCtx* ConAlloc(int port, int local, const uint8_t* ipui, ConnStack stack) PLAT_REQUIRES(protocolLock);
void ConFree(ConCtx* ctx) PLAT_REQUIRES(protocolLock);
ConCtx* ConFindByHandle(int handle) PLAT_REQUIRES(protocolLock);
ConCtx* ConFindByIpui(const uint8_t* ipui) PLAT_REQUIRES(protocolLock);

// A terminal connected (a context is made) or disconnected (its context
// goes); a failure is logged.
void DectNwkConnectInd(int port, int conHandle, const uint8_t* ipui, int callnew, int callnr)
    PLAT_REQUIRES(protocolLock);
void DectNwkDisconnectInd(int handle) PLAT_REQUIRES(protocolLock);
// As PppoeDisconnectReq.
[[nodiscard]] bool DectNwkDisconnectReq(int handle) PLAT_REQUIRES(protocolLock);
// Starts the connection's link, resuming from `lapState` when that is a
// state of this terminal's call; false without a connection.
[[nodiscard]] bool DectDataConnectReq(int handle, const uint8_t* lapState) PLAT_REQUIRES(protocolLock);
// Data for a connection's link layer, consumed: `b` keeps kConnHeadroom
// bytes in front of its data (transmit queue blocks do). Refused without a
// connection; else what the link layer made of it.
TxResult DectDataDataReq(int handle, MsgBuf* b) PLAT_REQUIRES(protocolLock);

// Ends the PPPoE session of a connection (PADT, then the session's end as if
// the peer had ended it). False without a connection or session.
[[nodiscard]] bool PppoeDisconnectReq(int handle) PLAT_REQUIRES(protocolLock);
// Ends what is left of session `session` when no connection ends it: the
// session itself (PADT) and a context still filed under its number.
void ConnEndSession(int session) PLAT_REQUIRES(protocolLock);

// --- What the channel layer asks of a connection ---------------------------------

// Frames a connection's link layer holds unacknowledged at most, and the
// bytes a data request leaves in front of its data for the link layer.
constexpr int kConnTxWindow = 4;
constexpr int kConnHeadroom = 4;
// Pool bytes one connection takes at most (its context, its link layer with
// the window ring and a saved link state); conn.cpp checks the sum.
constexpr uint32_t kConnPoolBytes = 512;

// Frames the link layer of the connection can take now (0 without one).
int ConnTxSlotsFree(int handle) PLAT_REQUIRES(protocolLock);
// Frames the link layer of the connection holds unacknowledged (0 without one).
int ConnTxSlotsUsed(int handle) PLAT_REQUIRES(protocolLock);
// The reader made room: the link layer may tell its peer it is ready again.
void ConnReceiverReady(int handle) PLAT_REQUIRES(protocolLock);

// The link layer of a connection's handle, or null.
struct LapLink;
LapLink* ConnLink(int handle) PLAT_REQUIRES(protocolLock);

// Network messages for a module: type, connection index 0, the IPUI (zeros
// for null), then `extra`. No transport carries them to the modules in this
// design, so nothing is sent.
constexpr uint8_t kMsgConnectReq = 3;
constexpr uint8_t kMsgLocationRes = 6;
void ComposeNetworkMessage(int port, uint8_t type, const uint8_t* ipui, const uint8_t* extra, uint16_t extraLength)
    PLAT_REQUIRES(protocolLock);

// Routes a session payload from the PPPoE layer (session = its slot);
// consumes b.
void FrameDispatch(MsgBuf* b) PLAT_REQUIRES(protocolLock);

// --- Upcalls: implemented by the channel layer (chan.cpp, control.cpp) -----------
//
// Declared here, where the connection layer calls them, so that it needs
// nothing of the channel layer's headers.

// Data for a data channel: true taken (the channel keeps its own reference;
// the caller keeps and frees its own), false refused (not open as a data
// channel, or full).
[[nodiscard]] bool ChanDataInd(int channel, MsgBuf* b) PLAT_REQUIRES(protocolLock);
// Status changes; a channel number out of range is ignored.
void ChanConnStatusInd(int channel, int status) PLAT_REQUIRES(protocolLock);
void ChanLineStatusInd(int channel, int status) PLAT_REQUIRES(protocolLock);
// A PPPoE session came up or went down (up 1 / 0).
void ChanPppoeConnStatusInd(int session, int up) PLAT_REQUIRES(protocolLock);
// Free blocks of the channel's receive queue when open as a data channel, else 0.
int ChanRxFreeBlocks(int channel) PLAT_REQUIRES(protocolLock);
// The link layer has window room again.
void ChanTxWindowInd(int channel) PLAT_REQUIRES(protocolLock);
// True when the channel is open and roaming is switched on for it.
bool ChanRoamingOn(int channel) PLAT_REQUIRES(protocolLock);
void ChanLapStateReqInd(int channel, int callnr, const uint8_t* ipui) PLAT_REQUIRES(protocolLock);
// Configuration replies and download messages for the control handles of a
// session; both consume b.
void ControlConfigReplyInd(int session, MsgBuf* b) PLAT_REQUIRES(protocolLock);
void AppDlDataInd(int session, MsgBuf* b) PLAT_REQUIRES(protocolLock);

}  // namespace radiolan
