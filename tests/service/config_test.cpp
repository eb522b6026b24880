// The service's configuration readers, log formats and command-line
// variables, against a store of the test's own.
#include "config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "log.h"
#include "platform/registry.h"
#include "session.h"
#include "support/logcapture.h"
#include "support/regvalues.h"
#include "support/tempdir.h"

namespace twquay {
namespace {

// Each test gets its own TempDir, and SetUp points TWQUAY_REGISTRY at a database inside it, so the
// readers under test see only the values that test wrote.
class ConfigTest : public testing::Test {
  protected:
    // The final argument 1 makes setenv replace a TWQUAY_REGISTRY value that is already in the
    // environment, so the variable always names this test's database.
    void SetUp() override { setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1); }
    // Both changes are process-wide, so TearDown undoes them: the variable is removed and the
    // working directory goes back to the one captured in cwd_, so later tests start where the run
    // began.
    void TearDown() override {
        unsetenv("TWQUAY_REGISTRY");
        // ReadGlobalConfig changes into AppDirectory, which goes with dir_.
        std::filesystem::current_path(cwd_);
    }

    // Text and DWORD values are written through separate helpers because the readers treat the two
    // types differently; RegReadNumber, for one, accepts only text.
    void Set(const std::string& key, const char* name, const std::string& text) {
        testsupport::SetRegString(key, name, text);
    }
    void SetDword(const std::string& key, const char* name, uint32_t value) {
        testsupport::SetRegDword(key, name, value);
    }
    // Opens read-only. A failed open is recorded as a non-fatal expectation and nullptr is
    // returned, so the test carries on. The caller closes the key with RegCloseKey.
    plat::HKEY Open(const std::string& key) {
        plat::HKEY k = nullptr;
        EXPECT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ, &k), 0u);
        return k;
    }

    // Members are initialised in declaration order, so cwd_ is captured when the fixture is built,
    // before SetUp and before any call that changes directory.
    testsupport::TempDir dir_;
    const std::string params_ = plat::kParametersKey;
    const std::filesystem::path cwd_ = std::filesystem::current_path();
};

// The parser tries decimal first and falls back to hexadecimal only when no decimal digit leads.
// So "abc" is 10*256 + 11*16 + 12 = 2748, while "0x10" reads the decimal 0 and stops at 'x'.
// Leading spaces and a sign are allowed, trailing text is ignored, and the result saturates at the
// 32-bit limits: the nine-digit "fffffffff" gives INT32_MAX.
TEST(ConfigNumbers, DecimalThenHexadecimalThenNothingSaturatingAt32Bits) {
    struct Case {
        const char* text;
        bool parsed;
        int32_t value;
    };
    constexpr Case kCases[] = {
        {"20", true, 20},
        {"  -5", true, -5},
        {"+7x", true, 7},
        {"abc", true, 2748},
        {"ff", true, 255},
        {"0x10", true, 0},
        {"FFz", true, 255},
        {"", false, 0},
        {"  ", false, 0},
        {"-", false, 0},
        {"zz", false, 0},
        {"2147483647", true, INT32_MAX},
        {"2147483648", true, INT32_MAX},
        {"99999999999999999999", true, INT32_MAX},
        {"-2147483649", true, INT32_MIN},
        {"fffffffff", true, INT32_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // v starts at 12345 so that a parse which never writes it cannot pass by chance. After a
        // failed parse, v is not checked at all.
        int32_t v = 12345;
        EXPECT_EQ(ParseConfigNumber(c.text, &v), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Seconds become milliseconds, and values of zero or below give 0. 2147483 s is 2147483000 ms,
// which still fits, but 2147484 * 1000 = 2147484000 exceeds INT32_MAX (2147483647). The two checks
// that follow only require a positive result, so the product must not wrap negative.
TEST(ConfigKeepalive, MillisecondsNeverOverflow) {
    EXPECT_EQ(KeepaliveMs(0), 0);
    EXPECT_EQ(KeepaliveMs(-5), 0);
    EXPECT_EQ(KeepaliveMs(20), 20000);
    EXPECT_EQ(KeepaliveMs(2147483), 2147483000);
    EXPECT_GT(KeepaliveMs(2147484), 0);
    EXPECT_GT(KeepaliveMs(INT32_MAX), 2000000000);
}

// Backslash escapes and caret control forms are decoded. The line end is appended only when the
// source holds no explicit control character; an escaped backslash or caret does not count as one.
// Bad input returns -1 and leaves an empty string. The length cases show room for 254 characters
// plus the NUL.
TEST(ConfigEscapes, DecodesEscapesAndAppendsTheLineEndOnlyToPlainText) {
    struct Case {
        const char* source;
        int result;
        const char* decoded;
    };
    // The long sources are named strings outside the table because Case holds only const char*
    // pointers, and the strings must outlive the loop.
    const std::string max254(254, 'a');
    const std::string max253(253, 'a');
    const Case kCases[] = {
        {"tw", 0, "tw\r"},
        {"", 0, "\r"},
        {"tw\\r\\n", 0, "tw\r\n"},
        {"a\\\\b", 0, "a\\b\r"},  // a doubled backslash is not explicit
        {"a\\^b", 0, "a^b\r"},    // nor is an escaped caret
        {"^M", 0, "\r"},          // a caret form is explicit
        {"x^[", 0, "x\x1b"},
        {"\\a\\b\\B\\t\\n\\l\\f\\e\\E\\s", 0, "\x07\x08\x08\t\n\n\f\x1b\x1b "},
        {"\\x41\\x7e\\x7E", 0, "A~~"},
        {"pw^", -1, ""},   // caret at the end
        {"pw\\", -1, ""},  // backslash at the end
        {"\\q", -1, ""},   // unknown escape
        {"\\x4", -1, ""},  // one hex digit
        {"\\xg1", -1, ""},
        {"a\\x00b", -1, ""},  // a decoded NUL would cut the login short
        {"^@", -1, ""},
        {max253.c_str(), 0, nullptr},  // 253 + CR fits
        {max254.c_str(), -1, ""},      // 254 + CR does not
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.source);
        char dest[kConfigTextSize];
        // The 'Z' fill makes a missing NUL terminator visible to EXPECT_STREQ. For the
        // 253-character case, decoded is nullptr, so only the result is checked.
        memset(dest, 'Z', sizeof dest);
        EXPECT_EQ(DecodeEscapes(c.source, dest, "\r"), c.result);
        if (c.decoded != nullptr) {
            EXPECT_STREQ(dest, c.decoded);
        }
    }
    char dest[kConfigTextSize];
    // With nullptr as the line end nothing is appended, so 254 characters fit here where 254 plus
    // CR did not.
    EXPECT_EQ(DecodeEscapes(max254.c_str(), dest, nullptr), 0) << "254 characters without a line end fit";
    EXPECT_EQ(DecodeEscapes((max254 + "a").c_str(), dest, nullptr), -1) << "255 do not";
    EXPECT_EQ(DecodeEscapes("tw", dest, nullptr), 0);
    EXPECT_STREQ(dest, "tw");
}

// Only text values count as numbers, parsed as in ParseConfigNumber. Empty or missing values
// quietly yield the default. A DWORD yields the default and logs its type (4). Text that overflows
// the 50-byte read buffer logs read error 234 and also yields the default.
TEST_F(ConfigTest, NumbersComeFromTextAndOtherTypesAreLoggedAndDefaulted) {
    Set(params_, "Keep", "-5");
    Set(params_, "Hex", "abc");
    Set(params_, "Empty", "");
    SetDword(params_, "Dword", 7);
    Set(params_, "Long", std::string(60, '1'));
    plat::HKEY k = Open(params_);
    testsupport::LogCapture log;
    EXPECT_EQ(RegReadNumber(k, "Keep", 20), -5);
    EXPECT_EQ(RegReadNumber(k, "Hex", 20), 2748);
    EXPECT_EQ(RegReadNumber(k, "Empty", 1800), 1800);
    EXPECT_EQ(RegReadNumber(k, "Missing", 1800), 1800);
    // By this point four reads have run, including the empty and the missing value, so neither of
    // them may have logged anything.
    EXPECT_EQ(log.Size(), 0u) << "a missing value is not logged";
    EXPECT_EQ(RegReadNumber(k, "Dword", 20), 20);
    // A timeout of 0 means the line must already be in the capture when RegReadNumber returns.
    EXPECT_GE(log.WaitFor("Invalid value type 4 for value Dword; Error:", 0), 0);
    EXPECT_EQ(RegReadNumber(k, "Long", 20), 20) << "longer than the 50-byte buffer";
    EXPECT_GE(log.WaitFor("Could not read registry value Long; Error:234", 0), 0);
    plat::RegCloseKey(k);
}

// ReadGlobalConfig fails with -1 until both NetDevice and AppDirectory exist as text. Once they
// do, a negative KeepaliveTimeoutSec is clamped to 0, and each log switch is on only for the value
// 1.
TEST_F(ConfigTest, GlobalConfigNeedsItsTwoTextsAndClampsTheKeepalive) {
    EXPECT_EQ(ReadGlobalConfig(), -1) << "no key";
    testsupport::LogCapture log;
    Set(params_, "NetDevice", "veth0");
    EXPECT_EQ(ReadGlobalConfig(), -1) << "no AppDirectory";
    EXPECT_EQ(log.Matching("AppDirectory").size(), 0u) << "a missing value has no message of its own";
    Set(params_, "AppDirectory", dir_.path());
    Set(params_, "KeepaliveTimeoutSec", "-5");
    Set(params_, "LogDebug", "2");
    Set(params_, "LogDebugRxTx", "1");
    ASSERT_EQ(ReadGlobalConfig(), 0);
    EXPECT_STREQ(globalConfig.NetDevice, "veth0");
    EXPECT_EQ(globalConfig.KeepaliveTimeoutSec, 0);
    // "2" parses as a number, but any value other than 1 leaves the switch off.
    EXPECT_FALSE(logDebug) << "only 1 switches a log group on";
    EXPECT_TRUE(logDebugRxTx);
    Set(params_, "KeepaliveTimeoutSec", "abc");
    ASSERT_EQ(ReadGlobalConfig(), 0);
    // The hexadecimal fallback applies to the keepalive too: "abc" is 2748 seconds.
    EXPECT_EQ(globalConfig.KeepaliveTimeoutSec, 2748);
    // A 254-character NetDevice overflows its field, and the whole read fails instead of keeping a
    // cut name.
    Set(params_, "NetDevice", std::string(254, 'n'));
    EXPECT_EQ(ReadGlobalConfig(), -1) << "254 characters do not fit";
    // logDebugRxTx is a process-wide global, so it is reset here so that later tests do not
    // inherit it. logDebug needs no reset because "2" left it off.
    logDebugRxTx = false;
}

// MaxSessions may be a DWORD or number text. Missing, zero and negative values all give 512. The
// DWORD 0xFFFFFFFF, beyond the signed range, saturates to INT32_MAX.
TEST_F(ConfigTest, MaxSessionsIsADwordOrANumberTextAndChildAccountAText) {
    Set(params_, "AppDirectory", dir_.path());
    Set(params_, "NetDevice", "veth0");
    struct Case {
        const char* name;
        bool dword;
        uint32_t dwordValue;
        const char* text;  // null: no value
        int32_t want;
    };
    constexpr Case kCases[] = {
        {"missing", false, 0, nullptr, 512},
        {"DWORD", true, 40, nullptr, 40},
        {"decimal text", false, 0, "7", 7},
        {"hexadecimal text", false, 0, "ff", 255},
        {"zero", false, 0, "0", 512},
        {"negative", false, 0, "-3", 512},
        {"beyond 32 bits signed", true, 0xFFFFFFFF, nullptr, INT32_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The value is deleted before each case so the previous case's MaxSessions cannot carry
        // over. The result is ignored because the value is absent on the first pass.
        plat::HKEY k = Open(params_);
        (void)plat::RegDeleteValue(k, "MaxSessions");
        plat::RegCloseKey(k);
        if (c.dword) SetDword(params_, "MaxSessions", c.dwordValue);
        if (c.text != nullptr) Set(params_, "MaxSessions", c.text);
        testsupport::LogCapture log;
        ASSERT_EQ(ReadGlobalConfig(), 0);
        EXPECT_EQ(globalConfig.MaxSessions, c.want);
        // Unlike RegReadNumber, this reader logs nothing when MaxSessions is a DWORD.
        EXPECT_EQ(log.Matching("MaxSessions").size(), 0u) << "a DWORD is no wrong type here";
    }
    EXPECT_STREQ(globalConfig.ChildAccount, "") << "none: the service's own account";
    Set(params_, "ChildAccount", "twquay");
    ASSERT_EQ(ReadGlobalConfig(), 0);
    EXPECT_STREQ(globalConfig.ChildAccount, "twquay");
    globalConfig.ChildAccount[0] = '\0';  // the session tests after this one run children as we are
}

// Profiles are looked up under Config by the terminal's MAC text. When no key exists for that MAC,
// Default is used as a whole. When one does exist, it is used alone: values missing from it are
// never taken from Default.
TEST_F(ConfigTest, ATerminalsOwnKeyWinsAndIsNeverMergedWithTheDefault) {
    const std::string def = params_ + "\\Config\\Default";
    const std::string own = params_ + "\\Config\\00-0A-1B-2C-3D-4E";
    Set(params_, "AppDirectory", "/srv/global");
    Set(def, "Application", "/bin/default");
    Set(def, "AppParameters", "-d");
    Set(def, "IdleTimeout", "60");
    Set(def, "AppDirectory", "/srv/default");

    Session s;
    snprintf(s.macText, sizeof s.macText, "00-0A-1B-2C-3D-4E");
    // globalConfig is set directly because ReadGlobalConfig is not called in this test, and the
    // session reader falls back to globalConfig.AppDirectory.
    snprintf(globalConfig.AppDirectory, sizeof globalConfig.AppDirectory, "/srv/global");
    testsupport::LogCapture log;
    ASSERT_EQ(ReadSessionConfig(&s), 0);
    EXPECT_GE(log.WaitFor("No device specific configuration for MAC 00-0A-1B-2C-3D-4E - using "
                          "default configuration.\n",
                          0),
              0);
    EXPECT_STREQ(s.config.Application, "/bin/default");
    EXPECT_STREQ(s.config.AppDirectory, "/srv/default");
    EXPECT_EQ(s.config.IdleTimeout, 60);

    Session t;
    snprintf(t.macText, sizeof t.macText, "00-0A-1B-2C-3D-4E");
    Set(own, "AppParameters", "-o");
    EXPECT_EQ(ReadSessionConfig(&t), -1) << "the own key lacks Application; the default's does not fill in";
    EXPECT_STREQ(t.config.Application, "");
    Set(own, "Application", "/bin/own");
    ASSERT_EQ(ReadSessionConfig(&t), 0);
    EXPECT_STREQ(t.config.Application, "/bin/own");
    EXPECT_STREQ(t.config.AppDirectory, "/srv/global") << "missing AppDirectory falls back to the global one";
    // 1800 is the reader's own IdleTimeout default; the 60 stored in Default does not apply once
    // the terminal's own key is chosen.
    EXPECT_EQ(t.config.IdleTimeout, 1800);
    EXPECT_FALSE(t.config.AutoLogin);
}

// With AutoLogin set to 1, LoginPrompt, UserName, PasswordPrompt, Password and ShellPrompt must
// all exist, and each is decoded as in DecodeEscapes. UserName "tw" gains a CR; Password already
// ends in an explicit \r\n, so nothing is added.
TEST_F(ConfigTest, AutoLoginValuesAreRequiredInOrderAndDecoded) {
    const std::string def = params_ + "\\Config\\Default";
    Set(def, "Application", "/bin/login");
    Set(def, "AppParameters", "");
    Set(def, "AutoLogin", "1");
    Set(def, "LoginPrompt", "login:");
    Set(def, "UserName", "tw");
    Set(def, "PasswordPrompt", "Password:");
    Set(def, "Password", "vk\\r\\n");
    Session s;
    snprintf(s.macText, sizeof s.macText, "00-00-00-00-00-01");
    EXPECT_EQ(ReadSessionConfig(&s), -1) << "ShellPrompt is required, even empty";
    // Although the call failed, UserName and Password were already decoded into s.config. The
    // values are read in order, and reading stops at the first one that is missing, here
    // ShellPrompt.
    EXPECT_STREQ(s.config.UserName, "tw\r");
    EXPECT_STREQ(s.config.Password, "vk\r\n");
    Set(def, "ShellPrompt", "");
    EXPECT_EQ(ReadSessionConfig(&s), 0);
    Set(def, "UserName", "tw^");
    EXPECT_EQ(ReadSessionConfig(&s), -1) << "a user name ending in a caret does not decode";
}

TEST_F(ConfigTest, PseudoTerminalIsOnOnlyForOneAndTheTerminalTypeDefaultsToVt100) {
    const std::string def = params_ + "\\Config\\Default";
    Set(def, "Application", "/bin/sh");
    Set(def, "AppParameters", "-i");
    struct Case {
        const char* pseudoTerminal;  // nullptr: the value is missing
        const char* terminalType;
        bool on;
        const char* type;
    };
    // An empty TerminalType is no type at all: the default stands.
    constexpr Case kCases[] = {
        {nullptr, nullptr, false, "vt100"}, {"1", "xterm", true, "xterm"},    {"0", nullptr, false, "vt100"},
        {"2", "", false, "vt100"},          {"yes", nullptr, false, "vt100"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pseudoTerminal != nullptr ? c.pseudoTerminal : "(missing)");
        plat::HKEY k = nullptr;
        // The key is opened with full access because values are deleted from it. Delete results
        // are ignored, since a value may not exist yet.
        ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, def.c_str(), plat::KEY_ALL_ACCESS, &k), 0u);
        (void)plat::RegDeleteValue(k, "PseudoTerminal");
        (void)plat::RegDeleteValue(k, "TerminalType");
        plat::RegCloseKey(k);
        if (c.pseudoTerminal != nullptr) Set(def, "PseudoTerminal", c.pseudoTerminal);
        if (c.terminalType != nullptr) Set(def, "TerminalType", c.terminalType);
        Session s;
        // The field is seeded with the opposite of the expected result, so a reader that left it
        // untouched would fail the check.
        s.config.PseudoTerminal = !c.on;
        snprintf(s.macText, sizeof s.macText, "00-00-00-00-00-02");
        ASSERT_EQ(ReadSessionConfig(&s), 0);
        EXPECT_EQ(s.config.PseudoTerminal, c.on);
        EXPECT_STREQ(s.config.TerminalType, c.type);
    }
}

// Each dump is framed by BEGIN and END lines that carry the byte count. Bytes are shown 16 per
// line after a three-space indent, hex first and then a character column. The data starts as
// 0x70+i, so byte 1 is 0x71 'q' through byte 14 at 0x7E '~'; bytes 0 and 15 are overwritten with
// 0x0A and 0x80 to test the dot rule. An empty dump has no body lines at all.
TEST(ServiceLog, HexDumpLinesHaveTheFixedLayout) {
    testsupport::LogCapture log;
    unsigned char data[17];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0x70 + i * 1);
    data[16] = 0x41;
    data[0] = 0x0A;
    data[15] = 0x80;
    LogHexDump("DECT->PIPE", data, 17);
    LogHexDump("PIPE->DECT", data, 0);
    auto lines = log.Matching("");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, "[BEGIN DECT->PIPE] (17 Bytes)");
    EXPECT_EQ(lines[1].text, "   0A 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 80   .qrstuvwxyz{|}~.")
        << "0x7F would show as itself; below 0x20 and from 0x80 as a dot";
    // A full line's hex field is 47 characters. After "41", the other 45 columns (15 * 3) plus the
    // 3-space gap make the 48 spaces, so 'A' lines up with the character column above it.
    EXPECT_EQ(lines[2].text, "   41" + std::string(15 * 3 + 1, ' ') + "  A");
    EXPECT_EQ(lines[3].text, "[END DECT->PIPE] (17 Bytes)");
    EXPECT_EQ(lines[4].text, "[BEGIN PIPE->DECT] (0 Bytes)");
    EXPECT_EQ(lines[5].text, "[END PIPE->DECT] (0 Bytes)");
}

// LogDebug checks the logDebug switch at each call; the switch's previous value is saved and
// restored so other tests see it unchanged.
TEST(ServiceLog, DebugLinesAreWrittenOnlyWhileTheirSwitchIsOn) {
    const bool saved = logDebug;
    testsupport::LogCapture log;
    logDebug = false;
    LogDebug("ThreadSession(%s): switched off\n", "00-00-00-00-00-01");
    logDebug = true;
    LogDebug("ThreadSession(%s): switched on\n", "00-00-00-00-00-01");
    logDebug = saved;
    auto lines = log.Matching("ThreadSession(");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ThreadSession(00-00-00-00-00-01): switched on\n");
}

// Messages are capped at 511 bytes, and the line end survives the cut. The 600 two-byte characters
// have no line end, so their cut must be even, 510, or it would end inside a character.
TEST(ServiceLog, LongMessagesAreCutAtACharacterAndKeepTheirLineEnd) {
    testsupport::LogCapture log;
    std::string longText(600, 'x');
    LogMessage("LaunchChildProcess(%s): Creating child process: '%s'\n", "00-00-00-00-00-01", longText.c_str());
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
    LogMessage("%s", umlauts.c_str());
    auto lines = log.Matching("");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.size(), 511u);
    EXPECT_EQ(lines[0].text.back(), '\n');
    EXPECT_LE(lines[1].text.size(), 511u);
    EXPECT_EQ(lines[1].text.size() % 2, 0u) << "no half of a two-byte character at the end";
}

// Whether `text` is whole UTF-8: every lead byte followed by exactly its
// continuation bytes.
bool IsWholeUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the number of continuation bytes: 0 for 0xxxxxxx, 1 for 110xxxxx, 2
        // for 1110xxxx and 3 for 11110xxx. A stray continuation or an invalid lead gets 9, which
        // serves as a reject marker.
        size_t more = lead < 0x80             ? 0
                      : (lead & 0xE0) == 0xC0 ? 1
                      : (lead & 0xF0) == 0xE0 ? 2
                      : (lead & 0xF8) == 0xF0 ? 3
                                              : 9;
        // The last continuation byte sits at i+more, so it must be below the size. For "\xC3\xA4":
        // i=0, more=1, and 1 < 2 passes.
        if (more == 9 || i + more >= text.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += 1 + more;
    }
    return true;
}

// A cut line ends on a character boundary, its line end included: the line
// end takes the place of whole characters, never of the last byte of one.
TEST(ServiceLog, CutLogLineNeverLeavesABrokenCharacter) {
    auto repeat = [](const std::string& piece, int times) {
        std::string s;
        for (int i = 0; i < times; ++i) s += piece;
        return s;
    };
    const std::string ae = "\xC3\xA4", euro = "\xE2\x82\xAC";
    struct Case {
        const char* what;
        std::string text;
        bool hadLineEnd;
        size_t length;  // after the cut, line end included
    };
    // The expected lengths all come from 510 bytes of room before the line end. For "x" plus
    // two-byte characters, x + 254*2 = 509, plus the line end gives 510. For three-byte
    // characters, 170*3 = 510, so the cut is 511. With "x" in front, x + 169*3 = 508 gives 509;
    // with "xx", 509 gives 510. Without a line end, 511 is odd for two-byte characters, so the cut
    // falls back to 510.
    const Case cases[] = {
        {"ASCII", repeat("x", 600), false, 511},
        {"ASCII with its line end", repeat("x", 600) + "\n", true, 511},
        {"two-byte characters from 0", repeat(ae, 300), false, 510},
        {"two-byte characters from 0 with the line end", repeat(ae, 300) + "\n", true, 511},
        {"two-byte characters from 1 with the line end", "x" + repeat(ae, 300) + "\n", true, 510},
        {"three-byte characters with the line end", repeat(euro, 200) + "\n", true, 511},
        {"three-byte characters from 1 with the line end", "x" + repeat(euro, 200) + "\n", true, 509},
        {"three-byte characters from 2 with the line end", "xx" + repeat(euro, 200) + "\n", true, 510},
        {"a short line stays", "short \xC3\xA4\n", true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string buffer = c.text;
        // The buffer is padded with NULs to at least kLogLineSize+4 bytes, so CutLogLine's
        // in-place writes of the line end and NUL stay inside the string, even for the short case.
        buffer.resize(std::max(buffer.size(), kLogLineSize + 4), '\0');
        const size_t cut = CutLogLine(buffer.data(), c.text.size(), c.hadLineEnd);
        const std::string line(buffer.data(), cut);
        EXPECT_EQ(cut, c.length);
        EXPECT_EQ(strlen(buffer.data()), cut) << "ended by a NUL";
        EXPECT_TRUE(IsWholeUtf8(line));
        if (c.hadLineEnd) {
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.back(), '\n');
            // The compare stops one byte short of the cut because the line end takes the place of
            // message text there.
            EXPECT_EQ(c.text.compare(0, cut - 1, line, 0, cut - 1), 0) << "the kept text is the message's start";
        } else {
            EXPECT_EQ(c.text.compare(0, cut, line), 0);
        }
    }
}

// A resolver that knows two variables and counts what it hands out.
struct FakeVars {
    int outstanding = 0;
    static int Resolve(void* ctx, const char* name, char** value, int release) {
        auto* self = static_cast<FakeVars*>(ctx);
        if (release) {
            free(*value);
            --self->outstanding;
            return 1;
        }
        if (strcmp(name, "Fail") == 0) return -1;
        const char* v = strcmp(name, "Q") == 0 ? "EventTwQuaySrvcQuit_12345" : strcmp(name, "E") == 0 ? "" : nullptr;
        if (v == nullptr) return 0;
        *value = strdup(v);
        ++self->outstanding;
        return 1;
    }
};

// The syntax is <name[,start[,length]]>. start is 1-based, and 0 or non-numeric text means from
// the beginning. "EventTwQuaySrvcQuit_" has 20 characters, so <Q,21> yields "12345". A start past
// the end gives an empty result. Names are trimmed of spaces. Unknown or empty names and an
// unclosed "<" stay as text, while a "<" before a real placeholder is kept.
TEST(DynVars, PlaceholdersSelectorsAndLimits) {
    struct Case {
        const char* text;
        int result;
        const char* expanded;
    };
    const Case kCases[] = {
        {"-quitevent <Q> -raw", 0, "-quitevent EventTwQuaySrvcQuit_12345 -raw"},
        {"<Q,21>", 0, "12345"},
        {"<Q,0>", 0, "EventTwQuaySrvcQuit_12345"},
        {"<Q,1,5>", 0, "Event"},
        {"<Q,21,2>", 0, "12"},
        {"<Q, 21 , >", 0, "12345"},                 // a missing length: no limit
        {"<Q,x>", 0, "EventTwQuaySrvcQuit_12345"},  // not a number: from the start
        {"<Q,99>", 0, ""},
        {"<  Q  >", 0, "EventTwQuaySrvcQuit_12345"},
        {"<Unknown> <Q>", 0, "<Unknown> EventTwQuaySrvcQuit_12345"},
        {"a < b > c", 0, "a < b > c"},  // " b " is an unknown name
        {"<> <<Q> <Q", 0, "<> <EventTwQuaySrvcQuit_12345 <Q"},
        {"< > <,5>", 0, "< > <,5>"},  // empty names are no placeholders
        {"<E>x", 0, "x"},
        {"<Fail>", -1, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[kCommandLineSize];
        snprintf(buf, sizeof buf, "%s", c.text);
        FakeVars vars;
        EXPECT_EQ(EnumDynVars(buf, sizeof buf, FakeVars::Resolve, &vars), c.result);
        EXPECT_EQ(vars.outstanding, 0) << "every value is released";
        if (c.expanded != nullptr) {
            EXPECT_STREQ(buf, c.expanded);
        }
    }
}

TEST(DynVars, AnExpansionOf512BytesFailsAnd511Fit) {
    // For a total of 511, there are 486 'p' characters followed by "<Q>", which expands to 486 +
    // 25 = 511 characters. One more 'p' makes 512, which no longer leaves room for the NUL, and
    // EnumDynVars returns -1. After that failure, the buffer's contents are not checked.
    const std::string value = "EventTwQuaySrvcQuit_12345";  // 25 characters for "<Q>" (3)
    for (size_t total : {511u, 512u}) {
        SCOPED_TRACE(total);
        char buf[kCommandLineSize];
        std::string text = std::string(total - value.size(), 'p') + "<Q>";
        snprintf(buf, sizeof buf, "%s", text.c_str());
        FakeVars vars;
        EXPECT_EQ(EnumDynVars(buf, sizeof buf, FakeVars::Resolve, &vars), total < 512 ? 0 : -1);
        EXPECT_EQ(vars.outstanding, 0);
        if (total < 512) {
            EXPECT_EQ(strlen(buf), 511u);
        }
    }
}

}  // namespace
}  // namespace twquay
