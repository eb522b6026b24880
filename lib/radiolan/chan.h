// The channel layer: one record per channel 0 to 254, the indications that
// lower layers raise on it, and its share of the protocol thread's step.
//
// All functions here run with protocolLock held unless said otherwise.
#pragma once

#include <cstdint>

#include "radiolan.h"

namespace radiolan {

constexpr int kChannels = 255;

struct Channel {
    uint32_t open;
    uint32_t pendingEvents;
    uint32_t roaming;
    uint32_t locationRegistration;
    uint32_t connStatus;
    uint32_t lineStatus;
    uint32_t lastKeepaliveReset;
    uint32_t lastEcho;
    uint32_t echoOutstanding;
};

// The record of a channel 0 to 254, else null.
Channel* ChanGet(int channel);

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

// A PPPoE session (= channel) came up or went down; 1 for a bad index.
int ChanPppoeConnStatusInd(int session, int up);
// The link connection of a channel connected or disconnected; 1 for a bad channel.
int ChanConnStatusInd(int channel, int status);
struct PppoeOffer;
// An offer (PADO) came in; consumes the offer.
void ChanPppoeOfferInd(PppoeOffer* offer);

// The session last reported connected (-1: none yet).
int ChanLastConnectedSession();

}  // namespace radiolan
