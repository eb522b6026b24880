// The adapter layer and the protocol thread on a real segment (veth pairs).
#include "eth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "platform/tick.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/require.h"
#include "support/veth.h"
#include "timer.h"

namespace {

using namespace radiolan;
using testsupport::Mac;

// A PADI-shaped discovery frame (the receive path logs every PPPoE frame).
std::vector<uint8_t> PppoeFrame(const Mac& src, uint16_t ethertype = 0x8863, uint8_t tag = 0) {
    std::vector<uint8_t> f(14 + 6 + 4, 0);
    memset(f.data(), 0xFF, 6);
    memcpy(f.data() + 6, src.data(), 6);
    f[12] = static_cast<uint8_t>(ethertype >> 8);
    f[13] = static_cast<uint8_t>(ethertype);
    f[14] = 0x11;
    f[15] = 0x09;
    f[19] = 4;
    f[20] = 0x01;
    f[21] = 0x01;
    f[23] = tag;
    return f;
}

std::string MacLog(const Mac& m) {
    char buf[20];
    snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

class EthTest : public testing::Test {
protected:
    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(veth_.Create(&error)) << error;
    }
    void TearDown() override {
        while (ProtocolThreadRunning()) DectDestroy();
    }

    int Init(std::vector<std::string> names) {
        names_ = std::move(names);
        ptrs_.clear();
        for (auto& n : names_) ptrs_.push_back(n.data());
        return DectInit(static_cast<int32_t>(ptrs_.size()), ptrs_.data());
    }

    // Sends a frame from the far end until the protocol thread logs it.
    bool SeenByAdapter(int adapter, int timeoutMs = 3000) {
        std::string line = "PppoeReceiveFrame(" + std::to_string(adapter) + "): 24 bytes from " + MacLog(veth_.farMac());
        size_t from = log_.Size();
        auto frame = PppoeFrame(veth_.farMac());
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            veth_.Send(frame.data(), frame.size());
            if (log_.WaitFor(line, 100, from) != -1) return true;
        }
        return false;
    }

    testsupport::VethPair veth_;
    testsupport::LogCapture log_;
    std::vector<std::string> names_;
    std::vector<char*> ptrs_;
};

TEST_F(EthTest, OpensByNameByWildcardAndByTypeAndLearnsTheMac) {
    for (const std::string& name : {veth_.nearName(), std::string("*"), std::string("$6"), std::string("$ 6")}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Init({name}), 0) << log_.All();
        ASSERT_EQ(EthCount(), 1);
        EXPECT_STREQ(EthGet(0)->openedName, veth_.nearName().c_str());
        ASSERT_NE(EthGetMac(0), nullptr);
        EXPECT_EQ(memcmp(EthGetMac(0), veth_.nearMac().data(), 6), 0);
        EXPECT_TRUE(SeenByAdapter(0)) << log_.All();
        EXPECT_EQ(DectDestroy(), 0);
        EXPECT_EQ(EthCount(), 0);
    }
    char mac[64];
    const Mac& m = veth_.nearMac();
    snprintf(mac, sizeof mac, "The MAC address of the adapter is %.2x:%.2x:%.2x:%.2x:%.2x:%.2x.\n", m[0], m[1], m[2],
             m[3], m[4], m[5]);
    EXPECT_EQ(log_.Matching(mac).size(), 4u);

    ASSERT_EQ(Init({"$24"}), 0) << "type 24 is the loopback device";
    EXPECT_STREQ(EthGet(0)->openedName, "lo");
    EXPECT_EQ(DectDestroy(), 0);
}

TEST_F(EthTest, UnmatchedWildcardStartsClosedButALiteralNameFailsCleanly) {
    ASSERT_EQ(Init({"*NoAdapterDescribedSo"}), 0);
    EXPECT_NE(log_.WaitFor("<WARN>  OpenDeviceAuto(): couldn't find device matching '*NoAdapterDescribedSo'\n", 0), -1);
    EXPECT_NE(log_.WaitFor("<WARN>  EthOpen(): couldn't open device - will retry to open with wildcard name: "
                           "*NoAdapterDescribedSo\n",
                           0),
              -1);
    EXPECT_EQ(EthCount(), 1);
    ASSERT_EQ(DectDestroy(), 0);

    ASSERT_EQ(Init({veth_.nearName(), "nosuch0"}), -1);
    EXPECT_NE(log_.WaitFor("<ERROR> ChanInit(): Error opening device nosuch0.\n", 0), -1);
    EXPECT_FALSE(ProtocolThreadRunning()) << "nothing left running";
    EXPECT_EQ(EthCount(), 0) << "the adapter opened before the failure is closed again";
    ASSERT_EQ(Init({"$ 77"}), -1) << "no adapter of type 77";

    ASSERT_EQ(Init({veth_.nearName()}), 0) << "a following DectInit works";
    EXPECT_EQ(EthCount(), 1);
    EXPECT_TRUE(SeenByAdapter(0));
    EXPECT_EQ(DectDestroy(), 0);
    EXPECT_FALSE(ProtocolThreadRunning());
}

TEST_F(EthTest, OwnFramesAndOtherProtocolsAreNotProcessed) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    ASSERT_TRUE(SeenByAdapter(0));
    size_t from = log_.Size();
    auto own = PppoeFrame(veth_.nearMac(), 0x8863, 1);  // our own source address
    auto ip = PppoeFrame(veth_.farMac(), 0x0800, 2);    // not PPPoE: filtered
    auto last = PppoeFrame(veth_.farMac(), 0x8864, 3);
    ASSERT_TRUE(veth_.Send(own.data(), own.size()));
    ASSERT_TRUE(veth_.Send(ip.data(), ip.size()));
    ASSERT_TRUE(veth_.Send(last.data(), last.size()));
    ASSERT_NE(log_.WaitFor("ethertype 0x8864", 3000, from), -1);
    auto seen = log_.Matching("PppoeReceiveFrame(0)");
    for (const auto& l : seen) {
        EXPECT_EQ(l.text.find(MacLog(veth_.nearMac())), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("0x0800"), std::string::npos) << l.text;
    }
}

TEST_F(EthTest, RemovedAdapterIsClosedAndOpenedAgainWhenItReturns) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    ASSERT_TRUE(SeenByAdapter(0));
    size_t before = log_.Size();
    ASSERT_TRUE(veth_.Remove());
    int closed = log_.WaitFor("<WARN>  Closing device due to removal/failure: " + veth_.nearName() + "\n", 3000, before);
    ASSERT_NE(closed, -1) << log_.All();
    EXPECT_NE(log_.WaitFor("pcap_next_ex() failed with result", 0, before), -1);

    // Re-open attempts: the first at once, then at most one a second.
    plat::Sleep(2600);
    auto attempts = log_.Matching("<ERROR> Couldn't open device '" + veth_.nearName() + "'");
    ASSERT_GE(attempts.size(), 3u) << log_.All();
    auto closing = log_.Matching("<WARN>  Closing device due to removal/failure");
    EXPECT_LT(plat::TickElapsed(attempts[0].tick, closing.back().tick), 200u) << "the first retry is immediate";
    for (size_t i = 1; i < attempts.size(); ++i)
        EXPECT_GE(plat::TickElapsed(attempts[i].tick, attempts[i - 1].tick), 1000u) << "attempt " << i;
    EXPECT_LE(attempts.size(), 4u);

    std::string error;
    ASSERT_TRUE(veth_.Create(&error)) << error;
    EXPECT_NE(log_.WaitFor("OpenDeviceAuto(): successfully opened device: '" + veth_.nearName() + "'", 3000,
                           static_cast<size_t>(closed)),
              -1);
    EXPECT_TRUE(SeenByAdapter(0)) << "frames are read again";
}

TEST_F(EthTest, AdapterSetDownKeepsItsCaptureAndReadsAgainWhenUp) {
    // Linux stops and resumes delivery to a capture on its own when an
    // interface goes down and up; only a removed interface fails the read.
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    ASSERT_TRUE(SeenByAdapter(0));
    ASSERT_TRUE(veth_.SetNearUp(false));
    EXPECT_FALSE(SeenByAdapter(0, 300));
    ASSERT_TRUE(veth_.SetNearUp(true));
    EXPECT_TRUE(SeenByAdapter(0, 5000)) << log_.All();
    EXPECT_TRUE(log_.Matching("Closing device").empty());
}

TEST_F(EthTest, OnlyTheFirstEightAdaptersArePolled) {
    ASSERT_EQ(Init(std::vector<std::string>(9, veth_.nearName())), 0);
    ASSERT_EQ(EthCount(), 9);
    EXPECT_NE(EthGet(8)->capture, nullptr) << "the ninth is opened";
    for (int n = 0; n < 8; ++n) EXPECT_TRUE(SeenByAdapter(n)) << n;
    plat::Sleep(300);
    EXPECT_TRUE(log_.Matching("PppoeReceiveFrame(8)").empty()) << "the ninth is not polled";
}

TEST_F(EthTest, IdleThreadWakesForWorkLeftByAnotherThread) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    plat::Sleep(100);  // nothing to do: the thread waits up to a second
    static std::atomic<uint32_t> firedAt{0};
    firedAt = 0;
    uint32_t start;
    {
        std::lock_guard guard(protocolLock);
        uint8_t task = TaskCreate(
            [](TaskEntry*, uint8_t, uint16_t code, void*) {
                if (code == kMsgTimerExpired) firedAt = plat::GetTickCount() | 1;
            },
            nullptr);
        ASSERT_NE(task, 0);
        ASSERT_NE(TimerStart(20, task), 0);
        start = plat::GetTickCount();
    }  // releasing the lock wakes the thread
    for (int i = 0; i < 200 && firedAt == 0; ++i) plat::Sleep(5);
    ASSERT_NE(firedAt.load(), 0u);
    EXPECT_LT(plat::TickElapsed(firedAt, start), 200u) << "the 20 ms timer waited for the idle time-out";
    // A frame ends an idle wait at once as well.
    plat::Sleep(100);
    EXPECT_TRUE(SeenByAdapter(0, 100));
}

TEST_F(EthTest, TimersRunThroughTheTickWrap) {
    // The tick wraps 500 ms from now; a 1000 ms timer must fire after 1000 ms.
    plat::SetTickCountOffset(0);
    plat::SetTickCountOffset(0xFFFFFFFFu - plat::GetTickCount() - 500);
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    static std::atomic<uint32_t> firedAt{0};
    firedAt = 0;
    uint32_t start;
    {
        std::lock_guard guard(protocolLock);  // the scheduler belongs to the protocol thread
        uint8_t task = TaskCreate(
            [](TaskEntry*, uint8_t, uint16_t code, void*) {
                if (code == kMsgTimerExpired) firedAt = plat::GetTickCount() | 1;
            },
            nullptr);
        ASSERT_NE(task, 0);
        ASSERT_NE(TimerStart(1000, task), 0);
        start = plat::GetTickCount();
    }
    for (int i = 0; i < 300 && firedAt == 0; ++i) plat::Sleep(10);
    uint32_t fired = firedAt;
    plat::SetTickCountOffset(0);
    ASSERT_NE(fired, 0u) << "the timer never fired";
    EXPECT_LT(fired, start) << "the tick wrapped meanwhile";
    EXPECT_GE(plat::TickElapsed(fired, start), 999u);
    EXPECT_LT(plat::TickElapsed(fired, start), 1500u);
}

}  // namespace
