// Connection contexts, their saved link-state blocks and the connection
// requests of the C API, driven directly (no protocol thread).
#include "conn.h"

#include <gtest/gtest.h>

#include <cstring>

#include "eth.h"
#include "lap.h"
#include "library_state.h"
#include "pppoe.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "timer.h"

namespace {

using namespace radiolan;

int Discard(void*, const uint8_t*, int length) {
    return length;
}

class ConnTest : public testsupport::LibraryState {
  protected:
    // A terminal's client connection on session 0 of a virtual adapter.
    LapLink* Connect() {
        const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, peer[6] = {2, 0, 0, 0, 0, 2};
        EthOpenVirtual("v", own, Discard, nullptr);
        PppoeSession* s = PppoeSessionCreate(peer, 1);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s->index, 0);
        uint8_t ipui[10];
        PppoeIpuiFromMac(peer, ipui);
        ConCtx* ctx = ConAlloc(0, 0, ipui, ConnStack::Client);
        SchedulerAdvance(0);
        return ConnLink(ctx->handle);
    }
    // A saved link-state block for the connection on channel 0, call number 9.
    void Block(uint8_t (&block)[20]) {
        memset(block, 0, sizeof block);
        block[0] = 20;
        block[1] = 17;
        ASSERT_EQ(DectGetIpui(0, block + 2), 0);
        block[12] = 9;
    }

    testsupport::LogCapture log_;
};

TEST_F(ConnTest, ContextsLiveOnlyAtConnectionOffsetZeroOfASession) {
    uint8_t ipui[10];
    DectBuildIpuiTypeN(ipui, 0x0142, 0x12345);
    EXPECT_EQ(ConAlloc(3, 1, ipui, ConnStack::Data), nullptr) << "only connection offset 0";
    EXPECT_EQ(ConAlloc(255, 0, ipui, ConnStack::Data), nullptr);
}

TEST_F(ConnTest, TheIpuiIsReadByChannel) {
    Connect();
    uint8_t got[10] = {};
    EXPECT_EQ(DectGetIpui(0, got), 0);
    uint8_t want[10];
    const uint8_t peer[6] = {2, 0, 0, 0, 0, 2};
    PppoeIpuiFromMac(peer, want);
    EXPECT_EQ(memcmp(got, want, 10), 0);
    EXPECT_EQ(DectGetIpui(1, got), -1) << "no connection there";
    EXPECT_EQ(DectGetIpui(300, got), -1);
}

TEST_F(ConnTest, SavedStateBlockReaders) {
    Connect();
    uint8_t block[20];
    Block(block);
    EXPECT_EQ(DectLapStateGetLen(block), 20);
    EXPECT_EQ(DectLapStateGetCallNr(block), 9);
    uint8_t read[10];
    EXPECT_EQ(DectLapStateGetIpui(block, read), 0);
    EXPECT_EQ(memcmp(read, block + 2, 10), 0);
    EXPECT_EQ(DectLapStateGetLen(nullptr), 0);
    EXPECT_EQ(DectLapStateGetCallNr(nullptr), -1);
    EXPECT_EQ(DectLapStateGetIpui(nullptr, read), -1);
}

// A restore is refused for the wrong call number or IPUI: the link then
// starts afresh, keeping no saved state.
TEST_F(ConnTest, RestoreIsRefusedForTheWrongCallNumberOrIpui) {
    LapLink* link = Connect();
    uint8_t block[20];
    Block(block);
    EXPECT_EQ(DectLapStateCfm(0, block), 0);
    EXPECT_NE(log_.WaitFor("<ERROR> DectDataConnectReq: Wrong CallNr\n", 0), -1);
    const uint8_t* saved = link->saved;  // a packed member: read it out first
    EXPECT_EQ(saved, nullptr);
    block[3] ^= 1;
    EXPECT_EQ(DectLapStateCfm(0, block), 0);
    EXPECT_NE(log_.WaitFor("<ERROR> DectDataConnectReq: Wrong IPUI\n", 0), -1);
    saved = link->saved;
    EXPECT_EQ(saved, nullptr);
    EXPECT_EQ(DectLapStateCfm(255, block), 1);
}

TEST_F(ConnTest, ConnectAndDisconnectRequests) {
    Connect();
    uint8_t ipui[10];
    DectBuildIpuiTypeN(ipui, 0x0142, 0x12345);
    EXPECT_EQ(DectConnectReq(-1, ipui, 0), 0);
    EXPECT_EQ(DectConnectReq(255, ipui, 0), -1);
    EXPECT_EQ(DectDisconnectReq(0, 0), 0);
    EXPECT_EQ(ConFindByHandle(0), nullptr) << "the connection went with its session";
    EXPECT_EQ(PppoeSessionInUse(0), false) << "and so did the session";
    EXPECT_EQ(DectDisconnectReq(-3, 0), -1);
}

}  // namespace
