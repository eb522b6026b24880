/*
 * Tests the adapter list in two ways. FormatAdapterList is checked against "ETH<i>: <name>" lines
 * for name lists that fit, fill or overflow a 512-byte buffer, or that hold an empty name. The
 * adaptlist program is run as a child in an isolated namespace with a veth pair. Its numbered
 * lines must include the near end, match the device order of dumpcap -D, and match the leading
 * entries of tshark -D. The program test needs root.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "namelist.h"
#include "support/require.h"
#include "support/streams.h"
#include "support/veth.h"

namespace {

std::string Lines(int count, const std::vector<std::string>& names) {
    std::string out;
    // The expected output for the first `count` names, numbered from ETH0; `names` must hold at
    // least `count` entries.
    for (int i = 0; i < count; ++i) out += "ETH" + std::to_string(i) + ": " + names[static_cast<size_t>(i)] + "\n";
    return out;
}

TEST(AdapterNames, EveryNameThatFitsTheBufferWholeIsListedInOrder) {
    // "adapter00" to "adapter89" are nine characters each, so 51 of them take 510 bytes and a 52nd
    // would need 520.
    std::vector<std::string> ninety;  // 10 bytes each with the zero: 51 fit into 512
    for (int i = 0; i < 90; ++i) ninety.push_back("adapter" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    // 255 characters plus the zero is 256, so two fill 512 bytes and "x" no longer fits.
    const std::string half(255, 'h');  // two of them fill the buffer exactly
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int listed;
    };
    // Once a name does not fit, nothing after it is listed, as the 512-character case shows with
    // eth0 left out.
    const Case cases[] = {
        {"no adapters: no output", {}, 0},
        {"two adapters", {"eth0", "veth1"}, 2},
        {"a list longer than the buffer", ninety, 51},
        {"exactly full", {half, half, "x"}, 2},
        {"one name of 511", {std::string(511, 'n')}, 1},
        {"one name of 512 does not fit", {std::string(512, 'n'), "eth0"}, 0},
        {"an empty name ends the list", {"eth0", "", "eth1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FormatAdapterList(c.names), Lines(c.listed, c.names));
    }
}

// Device names from "1. eth0", "3. lo (Loopback)".
std::vector<std::string> NamesOf(const std::string& listing) {
    std::vector<std::string> names;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        size_t dot = line.find(". ");
        // Only lines whose first non-digit starts the ". " count, as "12. eth0" does.
        if (dot == std::string::npos || line.find_first_not_of("0123456789") != dot) continue;
        std::string rest = line.substr(dot + 2);
        // The name ends at the first space, which drops a description such as "(Loopback)".
        names.push_back(rest.substr(0, rest.find(' ')));
    }
    return names;
}

TEST(Adaptlist, ListsTheCaptureDevicesInTheOrderWiresharkShowsThem) {
    QUAY_REQUIRE_ROOT();
    std::string error;
    ASSERT_TRUE(testsupport::IsolateNetwork(&error)) << error;
    testsupport::VethPair veth;
    ASSERT_TRUE(veth.Create(&error)) << error;

    testsupport::ChildIo adaptlist;
    // The extra arguments are passed on the command line, and the program must still exit with 0.
    ASSERT_EQ(adaptlist.Start(std::string("\"") + ADAPTLIST_PATH + "\" ignored arguments"), 0u);
    ASSERT_EQ(adaptlist.WaitExit(10000), 0);
    std::vector<std::string> listed;
    std::istringstream in(adaptlist.out.data);
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
        const std::string prefix = "ETH" + std::to_string(i) + ": ";
        // rfind(prefix, 0) == 0 is a starts-with test; the numbers must run from ETH0 without
        // gaps.
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << adaptlist.out.data;
        listed.push_back(line.substr(prefix.size()));
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), veth.nearName()), listed.end()) << adaptlist.out.data;

    // dumpcap lists the capture devices; tshark lists them too, followed by
    // its external capture programs.
    std::string dumpcap, tshark;
    ASSERT_EQ(testsupport::RunCommand("dumpcap -D", &dumpcap), 0) << dumpcap;
    EXPECT_EQ(listed, NamesOf(dumpcap)) << adaptlist.out.data << "---\n" << dumpcap;
    ASSERT_EQ(testsupport::RunCommand("tshark -D", &tshark), 0) << tshark;
    std::vector<std::string> shown = NamesOf(tshark);
    ASSERT_GE(shown.size(), listed.size()) << tshark;
    // tshark lists the capture devices before anything else, so the program's list must equal its
    // first listed.size() names.
    EXPECT_EQ(listed, std::vector<std::string>(shown.begin(), shown.begin() + static_cast<long>(listed.size())))
        << tshark;
}

}  // namespace
