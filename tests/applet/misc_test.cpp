// Device-address rules, and the module's answer to a host without an
// application object (this program has none).
#include "misc.h"

#include <gtest/gtest.h>

#include <string_view>

#include "appletmodule.h"
#include "cpl.h"

namespace {

using applet::DectNoToMac;
using applet::IsMacText;
using applet::MacToDectNo;

struct ToMacCase {
    uint32_t emc;
    uint32_t dectNo;
    std::string_view mac;  // "" = no address
};

constexpr ToMacCase kToMac[] = {
    {2921, 0, "02-5C-19-C0-00-00"},
    {322, 1048575, "02-5C-19-FF-FF-FF"},
    {322, 616240, "02-5C-19-F9-67-30"},
    {321, 65541, "02-5C-19-E1-00-05"},
    {2921, 0x12345, "02-5C-19-C1-23-45"},
    {2921, 1048576, ""},  // 21 bits would alias DECT number 0
    {322, 0xFFFFFFFF, ""},
    {320, 1, ""},
    {0, 1, ""},
    {3210, 1, ""},
};

TEST(DeviceAddress, DectNoToMacBuildsTheAddressOfTheModuleBlock) {
    for (const auto& c : kToMac) {
        SCOPED_TRACE(testing::Message() << "EMC " << c.emc << ", DECT " << c.dectNo);
        EXPECT_EQ(DectNoToMac(c.emc, c.dectNo), c.mac);
    }
}

struct FromMacCase {
    std::string_view text;
    bool ok;
    uint32_t emc;
    uint32_t dectNo;
};

constexpr FromMacCase kFromMac[] = {
    {"02-5C-19-E1-00-05", true, 321, 65541},  // EMC 321, although the dialog offers no 321
    {"02-5C-19-F9-67-30", true, 322, 616240},
    {"02-5c-19-f9-67-30", true, 322, 616240},
    {"02-5C-19-C0-00-00", true, 2921, 0},
    {"02-5C-19-FF-FF-FF", true, 322, 1048575},
    {"2-5C-19-C0-0-1", true, 2921, 1},              // one digit per number reads too
    {"02-5C-19-C0-00-01 trailing", true, 2921, 1},  // not examined after the sixth
    {"02- 5C- 19-C0-00-01", true, 2921, 1},         // blanks before a number, as %x
    {"Default", false, 0, 0},
    {"", false, 0, 0},
    {"02-5C-19-D0-00-01", false, 0, 0},  // family code 0xD
    {"02-5C-19-00-00-01", false, 0, 0},
    {"00-11-22-33-44-55", false, 0, 0},
    {"02-5C-18-C0-00-01", false, 0, 0},
    {"03-5C-19-C0-00-01", false, 0, 0},
    {"02-5C-19-C0-00", false, 0, 0},      // five numbers
    {"02:5C:19:C0:00:01", false, 0, 0},   // colons are no device address here
    {"02-5C-19-1C0-00-01", false, 0, 0},  // a number above a byte
    {"02-5C-19-C0-100-01", false, 0, 0},  // would read as DECT number 65537
    {"02-5C-19-C0-00-G1", false, 0, 0},
    {"02-5C-19-C0--00-01", false, 0, 0},
};

TEST(DeviceAddress, MacToDectNoReadsOnlyTheModuleBlock) {
    for (const auto& c : kFromMac) {
        SCOPED_TRACE(c.text);
        uint32_t emc = 7, dectNo = 7;
        ASSERT_EQ(MacToDectNo(c.text, &emc, &dectNo), c.ok);
        EXPECT_EQ(emc, c.ok ? c.emc : 7u);
        EXPECT_EQ(dectNo, c.ok ? c.dectNo : 7u);
    }
}

struct IsMacCase {
    std::string_view text;
    bool mac;
};

constexpr IsMacCase kIsMac[] = {
    {"02-5C-19-C0-00-01", true},
    {"02:5c:19:c0:00:01", true},
    {"02:5C-19:C0-00:01", true},  // separators mixed
    {"02-5C-19-C0-00-01xyz", true},
    {"02-5C-19-C0-00-01-", true},
    {"aa:bb:cc:dd:ee:ff", true},
    {"02-5C-19-C0-00-0", false},
    {"02-5C-19-C0-00", false},
    {"02.5C.19.C0.00.01", false},
    {"2-5C-19-C0-00-01", false},
    {"02-5C-19-C0-00-0G", false},
    {"Default", false},
    {"", false},
    {" 02-5C-19-C0-00-01", false},
};

TEST(DeviceAddress, IsMacTextLooksAtTheFirstSixPairsOnly) {
    for (const auto& c : kIsMac) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsMacText(c.text), c.mac);
    }
}

TEST(DeviceAddress, RoundTripsAtBothEndsOfTheDectNumberRange) {
    for (uint32_t emc : {321u, 322u, 2921u}) {
        for (uint32_t base : {0u, applet::kMaxDectNo - 511}) {
            for (uint32_t dectNo = base; dectNo < base + 512; ++dectNo) {
                SCOPED_TRACE(testing::Message() << "EMC " << emc << ", DECT " << dectNo);
                const std::string mac = DectNoToMac(emc, dectNo);
                ASSERT_TRUE(IsMacText(mac)) << mac;
                uint32_t backEmc = 0, backNo = 0;
                ASSERT_TRUE(MacToDectNo(mac, &backEmc, &backNo)) << mac;
                ASSERT_EQ(backEmc, emc);
                ASSERT_EQ(backNo, dectNo);
            }
        }
    }
}

TEST(DeviceAddress, EveryAddressOfTheBlockRoundTrips) {
    // Every fourth byte of the three families, with the two lower bytes at
    // their ends: the address names exactly one EMC and DECT number.
    for (uint32_t b4 = 0; b4 < 256; ++b4) {
        for (uint32_t low : {0x0000u, 0x0001u, 0x00FFu, 0x0100u, 0xFF00u, 0xFFFFu}) {
            char text[32];
            snprintf(text, sizeof text, "02-5C-19-%02X-%02X-%02X", b4, low >> 8, low & 0xFF);
            SCOPED_TRACE(text);
            uint32_t emc = 0, dectNo = 0;
            const uint32_t family = b4 >> 4;
            const bool inBlock = family == 0xC || family == 0xE || family == 0xF;
            ASSERT_EQ(MacToDectNo(text, &emc, &dectNo), inBlock);
            if (inBlock) {
                EXPECT_EQ(DectNoToMac(emc, dectNo), text);
            }
        }
    }
}

TEST(AppletModule, InitFailsWithoutTheHostsApplicationObject) {
    EXPECT_EQ(applet::AppletModuleMessage(nullptr, CPL_INIT, 0, 0), 0);
}

}  // namespace
