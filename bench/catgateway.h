// The scratch gateway the service benchmarks measure: a store whose default
// profile gives every terminal /bin/cat (an echo), on the near end of a veth
// pair, with an empty access list (everyone admitted), and twquaysrvc -a
// serving it.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/mac.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "support/veth.h"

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

// A store and run directory of its own under /tmp, a veth pair, and
// `serviceBinary -a` on the near end with the configuration above.
struct ScratchGateway {
    std::string work;
    testsupport::VethPair veth;
    plat::ChildProcess service;

    // False, with the reason on standard error, when a step fails. Waits
    // `settleUs` for the service to open its adapter.
    bool Start(const char* prefix, const std::string& serviceBinary, const char* idleTimeout = "0",
               useconds_t settleUs = 500000) {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            return false;
        }
        work = pattern;
        setenv("TWQUAY_REGISTRY", (work + "/registry.db").c_str(), 1);
        setenv("TWQUAY_RUNDIR", (work + "/run").c_str(), 1);
        unsetenv("TWQUAY_DEBUG_OUTPUT");  // the monitor socket, with no monitor: an unwatched gateway
        std::string error;
        if (!veth.Create(&error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        if (!WriteCatGatewayConfig(work, veth.nearName(), idleTimeout)) {
            fprintf(stderr, "cannot write the store\n");
            return false;
        }
        if (plat::CreateChildWithPipes("\"" + serviceBinary + "\" -a", work, &service) != 0) {
            fprintf(stderr, "cannot start %s\n", serviceBinary.c_str());
            return false;
        }
        usleep(settleUs);
        return true;
    }

    // The gateway's MAC as quayswarm and quayterm take it.
    std::string GatewayMac() const { return plat::FormatMac(veth.nearMac().data(), ':').text; }

    // Stops the service (SIGTERM; killed when it has not ended within
    // `waitMs`) and removes the folder. True when it stopped by itself.
    bool Stop(uint32_t waitMs = 10000) {
        bool stopped = true;
        if (service.process.pid() > 0) {
            kill(service.process.pid(), SIGTERM);
            stopped = plat::WaitForSingle(service.process.WaitFd(), waitMs) == plat::WAIT_OBJECT_0;
            if (!stopped) service.process.Terminate(0);
        }
        if (!work.empty() && system(("rm -rf " + work).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", work.c_str());
        return stopped;
    }
};

}  // namespace bench
