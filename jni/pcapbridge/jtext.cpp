// UTF-8 <-> UTF-16 for the Java packet bridge.
#include "jtext.h"

#include <cstdint>

namespace pcapbridge {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Picks the 1 to 4 byte form by the code point's range; for example U+00E9 becomes 0xC3 0xA9 (0xC0
// | 0xE9 >> 6, then 0x80 | 0x29).
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the valid sequence starting at bytes[i] and its code point;
// 0 when the byte there does not start one.
size_t DecodeOne(std::string_view bytes, size_t i, uint32_t* cp) {
    // b does no bounds check of its own; cont checks the length first, so continuation bytes are
    // only read when present.
    auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    auto cont = [&](size_t k) { return i + k < bytes.size() && (b(k) & 0xC0) == 0x80; };
    uint8_t lead = b(0);
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t len;
    uint32_t min;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and leads
    // above 0xF4 because they exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, *cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, *cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, *cp = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (!cont(k)) return 0;
        *cp = (*cp << 6) | (b(k) & 0x3F);
    }
    // min rejects overlong forms; E0 80 80 decodes to 0, below 0x800, and so is invalid.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view bytes, Invalid mode) {
    std::u16string out;
    // Each input byte yields at most one UTF-16 unit, so the byte count is enough room.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        size_t len = DecodeOne(bytes, i, &cp);
        if (len == 0) {
            uint8_t bad = static_cast<uint8_t>(bytes[i]);
            // Bytes that fail to decode are always 0x80 or above, since ASCII always decodes;
            // escapes therefore fall in U+DC80..U+DCFF, the range Utf16ToUtf8 turns back into
            // bytes.
            out.push_back(mode == Invalid::Escape ? static_cast<char16_t>(0xDC00 + bad) : kReplacement);
            ++i;
            continue;
        }
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 gives 0xF600, split into 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view chars, Invalid mode) {
    std::string out;
    out.reserve(chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        uint32_t c = chars[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < chars.size() && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
            AppendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // U+DC00..U+DC7F are never produced by escaping, so they become U+FFFD like any other
            // lone surrogate.
            if (mode == Invalid::Escape && c >= 0xDC80 && c <= 0xDCFF) {
                out.push_back(static_cast<char>(c - 0xDC00));
            } else {
                AppendUtf8(&out, kReplacement);
            }
        } else {
            AppendUtf8(&out, c);
        }
    }
    return out;
}

}  // namespace pcapbridge
