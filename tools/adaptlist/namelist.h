// The adapter lister's output: one "ETH<n>: <name>" line per adapter.
//
// The names pass through a 512-byte name buffer, each ended by a zero byte,
// as the lister has always done: a name that would not fit whole ends the
// list there (so a long list prints only the names that fit), and an empty
// name ends it too. Nothing is ever written beyond the buffer.
//
//   std::string out = FormatAdapterList({"eth0", "eth1"});  // "ETH0: eth0\nETH1: eth1\n"
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kAdapterNameBufferSize = 512;

std::string FormatAdapterList(const std::vector<std::string>& names);
