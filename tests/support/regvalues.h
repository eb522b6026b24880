// Values written into the registry store for a test's configuration: the
// key and its missing parents are made, the value replaced. A failure fails
// the test where it happened.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace testsupport {

inline void SetRegValue(const std::string& key, const char* name, uint32_t type, const void* data, uint32_t size) {
    plat::HKEY k = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k), 0u) << key;
    EXPECT_EQ(plat::RegSetValueEx(k, name, type, data, size), 0u) << key << " " << name;
    plat::RegCloseKey(k);
}

inline void SetRegString(const std::string& key, const char* name, const std::string& text) {
    SetRegValue(key, name, plat::REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

inline void SetRegDword(const std::string& key, const char* name, uint32_t value) {
    SetRegValue(key, name, plat::REG_DWORD, &value, sizeof value);
}

}  // namespace testsupport
