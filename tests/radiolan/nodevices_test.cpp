// DectGetLinkDevices when the capture library lists no adapter at all.
//
// libpcap on Linux always lists at least "any", so this program stands in
// for it: its own pcap_findalldevs (which the linker prefers to the shared
// library's) answers with an empty list.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "radiolan.h"

extern "C" int pcap_findalldevs(pcap_if_t** devices, char*) {
    *devices = nullptr;
    return 0;
}

namespace {

TEST(LinkDevices, NoAdapterListIsMinusOne) {
    DECT_LINK_DEVICE devices[4];
    EXPECT_EQ(DectGetLinkDevices(devices, 4), -1);
    EXPECT_EQ(DectGetLinkDevices(nullptr, 0), -1);
}

}  // namespace
