// Auto-login: prompts awaited byte by byte on the child's output.
#include "autologin.h"

#include <cstring>

#include "log.h"
#include "platform/process.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "session.h"
#include "xfer.h"

namespace twquay {

namespace {

constexpr int kLoginPromptSeconds = 15;
constexpr int kPasswordPromptSeconds = 10;
constexpr int kShellPromptSeconds = 10;
constexpr uint32_t kQuietStepMs = 100;

// Types `text` into the child; the result is not looked at, as a failed
// login shows itself to the user in the child's next output.
void Type(Session* s, const char* text) {
    int cancel[] = {s->hEventFreeing.WaitFd(), s->hProcess.WaitFd()};
    size_t written = 0;
    (void)plat::PipeWriteUntil(s->hChildStdin.get(), text, strlen(text), cancel, &written);
}

}  // namespace

uint32_t (*loginClock)() = plat::MonotonicSeconds;

int ScanLine(Session* s, const char* pattern, int seconds, bool echo) {
    const size_t length = strlen(pattern);
    const uint32_t start = loginClock();
    LogDebug("ScanLine() - waiting for string '%s'", pattern);
    size_t matched = 0;
    while (matched < length && loginClock() < start + static_cast<uint32_t>(seconds)) {
        if (s->hEventFreeing.IsSet()) break;
        PeekResult peek = PeekPipe(s->hChildStdout.get(), 0);
        if (peek != PeekResult::Data) {
            // Quiet: wait for output for one step. A pipe that failed (the
            // child has gone) only waits the step out.
            if (peek == PeekResult::Timeout)
                (void)plat::WaitForMultiple({s->hEventFreeing.WaitFd(), s->hChildStdout.get()}, kQuietStepMs);
            else
                (void)plat::WaitForSingle(s->hEventFreeing.WaitFd(), kQuietStepMs);
            continue;
        }
        char c;
        size_t got = 0;
        if (plat::PipeRead(s->hChildStdout.get(), &c, 1, &got) != 0 || got != 1) break;
        if (echo && logDebug) LogMessage("ScanLine() - char from host: %c", c);
        if (c == pattern[matched])
            ++matched;
        else
            matched = c == pattern[0] ? 1 : 0;
    }
    bool found = matched >= length;
    if (echo && logDebug) {
        if (found)
            LogMessage("ScanLine() - '%s' found", pattern);
        else
            LogMessage("ScanLine() - '%s' NOT found", pattern);
    }
    return found ? 1 : 0;
}

int RunAutoLogin(Session* s) {
    const SessionConfig& c = s->config;
    if (!ScanLine(s, c.LoginPrompt, kLoginPromptSeconds, true)) return -1;
    Type(s, c.UserName);
    if (!ScanLine(s, c.PasswordPrompt, kPasswordPromptSeconds, true)) return -1;
    Type(s, c.Password);
    if (c.ShellPrompt[0] == '\0') return 0;
    return ScanLine(s, c.ShellPrompt, kShellPromptSeconds, true) ? 0 : -1;
}

}  // namespace twquay
