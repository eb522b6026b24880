// The client-role PPPoE calls: finding access concentrators and connecting
// to one (the rest of the control handles comes with firmware download).
#include <cstdio>
#include <cstring>
#include <mutex>

#include "chan.h"
#include "frame.h"
#include "log.h"
#include "platform/debugout.h"
#include "platform/tick.h"
#include "pppoe.h"
#include "radiolan.h"

using namespace radiolan;

namespace {
constexpr int kConnectAttempts = 3;
constexpr uint32_t kConnectWaitMs = 1000;
constexpr int32_t kOfferRecordSize = 109;
}  // namespace

extern "C" RADIOLAN_EXPORT int32_t DectPppoeQueryEndpoints(const char* serviceName, int32_t waitMs, void* buffer,
                                                            int32_t size) {
    const char* service = serviceName != nullptr && *serviceName != '\0' ? serviceName : "QUAY_SERVICE";
    {
        std::lock_guard guard(protocolLock);
        PppoeSendPADI(0, nullptr, service, nullptr, 0);
    }
    if (waitMs > 0) plat::Sleep(static_cast<uint32_t>(waitMs));
    if (buffer == nullptr) return 0;
    // Offers reach the client as PPPOE_OFFER_IND on channel 254; none are
    // collected here, so nothing is copied.
    (void)kOfferRecordSize;
    return size < 0 ? -1 : 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectPppoeConnect(const uint8_t* mac) {
    if (mac == nullptr) return -1;
    std::lock_guard guard(LibraryLockForClients());
    char line[80];
    snprintf(line, sizeof line, "PppoeConnect(): Addr=%X:%X:%X:%X:%X:%X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    plat::OutputDebugStringA(line);
    ChanSetLastConnectedSession(-1);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        int sent;
        {
            std::lock_guard lock(protocolLock);
            sent = PppoeSendPADR(0, mac, "QUAY_SERVICE");
        }
        if (sent != 0) return -1;
        uint32_t start = plat::GetTickCount();
        while (plat::TickElapsed(plat::GetTickCount(), start) < kConnectWaitMs) {
            int session = ChanLastConnectedSession();
            if (session != -1) return session;
            plat::Sleep(1);
        }
    }
    return -1;
}
