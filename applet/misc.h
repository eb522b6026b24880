// Device addresses of the radio terminals, and the registry paths and small
// registry helpers the applet's forms share.
//
// A terminal's profile is named by its device address, six two-digit
// upper-case hexadecimal groups joined by "-". The radio modules carry
// addresses from the block 02-5C-19; their last three bytes hold the family
// code of the module's EMC number (equipment manufacturer code) in the high
// four bits and the terminal's 20-bit DECT number below it:
//
//   DectNoToMac(322, 616240)              -> "02-5C-19-F9-67-30"
//   MacToDectNo("02-5c-19-f9-67-30", ...) -> true, EMC 322, DECT number 616240
//   IsMacText("02:5C:19:F9:67:30 ...")    -> true
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace applet {

// Highest DECT number: 20 bits.
inline constexpr uint32_t kMaxDectNo = 0xFFFFF;

// The address of terminal `dectNo` behind a module of EMC 321, 322 or 2921;
// empty for any other EMC and for a DECT number above kMaxDectNo (which
// would otherwise alias a lower one).
std::string DectNoToMac(uint32_t emc, uint32_t dectNo);

// Reads `text` as six hexadecimal numbers separated by "-" (letter case
// free; anything after the sixth number is not examined) and succeeds when
// each is a byte, the first three are 02 5C 19 and the family code is that
// of EMC 2921 (0xC), 321 (0xE) or 322 (0xF). Sets *emc and *dectNo only on
// success.
[[nodiscard]] bool MacToDectNo(std::string_view text, uint32_t* emc, uint32_t* dectNo);

// True when `text` begins with six pairs of hexadecimal digits, each of the
// first five followed by "-" or ":". What follows the sixth pair is not
// examined.
bool IsMacText(std::string_view text);

// --- Registry -------------------------------------------------------------

inline constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config";
inline constexpr const char* kAccessListKey = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList";

// An open registry key, closed when it goes away.
class RegKey {
  public:
    RegKey() = default;
    ~RegKey() { Close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens an existing key below HKEY_LOCAL_MACHINE.
    [[nodiscard]] uint32_t Open(const char* path, uint32_t access);
    // Opens the key, creating it when missing.
    [[nodiscard]] uint32_t Create(const char* path, uint32_t access);
    void Close();

    plat::HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

  private:
    plat::HKEY key_ = nullptr;
};

// A value that is a 4-byte REG_DWORD; false (and *value untouched) for a
// missing value or one of another type or size.
bool ReadDword(plat::HKEY key, const char* name, uint32_t* value);

// A string value without its terminator; false when missing or not a text.
bool ReadString(plat::HKEY key, const char* name, std::string* value);

// A string value as text; empty when missing or not a text.
std::string ReadText(plat::HKEY key, const char* name);

// Writes a REG_SZ value (UTF-8, with its terminator).
[[nodiscard]] uint32_t WriteString(plat::HKEY key, const char* name, std::string_view text);

// `text` read as a whole decimal integer (a sign allowed, blanks around it
// ignored); `fallback` when it is empty, not a number or out of range.
int StrToIntDef(std::string_view text, int fallback);

}  // namespace applet
