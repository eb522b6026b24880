// Channel table and the per-step work of the channel layer.
//
// The records, the pump and keepalive come with the channel layer; until
// then no channel can be opened, so the protocol thread's per-channel work
// has nothing to do.
#include "chan.h"

#include <atomic>

namespace radiolan {

namespace {

struct Channel {
    bool open;
};

Channel g_channels[kChannels];
std::atomic<DECT_CALLBACK> g_callback{nullptr};

}  // namespace

void ChanTableReset() {
    for (Channel& c : g_channels) c = Channel{};
}

bool ChanIsOpen(int channel) { return channel >= 0 && channel < kChannels && g_channels[channel].open; }

void ChanCloseAll() {
    for (Channel& c : g_channels) c.open = false;
}

void ChanSetCallback(DECT_CALLBACK callback) { g_callback.store(callback); }

void ChanDispatchEvents() {}

void ChanTxPump(int) {}

void CheckKeepalive(int) {}

int32_t ChanHorizon() {
    for (const Channel& c : g_channels) {
        if (c.open) return 0;
    }
    return -1;
}

}  // namespace radiolan
