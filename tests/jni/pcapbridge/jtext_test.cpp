// Text conversions between Java strings and the system's byte strings.
#include "jtext.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using pcapbridge::Invalid;
using pcapbridge::Utf16ToUtf8;
using pcapbridge::Utf8ToUtf16;

// One input and what each of the two modes decodes it to.
struct Case {
    const char* what;
    std::string_view bytes;
    std::u16string_view escaped;   // Utf8ToUtf16(bytes, Escape)
    std::u16string_view replaced;  // Utf8ToUtf16(bytes, Replace)
};

// In Escape mode, each byte that is not part of a valid sequence becomes U+DC00 plus the byte, so
// 0xFF becomes U+DCFF; Replace gives U+FFFD instead. Overlong forms, encoded surrogates and code
// points above U+10FFFF are treated byte by byte, as is a sequence cut short.
constexpr Case kDecodes[] = {
    {"ascii", "eth0", u"eth0", u"eth0"},
    {"two bytes", "caf\xC3\xA9", u"caf\u00E9", u"caf\u00E9"},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC", u"\u20AC"},
    {"four bytes, a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600"},
    {"zero byte kept", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3), std::u16string_view(u"a\0b", 3)},
    {"stray byte", "q\xFFx", u"q\xDCFFx", u"q\xFFFDx"},
    {"lone continuation", "\x80", u"\xDC80", u"\xFFFD"},
    {"overlong NUL (modified UTF-8)", "\xC0\x80", u"\xDCC0\xDC80", u"\xFFFD\xFFFD"},
    {"overlong three bytes", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF", u"\xFFFD\xFFFD\xFFFD"},
    {"encoded surrogate (modified UTF-8 half)", "\xED\xA0\xBD", u"\xDCED\xDCA0\xDCBD", u"\xFFFD\xFFFD\xFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"cut short at the end", "ab\xE2\x82", u"ab\xDCE2\xDC82", u"ab\xFFFD\xFFFD"},
    {"cut short before ascii", "\xC3x", u"\xDCC3x", u"\xFFFDx"},
};

TEST(JText, DecodesUtf8AndMarksEveryInvalidByte) {
    for (const Case& c : kDecodes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf8ToUtf16(c.bytes, Invalid::Escape), c.escaped);
        EXPECT_EQ(Utf8ToUtf16(c.bytes, Invalid::Replace), c.replaced);
    }
}

// Escape is lossless: each escaped byte comes back as itself, so any byte string survives the
// round trip.
TEST(JText, EscapedNamesComeBackByteForByte) {
    for (const Case& c : kDecodes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.bytes, Invalid::Escape), Invalid::Escape), c.bytes);
    }
}

// A lone surrogate is written as U+FFFD in both modes, and a low surrogate before a high one is
// not a pair. In Escape mode alone, U+DC80 to U+DCFF turn back into their byte; U+DC7F lies below
// that range and is replaced.
TEST(JText, EncodesUtf16AndReplacesLoneSurrogates) {
    struct Encode {
        const char* what;
        std::u16string_view chars;
        std::string_view escape;
        std::string_view replace;
    };
    constexpr Encode kCases[] = {
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"BMP", u"\u00E9\u2603", "\xC3\xA9\xE2\x98\x83", "\xC3\xA9\xE2\x98\x83"},
        {"lone high", u"a\xD800z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
        {"high at the end", u"a\xD83D", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
        {"low before high", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"escaped byte", u"q\xDCFF", "q\xFF", "q\xEF\xBF\xBD"},
        {"low surrogate outside the escapes", u"\xDC7F", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"zero", std::u16string_view(u"a\0", 2), std::string_view("a\0", 2), std::string_view("a\0", 2)},
    };
    for (const Encode& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf16ToUtf8(c.chars, Invalid::Escape), c.escape);
        EXPECT_EQ(Utf16ToUtf8(c.chars, Invalid::Replace), c.replace);
    }
}

}  // namespace
