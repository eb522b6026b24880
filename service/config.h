// The service's configuration, read from the registry store.
//
// Global settings live in the values of ...\Services\TwQuaySrvc\Parameters
// and are read once at start; the three log switches there are read at
// start and every 15 s. Each terminal's profile is its own subkey of
// Parameters\Config named by its MAC ("00-0A-1B-2C-3D-4E"), else
// Config\Default; the two are never merged. Every value is a REG_SZ text,
// numbers included. The service only reads: a store it cannot write works.
//
//   if (ReadGlobalConfig() != 0) return 1;       // service does not run
//   ReadSessionConfig(session);                   // on the session thread
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace twquay {

struct Session;

// Text settings hold up to 253 characters and the terminating NUL.
constexpr uint32_t kConfigTextSize = 255;

struct GlobalConfig {
    char AppDirectory[kConfigTextSize];  // the service's working directory, and children's fallback
    char NetDevice[kConfigTextSize];     // capture adapter selector for DectInit
    int32_t KeepaliveTimeoutSec;         // 0 = off; never negative
    int32_t MaxSessions;                 // sessions the table holds at most; at least 1
    char ChildAccount[kConfigTextSize];  // account the children run under; empty: ours
};

// Sessions the table holds when Parameters names no MaxSessions.
constexpr int32_t kDefaultMaxSessions = 512;
extern GlobalConfig globalConfig;

// One terminal's profile, filled by its session thread.
struct SessionConfig {
    char AppDirectory[kConfigTextSize];
    char Application[kConfigTextSize];
    char AppParameters[kConfigTextSize];
    // Seconds a disconnected terminal keeps its session: 0 forever, negative
    // ends it at the disconnect. Read by the protocol thread too.
    std::atomic<int32_t> IdleTimeout;
    bool AutoLogin;
    char LoginPrompt[kConfigTextSize];
    char UserName[kConfigTextSize];  // decoded, with its line end
    char PasswordPrompt[kConfigTextSize];
    char Password[kConfigTextSize];  // decoded, with its line end
    char ShellPrompt[kConfigTextSize];
    // The child runs on the slave of a pseudo-terminal of its own instead of
    // pipes (PseudoTerminal "1"), with TERM set to TerminalType.
    bool PseudoTerminal;
    char TerminalType[kConfigTextSize];
};

// TERM of a child on a pseudo-terminal when the profile names none.
inline constexpr const char* kDefaultTerminalType = "vt100";

// Key paths of the configuration.
inline constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config";
inline constexpr const char* kDefaultConfigKey =
    "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default";

// Reads AppDirectory (and changes into it), NetDevice, the log switches,
// KeepaliveTimeoutSec, MaxSessions and ChildAccount. -1 when the key or a required value is missing: the
// service does not run then.
int ReadGlobalConfig();

// Why ReadGlobalConfig failed, in plain words with what to do: the store
// that is missing or unreadable, or the key or value it lacks.
std::string GlobalConfigProblem();

// Reads LogDebug, LogDebugRxTx and LogDebugRxTxData; a switch is on when its
// number is 1. -1 leaves them as they were.
int ReadLogSwitches();

// Fills session->config from the terminal's key or Config\Default. -1 when
// neither opens or a required value is missing; the fields read before
// keep their new values.
int ReadSessionConfig(Session* session);

// A REG_SZ value into `buffer` of `size` bytes (at most size - 1 characters).
// -1 when missing (silently), of another type or too long (both logged).
int RegReadString(plat::HKEY key, const char* name, char* buffer, uint32_t size);

// A number stored as text: signed decimal, else hexadecimal, else `def`.
// Values beyond the 32-bit range saturate.
int32_t RegReadNumber(plat::HKEY key, const char* name, int32_t def);

// A number stored as a REG_DWORD or as text (as RegReadNumber); `def` when
// missing or of another type.
int32_t RegReadDwordOrNumber(plat::HKEY key, const char* name, int32_t def);

// The same parse on a text; false when it holds no number.
bool ParseConfigNumber(const char* text, int32_t* value);

// Decodes "^c" control characters and backslash escapes of `source` into
// `dest` (kConfigTextSize bytes). A text without escapes gets `lineEnd`
// appended (if not null). -1 on a bad escape, a decoded NUL or overflow;
// `dest` is then empty.
int DecodeEscapes(const char* source, char* dest, const char* lineEnd);

// Keepalive time-out of a channel in ms: 0 for 0 or less, saturated for
// values whose milliseconds do not fit 32 bits.
int32_t KeepaliveMs(int32_t seconds);

}  // namespace twquay
