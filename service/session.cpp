// Session thread, child program start and stop, dynamic variables.
#include "session.h"

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "autologin.h"
#include "log.h"
#include "platform/childguard.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "switcher.h"
#include "xfer.h"

namespace twquay {

namespace {

constexpr uint32_t kPollMs = 1000;        // the session thread's idle check
constexpr uint32_t kRetryPauseMs = 2000;  // after a failed start, or a child that lived less
constexpr uint32_t kQuitGraceMs = 1000;   // for a child told to quit through its event
constexpr uint32_t kReapWaitMs = 5000;    // for a killed child to be gone
constexpr size_t kMaxVarName = 255;
constexpr size_t kQuitEventNameSize = 50;

// Quit event names are drawn from the tick under this lock, never twice.
std::mutex quitNameLock;
uint32_t lastQuitTick = 0;

// True when the terminal has been away longer than its IdleTimeout. A
// negative time-out has expired at the disconnect: the table ends such a
// session itself, unless the terminal dropped before this thread had read
// the profile.
bool IdleExpired(Session* s) {
    uint32_t since = s->disconnectTime;
    if (since == 0) return false;
    int32_t idle = s->config.IdleTimeout;
    if (idle < 0) return true;
    return idle > 0 && sessionClock->Seconds() - since >= static_cast<uint32_t>(idle);
}

// Waits for the session to be freed, at most `ms` on the session clock.
void Pause(Session* s, uint32_t ms) {
    const int fds[] = {s->hEventFreeing.WaitFd()};
    (void)sessionClock->Wait(fds, ms);
}

class SystemClock final : public SessionClock {
  public:
    uint32_t Ticks() override { return plat::GetTickCount(); }
    uint32_t Seconds() override { return plat::MonotonicSeconds(); }
    uint32_t Wait(std::span<const int> fds, uint32_t ms) override { return plat::WaitForMultiple(fds, ms); }
};

bool Freeing(Session* s) {
    return plat::IsSignalled(s->hEventFreeing.WaitFd());
}

bool IsBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Blanks, then decimal digits; false when there are none.
bool SelectorNumber(const std::string& text, long* value) {
    size_t i = 0;
    while (i < text.size() && IsBlankChar(text[i])) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min(v * 10 + (text[i] - '0'), 1000000L);
    *value = v;
    return true;
}

}  // namespace

SessionClock& SystemSessionClock() {
    static SystemClock clock;
    return clock;
}

SessionClock* sessionClock = &SystemSessionClock();

void CountToTerminal(Session* s, int32_t bytes) {
    s->bytesToTerminal.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    s->lastTransfer.store(plat::MonotonicSeconds(), std::memory_order_relaxed);
}

void CountFromTerminal(Session* s, int32_t bytes) {
    s->bytesFromTerminal.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    s->lastTransfer.store(plat::MonotonicSeconds(), std::memory_order_relaxed);
}

void NameSessionThreads(Session* s, int32_t* named) {
    const int32_t channel = s->channel;
    if (channel == *named) return;
    *named = channel;
    char name[16];
    snprintf(name, sizeof name, "session ch%d", static_cast<int>(channel));
    plat::SetThreadName(name);
    snprintf(name, sizeof name, "dect2pipe ch%d", static_cast<int>(channel));
    if (s->hThreadDectToPipe.valid()) s->hThreadDectToPipe.SetName(name);
    snprintf(name, sizeof name, "pipe2dect ch%d", static_cast<int>(channel));
    if (s->hThreadPipeToDect.valid()) s->hThreadPipeToDect.SetName(name);
}

int EnumDynVars(char* buffer, size_t size, DynVarResolver resolver, void* context) {
    size_t pos = 0;
    for (;;) {
        char* open = strchr(buffer + pos, '<');
        if (open == nullptr) return 0;
        size_t start = static_cast<size_t>(open - buffer);
        size_t end = start + 1;
        while (buffer[end] != '\0' && buffer[end] != '<' && buffer[end] != '>') ++end;
        if (end == start + 1 || buffer[end] != '>') {
            pos = end;
            continue;
        }
        std::string run(buffer + start + 1, end - start - 1);
        size_t lead = 0;
        while (lead < run.size() && IsBlankChar(run[lead])) ++lead;
        run = run.substr(lead, kMaxVarName);

        long first = 1;
        long length = 65535;
        std::string name = run;
        size_t last = run.rfind(',');
        if (last != std::string::npos) {
            std::string n2 = run.substr(last + 1);
            std::string head = run.substr(0, last);
            size_t before = head.rfind(',');
            long v;
            if (before != std::string::npos) {
                first = SelectorNumber(head.substr(before + 1), &v) ? v : 1;
                length = SelectorNumber(n2, &v) ? v : -1;
                name = head.substr(0, before);
            } else {
                first = SelectorNumber(n2, &v) ? v : 1;
                name = head;
            }
        }
        if (first == 0) first = 1;
        while (!name.empty() && IsBlankChar(name.back())) name.pop_back();
        if (name.empty()) {
            pos = end + 1;
            continue;
        }

        char* value = nullptr;
        int r = resolver(context, name.c_str(), &value, 0);
        if (r < 0) return -1;
        if (r == 0) {
            pos = end + 1;
            continue;
        }
        size_t valueLen = value != nullptr ? strlen(value) : 0;
        size_t from = std::min(static_cast<size_t>(first - 1), valueLen);
        size_t take = valueLen - from;
        if (length >= 0 && take > static_cast<size_t>(length)) take = static_cast<size_t>(length);
        size_t current = strlen(buffer);
        size_t placeholder = end + 1 - start;
        if (current - placeholder + take >= size) {
            resolver(context, name.c_str(), &value, 1);
            return -1;
        }
        memmove(buffer + start + take, buffer + end + 1, current - end);  // the rest and its NUL
        if (take > 0) memcpy(buffer + start, value + from, take);
        resolver(context, name.c_str(), &value, 1);
        pos = start + take;  // an inserted value is never scanned again
    }
}

int ResolveSessionVar(void* context, const char* name, char** value, int release) {
    auto* s = static_cast<Session*>(context);
    if (release != 0) {
        free(*value);
        *value = nullptr;
        return 1;
    }
    if (strcasecmp(name, "QuitEventName") != 0) return 0;
    if (s->hQuitEvent.valid()) return 0;  // only the first placeholder of a command line

    char* text = static_cast<char*>(malloc(kQuitEventNameSize));
    if (text == nullptr) return -1;
    std::lock_guard guard(quitNameLock);
    uint32_t tick = plat::GetTickCount();
    if (tick == lastQuitTick) ++tick;
    for (;;) {
        snprintf(text, kQuitEventNameSize, "EventTwQuaySrvcQuit_%u", tick);
        bool existed = false;
        uint32_t err = plat::Event::CreateNamed(text, false, &s->hQuitEvent, &existed);
        if (err != 0) {
            LogDebug("LaunchChildProcess(%s): Could not create application quit event '%s'\n", s->macText, text);
            free(text);
            return -1;
        }
        if (!existed) break;
        // Someone holds that name already (another service, or a child that
        // outlived its session): draw again.
        s->hQuitEvent.Close();
        ++tick;
    }
    lastQuitTick = tick;
    *value = text;
    return 1;
}

// Says once, in plain words, why a terminal's program does not start: the
// session thread tries again every 2 s, and the debug output (often off)
// repeats only the error number.
static void ReportLaunchFailure(const Session* s) {
    const SessionConfig& c = s->config;
    std::string why;
    switch (s->launchError) {
        case plat::ERROR_FILE_NOT_FOUND:
        case plat::ERROR_PATH_NOT_FOUND:
            why = "there is no such program";
            break;
        case plat::ERROR_DIRECTORY:
            why = std::string("its folder ") + c.AppDirectory + " (AppDirectory) does not exist";
            break;
        case plat::ERROR_ACCESS_DENIED:
            why = "permission denied (the program or its folder may not be used by the service's user)";
            break;
        case plat::ERROR_INSUFFICIENT_BUFFER:
            why = "its command line does not fit in 511 characters";
            break;
        default:
            if (!plat::FormatSystemMessage(s->launchError, &why)) why = "error " + std::to_string(s->launchError);
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == '.')) why.pop_back();
            break;
    }
    ReportProblem("terminal %s: cannot start the program '%s' in the folder %s: %s; trying again every %u seconds",
                  s->macText, c.Application, c.AppDirectory, why.c_str(), kRetryPauseMs / 1000);
}

int LaunchChildProcess(Session* s) {
    s->hQuitEvent.Close();
    SessionConfig& c = s->config;
    char commandLine[kCommandLineSize];
    snprintf(commandLine, sizeof commandLine, "\"%s\" %s", c.Application, c.AppParameters);
    if (EnumDynVars(commandLine, sizeof commandLine, ResolveSessionVar, s) != 0) {
        LogDebug("LaunchChildProcess(%s): EnumDynVars() failed!\n", s->macText);
        s->launchError = plat::ERROR_INSUFFICIENT_BUFFER;
        s->hQuitEvent.Close();
        return -1;
    }
    // Every child ends with us, however we end; its process group is
    // recorded for our warden and our next start.
    plat::SpawnOptions options;
    options.parentDeathSignal = SIGKILL;
    options.recordDir = plat::ChildRecordDirectory();
    plat::Account account;
    if (globalConfig.ChildAccount[0] != '\0') {
        uint32_t err = plat::LookupAccount(globalConfig.ChildAccount, &account);
        if (err == 0 && s->hQuitEvent.valid()) err = s->hQuitEvent.RestrictTo(account.uid, account.gid);
        if (err != 0) {
            LogMessage("LaunchChildProcess(%s): Could not prepare the child account '%s', Error:%u\n", s->macText,
                       globalConfig.ChildAccount, err);
            s->accountFailed = true;
            s->hQuitEvent.Close();
            return -1;
        }
        options.account = &account;
    }
    LogDebug("LaunchChildProcess(%s): Creating child process: '%s'\n", s->macText, commandLine);
    plat::ChildProcess child;
    // On a pseudo-terminal both descriptors are its master: the copy
    // threads and the auto-login use it as they use the pipes.
    uint32_t err = c.PseudoTerminal
                       ? plat::CreateChildWithTerminal(commandLine, c.AppDirectory, c.TerminalType, &child, {}, options)
                       : plat::CreateChildWithPipes(commandLine, c.AppDirectory, &child, {}, options);
    if (err == plat::ERROR_PRIVILEGE_NOT_HELD) {
        LogMessage("LaunchChildProcess(%s): Could not run the child as '%s', Error:%u\n", s->macText,
                   globalConfig.ChildAccount, err);
        s->accountFailed = true;
    }
    if (err != 0) {
        LogDebug("LaunchChildProcess(%s): Could not create child process, Error:%u\n", s->macText, err);
        s->launchError = err;
        s->hQuitEvent.Close();
        return -1;
    }
    s->launchError = 0;
    s->hProcess = std::move(child.process);
    s->hChildStdin = std::move(child.stdinWrite);
    s->hChildStdout = std::move(child.stdoutRead);
    s->childStartTick = sessionClock->Ticks();
    {
        std::lock_guard guard(sessionLock);
        snprintf(s->program, sizeof s->program, "%s", c.Application);
        s->childPid = s->hProcess.pid();
    }

    if (c.AutoLogin) RunAutoLogin(s);

    LogDebug("LaunchChildProcess(%s): Starting stdin/stdout redirection.\n", s->macText);
    // A copy thread that cannot start leaves an invalid handle: the session
    // thread's wait then fails at once and the child is started afresh.
    (void)plat::Thread::Start(THREAD_PIPE_TO_DECT, s, 1024, &s->hThreadPipeToDect);
    (void)plat::Thread::Start(THREAD_DECT_TO_PIPE, s, 1024, &s->hThreadDectToPipe);
    LogDebug("LaunchChildProcess(%s): Done.\n", s->macText);
    return 0;
}

int TerminateChildProcess(Session* s) {
    LogDebug("TerminateChildProcess(%s): Starting...\n", s->macText);
    if (s->hQuitEvent.valid()) {
        LogDebug("TerminateChildProcess(%s): Signalling quit-event...\n", s->macText);
        s->hQuitEvent.Set();
        (void)plat::WaitForSingle(s->hProcess.WaitFd(), kQuitGraceMs);
    }
    if (!plat::IsSignalled(s->hProcess.WaitFd())) {
        LogDebug("TerminateChildProcess(%s): Child process terminated.\n", s->macText);
        s->hProcess.Terminate(0);
        (void)plat::WaitForSingle(s->hProcess.WaitFd(), kReapWaitMs);
    } else {
        LogDebug("TerminateChildProcess(%s): Child process terminated by itself.\n", s->macText);
        // What it started and left behind in its group goes with it.
        s->hProcess.EndGroup();
    }
    s->hQuitEvent.Close();
    s->childPid = 0;
    LogDebug("TerminateChildProcess(%s): Waiting for termination of xfer-threads...\n", s->macText);
    if (s->hThreadPipeToDect.valid()) s->hThreadPipeToDect.Join();
    if (s->hThreadDectToPipe.valid()) s->hThreadDectToPipe.Join();
    LogDebug("TerminateChildProcess(%s): Xfer-threads terminated.\n", s->macText);
    s->hProcess.Close();
    s->hChildStdin.reset();
    s->hChildStdout.reset();
    LogDebug("TerminateChildProcess(%s): Done.\n", s->macText);
    return 0;
}

uint32_t ThreadSession(void* arg) {
    auto* s = static_cast<Session*>(arg);
    LogDebug("ThreadSession(): Started.\n");
    ReadSessionConfig(s);
    bool idleFired = false;
    uint32_t told = 0;  // the start failure last reported to the administrator
    int32_t named = -1;
    while (!Freeing(s)) {
        NameSessionThreads(s, &named);
        if (IdleExpired(s)) {
            LogDebug("ThreadSession(): IDLE TIMEOUT - DISCONNECTING DEVICE!!!\n");
            idleFired = true;
            break;
        }
        if (LaunchChildProcess(s) != 0) {
            if (s->accountFailed) break;  // no child can run for it: the session ends
            if (s->launchError != told) ReportLaunchFailure(s);
            told = s->launchError;
            Pause(s, kRetryPauseMs);
            continue;
        }
        told = 0;
        named = -1;  // new copy threads
        NameSessionThreads(s, &named);
        for (;;) {
            int fds[] = {s->hThreadDectToPipe.WaitFd(), s->hThreadPipeToDect.WaitFd(), s->hProcess.WaitFd(),
                         s->hEventFreeing.WaitFd()};
            if (sessionClock->Wait(fds, kPollMs) != plat::WAIT_TIMEOUT) break;
            NameSessionThreads(s, &named);
            if (IdleExpired(s)) {
                LogDebug("ThreadSession(): IDLE TIMEOUT - DISCONNECTING DEVICE!!!\n");
                idleFired = true;
                break;
            }
        }
        uint32_t lived = plat::TickElapsed(sessionClock->Ticks(), s->childStartTick);
        TerminateChildProcess(s);
        if (idleFired) break;
        // A child that ends at once (a host that refuses, a wrong program)
        // is not started again in a tight loop.
        if (lived < kRetryPauseMs) Pause(s, kRetryPauseMs);
    }
    if (logDebug) {
        LogMessage(idleFired ? "ThreadSession(): Terminating (due to timeout).\n"
                             : "ThreadSession(): Terminating (due hEventFreeing).\n");
    }
    SessionThreadEnded(s);
    return 0;
}

}  // namespace twquay
