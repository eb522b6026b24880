// Detached daemon start: fork, setsid, fork again, exec; see daemon.h.
//
// The intermediate process only forks the daemon and ends, so the daemon is
// handed to init (or the nearest subreaper) at once.
// Between fork and exec only async-signal-safe calls are made (the starter
// may have other threads): everything the children need is prepared first.
// Both children report to the starter through one close-on-exec pipe: the
// intermediate sends the daemon's pid, the daemon sends errno if its exec
// fails. End of file on the pipe means the exec has happened (or failed and
// was reported).
#include "platform/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/fd.h"
#include "platform/winerror.h"

namespace plat {

namespace {

struct Report {
    int32_t kind;  // 'P' pid of the daemon, 'E' errno of a failed step
    int32_t value;
};

void SendReport(int fd, int32_t kind, int32_t value) {
    Report r{kind, value};
    (void)!write(fd, &r, sizeof r);
}

// Runs in the daemon, after the second fork: no allocation, no locks.
[[noreturn]] void BecomeDaemon(const char* program, char* const* argv, char* const* envp, int devNull, const int* fds,
                               int count, int reportFd) {
    // A child of the intermediate is no group leader, so this cannot fail;
    // the daemon leads its session and its process group.
    if (setsid() < 0) {
        SendReport(reportFd, 'E', errno);
        _exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int k = 0; k < 3; ++k) {
        if (dup2(devNull, k) < 0) {
            SendReport(reportFd, 'E', errno);
            _exit(127);
        }
    }
    for (int i = 0; i < count; ++i) {
        if (dup2(fds[i], 3 + i) < 0) {
            SendReport(reportFd, 'E', errno);
            _exit(127);
        }
    }
    // Everything above the handed descriptors goes at exec; the report pipe
    // is among them and stays usable until then.
    unsigned first = static_cast<unsigned>(3 + count);
    if (close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3 + count; fd < 65536; ++fd) {
            if (fd != reportFd) close(fd);
        }
    }
    if (chdir("/") != 0) {
        SendReport(reportFd, 'E', errno);
        _exit(127);
    }
    umask(022);
    execve(program, argv, envp);
    SendReport(reportFd, 'E', errno);
    _exit(127);
}

}  // namespace

uint32_t SpawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::span<const int> fds, pid_t* pid) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return ERROR_INVALID_PARAMETER;

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The handed descriptors move to 3, 4, ...: lift them above that range
    // first so that no dup2 overwrites one still to be placed.
    const int count = static_cast<int>(fds.size());
    std::vector<UniqueFd> lifted;
    std::vector<int> sources;
    for (int fd : fds) {
        lifted.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 3 + count));
        if (!lifted.back().valid()) return Win32ErrorFromErrno(errno);
        sources.push_back(lifted.back().get());
    }
    UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.valid()) return Win32ErrorFromErrno(errno);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
    UniqueFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);
    // The daemon reports through the write end until its exec: it must not
    // sit among 3, 4, ..., where the handed descriptors are placed (a starter
    // with low descriptors free gets the pipe there).
    if (reportWrite.get() < 3 + count) {
        reportWrite.reset(fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 3 + count));
        if (!reportWrite.valid()) return Win32ErrorFromErrno(errno);
    }

    pid_t middle = fork();
    if (middle < 0) return Win32ErrorFromErrno(errno);
    if (middle == 0) {
        pid_t daemon = fork();
        if (daemon < 0) {
            SendReport(reportWrite.get(), 'E', errno);
            _exit(1);
        }
        if (daemon > 0) {
            SendReport(reportWrite.get(), 'P', daemon);
            _exit(0);
        }
        BecomeDaemon(args[0], args.data(), envp.data(), devNull.get(), sources.data(), count, reportWrite.get());
    }

    reportWrite.reset();
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_t daemon = 0;
    int failure = 0;
    for (;;) {
        Report r{};
        ssize_t n = read(reportRead.get(), &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.kind == 'P') daemon = r.value;
        if (r.kind == 'E' && failure == 0) failure = r.value;
    }
    if (failure != 0) return Win32ErrorFromErrno(failure);
    if (daemon <= 0) return ERROR_GEN_FAILURE;
    *pid = daemon;
    return ERROR_SUCCESS;
}

}  // namespace plat
