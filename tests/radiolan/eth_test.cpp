// The adapter layer and the protocol thread on a real segment (veth pairs).
#include "eth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "frame.h"
#include "library_state.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "timer.h"
#include "wire.h"

namespace {

using namespace radiolan;
using testsupport::Mac;

class EthTest : public testsupport::SegmentTest {
  protected:
    int Init(std::vector<std::string> names) {
        names_ = std::move(names);
        ptrs_.clear();
        for (auto& n : names_) ptrs_.push_back(n.data());
        return DectInit(static_cast<int32_t>(ptrs_.size()), ptrs_.data());
    }

    // Sends PADIs from the far end until one is answered with a PADO that
    // returns its Host-Uniq: the adapter was read and the frame handled.
    bool Answered(int timeoutMs = 3000) {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            std::string uniq = "u" + std::to_string(++seq_);
            auto padi = wire::Padi(veth_.farMac(), "QUAY_SERVICE", uniq);
            veth_.Send(padi.data(), padi.size());
            for (;;) {
                wire::Bytes f = wire::Next(veth_, 100, 0x07);
                if (f.empty()) break;
                if (wire::TagValue(f, 0x0103) == uniq) return true;
            }
        }
        return false;
    }

    int seq_ = 0;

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
        EXPECT_TRUE(Answered()) << log_.All();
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
    EXPECT_TRUE(Answered());
    EXPECT_EQ(DectDestroy(), 0);
    EXPECT_FALSE(ProtocolThreadRunning());
}

TEST_F(EthTest, OwnFramesAndOtherProtocolsAreNotProcessed) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    ASSERT_TRUE(Answered());
    auto own = wire::Padi(veth_.nearMac(), "QUAY_SERVICE", "own");  // our own source address
    auto ip = wire::Padi(veth_.farMac(), "QUAY_SERVICE", "ip");
    ip[12] = 0x08, ip[13] = 0x00;  // not PPPoE: filtered
    auto last = wire::Padi(veth_.farMac(), "QUAY_SERVICE", "last");
    ASSERT_TRUE(veth_.Send(own.data(), own.size()));
    ASSERT_TRUE(veth_.Send(ip.data(), ip.size()));
    ASSERT_TRUE(veth_.Send(last.data(), last.size()));
    std::vector<std::string> answered;
    for (const auto& f : wire::All(veth_, 500)) {
        if (wire::Code(f) == 0x07) answered.push_back(wire::TagValue(f, 0x0103));
    }
    EXPECT_EQ(answered, std::vector<std::string>{"last"});
}

TEST_F(EthTest, RemovedAdapterIsClosedAndOpenedAgainWhenItReturns) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    ASSERT_TRUE(Answered());
    size_t before = log_.Size();
    ASSERT_TRUE(veth_.Remove());
    int closed =
        log_.WaitFor("<WARN>  Closing device due to removal/failure: " + veth_.nearName() + "\n", 3000, before);
    ASSERT_NE(closed, -1) << log_.All();
    EXPECT_NE(log_.WaitFor("pcap_next_ex() failed with result", 0, before), -1);

    // Re-open attempts: the first at once, then at most one a second. Waits
    // for the third, however long a loaded machine takes to get there.
    int attempt = static_cast<int>(before);
    for (int n = 0; n < 3 && attempt != -1; ++n)
        attempt = log_.WaitFor("<ERROR> Couldn't open device '" + veth_.nearName() + "'", 6000,
                               static_cast<size_t>(attempt) + (n > 0 ? 1 : 0));
    ASSERT_NE(attempt, -1) << log_.All();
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
    EXPECT_TRUE(Answered()) << "frames are read again";
}

TEST_F(EthTest, AdapterSetDownKeepsItsCaptureAndReadsAgainWhenUp) {
    // Linux stops and resumes delivery to a capture on its own when an
    // interface goes down and up; only a removed interface fails the read.
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    ASSERT_TRUE(Answered());
    ASSERT_TRUE(veth_.SetNearUp(false));
    EXPECT_FALSE(Answered(300));
    ASSERT_TRUE(veth_.SetNearUp(true));
    EXPECT_TRUE(Answered(5000)) << log_.All();
    EXPECT_TRUE(log_.Matching("Closing device").empty());
}

TEST_F(EthTest, OnlyTheFirstEightAdaptersArePolled) {
    ASSERT_EQ(Init(std::vector<std::string>(9, veth_.nearName())), 0);
    ASSERT_EQ(EthCount(), 9);
    EXPECT_TRUE(EthGet(8)->capture.valid()) << "the ninth is opened";
    ASSERT_TRUE(Answered());
    wire::All(veth_, 300);  // late answers to the PADIs before
    auto padi = wire::Padi(veth_.farMac(), "QUAY_SERVICE", "nine");
    ASSERT_TRUE(veth_.Send(padi.data(), padi.size()));
    int offers = 0;
    for (const auto& f : wire::All(veth_, 1000)) offers += wire::Code(f) == 0x07 && wire::TagValue(f, 0x0103) == "nine";
    EXPECT_EQ(offers, 8) << "each of the first eight adapters reads the PADI; the ninth is not polled";
}

// Starts a timer of `ms` from this (client) thread, under protocolLock as
// every client does; its expiry tick lands in TimerProbe::firedAt.
struct TimerProbe {
    static inline std::mutex lock;
    static inline std::condition_variable fired;
    static inline uint32_t firedAt = 0;  // under lock
    uint32_t start = 0;

    bool Start(uint16_t ms) {
        {
            std::lock_guard guard(lock);
            firedAt = 0;
        }
        std::lock_guard protocol(protocolLock);  // the scheduler belongs to the protocol thread
        TaskId task = TaskCreate(
            [](TaskEntry*, TaskId, uint16_t code, void*) {
                if (code != kMsgTimerExpired) return;
                std::lock_guard guard(lock);
                firedAt = plat::GetTickCount() | 1;
                fired.notify_all();
            },
            nullptr);
        start = plat::GetTickCount();
        return task != 0 && TimerStart(ms, task) != 0;
    }  // releasing the lock wakes the thread
    // The expiry tick, or 0 when the timer has not fired within ms.
    uint32_t Wait(uint32_t ms) {
        std::unique_lock guard(lock);
        fired.wait_for(guard, std::chrono::milliseconds(ms), [] { return firedAt != 0; });
        return firedAt;
    }
};

TEST_F(EthTest, IdleThreadWakesForWorkLeftByAnotherThread) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    plat::Sleep(300);  // nothing to do: the thread waits up to a second
    TimerProbe probe;
    ASSERT_TRUE(probe.Start(50));
    uint32_t fired = probe.Wait(1000);
    ASSERT_NE(fired, 0u);
    EXPECT_GE(plat::TickElapsed(fired, probe.start), 49u) << "the 50 ms timer counted from the thread's last step";
    EXPECT_LT(plat::TickElapsed(fired, probe.start), 200u) << "the 50 ms timer waited for the idle time-out";
    // A frame ends an idle wait at once as well.
    plat::Sleep(100);
    EXPECT_TRUE(Answered(100));
}

// Client threads open, close, read and write channels while the protocol
// thread delivers their events: what they share must be locked or atomic
// (ThreadSanitizer checks this test).
std::atomic<int> g_delivered{0};
int32_t CountEvent(int32_t, int32_t, int32_t, void*, void*) {
    ++g_delivered;
    return 0;
}

TEST_F(EthTest, ClientThreadsShareChannelsWithTheProtocolThread) {
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    DectRegisterCallback(CountEvent);
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int32_t i = 0; !stop; ++i) {
            int h = DectOpenControl("1", 0, i);
            (void)DectWrite(h, "AT", 2);
            (void)DectCloseControl(h);
        }
    });
    std::thread data([&] {
        char buf[64];
        while (!stop) {
            (void)DectOpen(7);
            (void)DectWrite(7, "abc", 3);
            (void)DectRead(7, buf, sizeof buf);
            (void)DectGetTxPending(7);
            (void)DectClose(7);
        }
    });
    uint32_t start = plat::GetTickCount();
    while (plat::TickElapsed(plat::GetTickCount(), start) < 300) {
        AddEvent(129, LINE_STATUS_IND, 1, nullptr);
        AddEvent(7, LINE_STATUS_IND, 2, nullptr);
        plat::Sleep(5);
    }
    stop = true;
    control.join();
    data.join();
    DectRegisterCallback(nullptr);
    EXPECT_GT(g_delivered, 0);
}

TEST_F(EthTest, TimersRunThroughTheTickWrap) {
    // The tick wraps 500 ms from now; a 1000 ms timer must fire after 1000 ms.
    plat::SetTickCountOffset(0);
    plat::SetTickCountOffset(0xFFFFFFFFu - plat::GetTickCount() - 500);
    ASSERT_EQ(Init({veth_.nearName()}), 0);
    TimerProbe probe;
    ASSERT_TRUE(probe.Start(1000));
    uint32_t start = probe.start;
    uint32_t fired = probe.Wait(3000);
    plat::SetTickCountOffset(0);
    ASSERT_NE(fired, 0u) << "the timer never fired";
    EXPECT_LT(fired, start) << "the tick wrapped meanwhile";
    EXPECT_GE(plat::TickElapsed(fired, start), 999u);
    EXPECT_LT(plat::TickElapsed(fired, start), 1500u);
}

}  // namespace
