// The channel layer and the event queue, driven directly (no protocol
// thread): events are dispatched by the test with ChanDispatchEvents.
#include "chan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conn.h"
#include "eth.h"
#include "frame.h"
#include "lap.h"
#include "pppoe.h"
#include "support/logcapture.h"
#include "library_state.h"
#include "timer.h"

namespace {

using namespace radiolan;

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
    g_seen.push_back(s);
    if (g_inside != nullptr) g_inside(channel);
    return 0;
}

int DropFrame(void*, const uint8_t*, int length) { return length; }

class ChanTest : public testsupport::LibraryState {
protected:
    void SetUp() override {
        LibraryState::SetUp();
        g_seen.clear();
        g_inside = nullptr;
        ChanSetCallback(Record);
    }
    // A frame of n bytes from the link layer for the channel.
    int Frame(int channel, size_t n, char fill = 'x') {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(n));
        memset(MsgBufData(b), fill, n);
        int r = ChanRxInd(channel, b);
        MsgBufFree(b);
        return r;
    }
    // A terminal connection on `channel` whose link is established.
    LapLink* Connect(int channel) {
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 1}, peer[6] = {2, 0, 0, 0, 0, 2};
        if (EthCount() == 0) EthOpenVirtual("v0", mac, DropFrame, nullptr);
        PppoeSession* s = PppoeSessionCreate(peer, static_cast<uint16_t>(channel + 1));
        EXPECT_EQ(s->index, channel) << "test sessions are made in order";
        uint8_t ipui[10];
        PppoeIpuiFromMac(peer, ipui);
        ConCtx* ctx = ConAlloc(channel, 0, ipui, ConnStack::Client);
        SchedulerAdvance(0);
        return reinterpret_cast<LapLink*>(ctx->layer.lower);
    }
    testsupport::LogCapture log_;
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
    EXPECT_EQ(DectWrite(130, config.data(), 256), -1);
    EXPECT_NE(log_.WaitFor("ChanWrite(130): Config command too long. Length=256, max supported length=255\n", 0), -1);
}

TEST_F(ChanTest, KeepaliveTimeoutAndEchoInterval) {
    struct Case {
        int32_t requested, timeout;
        uint32_t interval;
    };
    const Case cases[] = {{1000, 6500, 2000}, {-5, 6500, 2000}, {6500, 6500, 2000},     {10000, 10000, 2000},
                          {10001, 10001, 5000}, {0, 0, 2000}, {60000, 60000, 5000}};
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
    ASSERT_EQ(DectOpen(0), 0);
    LapLink* link = Connect(0);
    ASSERT_EQ(Frame(0, 10), 0);
    ASSERT_EQ(Frame(0, 10), 0);
    char buf[64];
    link->flags |= kLapOwnBusy;
    EXPECT_EQ(DectRead(0, buf, 15), 15);  // leaves data: the next ready waits two seconds
    EXPECT_EQ(DectRead(0, buf, 64), 5);   // empties the queue within the two seconds: no ready
    EXPECT_NE(link->flags & kLapOwnBusy, 0);
    plat::Sleep(2100);
    EXPECT_EQ(DectRead(0, buf, 64), 0);  // empty, and the time has come
    EXPECT_EQ(link->flags & kLapOwnBusy, 0) << "the link layer got LAP_RX_READY_REQ";
}

TEST_F(ChanTest, DataIndicationsMergeAndCountAtDelivery) {
    ASSERT_EQ(DectOpen(5), 0);
    ASSERT_EQ(Frame(5, 7), 0);
    ASSERT_EQ(Frame(5, 9), 0);
    EXPECT_EQ(EventsQueued(), 1) << "merged";
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, DATA_IND);
    EXPECT_EQ(g_seen[0].a, 16) << "both frames' bytes";

    // Data read before the delivery: the indication is dropped.
    ASSERT_EQ(Frame(5, 3), 0);
    char buf[64];
    EXPECT_EQ(DectRead(5, buf, sizeof buf), 19);
    ChanDispatchEvents();
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(DectGetBytesAvail(5), 0);
    EXPECT_EQ(Frame(6, 3), 1) << "a closed channel refuses data";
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
    ASSERT_EQ(Frame(11, 4), 0);
    uint32_t held = PoolGetStats().blocksHeld;
    ASSERT_EQ(DectClose(11), 0);
    EXPECT_LT(PoolGetStats().blocksHeld, held) << "event records and queued data went back";
    ChanDispatchEvents();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].channel, 12);
}

TEST_F(ChanTest, CallbackMayReadWriteAndCloseItsChannel) {
    ASSERT_EQ(DectOpen(20), 0);
    ASSERT_EQ(Frame(20, 5), 0);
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
        auto* o = static_cast<PppoeOffer*>(PoolAlloc(static_cast<uint32_t>(offsetof(PppoeOffer, tags) + 1 + tags.size())));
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

TEST_F(ChanTest, ConnectionContextsAndSavedStateReaders) {
    uint8_t ipui[10];
    DectBuildIpuiTypeN(ipui, 0x0142, 0x12345);
    EXPECT_EQ(ConAlloc(3, 1, ipui, ConnStack::Data), nullptr) << "only connection offset 0";
    EXPECT_EQ(ConAlloc(255, 0, ipui, ConnStack::Data), nullptr);

    LapLink* link = Connect(0);
    uint8_t got[10] = {};
    EXPECT_EQ(DectGetIpui(0, got), 0);
    EXPECT_EQ(DectGetIpui(1, got), -1) << "no connection there";
    EXPECT_EQ(DectGetIpui(300, got), -1);

    // Saved-state blocks: readers, and a restore refused for the wrong IPUI
    // or call number (the link then starts afresh).
    uint8_t block[20] = {20, 17};
    memcpy(block + 2, got, 10);
    block[12] = 9;
    EXPECT_EQ(DectLapStateGetLen(block), 20);
    EXPECT_EQ(DectLapStateGetCallNr(block), 9);
    uint8_t read[10];
    EXPECT_EQ(DectLapStateGetIpui(block, read), 0);
    EXPECT_EQ(memcmp(read, got, 10), 0);
    EXPECT_EQ(DectLapStateGetLen(nullptr), 0);
    EXPECT_EQ(DectLapStateGetCallNr(nullptr), -1);
    EXPECT_EQ(DectLapStateGetIpui(nullptr, read), -1);

    EXPECT_EQ(DectLapStateCfm(0, block), 0);
    EXPECT_NE(log_.WaitFor("<ERROR> DectDataConnectReq: Wrong CallNr\n", 0), -1);
    const uint8_t* saved = link->saved;  // a packed member: read it out first
    EXPECT_EQ(saved, nullptr);
    block[3] ^= 1;
    EXPECT_EQ(DectLapStateCfm(0, block), 0);
    EXPECT_NE(log_.WaitFor("<ERROR> DectDataConnectReq: Wrong IPUI\n", 0), -1);
    EXPECT_EQ(DectLapStateCfm(255, block), 1);

    EXPECT_EQ(DectConnectReq(-1, ipui, 0), 0);
    EXPECT_EQ(DectConnectReq(255, ipui, 0), -1);
    EXPECT_EQ(DectDisconnectReq(0, 0), 0);
    EXPECT_EQ(ConFindByHandle(0), nullptr) << "the connection went with its session";
    EXPECT_EQ(DectDisconnectReq(-3, 0), -1);
}

}  // namespace
