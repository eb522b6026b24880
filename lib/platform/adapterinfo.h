// Adapter information: an interface's index and its IANA interface type.
//
// The protocol library's "$<type>" adapter selector picks the first capture
// adapter whose type matches. Both calls return non-zero on success.
//   Ethernet 6 (71 when the interface is wireless), loopback 24, PPP 23,
//   anything else 1.
#pragma once

#include <cstdint>

namespace plat {

constexpr uint32_t IF_TYPE_OTHER = 1;
constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
constexpr uint32_t IF_TYPE_PPP = 23;
constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr uint32_t IF_TYPE_IEEE80211 = 71;

int GetAdapterIndexA(const char* name, uint32_t* index);
int GetAdapterType(uint32_t index, uint32_t* type);

}  // namespace plat
