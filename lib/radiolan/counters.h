// The library's counters: what an administrator needs to judge the segment
// and each terminal's link, counted where it happens and read by any thread
// through DectGetCounters, DectGetAdapterCounters and DectGetChannelCounters.
//
// Every counter is a relaxed atomic: the protocol thread (and the odd client
// thread that sends a PADT, the recorder thread that records a peer) adds to
// it without a lock, and a reader sees each value whole; a set of values is
// not a snapshot of one instant. Adapter and library counters start at 0 when
// the library starts and only grow; a channel's start at 0 whenever a new
// session comes up on it, so they describe the link of the terminal that is
// there now.
//
//   CountAdapter(adapter, kPadiReceived);
//   CountChannel(channel, kChanBytesFromTerminal, length);
#pragma once

#include <cstdint>

#include "layer.h"

namespace radiolan {

// Per adapter, in the order of DECT_ADAPTER_COUNTERS.
enum AdapterCounter : int {
    kFramesReceived,
    kFramesSent,
    kPadiReceived,
    kPadiAnswered,  // a PADO went back
    kPadiRefused,   // by the access list
    kPadiLimited,   // held back by a rate limit
    kPadrReceived,
    kPadrAnswered,  // a PADS went back
    kPadrRefused,   // by the access list
    kPadrLimited,   // held back by a rate limit
    kPadtSent,
    kPadtReceived,
    kSessionsUp,
    kSessionsDown,
    kKeepaliveDrops,
    kDropUnknownSession,  // a session frame for no session of ours
    kDropUnparseable,     // a link frame that is none
    kDropBadNr,           // a link frame acknowledging what was never sent
    kDropOutOfSequence,   // an I-frame that is not the next one
    kDropTooShort,        // shorter than its headers or its length field
    kDropInvalid,         // wrong version or type, unknown code
    kAdapterCounterCount
};

// Per channel, in the order of DECT_CHANNEL_COUNTERS.
enum ChannelCounter : int {
    kChanBytesToTerminal,    // handed to the link layer
    kChanBytesFromTerminal,  // taken into the receive queue
    kChanRetransmissions,    // I-frames sent again
    kChanRejectsSent,
    kChanRejectsReceived,
    kChannelCounterCount
};

// Library-wide, in the order of the counters in DECT_COUNTERS.
enum LibraryCounter : int { kPeersRecorded, kLibraryCounterCount };

// Adds `n` (an adapter or channel out of range is not counted).
void CountAdapter(int adapter, AdapterCounter counter, uint64_t n = 1);
void CountChannel(int channel, ChannelCounter counter, uint64_t n = 1);
void CountLibrary(LibraryCounter counter, uint64_t n = 1);

// What a link-layer receive result (LapReceive) says about the frame:
// counted on `adapter` when it was dropped as unparseable, for a bad N(R)
// or out of sequence.
void CountLinkResult(int adapter, RxResult lapResult);

// Zeroes a channel's counters (a new session on it).
void ChannelCountersReset(int channel);
// Zeroes every counter (start-up).
void CountersReset();

uint64_t AdapterCount(int adapter, AdapterCounter counter);
uint64_t ChannelCount(int channel, ChannelCounter counter);
uint64_t LibraryCount(LibraryCounter counter);

}  // namespace radiolan
