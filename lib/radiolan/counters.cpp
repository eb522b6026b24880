// The library's counters and their exported readers.
#include "counters.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "chan.h"
#include "eth.h"
#include "frame.h"
#include "lap.h"
#include "pool.h"
#include "radiolan.h"

namespace radiolan {

namespace {

using Counter = std::atomic<uint64_t>;

// Indexed by adapter or channel, then by counter. Each function here checks the adapter or channel
// index against its bound, but the counter index is used as given.
Counter g_adapters[kMaxAdapters][kAdapterCounterCount];
Counter g_channels[kChannels][kChannelCounterCount];
Counter g_library[kLibraryCounterCount];

// The public adapter record starts with other fields, such as the name, before framesReceived.
// This assert pins its tail to the enum, so the memcpy in DectGetAdapterCounters fills exactly the
// counter fields, in enum order.
static_assert(sizeof(DECT_ADAPTER_COUNTERS) ==
                  offsetof(DECT_ADAPTER_COUNTERS, framesReceived) + kAdapterCounterCount * sizeof(uint64_t),
              "one field of the public record per adapter counter");
// The channel record holds only counters, so DectGetChannelCounters can copy the whole value array
// over it from offset 0.
static_assert(sizeof(DECT_CHANNEL_COUNTERS) == kChannelCounterCount * sizeof(uint64_t),
              "one field of the public record per channel counter");

void Add(Counter& c, uint64_t n) {
    // Relaxed order is enough because each counter only has to stay whole; no other data is
    // published through it.
    c.fetch_add(n, std::memory_order_relaxed);
}

void Zero(Counter* first, int count) {
    for (int i = 0; i < count; ++i) first[i].store(0, std::memory_order_relaxed);
}

// Copies `size` bytes at most of `record` (`full` bytes) to `out`.
int32_t Hand(const void* record, size_t full, void* out, int32_t size) {
    // The copy is the smaller of the caller's size and the record, and that byte count is
    // returned. For example, size 16 against a 40-byte record copies the first 16 bytes and
    // returns 16. Callers reject size <= 0 first.
    size_t n = static_cast<size_t>(size) < full ? static_cast<size_t>(size) : full;
    memcpy(out, record, n);
    return static_cast<int32_t>(n);
}

}  // namespace

void CountAdapter(int adapter, AdapterCounter counter, uint64_t n) {
    // An index out of range is dropped silently, so a caller holding -1 for "no adapter" counts
    // nothing.
    if (adapter >= 0 && adapter < kMaxAdapters) Add(g_adapters[adapter][counter], n);
}

void CountChannel(int channel, ChannelCounter counter, uint64_t n) {
    if (channel >= 0 && channel < kChannels) Add(g_channels[channel][counter], n);
}

void CountLibrary(LibraryCounter counter, uint64_t n) {
    Add(g_library[counter], n);
}

void CountLinkResult(int adapter, RxResult lapResult) {
    // Only the three drop results touch the adapter counters; Accepted, Ignored and Refused leave
    // them alone.
    switch (lapResult) {
        case RxResult::NotParseable:
            CountAdapter(adapter, kDropUnparseable);
            break;
        case RxResult::BadNr:
            CountAdapter(adapter, kDropBadNr);
            break;
        case RxResult::OutOfSequence:
            CountAdapter(adapter, kDropOutOfSequence);
            break;
        case RxResult::Accepted:
        case RxResult::Ignored:
        case RxResult::Refused:
            break;
    }
}

void ChannelCountersReset(int channel) {
    if (channel >= 0 && channel < kChannels) Zero(g_channels[channel], kChannelCounterCount);
}

void CountersReset() {
    for (auto& a : g_adapters) Zero(a, kAdapterCounterCount);
    for (auto& c : g_channels) Zero(c, kChannelCounterCount);
    Zero(g_library, kLibraryCounterCount);
    // The pool peak restarts here as well, so the peak that DectGetCounters reports covers the
    // same span as the counters.
    PoolResetPeak();
}

uint64_t AdapterCount(int adapter, AdapterCounter counter) {
    // An index out of range reads as 0, the same as a counter that was never added to.
    return adapter >= 0 && adapter < kMaxAdapters ? g_adapters[adapter][counter].load(std::memory_order_relaxed) : 0;
}

uint64_t ChannelCount(int channel, ChannelCounter counter) {
    return channel >= 0 && channel < kChannels ? g_channels[channel][counter].load(std::memory_order_relaxed) : 0;
}

uint64_t LibraryCount(LibraryCounter counter) {
    return g_library[counter].load(std::memory_order_relaxed);
}

}  // namespace radiolan

using namespace radiolan;

extern "C" RADIOLAN_EXPORT int32_t DectGetCounters(DECT_COUNTERS* counters, int32_t size) {
    // Returns -1 while the protocol thread is not running. Only the adapter count is read under
    // protocolLock; the pool figures and the peer count are read without it.
    if (counters == nullptr || size <= 0 || !ProtocolThreadRunning()) return -1;
    DECT_COUNTERS c{};
    {
        plat::Guard guard(protocolLock);  // the adapter table
        c.adapters = EthCount();
    }
    c.poolBytesInUse = PoolBytesInUse();
    c.poolBytesPeak = PoolBytesPeak();
    c.poolBytesSize = kPoolArenaSize;
    c.peersRecorded = LibraryCount(kPeersRecorded);
    return Hand(&c, sizeof c, counters, size);
}

extern "C" RADIOLAN_EXPORT int32_t DectGetAdapterCounters(int32_t adapter, DECT_ADAPTER_COUNTERS* counters,
                                                          int32_t size) {
    if (counters == nullptr || size <= 0) return -1;
    DECT_ADAPTER_COUNTERS c{};
    {
        // The name changes when the adapter is opened again; the protocol
        // thread does that under this lock.
        plat::Guard guard(protocolLock);
        const EthAdapter* a = EthGet(adapter);
        if (a == nullptr) return -1;
        if (a->capture.valid() || a->virtualSend != nullptr)
            memcpy(c.name, a->openedName, strnlen(a->openedName, sizeof c.name - 1));  // c.name is zeroed
    }
    // The counters are read after the lock is released, so the name and the values may come from
    // different moments.
    uint64_t values[kAdapterCounterCount];
    for (int i = 0; i < kAdapterCounterCount; ++i) values[i] = AdapterCount(adapter, static_cast<AdapterCounter>(i));
    memcpy(&c.framesReceived, values, sizeof values);
    return Hand(&c, sizeof c, counters, size);
}

extern "C" RADIOLAN_EXPORT int32_t DectGetChannelCounters(int32_t channel, DECT_CHANNEL_COUNTERS* counters,
                                                          int32_t size) {
    // Checking the channel here makes an out-of-range channel return -1 instead of an all-zero
    // record.
    if (counters == nullptr || size <= 0 || channel < 0 || channel >= kChannels) return -1;
    uint64_t values[kChannelCounterCount];
    for (int i = 0; i < kChannelCounterCount; ++i) values[i] = ChannelCount(channel, static_cast<ChannelCounter>(i));
    DECT_CHANNEL_COUNTERS c{};
    memcpy(&c, values, sizeof values);
    return Hand(&c, sizeof c, counters, size);
}
