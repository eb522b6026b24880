// The library's counters as a monitoring program reads them (the public
// DectGet...Counters calls): each frame on a real segment counts once, under
// what became of it.
#include "counters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "chan.h"
#include "conn.h"
#include "library_state.h"
#include "pool.h"
#include "pppoe.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "wire.h"

namespace radiolan {
namespace {

using wire::Bytes;
using wire::operator+;

constexpr int kAdapterFields = kAdapterCounterCount;

struct AdapterValues {
    uint64_t v[kAdapterFields];
};

class CountersTest : public testsupport::LibraryOnSegment {
  protected:
    AdapterValues Adapter() {
        DECT_ADAPTER_COUNTERS c{};
        EXPECT_EQ(DectGetAdapterCounters(0, &c, sizeof c), static_cast<int32_t>(sizeof c));
        AdapterValues out{};
        memcpy(out.v, &c.framesReceived, sizeof out.v);
        return out;
    }
    DECT_CHANNEL_COUNTERS Channel(int channel) {
        DECT_CHANNEL_COUNTERS c{};
        EXPECT_EQ(DectGetChannelCounters(channel, &c, sizeof c), static_cast<int32_t>(sizeof c));
        return c;
    }
    // A frame through the receive path as the protocol thread takes it: a
    // session payload goes on to the connection layer.
    void Receive(const Bytes& frame) {
        if (MsgBuf* b = PppoeProcessFrame(0, frame.data(), static_cast<int>(frame.size()))) FrameDispatch(b);
    }
    // A session payload on session 1 (slot 0): link byte 0, then `link`.
    Bytes Session(const Bytes& link) { return wire::Pppoe(near_, far_, 0x8864, 0, 1, Bytes{0x00} + link); }
    void SetAccess(uint32_t white, uint32_t active) {
        plat::HKEY key = nullptr;
        ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key), 0u);
        ASSERT_EQ(plat::RegSetValueEx(key, "IsWhiteList", plat::REG_DWORD, &white, 4), 0u);
        ASSERT_EQ(plat::RegSetValueEx(key, "ActiveEntries", plat::REG_DWORD, &active, 4), 0u);
        plat::RegCloseKey(key);
    }

    testsupport::LogCapture log_;
};

// The changes between two readings: the counters named must have grown by
// the amounts given, every other one must not have moved.
struct Change {
    AdapterCounter counter;
    uint64_t by;
};

void ExpectChanges(const AdapterValues& before, const AdapterValues& after, std::vector<Change> changes,
                   std::vector<AdapterCounter> ignore = {kFramesReceived, kFramesSent}) {
    for (int i = 0; i < kAdapterFields; ++i) {
        bool ignored = false;
        for (AdapterCounter c : ignore) ignored = ignored || c == i;
        if (ignored) continue;
        uint64_t want = 0;
        for (const Change& c : changes) {
            if (c.counter == i) want = c.by;
        }
        EXPECT_EQ(after.v[i] - before.v[i], want) << "counter " << i;
    }
}

TEST_F(CountersTest, EachDroppedFrameCountsOnceUnderItsReason) {
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));  // session 1 in slot 0, its link layer waiting
    Bytes tooShort = wire::Pppoe(near_, far_, 0x8864, 0, 1, {});
    tooShort.resize(17);
    Bytes badVersion = wire::Pppoe(near_, far_, 0x8864, 0, 1, Bytes(30, 0x11), -1, 0x21);
    struct Case {
        const char* label;
        Bytes frame;
        std::vector<Change> changes;
    };
    const Case kCases[] = {
        {"shorter than the headers", tooShort, {{kDropTooShort, 1}}},
        {"length field past the frame",
         wire::Pppoe(near_, far_, 0x8864, 0, 1, Bytes(30, 0x11), 40),
         {{kDropTooShort, 1}}},
        {"empty session payload", wire::Pppoe(near_, far_, 0x8864, 0, 1, {}), {{kDropTooShort, 1}}},
        {"wrong version", badVersion, {{kDropInvalid, 1}}},
        {"unknown discovery code", wire::Pppoe(near_, far_, 0x8863, 0x55, 0, {}), {{kDropInvalid, 1}}},
        {"unknown session (answered by a PADT)",
         wire::Pppoe(near_, far_, 0x8864, 0, 7, Bytes{0x00, 1, 2, 3}),
         {{kDropUnknownSession, 1}, {kPadtSent, 1}}},
        {"link frame of one byte", Session({0x01}), {{kDropUnparseable, 1}}},
        {"N(R) of a frame never sent", Session({0x01, 50 << 1, 0x01}), {{kDropBadNr, 1}}},
        {"I-frame out of sequence (answered by a REJ)", Session({0x01, 0x00, 5 << 1, 'x'}), {{kDropOutOfSequence, 1}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        AdapterValues before = Adapter();
        Receive(c.frame);
        ExpectChanges(before, Adapter(), c.changes);
    }
    EXPECT_EQ(Channel(0).rejectsSent, 1u);
    // Every frame read from the adapter counts as received: here they were
    // handed over directly, so none did.
    EXPECT_EQ(Adapter().v[kFramesReceived], 0u);
}

TEST_F(CountersTest, DiscoveryFramesCountWhatBecameOfThem) {
    struct Step {
        const char* label;
        uint32_t white, active;  // the access list while it runs
        Bytes frame;
        std::vector<Change> changes;
    };
    const Step kSteps[] = {
        {"PADI answered", 0, 0, wire::Padi(far_, "QUAY_SERVICE"), {{kPadiReceived, 1}, {kPadiAnswered, 1}}},
        {"PADI for a service we do not offer", 0, 0, wire::Padi(far_, "PDM_SERVICE"), {{kPadiReceived, 1}}},
        {"PADI refused by a white list",
         1,
         1,
         wire::Padi(far_, "QUAY_SERVICE"),
         {{kPadiReceived, 1}, {kPadiRefused, 1}}},
        {"PADR refused by a white list",
         1,
         1,
         wire::Padr(near_, far_, "QUAY_SERVICE"),
         {{kPadrReceived, 1}, {kPadrRefused, 1}}},
        {"PADR answered: a session",
         0,
         0,
         wire::Padr(near_, far_, "QUAY_SERVICE"),
         {{kPadrReceived, 1}, {kPadrAnswered, 1}, {kSessionsUp, 1}}},
        {"PADT from the module: the session ends",
         0,
         0,
         wire::Pppoe(near_, far_, 0x8863, 0xA7, 1, {}),
         {{kPadtReceived, 1}, {kSessionsDown, 1}}},
        {"PADR answered again",
         0,
         0,
         wire::Padr(near_, far_, "QUAY_SERVICE"),
         {{kPadrReceived, 1}, {kPadrAnswered, 1}, {kSessionsUp, 1}}},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.label);
        SetAccess(s.white, s.active);
        AdapterValues before = Adapter();
        Receive(s.frame);
        ExpectChanges(before, Adapter(), s.changes);
    }
    // Our end of a session: a PADT sent, the session down; and what went out
    // on the wire counts as sent.
    AdapterValues before = Adapter();
    {
        std::lock_guard guard(protocolLock);
        ASSERT_TRUE(PppoeSessionEnd(0));
    }
    ExpectChanges(before, Adapter(), {{kPadtSent, 1}, {kSessionsDown, 1}, {kFramesSent, 1}}, {});
    EXPECT_GE(Adapter().v[kFramesSent], 6u) << "two PADO, two PADS, link frames, a PADT";
    DECT_ADAPTER_COUNTERS named{};
    ASSERT_GT(DectGetAdapterCounters(0, &named, sizeof named), 0);
    EXPECT_EQ(std::string(named.name), name_);
}

TEST_F(CountersTest, AChannelCountsItsTerminalsBytesAndRejectsAndStartsAfreshWithTheNextSession) {
    ASSERT_EQ(DectOpen(0), 0);
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    // The module completes the link (RR response, F = 1, N(R) 1).
    Receive(Session({0x03, (1 << 1) | 1, 0x01}));
    Receive(Session({0x01, 1 << 1, 0 << 1, 'h', 'i'}));  // I-frame 0 with two bytes
    EXPECT_EQ(DectWrite(0, "abc", 3), 3);
    {
        std::lock_guard guard(protocolLock);
        ChanTxPump(0);
    }
    Receive(Session({0x01, 1 << 1, 5 << 1, 'x'}));  // out of sequence: we ask again
    Receive(Session({0x03, 1 << 1, 0x09}));         // the module asks again from our frame 1
    DECT_CHANNEL_COUNTERS c = Channel(0);
    EXPECT_EQ(c.bytesFromTerminal, 2u);
    EXPECT_EQ(c.bytesToTerminal, 3u);
    EXPECT_EQ(c.rejectsSent, 1u);
    EXPECT_EQ(c.rejectsReceived, 1u);
    // Our I-frames from 1 on went again: the connection's own first message
    // (sent when the link came up) and the bytes.
    EXPECT_EQ(c.retransmissions, 2u);

    Receive(wire::Pppoe(near_, far_, 0x8863, 0xA7, 1, {}));  // the module leaves
    EXPECT_EQ(Channel(0).bytesFromTerminal, 2u) << "kept while nobody is on the channel";
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    c = Channel(0);
    EXPECT_EQ(c.bytesFromTerminal + c.bytesToTerminal + c.rejectsSent + c.rejectsReceived + c.retransmissions, 0u);
    EXPECT_EQ(DectClose(0), 0);
}

TEST_F(CountersTest, APeerCountsAsRecordedOnceWhenItsValueIsWritten) {
    AccessListStopRecorder();  // records are written at once
    const uint8_t peer[6] = {0x02, 0x5C, 0x19, 0xC0, 0x00, 0x07};
    uint64_t before = LibraryCount(kPeersRecorded);
    EXPECT_TRUE(AccessListCheck(peer));
    EXPECT_EQ(LibraryCount(kPeersRecorded), before + 1);
    EXPECT_TRUE(AccessListCheck(peer));
    EXPECT_EQ(LibraryCount(kPeersRecorded), before + 1) << "a peer already there is not recorded again";
}

// The calls themselves, with the library started and stopped.
class CounterCalls : public testing::Test {
  protected:
    void TearDown() override {
        while (ProtocolThreadRunning()) DectDestroy();
        EXPECT_EQ(PoolGetStats().blocksHeld, 0u) << "a pool block leaked";
    }
};

TEST_F(CounterCalls, RecordsAreFilledUpToTheCallersSizeAndBadArgumentsGetMinusOne) {
    DECT_COUNTERS lib{};
    EXPECT_EQ(DectGetCounters(&lib, sizeof lib), -1) << "not started";
    char* none[] = {nullptr};
    ASSERT_EQ(DectInit(0, none), 0);
    ASSERT_EQ(DectGetCounters(&lib, sizeof lib), static_cast<int32_t>(sizeof lib));
    EXPECT_EQ(lib.adapters, 0);
    EXPECT_EQ(lib.poolBytesSize, kPoolArenaSize);
    EXPECT_GE(lib.poolBytesPeak, lib.poolBytesInUse);

    // The pool's use and peak follow what is held.
    void* block = PoolAlloc(1000);
    ASSERT_NE(block, nullptr);
    DECT_COUNTERS held{};
    ASSERT_GT(DectGetCounters(&held, sizeof held), 0);
    EXPECT_EQ(held.poolBytesInUse, lib.poolBytesInUse + PoolBlockBytes(1000));
    EXPECT_GE(held.poolBytesPeak, held.poolBytesInUse);
    PoolRelease(block);
    DECT_COUNTERS after{};
    ASSERT_GT(DectGetCounters(&after, sizeof after), 0);
    EXPECT_EQ(after.poolBytesInUse, lib.poolBytesInUse);
    EXPECT_EQ(after.poolBytesPeak, held.poolBytesPeak) << "the peak stays";

    // A shorter record (an older caller) gets its part only.
    unsigned char part[12];
    memset(part, 0xEE, sizeof part);
    EXPECT_EQ(DectGetCounters(reinterpret_cast<DECT_COUNTERS*>(part), 8), 8);
    EXPECT_EQ(part[8], 0xEE) << "nothing past the size given";

    DECT_ADAPTER_COUNTERS a{};
    DECT_CHANNEL_COUNTERS c{};
    EXPECT_EQ(DectGetAdapterCounters(0, &a, sizeof a), -1) << "no adapter";
    EXPECT_EQ(DectGetAdapterCounters(-1, &a, sizeof a), -1);
    EXPECT_EQ(DectGetChannelCounters(255, &c, sizeof c), -1);
    EXPECT_EQ(DectGetChannelCounters(-1, &c, sizeof c), -1);
    EXPECT_EQ(DectGetChannelCounters(254, &c, sizeof c), static_cast<int32_t>(sizeof c));
    EXPECT_EQ(DectGetChannelCounters(0, nullptr, sizeof c), -1);
    EXPECT_EQ(DectGetChannelCounters(0, &c, 0), -1);
    EXPECT_EQ(DectGetCounters(nullptr, sizeof lib), -1);
}

}  // namespace
}  // namespace radiolan
