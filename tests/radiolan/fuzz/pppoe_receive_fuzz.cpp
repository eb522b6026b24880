// Fuzz target for the whole receive path: frames as read from an adapter,
// through discovery or session handling and on through frame dispatch into
// the link layer, the network messages, configuration replies and download
// messages, with the session table, connection contexts, channels and the
// access list live in between.
//
// An input is a sequence of records, each behind a 2-byte big-endian header
// h, all on one virtual adapter (MAC 02:00:00:00:00:01), so that a PADR can
// open a session that later frames then use:
//   h < 0x8000  a frame of h bytes (cut to the snapshot length);
//   h >= 0x8000 an operation (h >> 8) & 0x7F on argument a = h & 0xFF:
//     0 timers advance a ms     1 DectOpen(a)       2 DectClose(a)
//     3 configuration handle of session a           4 download handle of
//     session a, with a small firmware image        5 DectWrite(a, 300 bytes)
//     6 DectRead(a)             7 transmit pumps    8 events delivered
//     9 DectLapStateCfm(a, the last frame's bytes as a saved state)
//     10 DectDisconnectReq(a)
// After every input the library's state is torn down and the pool must be
// empty again, with no offer left pending.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access.h"
#include "chan.h"
#include "conn.h"
#include "eth.h"
#include "platform/debugout.h"
#include "platform/registry.h"
#include "pool.h"
#include "pppoe.h"
#include "radiolan.h"
#include "timer.h"

namespace {

const uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
std::string g_image;  // a small firmware image for download handles

int DropFrame(void*, const uint8_t*, int length) {
    return length;
}

// Reads what each event's pointers point at, as a client would.
volatile uint8_t g_sink;
int32_t OnEvent(int32_t, int32_t, int32_t event, void* p1, void* p2) {
    size_t n1 = 0, n2 = 0;
    switch (event) {
        case DATA_IND:
        case LINE_STATUS_IND:
            n1 = 4;
            break;
        case CONN_STATUS_IND:
        case LOCATION_IND:
            n1 = 4, n2 = 10;
            break;
        case LAP_STATE_REQ_IND:
            n1 = 10, n2 = 4;
            break;
        case PPPOE_CONN_STATUS_IND:
            n1 = 8, n2 = 6;
            break;
        case PPPOE_OFFER_IND:
            n1 = 108;
            break;
        case DOWNLOAD_STATUS_IND:
            n1 = n2 = 4;
            break;
        default:
            break;
    }
    for (size_t i = 0; i < n1; ++i) g_sink = static_cast<const uint8_t*>(p1)[i];
    for (size_t i = 0; i < n2; ++i) g_sink = static_cast<const uint8_t*>(p2)[i];
    return 0;
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    // A private store with an empty access list (on tmpfs when there is one).
    char dir[] = "/dev/shm/quayfuzz.XXXXXX";
    char fallback[] = "/tmp/quayfuzz.XXXXXX";
    const char* d = mkdtemp(dir);
    if (d == nullptr) d = mkdtemp(fallback);
    setenv("TWQUAY_REGISTRY", (std::string(d) + "/registry.db").c_str(), 1);
    setenv("TWQUAY_DEBUG_OUTPUT", "/dev/null", 1);
    plat::ReconfigureDebugOutput();
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, radiolan::kAccessListKey, plat::KEY_ALL_ACCESS, &key) == 0)
        plat::RegCloseKey(key);
    g_image = std::string(d) + "/image.bin";
    if (FILE* f = fopen(g_image.c_str(), "wb")) {
        for (int i = 0; i < 3000; ++i) fputc(i * 7, f);
        fclose(f);
    }
    radiolan::EthOpenVirtual("fuzz0", kOwnMac, DropFrame, nullptr);
}

void Operation(uint8_t op, uint8_t a, const uint8_t* lastFrame, size_t lastLength) {
    using namespace radiolan;
    char text[4];
    snprintf(text, sizeof text, "%u", a);
    switch (op) {
        case 0:
            SchedulerAdvance(a);
            break;
        case 1:
            DectOpen(a);
            break;
        case 2:
            DectClose(a);
            break;
        case 3:
            DectOpenControl(text, 0, a);
            break;
        case 4: {
            int h = DectOpenControl(text, 2, a);
            if (h >= 0) DectLoadFirmwareReq(h, 0, g_image.c_str());
            break;
        }
        case 5: {
            char data[300];
            memset(data, a, sizeof data);
            DectWrite(a, data, sizeof data);
            break;
        }
        case 6: {
            char buf[512];
            DectRead(a, buf, sizeof buf);
            break;
        }
        case 7:
            for (int ch = 0; ch < kChannels; ++ch) {
                if (ChanIsOpen(ch)) ChanTxPump(ch);
            }
            break;
        case 8:
            ChanDispatchEvents();
            break;
        case 9: {
            uint8_t block[256] = {};
            size_t n = lastLength < 255 ? lastLength : 255;
            if (n > 0) memcpy(block + 1, lastFrame, n);
            block[0] = static_cast<uint8_t>(n + 1);
            DectLapStateCfm(a, block);
            break;
        }
        case 10:
            DectDisconnectReq(a, 0);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace radiolan;
    Setup();
    SchedulerReset();
    ChanTableReset();
    ConnTableReset();
    if (!PppoeSMgrInit(kMaxSessions)) abort();  // every input starts from a fresh table
    AccessListResetBounds();
    ChanSetCallback(OnEvent);
    uint8_t frame[kEthSnapLen];
    size_t frameLength = 0;
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint16_t h = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (h & 0x8000) {
            Operation(static_cast<uint8_t>((h >> 8) & 0x7F), static_cast<uint8_t>(h), frame, frameLength);
            continue;
        }
        size_t len = h;
        if (len > size - pos) len = size - pos;
        // The adapter hands out at most a snapshot length of bytes.
        frameLength = len > kEthSnapLen ? kEthSnapLen : len;
        memcpy(frame, data + pos, frameLength);
        if (MsgBuf* b = PppoeProcessFrame(0, frame, static_cast<int>(frameLength))) FrameDispatch(b);
        pos += len;
    }
    ChanDispatchEvents();
    ChanCloseAll();
    ChanSetCallback(nullptr);
    ConnFreeAll();
    for (int i = 0; i < 3; ++i) SchedulerAdvance(0);  // stopped tasks end
    PppoeRelease();
    if (PppoePendingOffers() != 0) {  // offers are released by their receiver; none may be left
        fprintf(stderr, "an offer was not released\n");
        abort();
    }
    if (PoolGetStats().blocksHeld != 0) {
        fprintf(stderr, "pool blocks leaked: %u\n", PoolGetStats().blocksHeld);
        abort();
    }
    return 0;
}
