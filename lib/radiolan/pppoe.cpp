// PPPoE receive path.
//
// Frames are read and checked here; until discovery and sessions are
// handled, every PPPoE frame from a peer is logged and dropped.
#include "pppoe.h"

#include <cstring>

#include "eth.h"
#include "log.h"

namespace radiolan {

namespace {

int g_maxSessions = kMaxSessions;

}  // namespace

int PppoeInit(int max) {
    g_maxSessions = max <= 0 || max >= 256 ? kMaxSessions : max;
    LogMessage("<DEBUG> PppoeInit(): max sessions: %d\n", g_maxSessions);
    return 0;
}

MsgBuf* PppoeReceiveFrame(int adapter) {
    const uint8_t* frame = nullptr;
    int length = EthRead(adapter, &frame);
    if (length < 14) return nullptr;
    uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    if (type != kEtherTypeDiscovery && type != kEtherTypeSession) return nullptr;
    const uint8_t* own = EthGetMac(adapter);
    if (own != nullptr && memcmp(frame + 6, own, 6) == 0) return nullptr;  // our own frame seen again
    const uint8_t* src = frame + 6;
    LogMessage("PppoeReceiveFrame(%d): %d bytes from %02X-%02X-%02X-%02X-%02X-%02X, ethertype 0x%04X\n", adapter,
               length, src[0], src[1], src[2], src[3], src[4], src[5], type);
    return nullptr;
}

}  // namespace radiolan
