// The auto-login: a scripted exchange with a freshly started child before
// any of its output reaches the terminal.
//
// Wait up to 15 s for the login prompt, type the user name, wait up to 10 s
// for the password prompt, type the password, and, when a shell prompt is
// configured, wait up to 10 s for it. What the child writes until then is
// read here and never reaches the terminal. The exchange gives up at once
// when the session is being freed.
#pragma once

#include <cstdint>

namespace twquay {

struct Session;

// 0 when the exchange completed, -1 when a prompt did not come.
int RunAutoLogin(Session* session);

// Reads the child's output byte by byte until `pattern` has been seen (1) or
// `seconds` whole seconds have passed, the pipe failed, or the session is
// being freed (0). Matching is case-sensitive; after a mismatch it restarts
// at the current byte only. Nothing after the pattern is consumed.
int ScanLine(Session* session, const char* pattern, int seconds, bool echo);

// The clock in whole seconds that the prompt waits are measured on
// (plat::MonotonicSeconds); a test puts one of its own in its place before
// an exchange starts.
extern uint32_t (*loginClock)();

}  // namespace twquay
