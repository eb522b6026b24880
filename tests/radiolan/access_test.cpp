// The access list against the real registry store.
#include "access.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "chan.h"
#include "frame.h"
#include "location.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "pool.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

namespace {

using namespace radiolan;

// Access-list value names are the six bytes in upper-case hex joined by dashes, the format the cap
// test also builds with snprintf.
const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const char* const kPeerName = "00-11-22-33-44-55";

// Each test gets a fresh registry database in its own temporary directory, named by
// TWQUAY_REGISTRY; key_ is the open access-list key the helpers write to and read from.
class AccessListTest : public testing::Test {
  protected:
    // Set before any registry call, so every open in the test reaches this test's database file.
    void SetUp() override { setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1); }
    void TearDown() override {
        // The recorder is stopped before the key is closed and the variable removed, so it is not
        // left running against a store about to go away.
        AccessListStopRecorder();
        if (key_ != nullptr) plat::RegCloseKey(key_);
        unsetenv("TWQUAY_REGISTRY");
    }
    // Creates or opens the access-list key under HKEY_LOCAL_MACHINE with full access, into key_.
    void MakeKey() {
        ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key_), 0u);
    }
    // Stores v as a 4-byte REG_DWORD value under name in key_.
    void Dword(const char* name, uint32_t v) { ASSERT_EQ(plat::RegSetValueEx(key_, name, plat::REG_DWORD, &v, 4), 0u); }
    // The peer's recorded value, -1 when it has none.
    int64_t Recorded() {
        // -2 singles out a value stored with another type, such as the REG_SZ the type test
        // writes.
        uint32_t v = 0, type = 0, size = 4;
        if (plat::RegQueryValueEx(key_, kPeerName, &type, &v, &size) != 0) return -1;
        return type == plat::REG_DWORD ? static_cast<int64_t>(v) : -2;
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
    // Columns: IsWhiteList, ActiveEntries and the peer's own value, each -1 to leave it unset,
    // then the expected admission and the value read back after. For example, a white list with
    // entries on and no peer value refuses the peer and leaves 0 recorded for it.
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
        // Each case starts from an empty tree. On the first pass nothing exists yet and the delete
        // reports 2; later it removes the previous case's key and reports 0.
        ASSERT_EQ(plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, "SYSTEM"), key_ == nullptr ? 2u : 0u);
        // The old handle belongs to the deleted key, so it is closed before MakeKey fills key_
        // again.
        if (key_ != nullptr) plat::RegCloseKey(key_);
        MakeKey();
        if (c.white >= 0) Dword("IsWhiteList", static_cast<uint32_t>(c.white));
        if (c.active >= 0) Dword("ActiveEntries", static_cast<uint32_t>(c.active));
        if (c.peer >= 0) Dword(kPeerName, static_cast<uint32_t>(c.peer));
        // No recorder is started here, so the peer's value is expected in the store as soon as the
        // check returns.
        EXPECT_EQ(AccessListCheck(kPeer), c.admitted == 1);
        EXPECT_EQ(Recorded(), c.recordedAfter);
    }
}

// Without the key every peer is refused; once it exists, values of a type other than REG_DWORD act
// as absent or zero.
TEST_F(AccessListTest, ValuesOfAnotherTypeReadAsZeroAndAMissingKeyRefusesEveryone) {
    EXPECT_FALSE(AccessListCheck(kPeer)) << "no key at all";
    MakeKey();
    // Size 2 covers the text 1 and its terminating NUL.
    ASSERT_EQ(plat::RegSetValueEx(key_, "IsWhiteList", plat::REG_SZ, "1", 2), 0u);  // text: read as 0
    EXPECT_TRUE(AccessListCheck(kPeer)) << "a black list";
    ASSERT_EQ(plat::RegSetValueEx(key_, kPeerName, plat::REG_SZ, "1", 2), 0u);
    Dword("ActiveEntries", 1);
    EXPECT_TRUE(AccessListCheck(kPeer)) << "a text value for the peer counts as missing";
    EXPECT_EQ(Recorded(), 0) << "and is replaced by the DWORD 0";
}

// Values in the access-list key.
uint32_t ValueCount(plat::HKEY key) {
    // Only the value count is returned; the call fills the subkey count as well.
    uint32_t subkeys = 0, values = 0;
    EXPECT_EQ(plat::RegQueryInfoKey(key, &subkeys, &values), 0u);
    return values;
}

// Gives each n its own MAC: 02-77 followed by n in big-endian order, so n = 258 becomes
// 02-77-00-00-01-02.
void PeerMac(uint32_t n, uint8_t mac[6]) {
    const uint8_t bytes[6] = {0x02,
                              0x77,
                              static_cast<uint8_t>(n >> 24),
                              static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
    memcpy(mac, bytes, 6);
}

// Recording is bounded twice: kMaxRecordsPerSecond new peers per tick second and kMaxRecordedPeers
// values in the key. Every unseen peer is still admitted, since the key holds no list settings.
TEST_F(AccessListTest, PeersAreRecordedWithinARateAndANumber) {
    MakeKey();
    testsupport::LogCapture log;
    uint32_t offset = 0;
    // Each jump adds to a running offset, moving the shared tick forward by ms without sleeping.
    auto jump = [&](uint32_t ms) { plat::SetTickCountOffset(offset += ms); };
    // Resets the recording bounds, so this test starts with none of them used.
    AccessListResetBounds();
    uint8_t mac[6];
    uint32_t n = 0;
    // A flood of unseen modules: all admitted, some recorded.
    for (int second = 1; second <= 3; ++second) {
        SCOPED_TRACE(second);
        for (int i = 0; i < 200; ++i) {
            PeerMac(n++, mac);
            EXPECT_TRUE(AccessListCheck(mac));
        }
        // After second s the key holds s times the per-second limit: of the 200 new peers in each
        // second only that many are written.
        EXPECT_EQ(ValueCount(key_), static_cast<uint32_t>(second * kMaxRecordsPerSecond));
        jump(1000);
    }
    const std::string rateLine =
        "<WARN>  AccessListCheck(): more than 20 peers a second to record - the others are not recorded\n";
    // Three seconds over the limit give one warning, not one per second.
    EXPECT_EQ(log.Matching(rateLine).size(), 1u) << "once while the flood lasts";
    jump(1000);  // a quiet second, then the next flood is logged again
    // A single peer in a second of its own stays under the limit and rearms the warning.
    PeerMac(n++, mac);
    EXPECT_TRUE(AccessListCheck(mac));
    jump(1000);
    // kMaxRecordsPerSecond + 1 peers, one past the limit, so the warning is logged a second time.
    for (int i = 0; i <= kMaxRecordsPerSecond; ++i) {
        PeerMac(n++, mac);
        EXPECT_TRUE(AccessListCheck(mac));
    }
    EXPECT_EQ(log.Matching(rateLine).size(), 2u);

    // Up to the cap, and not one further; a known value is still set to 0.
    {
        // One transaction commits the thousands of direct writes that fill the key to the cap.
        plat::RegTransaction tx;
        ASSERT_EQ(tx.Begin(), 0u);
        uint32_t zero = 0;
        // Counts on from what the earlier part recorded, adding DWORD 0 values until the key holds
        // exactly kMaxRecordedPeers.
        for (uint32_t have = ValueCount(key_); have < kMaxRecordedPeers; ++have) {
            PeerMac(n++, mac);
            char name[18];
            snprintf(name, sizeof name, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                     mac[5]);
            ASSERT_EQ(plat::RegSetValueEx(key_, name, plat::REG_DWORD, &zero, 4), 0u);
        }
        ASSERT_EQ(tx.Commit(), 0u);
    }
    // Adds one value above the cap. With no ActiveEntries value, as in the empty-key case of the
    // first test, its 1 does not refuse the peer.
    Dword(kPeerName, 1);  // on a list that is not consulted
    jump(1000);
    for (int i = 0; i < 5; ++i) {
        PeerMac(n++, mac);
        EXPECT_TRUE(AccessListCheck(mac));
    }
    EXPECT_TRUE(AccessListCheck(kPeer));
    // New peers past the cap add no values, and overwriting kPeer's existing value adds none. The
    // count stays at the cap plus the one added above.
    EXPECT_EQ(ValueCount(key_), kMaxRecordedPeers + 1);
    EXPECT_EQ(Recorded(), 0) << "an existing value is still overwritten";
    // One warning for reaching the cap, though five peers were kept out of the record.
    EXPECT_EQ(log.Matching("<WARN>  AccessListCheck(): 4097 peers recorded - no further peer is recorded\n").size(),
              1u);
    // Clears the shared tick offset for later tests.
    plat::SetTickCountOffset(0);
}

// With the recorder started, a store locked by another connection delays the records, not the
// checks, which still admit at once.
TEST_F(AccessListTest, RecordingNeverWaitsForAnotherWriterOfTheStore) {
    MakeKey();
    // Another process holds the store's write lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "registry.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the database's write lock at once and holds it until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // This thread's registry writes would now wait up to 5000 ms for the lock, so a check that
    // wrote inline would break the one-second bound below.
    plat::RegSetThreadWriteTimeout(5000);  // a caller that would wait for it
    ASSERT_TRUE(AccessListStartRecorder());
    AccessListResetBounds();
    uint32_t start = plat::GetTickCount();
    uint8_t mac[6];
    for (uint32_t i = 0; i < 3; ++i) {
        PeerMac(i, mac);
        EXPECT_TRUE(AccessListCheck(mac));
    }
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), start), 1000u) << "the checks waited for the store";
    // Nothing can be written while the other connection holds the lock.
    EXPECT_EQ(ValueCount(key_), 0u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The recorder writes them once the store is free.
    (void)testsupport::WaitUntil([&] { return ValueCount(key_) >= 3; }, 5000);
    EXPECT_EQ(ValueCount(key_), 3u);
    AccessListStopRecorder();
}

// The recorder's own records are taken into the copy in memory as written;
// a change made meanwhile by other means (the sqlite3 shell, which bumps no
// change counter) still counts, within about a second.
TEST_F(AccessListTest, AnEditByOtherMeansCountsWithinASecondWhileRecordsAreTakenIn) {
    MakeKey();
    Dword("IsWhiteList", 0);
    Dword("ActiveEntries", 1);
    ASSERT_TRUE(AccessListStartRecorder());
    AccessListResetBounds();
    EXPECT_TRUE(AccessListCheck(kPeer)) << "unknown on a black list";
    // Polls every 20 ms, for up to 5 s, until the recorder has written kPeer's 0.
    for (int waited = 0; waited < 5000 && Recorded() != 0; waited += 20) plat::Sleep(20);
    ASSERT_EQ(Recorded(), 0);

    // The shell holds the store while a new peer waits to be recorded, puts
    // kPeer on the black list and lets go: the record follows its commit.
    sqlite3* shell = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "registry.db").c_str(), &shell), SQLITE_OK);
    // The shell takes the write lock before the fresh peer is checked, so that peer's record has
    // to wait behind the shell's edit.
    ASSERT_EQ(sqlite3_exec(shell, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    uint8_t fresh[6];
    PeerMac(1, fresh);
    EXPECT_TRUE(AccessListCheck(fresh));
    // Writes the value 1 for kPeer straight into the store's vals table, not through the registry
    // calls.
    ASSERT_EQ(sqlite3_exec(shell, "UPDATE vals SET data=X'01000000' WHERE name='00-11-22-33-44-55'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(shell, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(shell);
    // The 1500 ms bound below is measured from this commit.
    const uint32_t committed = plat::GetTickCount();
    // Four values: IsWhiteList, ActiveEntries, kPeer and the fresh peer.
    for (int waited = 0; waited < 5000 && ValueCount(key_) < 4; waited += 20) plat::Sleep(20);
    ASSERT_EQ(ValueCount(key_), 4u) << "the new peer was not recorded";

    while (AccessListCheck(kPeer, false) && plat::TickElapsed(plat::GetTickCount(), committed) < 5000) plat::Sleep(50);
    EXPECT_FALSE(AccessListCheck(kPeer, false)) << "the shell's edit never counted";
    // Allows the delay of about a second plus the polling slack.
    EXPECT_LE(plat::TickElapsed(plat::GetTickCount(), committed), 1500u);
    EXPECT_TRUE(AccessListCheck(fresh, false)) << "the peer recorded meanwhile is known, not on the list";
    AccessListStopRecorder();
}

// Runs quayreg with `args` (the key is the access list's) and waits for it.
void Quayreg(const std::string& args) {
    // The command line is QUAYREG_PATH in quotes, the first word of args, the key in quotes, then
    // the rest of args. For delete /f that gives the path, delete, the key, /f.
    std::string key = kAccessListKey;
    key.pop_back();  // no backslash before the closing quote
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes("\"" QUAYREG_PATH "\" " + args.substr(0, args.find(' ')) + " \"" + key + "\"" +
                                             args.substr(args.find(' ')),
                                         "", &child),
              0u);
    // Waits up to 10 s for the child, then requires exit code 0.
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 10000), plat::WAIT_OBJECT_0);
    ASSERT_EQ(child.process.ExitCode(), 0u) << args;
}

// Decisions come from a copy of the list in memory; an edit made while the
// gateway runs, by this process or by another one (quayreg, as the applet
// would), counts from the very next check.
TEST_F(AccessListTest, EditsMadeWhileRunningCountFromTheNextCheck) {
    MakeKey();
    Dword("IsWhiteList", 0);
    Dword("ActiveEntries", 1);
    const uint8_t lettered[6] = {0x0A, 0xBC, 0xDE, 0xF0, 0x12, 0x34};
    struct Step {
        const char* label;
        std::function<void()> edit;
        const uint8_t* peer;
        bool admitted;
    };
    // Steps run in order, each starting from the state the one before left.
    const Step steps[] = {
        {"black list, peer unknown", [] {}, kPeer, true},
        {"another process puts the peer on the black list",
         [] { Quayreg("add /v 00-11-22-33-44-55 /t REG_DWORD /d 1 /f"); }, kPeer, false},
        {"this process makes it a white list", [&] { Dword("IsWhiteList", 1); }, kPeer, true},
        {"another process takes the peer off the list",
         [] { Quayreg("add /v 00-11-22-33-44-55 /t REG_DWORD /d 0 /f"); }, kPeer, false},
        {"a name written in small letters names the same peer",
         [] { Quayreg("add /v 0a-bc-de-f0-12-34 /t REG_DWORD /d 1 /f"); }, lettered, true},
        {"entries switched off: a white list refuses everyone", [] { Quayreg("delete /v ActiveEntries /f"); }, lettered,
         false},
        {"the key deleted refuses everyone", [] { Quayreg("delete /f"); }, kPeer, false},
        {"the key made again, empty, admits",
         [&] {
             // After quayreg deleted the key, the stale handle is closed and an empty key is made.
             plat::RegCloseKey(key_);
             MakeKey();
         },
         kPeer, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.edit();
        // Each step's check comes right after its edit, with no wait in between.
        EXPECT_EQ(AccessListCheck(step.peer, false), step.admitted);
        EXPECT_EQ(AccessListCheck(step.peer, false), step.admitted) << "asked again, unchanged";
    }
}

// Out-of-range channel and module numbers return 1 and log an error; valid ones return 0 and set
// the channel's roaming or location-registration flag.
TEST(LocationSwitches, SetTheChannelFlagsAndRefuseBadNumbers) {
    testsupport::LogCapture log;
    ChanTableReset();
    // Any nonzero switch value turns roaming on: 7 sets the flag to 1.
    EXPECT_EQ(DectSwitchRoaming(5, 7), 0);
    EXPECT_EQ(ChanGet(5)->roaming, 1u);
    EXPECT_NE(log.WaitFor("<DEBUG> ChanSwitchRoaming(): Channel 5: Roaming activated.\n", 0), -1);
    EXPECT_EQ(DectSwitchRoaming(5, 0), 0);
    EXPECT_EQ(ChanGet(5)->roaming, 0u);
    // 255 is refused while 254 is accepted below.
    EXPECT_EQ(DectSwitchRoaming(255, 1), 1);
    EXPECT_NE(log.WaitFor("<ERROR> ChanSwitchRoaming(): Invalid channel 255!\n", 0), -1);
    EXPECT_EQ(DectSwitchLocation(-1, 1), 1);
    EXPECT_EQ(DectSwitchLocation(254, 1), 0);
    EXPECT_EQ(ChanGet(254)->locationRegistration, 1u);

    const uint8_t ipui[10] = {};
    // Result 2 is logged as rejected.
    EXPECT_EQ(DectLocationRes(3, ipui, 2), 0);
    EXPECT_NE(log.WaitFor("<DEBUG> ChanLocationRes(): Module 3, Result: rejected\n", 0), -1);
    EXPECT_EQ(DectLocationRes(300, ipui, 0), 1);
    EXPECT_TRUE(ChanLocationInd(3, ipui));
    EXPECT_NE(log.WaitFor("<DEBUG> ChanLocationInd(): Module 3, (automatic) accepting connection.\n", 0), -1);
    EXPECT_FALSE(ChanLocationInd(-2, ipui));
    // No pool block is left held by these calls.
    EXPECT_EQ(PoolGetStats().blocksHeld, 0u);
}

}  // namespace
