// The scratch configuration the service benchmarks run twquaysrvc with: a
// store whose default profile gives every terminal /bin/cat (an echo), on
// the near end of a veth pair, with an empty access list (everyone admitted).
#pragma once

#include <string>

#include "platform/registry.h"

namespace bench {

inline bool SetValue(const std::string& key, const char* name, const std::string& text) {
    plat::HKEY k;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k) != 0) return false;
    bool ok = plat::RegSetValueEx(k, name, plat::REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1)) == 0;
    plat::RegCloseKey(k);
    return ok;
}

inline bool CreateKey(const std::string& key) {
    plat::HKEY k;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k) != 0) return false;
    plat::RegCloseKey(k);
    return true;
}

// Writes the configuration into the store of $TWQUAY_REGISTRY: children run
// in `work`, the service serves `netDevice`, a terminal away longer than
// `idleTimeout` seconds loses its child ("0": kept). False when the store
// cannot be written.
inline bool WriteCatGatewayConfig(const std::string& work, const std::string& netDevice,
                                  const char* idleTimeout = "0") {
    const std::string params = plat::kParametersKey;
    const std::string def = params + "\\Config\\Default";
    return SetValue(params, "AppDirectory", work) && SetValue(params, "NetDevice", netDevice) &&
           SetValue(params, "KeepaliveTimeoutSec", "20") && SetValue(def, "Application", "/bin/cat") &&
           SetValue(def, "AppParameters", "") && SetValue(def, "IdleTimeout", idleTimeout) &&
           CreateKey(params + "\\AccessList");
}

}  // namespace bench
