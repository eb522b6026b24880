// Fixtures for the library's layers.
//
// LibraryState: the tables a DectInit would set up (scheduler, channels,
// connections, sessions), with no protocol thread, so a test drives the
// layers directly; afterwards everything is torn down and the pool must be
// empty again.
//
// SegmentTest: a veth pair and a registry store with an empty access list,
// for tests that run the library on a real segment; whatever the test left
// running is shut down afterwards, and the pool must be empty again.
//
// LibraryOnSegment: a SegmentTest whose library is started (ChanInit) on the
// near end without a protocol thread, so the test hands frames to the
// receive path itself; name_, near_ and far_ name the two ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "chan.h"
#include "conn.h"
#include "control.h"
#include "eth.h"
#include "frame.h"
#include "pool.h"
#include "pppoe.h"
#include "radiolan.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "timer.h"
#include "wire.h"

namespace testsupport {

class LibraryState : public testing::Test {
  protected:
    void SetUp() override {
        radiolan::SchedulerReset();
        radiolan::ControlCloseAll();
        radiolan::ChanTableReset();
        radiolan::ConnTableReset();
        ASSERT_TRUE(radiolan::PppoeInit(0));
    }
    void TearDown() override {
        radiolan::ChanDispatchEvents();
        radiolan::ControlCloseAll();
        radiolan::ChanCloseAll();
        radiolan::ChanSetCallback(nullptr);
        radiolan::ConnFreeAll();
        for (int i = 0; i < 3; ++i) radiolan::SchedulerAdvance(0);  // stopped tasks end
        radiolan::PppoeRelease();
        radiolan::EthCloseAll();
        radiolan::SchedulerReset();
        EXPECT_EQ(radiolan::PoolGetStats().blocksHeld, 0u) << "a pool block leaked";
    }
};

class SegmentTest : public testing::Test {
  protected:
    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(wire::PrepareSegment(veth_, store_, &error)) << error;
    }
    void TearDown() override {
        while (radiolan::ProtocolThreadRunning()) DectDestroy();
        unsetenv("TWQUAY_REGISTRY");
        if (!IsSkipped()) {
            EXPECT_EQ(radiolan::PoolGetStats().blocksHeld, 0u) << "a pool block leaked";
        }
    }

    VethPair veth_;
    TempDir store_;
};

class LibraryOnSegment : public SegmentTest {
  protected:
    void SetUp() override {
        SegmentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        name_ = veth_.nearName();
        char* names[] = {name_.data()};
        ASSERT_TRUE(radiolan::ChanInit(1, names));
        far_ = veth_.farMac();
        near_ = veth_.nearMac();
    }
    void TearDown() override {
        if (!IsSkipped()) radiolan::ChanDestroy();
        SegmentTest::TearDown();
    }

    std::string name_;
    wire::Mac far_, near_;
};

}  // namespace testsupport
