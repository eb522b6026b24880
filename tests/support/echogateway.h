// The protocol library as a gateway that echoes: every byte a terminal
// sends goes straight back to it. For tests and benchmarks that drive a
// gateway with quayswarm on the far end of a veth pair.
//
// The library runs in this process as access concentrator with all 255
// channels open; the echo is done in its callback (on the protocol thread),
// holding back at most kEchoHold bytes per channel that the channel's
// transmit queue could not take yet (what the terminal sends faster than the
// channel's 10000 B/s is then left in the receive queue, and the link layer
// holds the terminal back). The store is a private one with an empty access
// list, which admits every module.
//
//   testsupport::TempDir store;
//   testsupport::EchoGateway gw;
//   ASSERT_TRUE(gw.Start(veth.nearName(), store.path(), &error)) << error;
//   ... quayswarm on veth.farName() ...
//   gw.bytesEchoed(), gw.linksUp()
//   gw.Stop();
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "access.h"
#include "platform/registry.h"
#include "radiolan.h"

namespace testsupport {

class EchoGateway {
  public:
    static constexpr int kEchoHold = 16384;

    ~EchoGateway() { Stop(); }

    // Points TWQUAY_REGISTRY at `storeDir`, makes the empty access list and
    // starts the library on `interface`.
    bool Start(const std::string& interface, const std::string& storeDir, std::string* error) {
        setenv("TWQUAY_REGISTRY", (storeDir + "/registry.db").c_str(), 1);
        plat::HKEY key = nullptr;
        if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, radiolan::kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) {
            *error = "cannot create the access list in " + storeDir;
            return false;
        }
        plat::RegCloseKey(key);
        self_ = this;
        std::string name = interface;
        char* names[] = {name.data()};
        if (DectInit(1, names) != 0) {
            *error = "DectInit on " + interface + " failed";
            return false;
        }
        running_ = true;
        DectRegisterCallback(Callback);
        for (int ch = 0; ch < 255; ++ch) DectOpen(ch);
        return true;
    }

    void Stop() {
        if (!running_) return;
        DectDestroy();
        running_ = false;
        self_ = nullptr;
    }

    // From now on the first byte of every block echoed is changed: a swarm
    // must notice.
    void Mangle(bool on) { mangle_ = on; }

    long bytesEchoed() const { return echoed_; }
    int linksUp() const { return linksUp_; }
    int linksDown() const { return linksDown_; }

  private:
    struct Held {
        int length = 0;
        char data[kEchoHold];
    };

    static int32_t Callback(int32_t channel, int32_t, int32_t event, void* p1, void*) {
        EchoGateway* g = self_;
        if (g == nullptr || channel < 0 || channel >= 255) return 0;
        if (event == CONN_STATUS_IND) {
            if (*static_cast<const int32_t*>(p1) == 1) {
                g->held_[channel].length = 0;
                ++g->linksUp_;
            } else {
                ++g->linksDown_;
            }
        } else if (event == DATA_IND || event == TX_READY_IND) {
            g->Echo(channel);
        }
        return 0;
    }

    void Echo(int channel) {
        Held& h = held_[channel];
        for (;;) {
            if (h.length > 0) {
                int32_t taken = DectWrite(channel, h.data, h.length);
                if (taken < 0) {
                    h.length = 0;
                    return;
                }
                memmove(h.data, h.data + taken, static_cast<size_t>(h.length - taken));
                h.length -= taken;
                if (h.length > 0) return;  // TX_READY_IND goes on
            }
            int32_t n = DectRead(channel, h.data, kEchoHold);
            if (n <= 0) return;
            if (mangle_) h.data[0] ^= 0x20;
            echoed_ += n;
            h.length = n;
        }
    }

    static inline EchoGateway* self_ = nullptr;
    bool running_ = false;
    std::atomic<bool> mangle_{false};
    std::atomic<long> echoed_{0};
    std::atomic<int> linksUp_{0}, linksDown_{0};
    Held held_[255];
};

}  // namespace testsupport
