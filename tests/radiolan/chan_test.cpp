// The channel layer and the event queue, driven directly (no protocol
// thread): events are dispatched by the test with ChanDispatchEvents.
#include "chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn.h"
#include "eth.h"
#include "frame.h"
#include "lap.h"
#include "library_state.h"
#include "platform/tick.h"
#include "pppoe.h"
#include "support/logcapture.h"
#include "timer.h"
#include "wire.h"

namespace {

using namespace radiolan;
using wire::operator+;

struct Seen {
    int channel;
    int event;
    int32_t a;
    std::vector<uint8_t> b;
};
std::vector<Seen> g_seen;
int32_t (*g_inside)(int32_t channel) = nullptr;  // runs inside the callback

int32_t Record(int32_t channel, int32_t, int32_t event, void* p1, void* p2) {
    Seen s{channel, event, p1 != nullptr ? *static_cast<int32_t*>(p1) : -1, {}};
    if (event == CONN_STATUS_IND && p2 != nullptr)
        s.b.assign(static_cast<uint8_t*>(p2), static_cast<uint8_t*>(p2) + 10);
    if (event == PPPOE_CONN_STATUS_IND && p2 != nullptr)  // the MAC
        s.b.assign(static_cast<uint8_t*>(p2), static_cast<uint8_t*>(p2) + 6);
    g_seen.push_back(s);
    if (g_inside != nullptr) g_inside(channel);
    return 0;
}

// Frames sent on the test's virtual adapters, whole, with the adapter's index.
struct SentFrame {
    int adapter;
    wire::Bytes bytes;
};
std::vector<SentFrame> g_wire;
int CaptureFrame(void* adapter, const uint8_t* frame, int length) {
    g_wire.push_back({static_cast<int>(reinterpret_cast<intptr_t>(adapter)), wire::Bytes(frame, frame + length)});
    return length;
}

class ChanTest : public testsupport::LibraryState {
  protected:
    void SetUp() override {
        LibraryState::SetUp();
        g_seen.clear();
        g_wire.clear();
        g_inside = nullptr;
        ChanSetCallback(Record);
    }
    void TearDown() override {
        LibraryState::TearDown();
        plat::SetTickCountOffset(0);
    }
    // Virtual time: moves the tick forward by `ms` (the real clock runs on
    // as well, but only by the few milliseconds a test takes).
    void Jump(uint32_t ms) {
        offset_ += ms;
        plat::SetTickCountOffset(offset_);
    }
    // Puts the tick `ms` before its 32-bit wrap.
    void NearWrap(uint32_t ms) {
        plat::SetTickCountOffset(0);
        offset_ = 0xFFFFFFFFu - plat::GetTickCount() - ms + 1;
        plat::SetTickCountOffset(offset_);
    }
    // A frame of n bytes from the link layer for the channel.
    bool Frame(int channel, size_t n, char fill = 'x') {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(n));
        memset(MsgBufData(b), fill, n);
        bool r = ChanRxInd(channel, b);
        MsgBufFree(b);
        return r;
    }
    // A terminal connection on `channel` whose link is established.
    LapLink* Connect(int channel, int adapter = 0) {
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 1}, peer[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(2 + channel)};
        while (EthCount() <= adapter) {
            uint8_t own[6] = {2, 0, 0, 0, 1, static_cast<uint8_t>(EthCount())};
            EthOpenVirtual("v", EthCount() == 0 ? mac : own, CaptureFrame,
                           reinterpret_cast<void*>(static_cast<intptr_t>(EthCount())));
        }
        // Slots below the channel are taken for a moment, so the session gets its slot.
        std::vector<PppoeSession*> fillers;
        PppoeSession* s = nullptr;
        while ((s = PppoeSessionCreate(peer, static_cast<uint16_t>(channel + 1))) != nullptr && s->index != channel)
            fillers.push_back(s);
        for (PppoeSession* f : fillers) PppoeSessionFree(f);
        EXPECT_NE(s, nullptr);
        s->adapter = static_cast<uint16_t>(adapter);
        uint8_t ipui[10];
        PppoeIpuiFromMac(peer, ipui);
        ConCtx* ctx = ConAlloc(channel, 0, ipui, ConnStack::Client);
        SchedulerAdvance(0);
        return reinterpret_cast<LapLink*>(ctx->layer.lower);
    }
    // As Connect, with the link established by the module's first frame.
    LapLink* Established(int channel) {
        LapLink* link = Connect(channel);
        (void)Feed(link, {0x83, 0x01, 0x00});  // I command, P = 1, New Link Flag
        EXPECT_EQ(link->flags & kLapNotEstablished, 0);
        g_wire.clear();
        return link;
    }
    // A link-layer frame (without the link byte) arriving on the link.
    RxResult Feed(LapLink* link, const wire::Bytes& frame) {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(frame.size()));
        memcpy(MsgBufData(b), frame.data(), frame.size());
        b->session = link->port;
        return LapReceive(link, b);
    }
    // Information bytes of the I-frames sent since the last call.
    size_t SentInformation() {
        size_t n = 0;
        for (const SentFrame& f : g_wire) {
            if (wire::EtherType(f.bytes) == 0x8864 && f.bytes.size() > 24 && (f.bytes[23] & 1) == 0)
                n += f.bytes.size() - 24;
        }
        g_wire.clear();
        return n;
    }
    // The discovery frames sent since the last call.
    std::vector<SentFrame> SentDiscovery() {
        std::vector<SentFrame> out;
        for (const SentFrame& f : g_wire) {
            if (wire::EtherType(f.bytes) == 0x8863) out.push_back(f);
        }
        g_wire.clear();
        return out;
    }
    testsupport::LogCapture log_;
    uint32_t offset_ = 0;
};

TEST_F(ChanTest, TransmitQueueTakesAtMost12048Bytes) {
    ASSERT_EQ(DectOpen(3), 0);
    EXPECT_EQ(DectGetTxFree(3), 12048);
    std::string data(20000, 'a');
    EXPECT_EQ(DectWrite(3, data.data(), 1), 1);
    EXPECT_EQ(DectGetTxFree(3), 12047);
    EXPECT_EQ(DectWrite(3, data.data(), 20000), 12047);
    EXPECT_EQ(DectGetTxFree(3), 0);
    EXPECT_EQ(DectWrite(3, data.data(), 10), 0);
    EXPECT_EQ(DectGetTxPending(3), 12048) << "no connection: the link layer holds nothing";
    EXPECT_EQ(DectWrite(255, data.data(), 1), -1);
    EXPECT_NE(log_.WaitFor("<ERROR> ChanWrite(): Invalid channel 255!\n", 0), -1);
    std::string config(256, 'c');
    ASSERT_EQ(DectOpenControl("2", 0, 0), 130);
    EXPECT_EQ(DectWrite(130, config.data(), 256), -1);
    EXPECT_NE(log_.WaitFor("ChanWrite(130): Config command too long. Length=256, max supported length=255\n", 0), -1);
}

TEST_F(ChanTest, KeepaliveTimeoutAndEchoInterval) {
    struct Case {
        int32_t requested, timeout;
        uint32_t interval;
    };
    const Case cases[] = {{1000, 6500, 2000},   {-5, 6500, 2000}, {6500, 6500, 2000},  {10000, 10000, 2000},
                          {10001, 10001, 5000}, {0, 0, 2000},     {60000, 60000, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(DectSetKeepaliveTimeout(7, c.requested), 0);
        EXPECT_EQ(ChanGet(7)->keepaliveTimeout, c.timeout);
        EXPECT_EQ(ChanGet(7)->echoInterval, c.interval);
    }
    EXPECT_EQ(DectSetKeepaliveTimeout(-1, 1000), 1);
    EXPECT_NE(log_.WaitFor("<ERROR> ChanSetKeepaliveTimeout(): Invalid channel -1!\n", 0), -1);
}

TEST_F(ChanTest, ReceiverReadyIsThrottledToOnceInTwoSeconds) {
    // Once at an ordinary tick, once with the tick wrapping in between.
    const uint32_t beforeWrap[] = {0, 1000};
    for (uint32_t wrapIn : beforeWrap) {
        SCOPED_TRACE(wrapIn);
        if (wrapIn != 0) NearWrap(wrapIn);
        ASSERT_EQ(DectOpen(0), 0);
        LapLink* link = ConnLink(0) != nullptr ? ConnLink(0) : Connect(0);
        ASSERT_TRUE(Frame(0, 10));
        ASSERT_TRUE(Frame(0, 10));
        char buf[64];
        link->flags |= kLapOwnBusy;
        EXPECT_EQ(DectRead(0, buf, 15), 15);  // leaves data: the next ready waits two seconds
        EXPECT_EQ(DectRead(0, buf, 64), 5);   // empties the queue within the two seconds: no ready
        EXPECT_NE(link->flags & kLapOwnBusy, 0);
        Jump(1900);
        EXPECT_EQ(DectRead(0, buf, 64), 0);
        EXPECT_NE(link->flags & kLapOwnBusy, 0) << "not yet";
        Jump(200);
        EXPECT_EQ(DectRead(0, buf, 64), 0);  // empty, and the time has come
        EXPECT_EQ(link->flags & kLapOwnBusy, 0) << "the link layer got LAP_RX_READY_REQ";
        ASSERT_EQ(DectClose(0), 0);
    }
}

TEST_F(ChanTest, DataAndTransmitReadyIndicationsComeAgainAfterEachDelivery) {
    ASSERT_EQ(DectOpen(4), 0);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Frame(4, 2));
        ChanTxWindowInd(4);  // the link layer has room again
        ChanDispatchEvents();
        ASSERT_EQ(g_seen.size(), static_cast<size_t>(2 * round))
            << "a new frame after a delivered DATA_IND raises another";
        EXPECT_EQ(g_seen[g_seen.size() - 2].event, DATA_IND);
        EXPECT_EQ(g_seen[g_seen.size() - 2].a, 2 * round) << "nothing was read meanwhile";
        EXPECT_EQ(g_seen.back().event, TX_READY_IND);
    }
}

TEST_F(ChanTest, DataIndicationsMergeAndCountAtDelivery) {
    ASSERT_EQ(DectOpen(5), 0);
    ASSERT_TRUE(Frame(5, 7));
    ASSERT_TRUE(Frame(5, 9));
    EXPECT_EQ(EventsQueued(), 1) << "merged";
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, DATA_IND);
    EXPECT_EQ(g_seen[0].a, 16) << "both frames' bytes";

    // Data read before the delivery: the indication is dropped.
    ASSERT_TRUE(Frame(5, 3));
    char buf[64];
    EXPECT_EQ(DectRead(5, buf, sizeof buf), 19);
    ChanDispatchEvents();
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(DectGetBytesAvail(5), 0);
    EXPECT_FALSE(Frame(6, 3)) << "a closed channel refuses data";
}

TEST_F(ChanTest, EleventhWaitingEventIsLostWithItsLine) {
    ASSERT_EQ(DectOpen(9), 0);
    for (int i = 0; i < 11; ++i) ChanConnStatusInd(9, i % 2);
    EXPECT_EQ(log_.Matching("<ERROR> Maximum number of events exceeded! Please increase timer interval!\n").size(), 1u);
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g_seen[static_cast<size_t>(i)].a, i % 2) << "in the order raised";
}

TEST_F(ChanTest, CloseDropsQueuedEventsAndReturnsTheirRecords) {
    ASSERT_EQ(DectOpen(11), 0);
    ASSERT_EQ(DectOpen(12), 0);
    ChanConnStatusInd(11, 1);
    ChanLineStatusInd(11, 4);
    ChanConnStatusInd(12, 1);
    ASSERT_TRUE(Frame(11, 4));
    uint32_t held = PoolGetStats().blocksHeld;
    ASSERT_EQ(DectClose(11), 0);
    EXPECT_LT(PoolGetStats().blocksHeld, held) << "event records and queued data went back";
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].channel, 12);
}

TEST_F(ChanTest, ClosingChannel254ReleasesQueuedOffersSoDiscoveryGoesOn) {
    const uint8_t own[6] = {2, 0, 0, 0, 0, 1};
    EthOpenVirtual("v0", own, CaptureFrame, nullptr);
    const wire::Mac us = {2, 0, 0, 0, 0, 1}, ac = {2, 0, 0, 0, 0, 0x33};
    const wire::Bytes pado =
        wire::Pppoe(us, ac, 0x8863, 0x07, 0, wire::Tag(0x0102, "Some_AC") + wire::Tag(0x0101, "QUAY_SERVICE"));
    // More rounds than offers may wait at once.
    for (int round = 0; round < 2 * kMaxPendingOffers; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(DectOpen(254), 0);
        EXPECT_EQ(PppoeProcessFrame(0, pado.data(), static_cast<int>(pado.size())), nullptr);
        ASSERT_EQ(EventsQueued(), 1) << "the offer waits for delivery";
        ASSERT_EQ(DectClose(254), 0);
        EXPECT_EQ(PppoePendingOffers(), 0) << "the purged event gave its offer back";
    }
    EXPECT_TRUE(log_.Matching("too many pending offers").empty());
    ASSERT_EQ(DectOpen(254), 0);
    EXPECT_EQ(PppoeProcessFrame(0, pado.data(), static_cast<int>(pado.size())), nullptr);
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, PPPOE_OFFER_IND);

    // A saved link state held by a queued event goes back to the pool as well.
    uint32_t held = PoolGetStats().blocksHeld;
    void* block = PoolAlloc(40);
    ASSERT_TRUE(AddEvent(254, LAP_STATE_IND, PoolOffset(block), nullptr));
    ASSERT_EQ(DectClose(254), 0);
    EXPECT_EQ(PoolGetStats().blocksHeld, held);
}

TEST_F(ChanTest, AnEventThatCannotBeQueuedReleasesTheObjectItWasGiven) {
    ASSERT_EQ(DectOpen(30), 0);
    const uint32_t held = PoolGetStats().blocksHeld;
    EXPECT_FALSE(AddEvent(kChannels, LAP_STATE_IND, PoolOffset(PoolAlloc(40)), nullptr)) << "no such channel";
    EXPECT_EQ(PoolGetStats().blocksHeld, held);
    for (int i = 0; i < kMaxEventsPerChannel; ++i) ASSERT_TRUE(AddEvent(30, LINE_STATUS_IND, 1, nullptr));
    EXPECT_FALSE(AddEvent(30, LAP_STATE_IND, PoolOffset(PoolAlloc(40)), nullptr)) << "the channel's events are full";
    EXPECT_EQ(PoolGetStats().blocksHeld, held + kMaxEventsPerChannel) << "only the queued events are held";
    ASSERT_EQ(DectClose(30), 0);
    EXPECT_EQ(PoolGetStats().blocksHeld, held);
}

TEST_F(ChanTest, CallbackMayReadWriteAndCloseItsChannel) {
    ASSERT_EQ(DectOpen(20), 0);
    ASSERT_TRUE(Frame(20, 5));
    g_inside = [](int32_t channel) -> int32_t {
        char buf[16];
        if (DectRead(channel, buf, sizeof buf) != 5) return -1;
        if (DectWrite(channel, "reply", 5) != 5) return -1;
        return DectClose(channel);
    };
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_FALSE(ChanIsOpen(20));
    g_inside = nullptr;
}

TEST_F(ChanTest, DispatchDeliversOnlyWhatWasQueuedWhenItBegan) {
    ASSERT_EQ(DectOpen(30), 0);
    ChanConnStatusInd(30, 1);
    g_inside = [](int32_t channel) -> int32_t {
        ChanLineStatusInd(channel, 7);  // raised during delivery
        return 0;
    };
    ChanDispatchEvents();
    EXPECT_EQ(g_seen.size(), 1u);
    g_inside = nullptr;
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, LINE_STATUS_IND);
    EXPECT_EQ(g_seen[1].a, 7);
}

TEST_F(ChanTest, OffersGoToChannel254AndEchoRepliesResetTheKeepalive) {
    auto offer = [](const char* service, const std::vector<uint8_t>& tags) {
        auto* o =
            static_cast<PppoeOffer*>(PoolAlloc(static_cast<uint32_t>(offsetof(PppoeOffer, tags) + 1 + tags.size())));
        memset(o, 0, offsetof(PppoeOffer, tags));
        strcpy(o->acName, "Tarnwick_AC");
        strcpy(o->serviceName, service);
        o->tagLength[0] = static_cast<uint8_t>(tags.size());
        if (!tags.empty()) memcpy(o->tags, tags.data(), tags.size());
        return o;
    };
    ChanPppoeOfferInd(offer("QUAY_SERVICE", {}));
    EXPECT_NE(log_.WaitFor("ChanPppoeOfferInd(): Discarding eventPppoeOfferInd for channel 254 - NOT OPENED!", 0), -1);
    ASSERT_EQ(DectOpen(254), 0);
    ChanPppoeOfferInd(offer("QUAY_SERVICE", {}));
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, PPPOE_OFFER_IND);
    EXPECT_EQ(g_seen[0].channel, 254);

    ChanGet(40)->echoOutstanding = 1;
    ChanPppoeOfferInd(offer("CORDFREE_ECHO", {0x01, 0x03, 0x00, 0x04, 40, 0, 0, 0}));
    EXPECT_EQ(ChanGet(40)->echoOutstanding, 0u);
    EXPECT_NE(log_.WaitFor("ChanPppoeOfferInd(40): Reset keepalive\n", 0), -1);
    ChanGet(41)->echoOutstanding = 1;
    ChanPppoeOfferInd(offer("CORDFREE_ECHO", {0x01, 0x03, 0x00, 0x04, 0x2C, 0x01, 0, 0}));  // channel 300
    EXPECT_EQ(ChanGet(41)->echoOutstanding, 1u);
    ChanDispatchEvents();
    EXPECT_EQ(g_seen.size(), 1u) << "an echo reply is no event";
    EXPECT_EQ(PppoePendingOffers(), 0);
}

}  // namespace

namespace {

TEST_F(ChanTest, PumpHandsAtMost10000BytesASecondToTheLinkLayer) {
    // Virtual time; once at an ordinary tick and once across the tick's wrap.
    const uint32_t beforeWrap[] = {0, 300};
    for (uint32_t wrapIn : beforeWrap) {
        SCOPED_TRACE(wrapIn);
        if (wrapIn != 0) NearWrap(wrapIn);
        ASSERT_EQ(DectOpen(6), 0);
        LapLink* link = ConnLink(6) != nullptr ? ConnLink(6) : Established(6);
        std::string data(kQueueBlocks * kBlockSize, 'w');
        ASSERT_EQ(DectWrite(6, data.data(), static_cast<int32_t>(data.size())), 12048);
        // The module acknowledges at once; whatever the window allows goes.
        auto drain = [&] {
            size_t n = 0;
            for (int i = 0; i < 100; ++i) {
                ChanTxPump(6);
                n += SentInformation();
                (void)Feed(link, {0x01, static_cast<uint8_t>(link->vs << 1), 0x01});  // RR response, N(R) = V(S)
            }
            return n;
        };
        EXPECT_EQ(drain(), 40u * 251u) << "forty blocks reach 10000 bytes";
        Jump(600);
        EXPECT_EQ(drain(), 0u) << "the rest waits for the next second";
        Jump(500);
        EXPECT_EQ(drain(), 12048u - 40u * 251u);
        ASSERT_EQ(DectClose(6), 0);
    }
}

// A writer that found the transmit queue full can wait for TX_READY_IND:
// it comes when the pump frees room, also on the protocol thread's pass
// that opens the next second's 10000 bytes, which no acknowledgement
// announces.
TEST_F(ChanTest, AWriterThatFoundTheQueueFullHearsWhenThePumpFreesRoom) {
    struct Case {
        const char* name;
        bool shortWrite;  // the writer learns of the full queue from DectWrite, else from DectGetTxFree
    };
    const Case cases[] = {{"short write", true}, {"no room", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(DectOpen(6), 0);
        LapLink* link = ConnLink(6) != nullptr ? ConnLink(6) : Established(6);
        std::string data(kQueueBlocks * kBlockSize, 'w');
        ASSERT_EQ(DectWrite(6, data.data(), static_cast<int32_t>(data.size())), 12048);
        for (int i = 0; i < 100; ++i) {  // this second's 10000 bytes go, acknowledged at once
            ChanTxPump(6);
            (void)Feed(link, {0x01, static_cast<uint8_t>(link->vs << 1), 0x01});
        }
        int32_t room = DectGetTxFree(6);
        ASSERT_GT(room, 0);
        if (c.shortWrite) {
            ASSERT_EQ(DectWrite(6, data.data(), room + 100), room);
        } else {
            ASSERT_EQ(DectWrite(6, data.data(), room), room);
            ASSERT_EQ(DectGetTxFree(6), 0);
        }
        ChanDispatchEvents();
        g_seen.clear();
        ChanTxPump(6);
        ChanDispatchEvents();
        EXPECT_TRUE(g_seen.empty()) << "nothing was freed within the second";

        Jump(1100);
        ChanTxPumpAt(6, plat::GetTickCount());  // the protocol thread's pass
        EXPECT_GT(DectGetTxFree(6), 0);
        ChanDispatchEvents();
        ASSERT_EQ(g_seen.size(), 1u) << "the pass freed room: the writer is told";
        EXPECT_EQ(g_seen[0].channel, 6);
        EXPECT_EQ(g_seen[0].event, TX_READY_IND);
        ASSERT_EQ(DectClose(6), 0);
        g_seen.clear();
    }
}

TEST_F(ChanTest, KeepaliveEchoesEveryTwoSecondsAndDropsASilentModule) {
    struct Case {
        const char* label;
        int replyAt;  // ms after connecting when the module answers an echo, -1 never
        int droppedAt;
    };
    const Case cases[] = {{"silent module", -1, 6500}, {"one answer, then silence", 3000, 9500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(DectOpen(2), 0);  // keepalive 6500 ms, echo every 2000 ms
        Connect(2);
        ChanPppoeConnStatusInd(2, 1);
        SentDiscovery();
        int now = 0;
        auto runTo = [&](int ms) {
            Jump(static_cast<uint32_t>(ms - now));
            now = ms;
            CheckKeepalive(2);
        };
        std::vector<int> echoes;
        for (int t = 100; t < c.droppedAt - 100; t += 100) {
            runTo(t);
            for (const SentFrame& f : SentDiscovery()) {
                ASSERT_EQ(wire::Code(f.bytes), 0x09);
                EXPECT_EQ(wire::TagValue(f.bytes, 0x0101), "CORDFREE_ECHO");
                EXPECT_EQ(wire::TagValue(f.bytes, 0x0103), std::string("\x02\0\0\0", 4))
                    << "the channel, little-endian";
                echoes.push_back(t);
            }
            if (t == c.replyAt) {
                auto* o = static_cast<PppoeOffer*>(PoolAlloc(offsetof(PppoeOffer, tags) + 8));
                memset(o, 0, offsetof(PppoeOffer, tags));
                strcpy(o->serviceName, "CORDFREE_ECHO");
                o->tagLength[0] = 8;
                const uint8_t uniq[8] = {0x01, 0x03, 0x00, 0x04, 2, 0, 0, 0};
                memcpy(o->tags, uniq, 8);
                ChanPppoeOfferInd(o);
            }
            ASSERT_EQ(DectGetConnStatus(2), 1) << "at " << t << " ms";
        }
        runTo(c.droppedAt - 50);
        ASSERT_EQ(DectGetConnStatus(2), 1);
        ASSERT_FALSE(echoes.empty());
        EXPECT_EQ(echoes[0], 2000);
        for (size_t i = 1; i < echoes.size(); ++i) {
            if (echoes[i - 1] < c.replyAt && echoes[i] > c.replyAt) continue;
            EXPECT_EQ(echoes[i] - echoes[i - 1], 2000);
        }
        runTo(c.droppedAt);
        EXPECT_EQ(DectGetConnStatus(2), 0);
        EXPECT_EQ(log_.Matching("<ERROR> CheckKeepalive(): Disconnecting channel 2 due to keepalive-timeout!\n").size(),
                  1u);
        auto ended = SentDiscovery();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(wire::Code(ended[0].bytes), 0xA7) << "a PADT for the session";
        EXPECT_EQ(PppoeSessionsInUse(), 0);
        ASSERT_EQ(DectClose(2), 0);
        log_.Clear();
    }
}

}  // namespace

namespace {

TEST_F(ChanTest, WritesToAChannelThatIsNotOpenAreRefused) {
    uint32_t held = PoolGetStats().blocksHeld;
    EXPECT_EQ(DectWrite(7, "abc", 3), -1) << "never opened";
    ASSERT_EQ(DectOpen(7), 0);
    ASSERT_EQ(DectClose(7), 0);
    std::string data(20000, 'z');
    EXPECT_EQ(DectWrite(7, data.data(), static_cast<int32_t>(data.size())), -1) << "closed";
    EXPECT_EQ(DectGetTxPending(7), 0);
    EXPECT_EQ(PoolGetStats().blocksHeld, held) << "nothing was queued";
}

// Bytes written while the link is not up yet wait for it without the
// protocol thread being asked to step again at once (it would spin until
// the link comes up), and leave as soon as it is up.
TEST_F(ChanTest, AQueueTheLinkRefusesWaitsForTheLinkWithoutAStepAtOnce) {
    ASSERT_EQ(DectOpen(4), 0);
    LapLink* link = Connect(4);
    ASSERT_NE(link->flags & kLapNotEstablished, 0);
    ASSERT_EQ(DectWrite(4, "abc", 3), 3);
    ChanDispatchEvents();
    EXPECT_NE(ChanHorizon(plat::GetTickCount()), 0) << "the refused queue asks for a step at once";
    EXPECT_EQ(DectGetTxPending(4), 3);

    (void)Feed(link, {0x83, 0x01, 0x00});  // the module's first frame establishes the link
    g_wire.clear();
    ChanTxPump(4);
    EXPECT_EQ(SentInformation(), 3u);
    EXPECT_EQ(ByteQueueBytes(&ChanGet(4)->tx), 0) << "all of it went to the link";
}

// A writer does not sleep on protocolLock while the protocol thread's pass
// holds it: the bytes are queued, the call returns, and the next pass sends
// them.
TEST_F(ChanTest, AWriteWhileAPassHoldsTheLockReturnsAtOnceAndTheNextPassSendsIt) {
    ASSERT_EQ(DectOpen(4), 0);
    Established(4);
    // The holder lets go when told, or after 2 s (a write that waits for
    // the lock then fails the test instead of hanging it).
    std::mutex m;
    std::condition_variable changed;
    bool held = false, release = false;
    std::atomic<bool> released{false};
    std::thread pass([&] {
        plat::Guard guard(protocolLock);
        std::unique_lock lock(m);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return release; });
        released = true;
    });
    {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return held; });
    }
    g_wire.clear();
    EXPECT_EQ(DectWrite(4, "abc", 3), 3);
    EXPECT_FALSE(released) << "the write waited for the lock";
    {
        std::lock_guard lock(m);
        release = true;
    }
    changed.notify_all();
    pass.join();
    EXPECT_EQ(SentInformation(), 0u) << "nothing went while the lock was held";
    EXPECT_EQ(ByteQueueBytes(&ChanGet(4)->tx), 3) << "the bytes wait in the queue";
    ChanTxPump(4);  // the next pass
    EXPECT_EQ(SentInformation(), 3u);
}

TEST_F(ChanTest, KeepaliveEchoLeavesOnTheSessionsAdapter) {
    ASSERT_EQ(DectOpen(3), 0);
    Connect(3, 1);  // session 3 runs on adapter 1
    ChanPppoeConnStatusInd(3, 1);
    SentDiscovery();
    Jump(2100);
    CheckKeepalive(3);
    auto sent = SentDiscovery();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].adapter, 1);
    EXPECT_EQ(wire::TagValue(sent[0].bytes, 0x0101), "CORDFREE_ECHO");
}

TEST_F(ChanTest, KeepaliveTimeoutWithoutAConnectionEndsTheSessionOnce) {
    // A session of the configuration service has no connection context.
    ASSERT_EQ(DectOpen(5), 0);
    const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, module[6] = {2, 0, 0, 0, 0, 0x55};
    EthOpenVirtual("v0", own, CaptureFrame, nullptr);
    std::vector<PppoeSession*> fillers;
    PppoeSession* s = nullptr;
    while ((s = PppoeSessionCreate(module, 0)) != nullptr && s->index != 5) fillers.push_back(s);
    for (PppoeSession* f : fillers) PppoeSessionFree(f);
    ASSERT_NE(s, nullptr);
    s->service = kServiceConfig;
    PppoeConnectInd(s, PppoeRole::Concentrator);
    ASSERT_EQ(DectGetConnStatus(5), 1);
    ChanDispatchEvents();
    g_seen.clear();
    SentDiscovery();
    for (int t = 100; t <= 10000; t += 100) {
        Jump(100);
        CheckKeepalive(5);
    }
    EXPECT_EQ(log_.Matching("<ERROR> CheckKeepalive(): Disconnecting channel 5 due to keepalive-timeout!\n").size(),
              1u);
    EXPECT_EQ(DectGetConnStatus(5), 0);
    EXPECT_EQ(PppoeSessionsInUse(), 0) << "the slot is free again";
    int padts = 0;
    for (const SentFrame& f : SentDiscovery()) padts += wire::Code(f.bytes) == 0xA7 && wire::SessionId(f.bytes) == 6;
    EXPECT_EQ(padts, 1);
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, PPPOE_CONN_STATUS_IND);
    EXPECT_EQ(g_seen[0].a, 0) << "reported down";
}

// A terminal that connects while the client is still opening its channels:
// its indication found the channel closed and was dropped, so the channel's
// opening announces the session, once.
TEST_F(ChanTest, OpeningAChannelWhoseSessionCameUpWhileItWasClosedAnnouncesTheSession) {
    const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, module[6] = {2, 0, 0, 0, 0, 0x56};
    EthOpenVirtual("v0", own, CaptureFrame, nullptr);
    PppoeSession* s = PppoeSessionCreate(module, 0);
    ASSERT_NE(s, nullptr);
    const int channel = s->index;
    PppoeConnectInd(s, PppoeRole::Concentrator);
    ASSERT_EQ(DectGetConnStatus(channel), 1);
    ChanDispatchEvents();
    EXPECT_TRUE(g_seen.empty()) << "the channel was closed";

    ASSERT_EQ(DectOpen(channel), 0);
    ASSERT_EQ(DectOpen(channel), 0);  // open already: nothing more
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].channel, channel);
    EXPECT_EQ(g_seen[0].event, PPPOE_CONN_STATUS_IND);
    EXPECT_EQ(g_seen[0].a, 1) << "reported up";
    EXPECT_EQ(g_seen[0].b, std::vector<uint8_t>(module, module + 6));

    // A channel opened with no session up hears nothing.
    g_seen.clear();
    ASSERT_EQ(DectOpen(channel + 1), 0);
    ChanDispatchEvents();
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(ChanTest, AnOfferIsReportedAddedOnlyWhenItsEventIsQueued) {
    ASSERT_EQ(DectOpen(254), 0);
    auto offer = [] {
        auto* o = static_cast<PppoeOffer*>(PoolAlloc(offsetof(PppoeOffer, tags) + 1));
        memset(o, 0, offsetof(PppoeOffer, tags) + 1);
        strcpy(o->serviceName, "QUAY_SERVICE");
        return o;
    };
    // An offer that cannot take one more holder.
    PppoeOffer* full = offer();
    for (int i = 0; i < 31; ++i) ASSERT_NE(PoolAddRef(full), nullptr);
    ChanPppoeOfferInd(full);  // consumes one reference
    EXPECT_EQ(EventsQueued(), 0);
    EXPECT_TRUE(log_.Matching("Added eventPppoeOfferInd").empty()) << log_.All();
    PoolReleaseAll(full);

    // A channel whose ten event places are taken.
    for (int i = 0; i < kMaxEventsPerChannel; ++i) ChanLineStatusInd(254, i);
    ChanPppoeOfferInd(offer());
    EXPECT_TRUE(log_.Matching("Added eventPppoeOfferInd").empty());
    EXPECT_EQ(PppoePendingOffers(), 0);
    ChanDispatchEvents();
    ChanPppoeOfferInd(offer());
    EXPECT_EQ(log_.Matching("ChanPppoeOfferInd(): Added eventPppoeOfferInd for channel 254!").size(), 1u);
}

}  // namespace

namespace {

TEST_F(ChanTest, FramesAndMessagesReachOnlyConnectionsOfTheirOwnSession) {
    Established(0);
    LapLink* other = Established(1);
    ASSERT_EQ(DectOpen(0), 0);
    ASSERT_EQ(DectOpen(1), 0);
    ASSERT_EQ(DectWrite(1, "mine", 4), 4);
    ASSERT_EQ(PtrRingCount(other->window), 2) << "its line status request and the data wait for acknowledgement";
    auto fromSession = [](int session, const wire::Bytes& payload) {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(payload.size()));
        memcpy(MsgBufData(b), payload.data(), payload.size());
        b->session = static_cast<uint32_t>(session);
        FrameDispatch(b);
    };
    // Session 0 names connection 1 in its link byte or in a network message.
    const wire::Bytes hostile[] = {
        {0x02, 0x03, 0x00, 0x02, 'X'},  // I-frame command, N(S) 1
        {0x02, 0x01, 0x04, 0x01},       // RR response acknowledging channel 1's frames
        {0x02, 0x03, 0x04, 0x09},       // REJ
        {0x01, 0x03, 0x02, 0x01},       // DISCONNECT_IND for connection index 1
    };
    for (const wire::Bytes& p : hostile) fromSession(0, p);
    EXPECT_EQ(DectGetBytesAvail(1), 0) << "nothing reached channel 1";
    EXPECT_EQ(PtrRingCount(other->window), 2) << "nothing acknowledged channel 1's frames";
    EXPECT_EQ(ConnLink(1), other) << "channel 1 keeps its connection";
    EXPECT_EQ(DectGetConnStatus(1), 1);

    // On its own session the same frames do reach it.
    fromSession(1, {0x00, 0x03, 0x04, 0x02, 'Y'});
    EXPECT_EQ(DectGetBytesAvail(1), 1);
    EXPECT_EQ(PtrRingCount(other->window), 0);
    fromSession(1, {0x01, 0x03, 0x02, 0x00});
    EXPECT_EQ(ConnLink(1), nullptr) << "DISCONNECT_IND on its own session";
}

}  // namespace

namespace {

TEST_F(ChanTest, AllChannelsWithFullTransmitQueuesStillReceiveAcknowledgeAndDrain) {
    // Every channel a terminal connection with both its transmit queue and
    // its link layer's window full, as a busy gateway has them.
    std::string data((kQueueBlocks * kBlockSize), 'f');
    std::vector<LapLink*> links;
    for (int ch = 0; ch < kChannels; ++ch) {
        SCOPED_TRACE(ch);
        ASSERT_EQ(DectOpen(ch), 0);
        LapLink* link = Established(ch);
        (void)Feed(link, {0x03, 0x02, 0x01});  // RR: its line status request is acknowledged
        ASSERT_EQ(DectWrite(ch, data.data(), (kQueueBlocks * kBlockSize)), (kQueueBlocks * kBlockSize));
        ASSERT_EQ(PtrRingCount(link->window), kLapWindow);
        ASSERT_EQ(DectWrite(ch, data.data(), (kQueueBlocks * kBlockSize)), kLapWindow * kBlockSize) << "topped up";
        ASSERT_EQ(DectGetTxFree(ch), 0);
        links.push_back(link);
        SentInformation();
    }
    ASSERT_EQ(EthCount(), 1);

    // Each module sends a full block: it is taken, and acknowledged.
    std::vector<uint8_t> frame = {0x03, 0x02, 0x02};  // I command, N(R) 1, N(S) 1
    frame.insert(frame.end(), kBlockSize, 'r');
    for (int ch = 0; ch < kChannels; ++ch) {
        ASSERT_EQ(Feed(links[static_cast<size_t>(ch)], frame), RxResult::Accepted);
        ASSERT_EQ(DectGetBytesAvail(ch), kBlockSize) << ch;
    }
    SchedulerAdvance(kLapAckDelayMs);
    int acks = 0;
    for (const SentFrame& f : g_wire) acks += f.bytes.size() == 24 && f.bytes[21] == 0x03 && f.bytes[23] == 0x01;
    EXPECT_EQ(acks, kChannels) << "an RR response from every channel";
    g_wire.clear();

    // Everything queued reaches the link layers, 10000 bytes a second each.
    size_t sent = 0;
    for (int second = 0; second < 4; ++second) {
        for (bool moved = true; moved;) {
            moved = false;
            for (int ch = 0; ch < kChannels; ++ch) {
                LapLink* link = links[static_cast<size_t>(ch)];
                (void)Feed(link, {0x03, static_cast<uint8_t>(link->vs << 1), 0x01});  // RR: all acknowledged
                ChanTxPump(ch);
                size_t n = SentInformation();
                sent += n;
                moved = moved || n > 0;
            }
        }
        Jump(1000);
    }
    EXPECT_EQ(sent, static_cast<size_t>(kChannels) * kQueueBlocks * kBlockSize) << "the 48 queued blocks of each";
    for (int ch = 0; ch < kChannels; ++ch) ASSERT_EQ(DectGetTxPending(ch), 0) << ch;
}

}  // namespace

namespace {

TEST_F(ChanTest, LongFramesFillTheReceiveQueueByBytesWithoutLosingOne) {
    ASSERT_EQ(DectOpen(8), 0);
    LapLink* link = Established(8);
    // The module sends frames of 1000 bytes, each in sequence, as long as
    // the link layer takes them.
    int taken = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> frame = {0x03, 0x02, static_cast<uint8_t>(link->vr << 1)};
        frame.insert(frame.end(), 1000, static_cast<uint8_t>('a' + i));
        uint8_t before = link->vr;
        (void)Feed(link, frame);
        if (link->vr != before) ++taken;
    }
    EXPECT_LE(DectGetBytesAvail(8), kQueueBlocks * kBlockSize + 1000) << "bounded by bytes, not by 48 frames";
    EXPECT_EQ(DectGetBytesAvail(8), taken * 1000) << "every frame the link layer took is in the queue";
    EXPECT_NE(link->flags & kLapOwnBusy, 0) << "the module was told to wait";
    std::vector<char> out(static_cast<size_t>(taken) * 1000);
    ASSERT_EQ(DectRead(8, out.data(), static_cast<int32_t>(out.size())), taken * 1000);
    for (int i = 0; i < taken; ++i) EXPECT_EQ(out[static_cast<size_t>(i) * 1000], 'a' + i);
}

}  // namespace
