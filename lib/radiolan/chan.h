// The channel layer's side of the protocol thread: the channel table, the
// transmit pump, keepalive supervision and event delivery.
#pragma once

#include <cstdint>

#include "radiolan.h"

namespace radiolan {

constexpr int kChannels = 255;

// Zeroes the channel table (start-up).
void ChanTableReset();
bool ChanIsOpen(int channel);
// Closes every channel (shut-down).
void ChanCloseAll();
// Registered client callback; cleared at shut-down.
void ChanSetCallback(DECT_CALLBACK callback);
void ChanDispatchEvents();
void ChanTxPump(int channel);
void CheckKeepalive(int channel);
// Milliseconds until the channels need the protocol thread again: 0 while
// any channel is open (they are served every step); -1 when none is.
int32_t ChanHorizon();

}  // namespace radiolan
