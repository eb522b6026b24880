/*
 * Tests converting a MAC address between text and six bytes. ParseMacText accepts six hex pairs
 * joined by one separator, '-' or ':', in either letter case. FormatMac writes upper-case pairs
 * with '-' unless another separator is given.
 */
#include "platform/mac.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MacText, SixPairsWithOneSeparatorThroughout) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"00-0A-1b-2C-3d-4E", true},  {"00:0a:1b:2c:3d:4e", true}, {"00:0a-1b:2c:3d:4e", false},
        {"00.0a.1b.2c.3d.4e", false}, {"00-0A-1B-2C-3D", false},   {"00-0A-1B-2C-3D-4E-", false},
        {"00-0A-1B-2C-3D-4G", false}, {"000A1B2C3D4E", false},     {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with 9s, so a failed parse can be shown to leave the output untouched.
        uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(plat::ParseMacText(c.text, mac), c.ok);
        const uint8_t want[6] = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
        const uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(memcmp(mac, c.ok ? want : untouched, 6), 0);
    }
    // Null text with a null output must just return false.
    EXPECT_FALSE(plat::ParseMacText(nullptr, nullptr));
}

TEST(MacText, FormattedAsUpperCasePairsThatReadBackTheSame) {
    const uint8_t mac[6] = {0x00, 0x0A, 0xFF, 0x2c, 0x3D, 0x9e};
    EXPECT_STREQ(plat::FormatMac(mac).text, "00-0A-FF-2C-3D-9E");
    EXPECT_STREQ(plat::FormatMac(mac, ':').text, "00:0A:FF:2C:3D:9E");
    uint8_t back[6] = {};
    // A round trip through ':' shows that formatted text parses back to the same bytes.
    ASSERT_TRUE(plat::ParseMacText(plat::FormatMac(mac, ':').text, back));
    EXPECT_EQ(memcmp(back, mac, 6), 0);
}

}  // namespace
