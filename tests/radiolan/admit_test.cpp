// Discovery admission on an injected clock: each limit holds its frames to
// its rate, logs one line when it starts and one when it ends, keeps its
// per-module state in a bounded table, and lets a module that asks again
// through a flood of PADIs from MACs that are never heard twice.
#include "admit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/mac.h"
#include "platform/registry.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace {

using namespace radiolan;

// Six bytes in wire order, so a MAC goes to the admit calls as m.b.
struct Mac {
    uint8_t b[6];
};

// Takes the low 48 bits of v, most significant byte first: 0x02AA00000001 becomes 02 AA 00 00 00
// 01.
Mac MacOf(uint64_t v) {
    Mac m;
    for (int i = 5; i >= 0; --i, v >>= 8) m.b[i] = static_cast<uint8_t>(v);
    return m;
}

// Random unicast MACs, as a flooding host makes them up.
struct RandomMacs {
    // A xorshift generator with a fixed seed, so every run sees the same MACs.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    Mac Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The mask clears the two low bits of the first byte and the OR sets 0x02, giving a
        // unicast, locally administered address; MacOf drops the bits above 48.
        return MacOf((state & 0xFCFFFFFFFFFFull) | 0x020000000000ull);
    }
};

// Near the tick's wrap, so every elapsed time in here crosses it.
constexpr uint32_t kStart = 0xFFFFFC00u;

// Each test has its own log capture; TearDown puts back the default limits, so one test's limits
// never reach the next.
class AdmitTest : public testing::Test {
  protected:
    void TearDown() override { PppoeAdmitConfigure(kDefaultAdmitLimits, 0); }

    // The text of every captured line containing the given text, in the order logged.
    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : log_.Matching(text)) out.push_back(l.text);
        return out;
    }

    testsupport::LogCapture log_;
};

TEST_F(AdmitTest, OneModuleIsHeldToItsRateAndTheLimitLogsItsStartAndEndOnce) {
    struct Case {
        const char* frame;
        bool (*admit)(int, const uint8_t*, uint32_t);
        AdmitLimits limits;
        const char* start;  // the line, after "<WARN>  " and before the MAC
        const char* end;
    };
    // Limits are gateway PADIs, per-module PADIs and per-module PADRs a second. Each case limits
    // only its own frame to 10 and leaves the rest at 0, which turns them off.
    const Case cases[] = {
        {"PADI",
         PppoeAdmitPADI,
         {0, 10, 0},
         "PppoeAdmitPADI(): more than 10 PADIs a second from module ",
         "PppoeAdmitPADI(): no module's PADIs held back any more (11 held back)\n"},
        {"PADR",
         PppoeAdmitPADR,
         {0, 0, 10},
         "PppoeAdmitPADR(): more than 10 PADRs a second from module ",
         "PppoeAdmitPADR(): no module's PADRs held back any more (11 held back)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        log_.Clear();
        const Mac a = MacOf(0x02AA00000001), b = MacOf(0x02AA00000002);
        uint32_t t = kStart;
        PppoeAdmitConfigure(c.limits, t);
        // All these calls use the same tick t, so only the burst decides: 10 pass and the next 10
        // are held.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.admit(0, a.b, t)) << "the burst is one second's worth: " << i;
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(c.admit(0, a.b, t)) << i;
        EXPECT_TRUE(c.admit(0, b.b, t)) << "another module has a bucket of its own";
        EXPECT_TRUE(c.admit(1, a.b, t)) << "the same MAC on another adapter is another module";
        t += 100;  // a tenth of a second: one more
        EXPECT_TRUE(c.admit(0, a.b, t));
        EXPECT_FALSE(c.admit(0, a.b, t));
        // The start line names the MAC as plat::FormatMac renders it.
        const std::string start =
            std::string("<WARN>  ") + c.start + plat::FormatMac(a.b).text + " - its " + c.frame + "s held back\n";
        EXPECT_EQ(Lines(c.frame), std::vector<std::string>{start}) << "one line when it starts";

        // The end comes a full second after the last held frame at t: at t + 999 the limit still
        // holds, and at t + 1000 it ends and the tick returns -1.
        EXPECT_GE(PppoeAdmitTick(t + 999), 0) << "still holding: the thread comes back for the end";
        EXPECT_EQ(Lines("held back any more").size(), 0u);
        EXPECT_EQ(PppoeAdmitTick(t + 1000), -1);
        // 11 held back: the ten refused at t and the one refused after the refill.
        EXPECT_EQ(Lines("held back any more"), std::vector<std::string>{c.end});
        // With nothing held, a later tick logs no second end line.
        EXPECT_EQ(PppoeAdmitTick(t + 5000), -1);
        EXPECT_EQ(Lines(c.frame).size(), 2u) << "the end is logged once";

        t += 1000;
        // The end line lacks the start text, so Lines(c.start) counts the first start and this new
        // one.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.admit(0, a.b, t)) << "a quiet second refills it: " << i;
        EXPECT_FALSE(c.admit(0, a.b, t));
        EXPECT_EQ(Lines(c.start).size(), 2u) << "a new start is logged again";
    }
}

TEST_F(AdmitTest, GatewayLimitHoldsPadisFromNewMacsBeyondItsRate) {
    RandomMacs macs;
    uint32_t t = kStart;
    // RandomMacs gives every PADI a new MAC, so only the gateway's 1000 a second can hold them.
    PppoeAdmitConfigure({1000, 10, 10}, t);
    const AdmitCounts before = PppoeAdmitGetCounts();
    int admitted = 0;
    // 1500 PADIs at one tick: the gateway's burst of 1000 passes.
    for (int i = 0; i < 1500; ++i) admitted += PppoeAdmitPADI(0, macs.Next().b, t);
    EXPECT_EQ(admitted, 1000) << "the burst is one second's worth";
    // Then 20 a millisecond for a second, 20000 more, of which about 1000 pass as the gateway
    // refills.
    for (int ms = 1; ms <= 1000; ++ms) {
        for (int i = 0; i < 20; ++i) admitted += PppoeAdmitPADI(0, macs.Next().b, t + static_cast<uint32_t>(ms));
    }
    EXPECT_GE(admitted, 1990);
    EXPECT_LE(admitted, 2000) << "then its rate: 1000 a second";
    // Every PADI not admitted counts as held by the gateway: 21500 offered minus those admitted.
    EXPECT_EQ(PppoeAdmitGetCounts().padiHeldGateway - before.padiHeldGateway,
              static_cast<uint64_t>(1500 + 20000 - admitted));
    EXPECT_EQ(Lines("PppoeAdmitPADI"),
              std::vector<std::string>{"<WARN>  PppoeAdmitPADI(): more than 1000 PADIs a second - PADIs held back\n"});
    // The last PADIs were held near kStart + 1000, so a tick at kStart + 2000 is a second past
    // them and ends the limit.
    t += 1000;
    EXPECT_EQ(PppoeAdmitTick(t + 1000), -1);
    char end[96];
    // The end line carries the same count, 21500 minus admitted.
    snprintf(end, sizeof end, "PppoeAdmitPADI(): PADIs no longer held back (%d held back)\n", 21500 - admitted);
    EXPECT_EQ(Lines("no longer held back"), std::vector<std::string>{end});
}

TEST_F(AdmitTest, DefaultsNeverHoldBackASiteOf255ModulesStartingAtOnce) {
    uint32_t t = kStart;
    PppoeAdmitConfigure(kDefaultAdmitLimits, t);
    const AdmitCounts before = PppoeAdmitGetCounts();
    // Every module at once: PADI, PADR; and again a second later, as after a
    // gateway that was not there yet; two modules of them also on a second
    // adapter.
    for (int round = 0; round < 2; ++round, t += 1000) {
        // 255 MACs differing only in the last byte, each sending a PADI and then a PADR 1 ms
        // later, in two rounds one second apart.
        for (uint64_t m = 0; m < 255; ++m) {
            const Mac mac = MacOf(0x00A0B0000000 + m);
            EXPECT_TRUE(PppoeAdmitPADI(0, mac.b, t)) << m;
            EXPECT_TRUE(PppoeAdmitPADR(0, mac.b, t + 1)) << m;
            // Modules 0 and 1 also ask on adapter 1, where they count as other modules.
            if (m < 2) {
                EXPECT_TRUE(PppoeAdmitPADI(1, mac.b, t + 2)) << m;
            }
        }
    }
    const AdmitCounts after = PppoeAdmitGetCounts();
    // No held-back counter moves and no held-back line is logged.
    EXPECT_EQ(after.padiHeldGateway, before.padiHeldGateway);
    EXPECT_EQ(after.padiHeldModule, before.padiHeldModule);
    EXPECT_EQ(after.padrHeldModule, before.padrHeldModule);
    EXPECT_TRUE(log_.Matching("held back").empty()) << log_.All();
}

TEST_F(AdmitTest, ModuleThatAsksAgainGetsThroughAFloodOfMacsNeverHeardTwice) {
    // 150,000 PADIs a second from random MACs for 8 s; a module starts at
    // 2.5 s and repeats its PADI every second until it is answered, as
    // modules do. Its second PADI gets through; the flood gets at most the
    // gateway's rate and the asked-again share beside it.
    RandomMacs macs;
    const Mac module = MacOf(0x00C0FFEE0001);
    uint32_t t = kStart;
    PppoeAdmitConfigure(kDefaultAdmitLimits, t);
    int asks = 0, answeredAt = 0;
    // The flood PADIs admitted in each second of the 8 s run.
    std::vector<int> floodPerSecond(8, 0);
    for (int ms = 0; ms < 8000; ++ms) {
        const uint32_t now = t + static_cast<uint32_t>(ms);
        // 150 a millisecond is 150000 a second.
        for (int i = 0; i < 150; ++i)
            floodPerSecond[static_cast<size_t>(ms / 1000)] += PppoeAdmitPADI(0, macs.Next().b, now);
        // The module asks at 2500 ms and every 1000 ms after, until one of its PADIs is admitted.
        if (answeredAt == 0 && ms >= 2500 && (ms - 2500) % 1000 == 0) {
            ++asks;
            if (PppoeAdmitPADI(0, module.b, now)) answeredAt = ms;
        }
    }
    EXPECT_NE(answeredAt, 0) << "never answered";
    // Admitted by its second PADI means at most two asks.
    EXPECT_LE(asks, 2) << "answered at its " << asks << ". PADI";
    // From second 1 on, each second must admit at least 990 and at most 2010 flood PADIs.
    for (size_t s = 1; s < floodPerSecond.size(); ++s) {
        EXPECT_LE(floodPerSecond[s], 2 * 1000 + 10) << "second " << s;
        EXPECT_GE(floodPerSecond[s], 990) << "second " << s;
    }
}

TEST_F(AdmitTest, FloodingModuleStaysHeldWhileThousandsOfOtherMacsPassThroughItsTable) {
    // 20,000 new MACs a second through a table of kModuleEntries: the one
    // that floods (100 PADIs a second) keeps its entry and its empty bucket.
    RandomMacs macs;
    const Mac flooder = MacOf(0x02BADBADBAD0);
    uint32_t t = kStart;
    // The gateway limit is off, so the 20 new MACs of each millisecond all pass, each taking a
    // place in the per-module table.
    PppoeAdmitConfigure({0, 10, 10}, t);
    int admitted = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        const uint32_t now = t + static_cast<uint32_t>(ms);
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(PppoeAdmitPADI(0, macs.Next().b, now));
        // The flooder asks every 10 ms, 300 times in 3 s.
        if (ms % 10 == 0) admitted += PppoeAdmitPADI(0, flooder.b, now);
    }
    // Its burst of 10 plus 10 a second for about 3 s gives 39 to 41; a fresh bucket for the
    // flooder part way through would let more through.
    EXPECT_GE(admitted, 10 + 29);
    EXPECT_LE(admitted, 10 + 31) << "its burst and 10 a second for 3 s";
}

TEST_F(AdmitTest, RateZeroTurnsItsLimitOff) {
    uint32_t t = kStart;
    // With all three rates 0, nothing is held however often a MAC repeats.
    PppoeAdmitConfigure({0, 0, 0}, t);
    const Mac a = MacOf(0x02AA00000001);
    RandomMacs macs;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(PppoeAdmitPADI(0, a.b, t));
        ASSERT_TRUE(PppoeAdmitPADR(0, a.b, t));
        ASSERT_TRUE(PppoeAdmitPADI(0, macs.Next().b, t));
    }
    // -1 from the tick: no limit has anything to end.
    EXPECT_EQ(PppoeAdmitTick(t), -1);
    EXPECT_TRUE(log_.Matching("held back").empty());
}

TEST_F(AdmitTest, LimitsComeFromTheParametersKeyAsDwordOrNumberText) {
    testsupport::TempDir dir;
    // Points the registry at a temporary database for this test only; the variable is removed at
    // the end.
    setenv("TWQUAY_REGISTRY", (dir / "registry.db").c_str(), 1);
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_ALL_ACCESS, &key), 0u);
    struct Value {
        uint32_t type;  // 0: no value
        const char* text;
        uint32_t dword;
    };
    struct Case {
        Value padi, padiModule, padrModule;
        AdmitLimits expected;
        int warnings;
    };
    const AdmitLimits d = kDefaultAdmitLimits;
    // Rows: nothing set gives the defaults. A DWORD and number text are taken, with ff read as 255
    // and a leading space allowed. Text 0 and DWORD 0 both set 0. A negative number, a binary
    // value and a word each warn once and keep their default.
    const Case cases[] = {
        {{0, "", 0}, {0, "", 0}, {0, "", 0}, d, 0},
        {{plat::REG_DWORD, "", 5000}, {plat::REG_SZ, "3", 0}, {plat::REG_SZ, "ff", 0}, {5000, 3, 255}, 0},
        {{plat::REG_SZ, "0", 0}, {plat::REG_DWORD, "", 0}, {plat::REG_SZ, " 7", 0}, {0, 0, 7}, 0},
        {{plat::REG_SZ, "-5", 0}, {plat::REG_BINARY, "\x01\x02", 0}, {plat::REG_SZ, "many", 0}, d, 3},
    };
    for (const Case& c : cases) {
        log_.Clear();
        const std::pair<const char*, const Value*> values[] = {{kAdmitPadiPerSecond, &c.padi},
                                                               {kAdmitPadiPerSecondPerModule, &c.padiModule},
                                                               {kAdmitPadrPerSecondPerModule, &c.padrModule}};
        for (const auto& [name, v] : values) {
            (void)plat::RegDeleteValue(key, name);
            uint32_t err = 0;
            if (v->type == plat::REG_DWORD) {
                err = plat::RegSetValueEx(key, name, v->type, &v->dword, 4);
            } else if (v->type != 0) {
                // Text values are stored with their terminating NUL.
                err = plat::RegSetValueEx(key, name, v->type, v->text, static_cast<uint32_t>(strlen(v->text) + 1));
            }
            ASSERT_EQ(err, 0u) << name;
        }
        // Reads the three values now and logs them in one debug line, checked below.
        PppoeAdmitReadLimits();
        const AdmitLimits& got = PppoeAdmitCurrentLimits();
        SCOPED_TRACE(log_.All());
        EXPECT_EQ(got.padiPerSecond, c.expected.padiPerSecond);
        EXPECT_EQ(got.padiPerSecondPerModule, c.expected.padiPerSecondPerModule);
        EXPECT_EQ(got.padrPerSecondPerModule, c.expected.padrPerSecondPerModule);
        EXPECT_EQ(static_cast<int>(log_.Matching("<WARN>  PppoeAdmitReadLimits(): value ").size()), c.warnings);
        char line[128];
        snprintf(line, sizeof line,
                 "<DEBUG> PppoeAdmitReadLimits(): PADIs a second %u, from one module %u; PADRs from one module %u\n",
                 c.expected.padiPerSecond, c.expected.padiPerSecondPerModule, c.expected.padrPerSecondPerModule);
        EXPECT_EQ(log_.Matching(line).size(), 1u);
    }
    // Across all cases, only the -5 of the last row is named for PadiPerSecond, with its default
    // of 1000.
    EXPECT_EQ(
        log_.Matching("<WARN>  PppoeAdmitReadLimits(): value PadiPerSecond is no number - its default 1000 applies\n")
            .size(),
        1u);
    plat::RegCloseKey(key);
    unsetenv("TWQUAY_REGISTRY");
}

}  // namespace
