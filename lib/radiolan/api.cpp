// The small exported queries of the library; DectWrite, which serves both
// data channels (chan.cpp) and configuration handles (control.cpp); and the
// reads and writes with an idle time-out built on DectRead and DectWrite.
#include <cstring>

#include "chan.h"
#include "control.h"
#include "frame.h"
#include "platform/tick.h"
#include "radiolan.h"

using namespace radiolan;

extern "C" RADIOLAN_EXPORT int32_t DectGetDllVersion(int32_t* version, char* buffer, int32_t size) {
    if (version != nullptr) *version = 1;
    if (buffer == nullptr || size <= 0) return 0;  // no room: nothing is written
    size_t n = strlen(kBanner);
    size_t room = static_cast<size_t>(size);
    memcpy(buffer, kBanner, n < room ? n : room);
    if (n < room) memset(buffer + n, 0, room - n);
    buffer[room - 1] = '\0';
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectWrite(int32_t channel, const void* data, int32_t length) {
    if (ChanIsOpenAs(channel, kChannelConfig)) return ControlConfigWrite(channel, data, length);
    return ChanWrite(channel, data, length);
}

extern "C" RADIOLAN_EXPORT int32_t DectCheckModule(int32_t) {
    return 1;
}

namespace {

// DectReadTo / DectWriteTo: repeat `op` until `length` bytes moved or the
// idle time-out passes without progress. Between tries it waits for the
// protocol thread's next pass (which is what brings data or transmit room),
// not for a fixed time.
template <typename Op>
int32_t TransferWithIdleTimeout(Op op, int32_t length, int32_t idleMs) {
    uint32_t deadline = plat::GetTickCount() + static_cast<uint32_t>(idleMs);
    int32_t total = 0, remaining = length;
    while (total < length) {
        const uint64_t mark = ProtocolPassMark();
        int32_t c = op(total, remaining);
        if (c < 0) return -1;
        if (c > 0) {
            total += c;
            if (c < remaining) deadline = plat::GetTickCount() + static_cast<uint32_t>(idleMs);
            remaining -= c;
            if (remaining == 0) break;
        }
        const uint32_t now = plat::GetTickCount();
        if (plat::TickReached(now, deadline)) break;
        (void)WaitForProtocolPass(mark, plat::TickElapsed(deadline, now));
    }
    return total;
}

}  // namespace

extern "C" RADIOLAN_EXPORT int32_t DectReadTo(int32_t channel, void* buffer, int32_t size, int32_t idleTimeoutMs) {
    auto* out = static_cast<uint8_t*>(buffer);
    return TransferWithIdleTimeout([&](int32_t done, int32_t n) { return DectRead(channel, out + done, n); }, size,
                                   idleTimeoutMs);
}

extern "C" RADIOLAN_EXPORT int32_t DectWriteTo(int32_t channel, const void* data, int32_t length,
                                               int32_t idleTimeoutMs) {
    auto* in = static_cast<const uint8_t*>(data);
    return TransferWithIdleTimeout([&](int32_t done, int32_t n) { return DectWrite(channel, in + done, n); }, length,
                                   idleTimeoutMs);
}
