// Text between Java strings (UTF-16) and the byte strings of the system
// (interface names, libpcap's descriptions, the debug output: UTF-8).
//
// Java strings reach native code as UTF-16 code units; the JNI's own "UTF"
// calls use a modified UTF-8 (NUL as two bytes, characters outside the BMP
// as two three-byte halves) that no other program reads, so the bridge
// converts itself.
//
// Interface names are bytes, not necessarily UTF-8. So that every name the
// bridge lists can be opened again, names use the Escape mode: a byte that is
// not part of valid UTF-8 becomes the lone surrogate U+DC00 + byte, and such
// a surrogate (U+DC80..U+DCFF) becomes that byte again on the way back.
// Other text uses Replace: what cannot be converted becomes U+FFFD.
//
//   std::u16string name = pcapbridge::Utf8ToUtf16("eth0", pcapbridge::Invalid::Escape);
//   std::string back = pcapbridge::Utf16ToUtf8(name, pcapbridge::Invalid::Escape);
#pragma once

#include <string>
#include <string_view>

namespace pcapbridge {

enum class Invalid {
    Replace,  // U+FFFD
    Escape,   // invalid byte b <-> lone surrogate U+DC00 + b
};

// Decodes UTF-8. Overlong forms, encoded surrogates, code points above
// U+10FFFF and truncated sequences are invalid, one byte at a time.
std::u16string Utf8ToUtf16(std::string_view bytes, Invalid mode);

// Encodes UTF-16 as UTF-8. A surrogate without its partner is invalid (in
// Escape mode U+DC80..U+DCFF give back their byte, the others U+FFFD).
// U+0000 is kept as a zero byte.
std::string Utf16ToUtf8(std::u16string_view chars, Invalid mode);

}  // namespace pcapbridge
