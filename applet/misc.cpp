// Device addresses and registry helpers of the applet.
#include "misc.h"

#include <cctype>
#include <cstdio>

#include "platform/mac.h"

namespace applet {

namespace {

// The address block of the radio modules. MacToDectNo refuses any address whose first three bytes
// differ from these.
constexpr uint8_t kPrefix[3] = {0x02, 0x5C, 0x19};

// Family code (high four bits of the fourth byte) of an EMC number; 0 for
// an EMC the radio modules do not carry.
uint32_t FamilyOfEmc(uint32_t emc) {
    // The family code becomes the high nibble of the fourth address byte. For example, EMC 322
    // gives 0xF, so that byte is 0xF0 plus the top four bits of the DECT number.
    switch (emc) {
        case 321:
            return 0xE;
        case 322:
            return 0xF;
        case 2921:
            return 0xC;
        default:
            return 0;
    }
}

// Inverse of FamilyOfEmc. It returns 0 for a nibble that no EMC uses, and MacToDectNo treats that
// 0 as a refusal.
uint32_t EmcOfFamily(uint32_t family) {
    switch (family) {
        case 0xE:
            return 321;
        case 0xF:
            return 322;
        case 0xC:
            return 2921;
        default:
            return 0;
    }
}

using plat::HexDigit;

// One hexadecimal number at text[*pos] (blanks before it skipped), as a
// scanf "%x" reads it; false when no digit follows or it exceeds a byte.
bool ReadHexByte(std::string_view text, size_t* pos, uint32_t* out) {
    size_t i = *pos;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t first = i;
    uint32_t value = 0;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint32_t>(HexDigit(text[i]));
        // The read stops as soon as the value passes 0xFF, so "100" fails and a long run of digits
        // cannot overflow. Leading zeros still pass: "005C" reads as 0x5C.
        if (value > 0xFF) return false;
    }
    // With only blanks or a non-digit at the position, this returns false and leaves *pos and *out
    // untouched.
    if (i == first) return false;
    *pos = i;
    *out = value;
    return true;
}

}  // namespace

std::string DectNoToMac(uint32_t emc, uint32_t dectNo) {
    uint32_t family = FamilyOfEmc(emc);
    if (family == 0 || dectNo > kMaxDectNo) return {};
    char text[18];
    // Worked example: EMC 322 and DECT number 616240 (0x96730). The fourth byte is 0xF*16 + 0x9 =
    // 0xF9, then come 0x67 and 0x30, giving "02-5C-19-F9-67-30". The buffer holds these 17
    // characters plus the terminator.
    snprintf(text, sizeof text, "02-5C-19-%02X-%02X-%02X", family * 16 + (dectNo >> 16), (dectNo >> 8) & 0xFF,
             dectNo & 0xFF);
    return text;
}

bool MacToDectNo(std::string_view text, uint32_t* emc, uint32_t* dectNo) {
    uint32_t b[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            // Each later number must follow its dash directly in the text. Blanks are accepted
            // only after the dash, because ReadHexByte skips them.
            if (pos >= text.size() || text[pos] != '-') return false;
            ++pos;
        }
        if (!ReadHexByte(text, &pos, &b[i])) return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (b[i] != kPrefix[i]) return false;
    }
    // The high nibble of the fourth byte picks the EMC, and its low nibble holds the top four bits
    // of the DECT number.
    uint32_t found = EmcOfFamily(b[3] >> 4);
    if (found == 0) return false;
    *emc = found;
    *dectNo = (b[3] & 0xF) * 65536 + b[4] * 256 + b[5];
    return true;
}

bool IsMacText(std::string_view text) {
    // The length check comes first, so that the indexing below, up to text[16], stays inside the
    // text.
    if (text.size() < 17) return false;
    for (size_t pair = 0; pair < 6; ++pair) {
        size_t at = pair * 3;
        if (HexDigit(text[at]) < 0 || HexDigit(text[at + 1]) < 0) return false;
        // Either separator is accepted after each of the first five pairs, and the two may be
        // mixed, as in "02:5C-19:...".
        if (pair < 5 && text[at + 2] != '-' && text[at + 2] != ':') return false;
    }
    return true;
}

// --- Registry -------------------------------------------------------------

uint32_t RegKey::Open(const char* path, uint32_t access) {
    // Closing first means that reopening the same RegKey on another path releases the previous
    // handle.
    Close();
    return plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, access, &key_);
}

uint32_t RegKey::Create(const char* path, uint32_t access) {
    Close();
    return plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, path, access, &key_);
}

void RegKey::Close() {
    // key_ is reset to null, so a second Close, or the destructor after Close, does nothing.
    if (key_ != nullptr) plat::RegCloseKey(key_);
    key_ = nullptr;
}

bool ReadDword(plat::HKEY key, const char* name, uint32_t* value) {
    uint32_t data = 0, type = 0, size = sizeof data;
    if (plat::RegQueryValueEx(key, name, &type, &data, &size) != 0) return false;
    // A value of another type or another byte count is refused, even when the query itself
    // succeeded.
    if (type != plat::REG_DWORD || size != sizeof data) return false;
    *value = data;
    return true;
}

bool ReadString(plat::HKEY key, const char* name, std::string* value) {
    uint32_t type = 0, size = 0;
    // This first query passes no buffer and learns only the value's type and its size in bytes.
    if (plat::RegQueryValueEx(key, name, &type, nullptr, &size) != 0) return false;
    if (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) return false;
    std::string data(size, '\0');
    if (plat::RegQueryValueEx(key, name, &type, data.data(), &size) != 0) return false;
    data.resize(size);
    // The stored terminator is still inside the `size` bytes. Cutting at the first NUL drops it,
    // and also drops anything after an embedded NUL: "abc\0" of size 4 becomes "abc".
    size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    *value = std::move(data);
    return true;
}

std::string ReadText(plat::HKEY key, const char* name) {
    std::string text;
    return ReadString(key, name, &text) ? text : std::string();
}

uint32_t WriteString(plat::HKEY key, const char* name, std::string_view text) {
    std::string data(text);
    // The size counts the terminator, so "abc" is written as 4 bytes.
    return plat::RegSetValueEx(key, name, plat::REG_SZ, data.c_str(), static_cast<uint32_t>(data.size() + 1));
}

int StrToIntDef(std::string_view text, int fallback) {
    size_t i = 0, end = text.size();
    while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    bool negative = false;
    // At most one sign is taken, so in "+-5" the '-' fails the digit loop and the fallback is
    // returned.
    if (i < end && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == end) return fallback;
    long long value = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return fallback;
        value = value * 10 + (text[i] - '0');
        // The loop stops once the value passes 2147483648, the magnitude of INT_MIN. This lets
        // "-2147483648" through, while long digit strings cannot overflow long long.
        if (value > 2147483648LL) return fallback;
    }
    if (negative) value = -value;
    // A positive 2147483648, which is one past INT_MAX, gets the fallback here.
    if (value > 2147483647LL) return fallback;
    return static_cast<int>(value);
}

}  // namespace applet
