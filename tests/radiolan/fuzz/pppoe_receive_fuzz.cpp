// Fuzz target for the whole receive path: frames as read from an adapter,
// through discovery or session handling, with the session table, connection
// contexts and access list live in between.
//
// An input is a sequence of frames, each behind a 2-byte big-endian length,
// all handed to one virtual adapter (MAC 02:00:00:00:00:01) so that a PADR
// can open a session that later frames then use. After every input the
// library's state is torn down and the pool must be empty again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chan.h"
#include "conn.h"
#include "eth.h"
#include "platform/debugout.h"
#include "platform/registry.h"
#include "pool.h"
#include "pppoe.h"
#include "access.h"

namespace {

const uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

int DropFrame(void*, const uint8_t*, int length) { return length; }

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
    radiolan::EthOpenVirtual("fuzz0", kOwnMac, DropFrame, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace radiolan;
    Setup();
    ChanTableReset();
    ConnTableReset();
    PppoeSMgrInit(kMaxSessions);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos) len = size - pos;
        // The adapter hands out at most a snapshot length of bytes.
        if (len > kEthSnapLen) len = kEthSnapLen;
        uint8_t frame[kEthSnapLen];
        memcpy(frame, data + pos, len);
        if (MsgBuf* b = PppoeProcessFrame(0, frame, static_cast<int>(len))) MsgBufFree(b);
        pos += len;
    }
    ConnFreeAll();
    PppoeRelease();
    while (PppoePendingOffers() > 0) {  // offers are released by their receiver; none may be left
        fprintf(stderr, "an offer was not released\n");
        abort();
    }
    if (PoolGetStats().blocksHeld != 0) {
        fprintf(stderr, "pool blocks leaked: %u\n", PoolGetStats().blocksHeld);
        abort();
    }
    return 0;
}
