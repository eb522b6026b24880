// PPPoE: the discovery stage (as access concentrator and as client), the
// session table, session frames and what a session's life means upstairs.
//
// Frames are RFC 2516: ethertype 0x8863 discovery (PADI 0x09, PADO 0x07,
// PADR 0x19, PADS 0x65, PADT 0xA7), 0x8864 session (code 0). A session's slot
// index is its name everywhere else in the library: channel number and
// connection handle. Slot n gets session id n + 1 when we choose the id.
//
// Every frame we send is built in one frame buffer under protocolLock, so a
// client thread's send never interleaves with the protocol thread's. Functions
// marked PLAT_REQUIRES(protocolLock) need it held; the tag codec needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eth.h"
#include "locks.h"
#include "pool.h"
#include "radiolan.h"

namespace radiolan {

constexpr uint16_t kEtherTypeDiscovery = 0x8863;
constexpr uint16_t kEtherTypeSession = 0x8864;
constexpr int kMaxSessions = 255;
// Where the fields sit in a frame: the Ethernet header (destination, source,
// ethertype), then the PPPoE header (version and type, code, session id,
// payload length), then the payload.
constexpr int kEthDest = 0;
constexpr int kEthSource = 6;
constexpr int kEthType = 12;
constexpr int kPppoeVersionType = 14;  // version 1 (high nibble), type 1 (low nibble)
constexpr int kPppoeCode = 15;
constexpr int kPppoeSessionId = 16;
constexpr int kPppoeLength = 18;
constexpr int kPppoeHeader = 20;        // Ethernet 14 + PPPoE 6
constexpr int kPppoeMaxPayload = 1480;  // frame buffer of 1500
constexpr int kHashBuckets = 18917;
constexpr int kMaxNameLength = 49;  // service and AC names, read into 50 bytes
constexpr uint32_t kMaxHostUniq = 1484;
constexpr int kMaxPendingOffers = 5;

constexpr uint8_t kCodePADI = 0x09;
constexpr uint8_t kCodePADO = 0x07;
constexpr uint8_t kCodePADR = 0x19;
constexpr uint8_t kCodePADS = 0x65;
constexpr uint8_t kCodePADT = 0xA7;

constexpr uint16_t kTagServiceName = 0x0101;
constexpr uint16_t kTagAcName = 0x0102;
constexpr uint16_t kTagHostUniq = 0x0103;

inline constexpr const char* kAcName = "Tarnwick_AC";

enum PppoeServiceIndex {
    kServiceQuay = 0,
    kServicePdm = 1,
    kServiceConfig = 2,
    kServiceDownload = 3,
    kServiceCordfree = 4,
    kServiceEcho = 5,
};
inline constexpr const char* kServiceNames[] = {"QUAY_SERVICE",     "PDM_SERVICE",   "CONFIG_SERVICE",
                                                "DOWNLOAD_SERVICE", "CORDFREE_0010", "CORDFREE_ECHO"};
constexpr int kServiceCount = 6;

enum class PppoeRole { Concentrator, Client };

struct PppoeSession {
    uint16_t index;
    uint16_t adapter;
    uint16_t sessionId;  // 0: free
    uint8_t peer[6];
    uint32_t service;
    uint16_t listPrev, listNext;  // used or free list (kNoSlot at the ends)
    uint16_t hashPrev, hashNext;
};
constexpr uint16_t kNoSlot = 0xFFFF;

struct PppoeInitiation {
    uint16_t adapter;
    uint8_t peer[6];
    uint32_t service;
    char serviceName[kMaxNameLength + 1];
    uint8_t* hostUniq;  // pool copy, or null
    uint32_t hostUniqLength;
    bool busy;
};

// Offer record handed upward for every accepted PADO: the public record
// (pool block of 109 + tag bytes).
using PppoeOffer = DECT_PPPOE_OFFER;

// --- Tag codec ------------------------------------------------------------------

// The first tag of `type`: its value and length; false when absent or when
// its value would run past the data.
bool PppoeFindTag(uint16_t type, const uint8_t* data, size_t length, const uint8_t** value, uint16_t* valueLength);
// Value length, or -1 when absent or longer than capacity.
int PppoeGetTag(uint16_t type, uint8_t* buffer, size_t capacity, const uint8_t* data, size_t length);
// True with a NUL-terminated copy; false when absent or longer than size - 1.
[[nodiscard]] bool PppoeGetStringTag(uint16_t type, char* buffer, size_t size, const uint8_t* data, size_t length);
// What PppoeGetTagCopy found. The values are the numbers its failures are
// logged with.
enum class RADIOLAN_NODISCARD TagCopy : int {
    Copied = 0,     // *copy a pool copy the caller releases (null for an empty value)
    Absent = 1,     // *copy null, *len 0
    TooLong = -1,   // longer than *len on entry
    NoMemory = -2,  // the pool is exhausted
};
// A pool copy of the first tag of `type`; *len is the value's length.
TagCopy PppoeGetTagCopy(uint16_t type, uint8_t** copy, uint32_t* len, const uint8_t* data, size_t length);
// Bytes written: 4 + length, or 0 when that exceeds room.
size_t PppoePutTag(uint16_t type, const void* value, size_t length, uint8_t* buffer, size_t room);
size_t PppoePutStringTag(uint16_t type, const char* text, uint8_t* buffer, size_t room);

// The service index of a name, or -1 when unsupported.
int PppoeServiceIndex(const char* name);

// --- Session manager --------------------------------------------------------------

// A session table of `max` slots (out of 1 to 255: 255); false when it
// cannot be had (logged).
[[nodiscard]] bool PppoeInit(int max) PLAT_REQUIRES(protocolLock);
[[nodiscard]] bool PppoeSMgrInit(int n) PLAT_REQUIRES(protocolLock);
// Returns the session table to the pool (shut-down).
void PppoeRelease() PLAT_REQUIRES(protocolLock);
PppoeSession* PppoeSessionCreate(const uint8_t* peer, uint16_t sessionId) PLAT_REQUIRES(protocolLock);
void PppoeSessionFree(PppoeSession* slot) PLAT_REQUIRES(protocolLock);
PppoeSession* PppoeSessionFind(const uint8_t* peer, uint16_t sessionId) PLAT_REQUIRES(protocolLock);
PppoeSession* PppoeSessionGet(int index) PLAT_REQUIRES(protocolLock);
int PppoeSessionsInUse();

// --- Frames -------------------------------------------------------------------------

// Reads one frame from the adapter and processes it. A session payload for
// the upper layers comes back as a message buffer (the caller's reference,
// session = slot index); null otherwise.
MsgBuf* PppoeReceiveFrame(int adapter) PLAT_REQUIRES(protocolLock);
// The same from one of the adapter's two captures (eth.h).
MsgBuf* PppoeReceiveFrameFrom(int adapter, EthQueue queue) PLAT_REQUIRES(protocolLock);
// Checks and handles one frame as read from an adapter (the receive path
// after the read); same result.
MsgBuf* PppoeProcessFrame(int adapter, const uint8_t* frame, int length) PLAT_REQUIRES(protocolLock);

// Discovery frames: true when the adapter took the frame; a failure is logged.
[[nodiscard]] bool PppoeSendPADI(int adapter, const uint8_t* dest, const char* service, const uint8_t* hostUniq,
                                 size_t length) PLAT_REQUIRES(protocolLock);
[[nodiscard]] bool PppoeSendPADR(int adapter, const uint8_t* dest, const char* service) PLAT_REQUIRES(protocolLock);
// The PADO that answers `initiation`, counted as an answered PADI when it
// goes out: true also when it is held to go out with others.
[[nodiscard]] bool PppoeSendPADO(PppoeInitiation* initiation) PLAT_REQUIRES(protocolLock);
// While a batch of received discovery frames is handled, the PADOs that
// answer them are held (at most kHeldAnswers; a full batch, or any other
// frame sent, sends them first) and go out together, with one system call,
// at PppoeSendHeldAnswers. Nothing is held outside these two calls.
constexpr int kHeldAnswers = 32;
void PppoeHoldAnswers() PLAT_REQUIRES(protocolLock);
void PppoeSendHeldAnswers() PLAT_REQUIRES(protocolLock);
// False also when slot `index` holds no session.
[[nodiscard]] bool PppoeSendPADT(int index) PLAT_REQUIRES(protocolLock);

// Sends b's data as the payload of its session; borrows b (the caller frees
// it). False (logged) without the session, for a payload too long or when
// the adapter does not take the frame.
[[nodiscard]] bool PppoeSendSessionPacketOwnBuf(const MsgBuf* b) PLAT_REQUIRES(protocolLock);

void PppoeInitiationInd(PppoeInitiation* initiation) PLAT_REQUIRES(protocolLock);
// A session ended (PADT either way): tells the layers above, then frees the slot.
void PppoeDisconnectInd(PppoeSession* slot) PLAT_REQUIRES(protocolLock);
// Ends session `index` from our side: PADT, then as PppoeDisconnectInd.
// False when there is no such session (the PADT is tried all the same).
[[nodiscard]] bool PppoeSessionEnd(int index) PLAT_REQUIRES(protocolLock);
// True when slot `index` holds a session (no log when it does not).
bool PppoeSessionInUse(int index);
// The adapter of the session in slot `index`; -1 when the slot is free.
int PppoeSessionAdapter(int index) PLAT_REQUIRES(protocolLock);

// The IPUI (10 bytes) of the terminal behind a module, from its MAC address.
void PppoeIpuiFromMac(const uint8_t* mac, uint8_t* ipui);

// --- The keepalive echo ------------------------------------------------------------
//
// A PADI for "CORDFREE_ECHO" to the session's peer, its Host-Uniq naming the
// session (little-endian); the peer answers with a PADO carrying it back.

// Sends the echo for session `index`: true when the session exists (a failed
// send is logged, and the echo counts as sent), false when it does not.
[[nodiscard]] bool PppoeSendEcho(int index) PLAT_REQUIRES(protocolLock);
// True when the offer answers an echo; *session is the session its
// Host-Uniq names, or -1 when it names none that can be.
bool PppoeEchoReplySeen(const PppoeOffer* offer, int* session);

// Offers handed upward and not yet released.
int PppoePendingOffers();
// Releases an offer handed upward (the receiver's duty).
void PppoeOfferRelease(PppoeOffer* offer);

// --- Upcalls: implemented by the layers above --------------------------------------
//
// Declared here, where PPPoE calls them, so that PPPoE needs nothing of the
// upper layers' headers.

// The connection layer (conn.cpp) decides what a session's start and end
// mean for the connections and channels; the slot stays PPPoE's.
// A session came up (its PADS went or came).
void PppoeConnectInd(const PppoeSession* slot, PppoeRole role) PLAT_REQUIRES(protocolLock);
void ConnSessionDownInd(const PppoeSession* slot) PLAT_REQUIRES(protocolLock);
// The channel layer (chan.cpp) takes every accepted offer (PADO); consumes
// the offer (PppoeOfferRelease).
void ChanPppoeOfferInd(PppoeOffer* offer) PLAT_REQUIRES(protocolLock);

}  // namespace radiolan
