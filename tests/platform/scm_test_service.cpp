// A service for the service control tests: a ServiceMain, a handler and
// status reports on the service-side API, with behaviours chosen by its
// arguments (its ImagePath), one word each:
//   no-dispatcher     exit 3 at once, never connecting the dispatcher
//   hang              never connect, never end
//   no-handler        ServiceMain returns without registering a handler
//   fail-init         start pending, then stopped (as a bad configuration)
//   slow-start=MS     stay start pending MS ms before running
//   slow-stop=MS      stay stop pending MS ms before stopped
//   ignore-stop       the handler logs stop and shutdown but does nothing
//   slow-handler=MS   the handler sets the quit event, then takes MS ms more
//   no-shutdown       accept stop only
//   die-running=MS    end the process MS ms after reporting running
//   linger=MS         keep the process MS ms after the dispatcher returned
//   child             start a long-running child (/bin/sleep) at start
//   probe             log what the process was given (cwd, session, env, fds)
//   log=PATH          write the debug output to PATH instead
// Everything it does goes to the debug output, one line each, so a test
// reads it from the file TWQUAY_DEBUG_OUTPUT names. Without a control
// channel it prints the dispatcher's error on stdout and exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/tick.h"
#include "platform/wait.h"

namespace {

struct Options {
    bool noDispatcher = false, hang = false, noHandler = false, failInit = false;
    bool ignoreStop = false, noShutdown = false, child = false, probe = false;
    uint32_t slowStart = 0, slowStop = 0, linger = 0, slowHandler = 0;
    int dieRunning = -1;
} g_opt;

plat::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
plat::SERVICE_STATUS g_status;
plat::Event g_quit;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    plat::DebugVPrintf(512, format, args);
    va_end(args);
}

void Report(uint32_t state) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = plat::SERVICE_ACCEPT_STOP | (g_opt.noShutdown ? 0 : plat::SERVICE_ACCEPT_SHUTDOWN);
    Log("report %u\n", state);
    uint32_t err = plat::SetServiceStatus(g_statusHandle, &g_status);
    if (err != 0) Log("SetServiceStatus failed %u\n", err);
}

void Handler(uint32_t control) {
    Log("handler %u\n", control);
    switch (control) {
        case plat::SERVICE_CONTROL_STOP:
        case plat::SERVICE_CONTROL_SHUTDOWN:
            if (g_opt.ignoreStop) return;
            Report(plat::SERVICE_STOP_PENDING);
            g_quit.Set();
            if (g_opt.slowHandler) {
                plat::Sleep(g_opt.slowHandler);
                Log("handler done\n");
            }
            break;
        case plat::SERVICE_CONTROL_INTERROGATE:
            Report(g_status.dwCurrentState);
            break;
        default:
            break;
    }
}

// What descriptor `fd` of this process refers to ("" when it is closed).
std::string FdTarget(int fd) {
    char target[256] = "";
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    return target;
}

void Probe() {
    char cwd[4096] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    const char* channel = getenv("TWQUAY_SERVICE_CHANNEL");
    const char* var = getenv("TWQUAY_TESTVAR");
    const char* other = getenv("SCMTEST_NOT_PASSED");
    const char* path = getenv("PATH");
    Log("probe cwd=%s sid=%d pgid=%d pid=%d stdin=%s stdout=%s stderr=%s channel=%s testvar=%s other=%s path=%s "
        "cloexec3=%d cloexec4=%d\n",
        cwd, getsid(0), getpgid(0), getpid(), FdTarget(0).c_str(), FdTarget(1).c_str(), FdTarget(2).c_str(),
        channel ? channel : "(none)", var ? var : "(none)", other ? other : "(none)", path ? path : "(none)",
        (fcntl(3, F_GETFD) & FD_CLOEXEC) != 0, (fcntl(4, F_GETFD) & FD_CLOEXEC) != 0);
}

void ServiceMain(uint32_t argc, char** argv) {
    std::string args;
    for (uint32_t i = 0; i < argc; ++i) args += std::string(i ? " " : "") + "[" + argv[i] + "]";
    Log("ServiceMain %s\n", args.c_str());
    if (g_opt.noHandler) return;
    if (uint32_t err = plat::RegisterServiceCtrlHandler(argv[0], Handler, &g_statusHandle); err != 0) {
        Log("RegisterServiceCtrlHandler failed %u\n", err);
        return;
    }
    if (g_opt.probe) Probe();
    Report(plat::SERVICE_START_PENDING);
    if (g_opt.failInit) {
        g_status.dwWin32ExitCode = 1064;
        Report(plat::SERVICE_STOPPED);
        return;
    }
    if (plat::Event::Create(false, &g_quit) != 0) return;
    plat::ChildProcess child;
    if (g_opt.child) {
        uint32_t err = plat::CreateChildWithPipes("/bin/sleep 600", "/", &child);
        Log("child %d err %u\n", err == 0 ? child.process.pid() : -1, err);
    }
    if (g_opt.slowStart) plat::Sleep(g_opt.slowStart);
    Report(plat::SERVICE_RUNNING);
    if (g_opt.dieRunning >= 0) {
        plat::Sleep(static_cast<uint32_t>(g_opt.dieRunning));
        Log("dying\n");
        _exit(9);
    }
    (void)plat::WaitForSingle(g_quit.WaitFd(), plat::INFINITE);
    if (g_opt.slowStop) plat::Sleep(g_opt.slowStop);
    Report(plat::SERVICE_STOPPED);
    Log("stopped reported\n");
}

uint32_t Number(const char* arg, const char* key) {
    return static_cast<uint32_t>(strtoul(arg + strlen(key), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "no-dispatcher") == 0)
            g_opt.noDispatcher = true;
        else if (strcmp(a, "hang") == 0)
            g_opt.hang = true;
        else if (strcmp(a, "no-handler") == 0)
            g_opt.noHandler = true;
        else if (strcmp(a, "fail-init") == 0)
            g_opt.failInit = true;
        else if (strcmp(a, "ignore-stop") == 0)
            g_opt.ignoreStop = true;
        else if (strcmp(a, "no-shutdown") == 0)
            g_opt.noShutdown = true;
        else if (strcmp(a, "child") == 0)
            g_opt.child = true;
        else if (strcmp(a, "probe") == 0)
            g_opt.probe = true;
        else if (strncmp(a, "slow-start=", 11) == 0)
            g_opt.slowStart = Number(a, "slow-start=");
        else if (strncmp(a, "slow-stop=", 10) == 0)
            g_opt.slowStop = Number(a, "slow-stop=");
        else if (strncmp(a, "slow-handler=", 13) == 0)
            g_opt.slowHandler = Number(a, "slow-handler=");
        else if (strncmp(a, "linger=", 7) == 0)
            g_opt.linger = Number(a, "linger=");
        else if (strncmp(a, "die-running=", 12) == 0)
            g_opt.dieRunning = static_cast<int>(Number(a, "die-running="));
        else if (strncmp(a, "log=", 4) == 0) {
            setenv("TWQUAY_DEBUG_OUTPUT", a + 4, 1);
            plat::ReconfigureDebugOutput();
        }
    }
    Log("main pid %d\n", getpid());
    if (g_opt.noDispatcher) return 3;
    if (g_opt.hang) {
        for (;;) pause();
    }
    const plat::SERVICE_TABLE_ENTRY table[] = {{"ScmTestSvc", ServiceMain}, {nullptr, nullptr}};
    uint32_t err = plat::StartServiceCtrlDispatcher(table);
    if (err != 0) {
        printf("StartServiceCtrlDispatcher failed: %u\n", err);
        Log("dispatcher failed %u\n", err);
        return 1;
    }
    Log("dispatcher returned\n");
    if (g_opt.linger) plat::Sleep(g_opt.linger);
    Log("main exits\n");
    return 0;
}
