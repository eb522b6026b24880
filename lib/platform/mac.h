// MAC addresses as text, the way the system writes and reads them: six
// hexadecimal pairs, "00-0A-1B-2C-3D-4E" in profile keys, access-list values
// and log lines; "00:0a:1b:2c:3d:4e" is accepted on command lines too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace plat {

// The value of one hexadecimal digit (either case), or -1.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly six hexadecimal pairs joined by one separator throughout,
// ':' or '-', and nothing else; false (and `mac` untouched) otherwise.
inline bool ParseMacText(const char* text, uint8_t mac[6]) {
    if (text == nullptr || strlen(text) != 17 || (text[2] != ':' && text[2] != '-')) return false;
    uint8_t out[6];
    for (int i = 0; i < 6; ++i) {
        const char* p = text + 3 * i;
        int hi = HexDigit(p[0]), lo = HexDigit(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != text[2])) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    memcpy(mac, out, 6);
    return true;
}

// A MAC address as text, six upper-case pairs joined by `separator`:
//   LogMessage("PEER %s\n", plat::FormatMac(mac).text);
struct MacText {
    char text[18];
};
inline MacText FormatMac(const uint8_t mac[6], char separator = '-') {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    MacText out{};
    for (int i = 0; i < 6; ++i) {
        out.text[3 * i] = kDigits[mac[i] >> 4];
        out.text[3 * i + 1] = kDigits[mac[i] & 0x0F];
        out.text[3 * i + 2] = i < 5 ? separator : '\0';
    }
    return out;
}

}  // namespace plat
