// The .reg text format: what `quayreg export` writes and `quayreg import`
// reads, so an administrator can read, edit and move a configuration.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\TwQuaySrvc\Parameters]
//   "NetDevice"="*"
//   "Start"=dword:00000003
//   "Blob"=hex:01,02,ff
//   "Path"=hex(2):25,48,4f,4d,45,25,00
//   "Gone"=-
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]
//
// Strings are stored with their terminating NUL, as the system's programs
// write them; a string value whose bytes cannot be written as a quoted text
// (no terminator, control characters) is exported as hex(1) so that it comes
// back byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quayreg {

struct RegValue {
    std::string name;  // "" = the default value
    uint32_t type = 0;
    std::string data;  // raw bytes
    bool remove = false;
};

struct RegSection {
    std::string key;  // below HKEY_LOCAL_MACHINE, backslash separated
    bool remove = false;
    std::vector<RegValue> values;
};

// Strips "HKEY_LOCAL_MACHINE" or "HKLM" (and the backslash after it) from a
// key path. Returns false (with a reason) for another hive.
bool NormalizeKeyPath(const std::string& in, std::string* out, std::string* error);

// The full display form, "HKEY_LOCAL_MACHINE\..." .
std::string DisplayKeyPath(const std::string& key);

// Parses a whole .reg file. On failure returns false and sets `error` to
// "line N: reason".
bool ParseRegFile(const std::string& text, std::vector<RegSection>* sections, std::string* error);

// Writes sections in REGEDIT4 form.
std::string FormatRegFile(const std::vector<RegSection>& sections);

// How `quayreg query` shows a value's data.
std::string DisplayData(uint32_t type, const std::string& data);

}  // namespace quayreg
