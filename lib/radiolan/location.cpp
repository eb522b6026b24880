// Location registration and roaming switches: whether a module's location
// indications reach the client as events or are accepted at once, and the
// roaming flag of a channel.
#include "location.h"

#include <cstdint>
#include <mutex>

#include "chan.h"
#include "conn.h"
#include "frame.h"
#include "log.h"
#include "radiolan.h"

namespace radiolan {

// Returns false only for a module ChanGet does not know. With the channel open and location
// registration on, the client gets an event and decides later through DectLocationRes; otherwise
// the registration is answered at once.
bool ChanLocationInd(int module, const uint8_t* ipui) {
    Channel* c = ChanGet(module);
    if (c == nullptr) {
        LogMessage("<ERROR> ChanLocationInd(): Invalid module %d!\n", module);
        return false;
    }
    if (c->open && c->locationRegistration) {
        LogMessage("<DEBUG> ChanLocationInd(): Module %d, generating event.\n", module);
        ChanLocationEvent(module, ipui);
        return true;
    }
    LogMessage("<DEBUG> ChanLocationInd(): Module %d, (automatic) accepting connection.\n", module);
    // Result byte 0 is acceptance, the value DectLocationRes sends for a result of 0.
    const uint8_t accept = 0;
    ComposeNetworkMessage(module, kMsgLocationRes, ipui, &accept, 1);
    return true;
}

}  // namespace radiolan

using namespace radiolan;

// Returns 0 when done and 1 for an unknown channel; any nonzero flag is stored as 1.
extern "C" RADIOLAN_EXPORT int32_t DectSwitchRoaming(int32_t channel, int32_t flag) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) {
        LogMessage("<ERROR> ChanSwitchRoaming(): Invalid channel %d!\n", channel);
        return 1;
    }
    plat::Guard guard(protocolLock);
    LogMessage("<DEBUG> ChanSwitchRoaming(): Channel %d: Roaming %s.\n", channel, flag ? "activated" : "disabled");
    c->roaming = flag ? 1 : 0;
    return 0;
}

// Returns 1 for an unknown module, 0 otherwise.
extern "C" RADIOLAN_EXPORT int32_t DectSwitchLocation(int32_t module, int32_t flag) {
    Channel* c = ChanGet(module);
    if (c == nullptr) return 1;
    plat::Guard guard(protocolLock);
    LogMessage("<DEBUG> ChanSwitchLocation(): Module %d: Location registration %s.\n", module,
               flag ? "activated" : "disabled");
    // ChanLocationInd reads this flag, with the channel's open state, to choose between an event
    // and automatic acceptance.
    c->locationRegistration = flag ? 1 : 0;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectLocationRes(int32_t module, const uint8_t* ipui, int32_t result) {
    if (ChanGet(module) == nullptr) {
        LogMessage("<ERROR> ChanLocationRes(): Invalid module %d!\n", module);
        return 1;
    }
    plat::Guard guard(protocolLock);
    LogMessage("<DEBUG> ChanLocationRes(): Module %d, Result: %s\n", module, result ? "rejected" : "accepted");
    // Only the low byte of result is sent: a result of 0x102 goes out as 0x02.
    const uint8_t low = static_cast<uint8_t>(result & 0xFF);
    ComposeNetworkMessage(module, kMsgLocationRes, ipui, &low, 1);
    return 0;
}
