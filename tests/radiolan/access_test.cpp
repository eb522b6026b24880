// The access list against the real registry store.
#include "access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chan.h"
#include "pool.h"
#include "frame.h"
#include "platform/registry.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace {

using namespace radiolan;

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const char* const kPeerName = "00-11-22-33-44-55";

class AccessListTest : public testing::Test {
protected:
    void SetUp() override { setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1); }
    void TearDown() override {
        if (key_ != nullptr) plat::RegCloseKey(key_);
        unsetenv("TWQUAY_REGISTRY");
    }
    void MakeKey() {
        ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key_), 0u);
    }
    void Dword(const char* name, uint32_t v) { ASSERT_EQ(plat::RegSetValueEx(key_, name, plat::REG_DWORD, &v, 4), 0u); }
    // The peer's recorded value, -1 when it has none.
    int64_t Recorded() {
        uint32_t v = 0, type = 0, size = 4;
        if (plat::RegQueryValueEx(key_, kPeerName, &type, &v, &size) != 0) return -1;
        return type == plat::REG_DWORD ? v : -2;
    }

    testsupport::TempDir dir_;
    plat::HKEY key_ = nullptr;
};

TEST_F(AccessListTest, DecidesByListKindEntriesAndThePeersValue) {
    struct Case {
        const char* label;
        int white;   // -1: no value
        int active;  // -1: no value
        int peer;    // -1: no value
        int admitted;
        int64_t recordedAfter;
    };
    const Case cases[] = {
        {"empty key admits and records", -1, -1, -1, 1, 0},
        {"white list, entries off, refuses and records 0", 1, 0, 1, 0, 0},
        {"white list, peer on it", 1, 1, 1, 1, 1},
        {"white list, peer known but off", 1, 1, 0, 0, 0},
        {"white list, peer unknown: refused and recorded", 1, 1, -1, 0, 0},
        {"black list, peer on it", 0, 1, 1, 0, 1},
        {"black list, peer known, not on it", 0, 1, 0, 1, 0},
        {"black list, peer unknown", 0, 1, -1, 1, 0},
        {"black list, entries off, overwrites the value", 0, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, "SYSTEM"), key_ == nullptr ? 2u : 0u);
        if (key_ != nullptr) plat::RegCloseKey(key_);
        MakeKey();
        if (c.white >= 0) Dword("IsWhiteList", static_cast<uint32_t>(c.white));
        if (c.active >= 0) Dword("ActiveEntries", static_cast<uint32_t>(c.active));
        if (c.peer >= 0) Dword(kPeerName, static_cast<uint32_t>(c.peer));
        EXPECT_EQ(AccessListCheck(kPeer) == 0, c.admitted == 1);
        EXPECT_EQ(Recorded(), c.recordedAfter);
    }
}

TEST_F(AccessListTest, ValuesOfAnotherTypeReadAsZeroAndAMissingKeyRefusesEveryone) {
    EXPECT_NE(AccessListCheck(kPeer), 0) << "no key at all";
    MakeKey();
    ASSERT_EQ(plat::RegSetValueEx(key_, "IsWhiteList", plat::REG_SZ, "1", 2), 0u);  // text: read as 0
    EXPECT_EQ(AccessListCheck(kPeer), 0) << "a black list";
    ASSERT_EQ(plat::RegSetValueEx(key_, kPeerName, plat::REG_SZ, "1", 2), 0u);
    Dword("ActiveEntries", 1);
    EXPECT_EQ(AccessListCheck(kPeer), 0) << "a text value for the peer counts as missing";
    EXPECT_EQ(Recorded(), 0) << "and is replaced by the DWORD 0";
}

TEST(LocationSwitches, SetTheChannelFlagsAndRefuseBadNumbers) {
    testsupport::LogCapture log;
    ChanTableReset();
    EXPECT_EQ(DectSwitchRoaming(5, 7), 0);
    EXPECT_EQ(ChanGet(5)->roaming, 1u);
    EXPECT_NE(log.WaitFor("<DEBUG> ChanSwitchRoaming(): Channel 5: Roaming activated.\n", 0), -1);
    EXPECT_EQ(DectSwitchRoaming(5, 0), 0);
    EXPECT_EQ(ChanGet(5)->roaming, 0u);
    EXPECT_EQ(DectSwitchRoaming(255, 1), 1);
    EXPECT_NE(log.WaitFor("<ERROR> ChanSwitchRoaming(): Invalid channel 255!\n", 0), -1);
    EXPECT_EQ(DectSwitchLocation(-1, 1), 1);
    EXPECT_EQ(DectSwitchLocation(254, 1), 0);
    EXPECT_EQ(ChanGet(254)->locationRegistration, 1u);

    const uint8_t ipui[10] = {};
    EXPECT_EQ(DectLocationRes(3, ipui, 2), 0);
    EXPECT_NE(log.WaitFor("<DEBUG> ChanLocationRes(): Module 3, Result: rejected\n", 0), -1);
    EXPECT_EQ(DectLocationRes(300, ipui, 0), 1);
    EXPECT_EQ(ChanLocationInd(3, ipui), 0);
    EXPECT_NE(log.WaitFor("<DEBUG> ChanLocationInd(): Module 3, (automatic) accepting connection.\n", 0), -1);
    EXPECT_EQ(ChanLocationInd(-2, ipui), 1);
    EXPECT_EQ(PoolGetStats().blocksHeld, 0u);
}

}  // namespace
