// PPPoE: discovery, the session table and session frames.
#pragma once

#include <cstdint>

#include "pool.h"

namespace radiolan {

constexpr uint16_t kEtherTypeDiscovery = 0x8863;
constexpr uint16_t kEtherTypeSession = 0x8864;
constexpr int kMaxSessions = 255;

// 0; a max of 0 or less, or 256 and more, means 255 sessions.
int PppoeInit(int max);
// Reads one frame from the adapter and processes it. A session frame for an
// upper layer comes back as a message buffer (the caller's reference); null
// otherwise.
MsgBuf* PppoeReceiveFrame(int adapter);

}  // namespace radiolan
