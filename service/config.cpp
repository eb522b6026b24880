// Reading the service's configuration from the registry store.
#include "config.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "platform/mac.h"
#include "platform/registry.h"
#include "platform/usage.h"
#include "platform/winerror.h"
#include "session.h"

namespace twquay {

// Left zeroed until ReadGlobalConfig fills it; ReadSessionConfig takes its AppDirectory when a
// profile has none.
GlobalConfig globalConfig{};

namespace {

// Closes a key on every path out of a reader.
class KeyHolder {
  public:
    // The handle stays null until RegOpenKeyEx writes it through out(). Copying is deleted so that
    // one key is closed only once.
    KeyHolder() = default;
    ~KeyHolder() {
        if (key_ != nullptr) plat::RegCloseKey(key_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    plat::HKEY* out() { return &key_; }
    plat::HKEY get() const { return key_; }

  private:
    plat::HKEY key_ = nullptr;
};

// The cast keeps a negative char value out of isspace, where it would be undefined.
bool IsSpace(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads digits of `base` after optional blanks and a sign; saturates at the
// 32-bit limits. False when no digit follows.
bool ParseIn(const char* text, int base, int32_t* value) {
    // Base 10 is tried first by ParseConfigNumber, so "1f" reads as 1 and "0x10" as 0; only text
    // with no leading decimal digit, such as "ff", reaches base 16 and gives 255.
    const char* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t magnitude = 0;
    bool any = false;
    for (;; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            break;
        any = true;
        // Once the magnitude passes 2^32, further digits are only consumed and not added, so the
        // int64 cannot overflow and the clamp below still gives the limit. For example,
        // "99999999999" ends as INT32_MAX.
        if (magnitude <= INT64_C(0x100000000)) magnitude = magnitude * base + digit;
    }
    if (!any) return false;
    // A magnitude of 2147483648 with a minus sign is exactly INT32_MIN and passes through
    // unclamped.
    int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    return true;
}

// One backslash escape; -1 when `c` is none.
int BackslashEscape(char c) {
    // 'B' and 'b' both give a backspace, and 'n' and 'l' both a line feed. A backslash before '\\'
    // or '^' yields that character literally, so a caret can be typed without starting a control
    // code.
    switch (c) {
        case 'a':
            return 0x07;
        case 'b':
        case 'B':
            return 0x08;
        case 't':
            return 0x09;
        case 'n':
        case 'l':
            return 0x0A;
        case 'f':
            return 0x0C;
        case 'r':
            return 0x0D;
        case 'e':
        case 'E':
            return 0x1B;
        case 's':
            return ' ';
        case '\\':
            return '\\';
        case '^':
            return '^';
        default:
            return -1;
    }
}

using plat::HexDigit;

// A required text of the profile; false stops the read.
bool ReadRequired(plat::HKEY key, const char* name, char* field) {
    // `field` must hold kConfigTextSize bytes. A missing or non-text value fails the read.
    return RegReadString(key, name, field, kConfigTextSize) == 0;
}

// A required text decoded into `field` with a carriage return as line end.
bool ReadDecoded(plat::HKEY key, const char* name, char* field) {
    // The user name and password end in a carriage return unless their text already has an
    // explicit escape.
    char raw[kConfigTextSize];
    if (RegReadString(key, name, raw, sizeof raw) != 0) return false;
    return DecodeEscapes(raw, field, "\r") == 0;
}

}  // namespace

int RegReadString(plat::HKEY key, const char* name, char* buffer, uint32_t size) {
    // A size of 1 would leave no room for a character besides the terminator.
    if (size <= 1 || buffer == nullptr) return -1;
    uint32_t type = 0;
    // Asking for at most size - 1 bytes leaves room for the terminator written at buffer[got].
    uint32_t got = size - 1;
    uint32_t err = plat::RegQueryValueEx(key, name, &type, buffer, &got);
    if (err == plat::ERROR_SUCCESS) {
        if (type == plat::REG_SZ) {
            buffer[got] = '\0';
            return 0;
        }
        buffer[0] = '\0';
        LogMessage("Invalid value type %u for value %s; Error:%u", type, name, 0u);
        return -1;
    }
    buffer[0] = '\0';
    // A missing value is common for optional settings, so only other errors are logged; in every
    // failure the buffer is left empty.
    if (err != plat::ERROR_FILE_NOT_FOUND)
        LogMessage("Could not read registry value %s; Error:%ld", name, static_cast<long>(err));
    return -1;
}

bool ParseConfigNumber(const char* text, int32_t* value) {
    // The text must start with a digit after optional blanks and a sign; otherwise the caller's
    // default applies.
    return ParseIn(text, 10, value) || ParseIn(text, 16, value);
}

int32_t RegReadNumber(plat::HKEY key, const char* name, int32_t def) {
    char text[50];
    if (RegReadString(key, name, text, sizeof text) != 0) return def;
    int32_t value;
    return ParseConfigNumber(text, &value) ? value : def;
}

int32_t RegReadDwordOrNumber(plat::HKEY key, const char* name, int32_t def) {
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t size = 0;
    // The first query passes no buffer and learns only the type. A DWORD is then read as exactly 4
    // bytes; a text value, or a missing one, goes to RegReadNumber.
    if (plat::RegQueryValueEx(key, name, &type, nullptr, &size) == plat::ERROR_SUCCESS && type == plat::REG_DWORD) {
        size = sizeof value;
        if (plat::RegQueryValueEx(key, name, &type, &value, &size) != plat::ERROR_SUCCESS || size != sizeof value)
            return def;
        // The value is unsigned, so 0x80000000 and above clamp to INT32_MAX rather than turning
        // negative.
        return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    }
    return RegReadNumber(key, name, def);
}

int DecodeEscapes(const char* source, char* dest, const char* lineEnd) {
    constexpr size_t kMaxDecoded = kConfigTextSize - 1;
    size_t n = 0;
    bool explicitEnd = false;
    // Every failure empties dest, so a caller never sees a partly decoded text.
    auto fail = [dest] {
        dest[0] = '\0';
        return -1;
    };
    for (const char* p = source; *p != '\0'; ++p) {
        int c;
        if (*p == '^') {
            if (p[1] == '\0') return fail();
            // The next character is masked to its control code: "^M" gives 0x0D and "^[" gives
            // 0x1B. "^@" gives 0 and is refused below.
            c = static_cast<unsigned char>(*++p) & 0x1F;
            explicitEnd = true;
        } else if (*p == '\\') {
            char e = p[1];
            if (e == '\0') return fail();
            ++p;
            // "\x" takes exactly two hex digits; p then rests on the second, and the loop's ++p
            // passes it.
            if (e == 'x') {
                int hi = HexDigit(p[1]);
                int lo = hi < 0 ? -1 : HexDigit(p[2]);
                if (lo < 0) return fail();
                c = hi * 16 + lo;
                p += 2;
            } else {
                c = BackslashEscape(e);
                if (c < 0) return fail();
            }
            // Any caret or control escape means the text spells out its own line end. For example,
            // "guest" with lineEnd "\r" becomes "guest\r", while "guest^M" stays as written.
            if (e != '\\' && e != '^') explicitEnd = true;
        } else {
            c = static_cast<unsigned char>(*p);
        }
        // A NUL would end the text early: the login typed would not be the
        // one configured.
        if (c == 0 || n >= kMaxDecoded) return fail();
        dest[n++] = static_cast<char>(c);
    }
    dest[n] = '\0';
    // The line end must fit in the same kConfigTextSize bytes, terminator included.
    if (!explicitEnd && lineEnd != nullptr) {
        size_t add = strlen(lineEnd);
        if (n + add > kMaxDecoded) return fail();
        memcpy(dest + n, lineEnd, add + 1);
    }
    return 0;
}

int32_t KeepaliveMs(int32_t seconds) {
    // Zero or a negative count disables the keepalive.
    if (seconds <= 0) return 0;
    // Above 2147483 seconds the product would overflow; the result clamps to 2147483000 ms. For
    // example, 20 gives 20000.
    if (seconds > INT32_MAX / 1000) return INT32_MAX / 1000 * 1000;
    return seconds * 1000;
}

int ReadLogSwitches() {
    KeyHolder key;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_READ, key.out()) != 0) {
        LogMessage("Could not open global log configuration (path:'%s')!\n", plat::kParametersKey);
        return -1;
    }
    // Only the exact value 1 turns a switch on; a missing or unparsable value turns it off.
    logDebug = RegReadNumber(key.get(), "LogDebug", 0) == 1;
    logDebugRxTx = RegReadNumber(key.get(), "LogDebugRxTx", 0) == 1;
    logDebugRxTxData = RegReadNumber(key.get(), "LogDebugRxTxData", 0) == 1;
    return 0;
}

int ReadGlobalConfig() {
    KeyHolder key;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_READ, key.out()) != 0) {
        LogMessage("Could not open global configuration (path:'%s')!\n", plat::kParametersKey);
        return -1;
    }
    GlobalConfig& g = globalConfig;
    if (RegReadString(key.get(), "AppDirectory", g.AppDirectory, sizeof g.AppDirectory) != 0) return -1;
    // A directory that cannot be entered leaves us where we were.
    int entered = chdir(g.AppDirectory);
    (void)entered;
    if (RegReadString(key.get(), "NetDevice", g.NetDevice, sizeof g.NetDevice) != 0) return -1;
    // This opens the parameters key a second time on its own handle. A failure there only logs and
    // leaves the switches as they were.
    ReadLogSwitches();
    g.KeepaliveTimeoutSec = RegReadNumber(key.get(), "KeepaliveTimeoutSec", 20);
    // A missing value gives 20 seconds, and a negative one is treated as 0, which KeepaliveMs
    // turns into no keepalive.
    if (g.KeepaliveTimeoutSec < 0) g.KeepaliveTimeoutSec = 0;
    g.MaxSessions = RegReadDwordOrNumber(key.get(), "MaxSessions", kDefaultMaxSessions);
    if (g.MaxSessions < 1) g.MaxSessions = kDefaultMaxSessions;
    // ChildAccount is optional; when it is absent it stays empty rather than failing the read.
    if (RegReadString(key.get(), "ChildAccount", g.ChildAccount, sizeof g.ChildAccount) != 0) g.ChildAccount[0] = '\0';
    return 0;
}

std::string GlobalConfigProblem() {
    const std::string store = plat::RegistryPath();
    const std::string key = std::string("HKLM\\") + plat::kParametersKey;
    const std::string firstRun = "  quayreg import " + plat::FirstRunConfiguration() + "\n";
    // The checks run in order (store file, key, then each required value), so the first missing
    // piece is the one reported. When all are present, the failure lies elsewhere and only the
    // generic text remains.
    if (access(store.c_str(), F_OK) != 0)
        return "there is no configuration store " + store +
               " (TWQUAY_REGISTRY names the store's file). A first configuration is made with\n" + firstRun;
    KeyHolder k;
    uint32_t err = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_READ, k.out());
    if (err == plat::ERROR_ACCESS_DENIED)
        return "the configuration store " + store + " " + plat::RegistryDeniedReason() + " (run as root)";
    if (err != 0)
        return "the configuration store " + store + " has no key " + key + ". A first configuration is made with\n" +
               firstRun;
    // These are the two values whose absence makes ReadGlobalConfig return -1; each suggested
    // command sets a sample value for the missing one.
    for (const char* name : {"AppDirectory", "NetDevice"}) {
        char text[kConfigTextSize];
        if (RegReadString(k.get(), name, text, sizeof text) != 0)
            return "the configuration store " + store + " has no value " + name + " under " + key +
                   ". Set it with\n  quayreg add '" + key + "' /v " + name + " /d " +
                   (std::string(name) == "NetDevice" ? "eth1" : "/var/lib/twquay") + " /f\n";
    }
    return "the configuration in " + store + " cannot be read (see the debug output)";
}

int ReadSessionConfig(Session* session) {
    SessionConfig& c = session->config;
    char path[256];
    // The per-device profile lives under a subkey named by the MAC text; snprintf cuts an
    // over-long path to 255 characters.
    snprintf(path, sizeof path, "%s\\%s", kConfigKey, session->macText);
    KeyHolder key;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ, key.out()) != 0) {
        LogMessage("No device specific configuration for MAC %s - using default configuration.\n", session->macText);
        // The default profile is used only when no per-device key exists. Without either, the
        // session has no configuration.
        if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kDefaultConfigKey, plat::KEY_READ, key.out()) != 0) {
            LogMessage("Could not open default configuration for MAC %s - aborting!\n", session->macText);
            return -1;
        }
    }
    // A profile without its own directory runs in the global AppDirectory.
    if (RegReadString(key.get(), "AppDirectory", c.AppDirectory, sizeof c.AppDirectory) != 0)
        snprintf(c.AppDirectory, sizeof c.AppDirectory, "%s", globalConfig.AppDirectory);
    if (!ReadRequired(key.get(), "Application", c.Application)) return -1;
    if (!ReadRequired(key.get(), "AppParameters", c.AppParameters)) return -1;
    c.IdleTimeout = RegReadNumber(key.get(), "IdleTimeout", 1800);
    c.AutoLogin = RegReadNumber(key.get(), "AutoLogin", 0) == 1;
    c.PseudoTerminal = RegReadNumber(key.get(), "PseudoTerminal", 0) == 1;
    // An empty TerminalType counts as absent and gets the default type.
    if (RegReadString(key.get(), "TerminalType", c.TerminalType, sizeof c.TerminalType) != 0 ||
        c.TerminalType[0] == '\0')
        snprintf(c.TerminalType, sizeof c.TerminalType, "%s", kDefaultTerminalType);
    // The prompts are kept raw because ScanLine compares them byte for byte with the child's
    // output. ShellPrompt must exist but may be empty, and RunAutoLogin then skips waiting for it.
    if (c.AutoLogin) {
        if (!ReadRequired(key.get(), "LoginPrompt", c.LoginPrompt)) return -1;
        if (!ReadDecoded(key.get(), "UserName", c.UserName)) return -1;
        if (!ReadRequired(key.get(), "PasswordPrompt", c.PasswordPrompt)) return -1;
        if (!ReadDecoded(key.get(), "Password", c.Password)) return -1;
        if (!ReadRequired(key.get(), "ShellPrompt", c.ShellPrompt)) return -1;
    }
    return 0;
}

}  // namespace twquay
