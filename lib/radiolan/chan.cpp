// Channel table and the channel-layer indications.
//
// Channels cannot be opened yet (DectOpen arrives with the byte-stream API);
// until then the status of every channel is kept and the per-step work has
// nothing to do.
#include "chan.h"

#include <atomic>

#include "log.h"
#include "pppoe.h"
#include "platform/tick.h"

namespace radiolan {

namespace {

Channel g_channels[kChannels];
std::atomic<DECT_CALLBACK> g_callback{nullptr};
int g_lastConnectedSession = -1;

void KeepaliveReset(Channel& c) {
    c.echoOutstanding = 0;
    c.lastKeepaliveReset = c.lastEcho = plat::GetTickCount();
}

}  // namespace

Channel* ChanGet(int channel) { return channel >= 0 && channel < kChannels ? &g_channels[channel] : nullptr; }

void ChanTableReset() {
    for (Channel& c : g_channels) c = Channel{};
    g_lastConnectedSession = -1;
}

bool ChanIsOpen(int channel) { return channel >= 0 && channel < kChannels && g_channels[channel].open; }

void ChanCloseAll() {
    for (Channel& c : g_channels) c.open = 0;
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

int ChanPppoeConnStatusInd(int session, int up) {
    LogMessage("<DEBUG> ChanPppoeConnStatusInd(): Session Idx %d: %s\n", session, up ? "connected" : "disconnected");
    Channel* c = ChanGet(session);
    if (c == nullptr) return 1;
    if (up) g_lastConnectedSession = session;
    c->connStatus = up ? 1 : 0;
    if (!up) c->lineStatus = 0;
    KeepaliveReset(*c);
    return 0;
}

int ChanConnStatusInd(int channel, int status) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) return 1;
    LogMessage("<DEBUG> ChanConnStatusInd(): Channel %d: %s\n", channel, status ? "connected" : "disconnected");
    c->connStatus = static_cast<uint32_t>(status);
    if (status == 0) c->lineStatus = 0;
    return 0;
}

int ChanLastConnectedSession() { return g_lastConnectedSession; }

void ChanPppoeOfferInd(PppoeOffer* offer) {
    const uint8_t* m = offer->mac;
    LogMessage("<DEBUG> ChanPppoeOfferInd(): Offer: %X:%X:%X:%X:%X:%X, name=%s, service=%s\n", m[0], m[1], m[2], m[3],
               m[4], m[5], offer->acName, offer->serviceName);
    PppoeOfferRelease(offer);
}

}  // namespace radiolan
