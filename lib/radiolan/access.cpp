// Access list, location and roaming switches.
#include "access.h"

#include <cstdio>

#include "chan.h"
#include "conn.h"
#include "frame.h"
#include "log.h"
#include "platform/registry.h"
#include "radiolan.h"

namespace radiolan {

namespace {

// A DWORD value, or 0 when it is missing or of another type.
uint32_t ReadDword(plat::HKEY key, const char* name) {
    uint32_t value = 0, type = 0, size = sizeof value;
    if (plat::RegQueryValueEx(key, name, &type, &value, &size) != 0 || type != plat::REG_DWORD || size != 4) return 0;
    return value;
}

}  // namespace

int AccessListCheck(const uint8_t* mac, bool record) {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) return -1;
    uint32_t white = ReadDword(key, "IsWhiteList");
    uint32_t active = ReadDword(key, "ActiveEntries");
    char name[18];
    snprintf(name, sizeof name, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);

    int decision;
    uint32_t value = 0, type = 0, size = sizeof value;
    bool known = plat::RegQueryValueEx(key, name, &type, &value, &size) == 0 && type == plat::REG_DWORD && size == 4;
    if (active != 0 && known) {
        decision = white ? (value == 0 ? 1 : 0) : (value != 0 ? 1 : 0);
    } else {
        // Record the peer as seen; a failed write does not change the decision.
        uint32_t zero = 0;
        if (record) (void)plat::RegSetValueEx(key, name, plat::REG_DWORD, &zero, sizeof zero);
        decision = white ? 1 : 0;
    }
    plat::RegCloseKey(key);
    return decision;
}

int ChanLocationInd(int module, const uint8_t* ipui) {
    Channel* c = ChanGet(module);
    if (c == nullptr) {
        LogMessage("<ERROR> ChanLocationInd(): Invalid module %d!\n", module);
        return 1;
    }
    if (c->open && c->locationRegistration) {
        LogMessage("<DEBUG> ChanLocationInd(): Module %d, generating event.\n", module);
        ChanLocationEvent(module, ipui);
        return 0;
    }
    LogMessage("<DEBUG> ChanLocationInd(): Module %d, (automatic) accepting connection.\n", module);
    const uint8_t accept = 0;
    ComposeNetworkMessage(module, kMsgLocationRes, ipui, &accept, 1);
    return 0;
}

}  // namespace radiolan

using namespace radiolan;

extern "C" RADIOLAN_EXPORT int32_t DectSwitchRoaming(int32_t channel, int32_t flag) {
    Channel* c = ChanGet(channel);
    if (c == nullptr) {
        LogMessage("<ERROR> ChanSwitchRoaming(): Invalid channel %d!\n", channel);
        return 1;
    }
    std::lock_guard guard(protocolLock);
    LogMessage("<DEBUG> ChanSwitchRoaming(): Channel %d: Roaming %s.\n", channel, flag ? "activated" : "disabled");
    c->roaming = flag ? 1 : 0;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectSwitchLocation(int32_t module, int32_t flag) {
    Channel* c = ChanGet(module);
    if (c == nullptr) return 1;
    std::lock_guard guard(protocolLock);
    LogMessage("<DEBUG> ChanSwitchLocation(): Module %d: Location registration %s.\n", module,
               flag ? "activated" : "disabled");
    c->locationRegistration = flag ? 1 : 0;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectLocationRes(int32_t module, const uint8_t* ipui, int32_t result) {
    if (ChanGet(module) == nullptr) {
        LogMessage("<ERROR> ChanLocationRes(): Invalid module %d!\n", module);
        return 1;
    }
    std::lock_guard guard(protocolLock);
    LogMessage("<DEBUG> ChanLocationRes(): Module %d, Result: %s\n", module, result ? "rejected" : "accepted");
    const uint8_t low = static_cast<uint8_t>(result & 0xFF);
    ComposeNetworkMessage(module, kMsgLocationRes, ipui, &low, 1);
    return 0;
}
