// Child processes on posix_spawn (or fork, for what posix_spawn cannot set)
// and pidfd; pipes and pseudo-terminals.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/childguard.h"
#include "platform/rundir.h"
#include "platform/thread.h"
#include "platform/winerror.h"

extern char** environ;

namespace plat {

namespace {

// Children whose handles were closed while they ran, with the records of
// their groups; reaped (and the records removed) when they end.
struct Orphan {
    pid_t pid;
    std::string record;
};
std::mutex g_orphanLock;
std::vector<Orphan> g_orphans;

void ReapOrphans() {
    std::lock_guard guard(g_orphanLock);
    std::erase_if(g_orphans, [](const Orphan& o) {
        if (waitpid(o.pid, nullptr, WNOHANG) == 0) return false;
        if (!o.record.empty()) unlink(o.record.c_str());
        return true;
    });
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithExe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".exe";
}

// `candidate` itself, or without its ".exe" when only that exists.
bool ProbeFile(const std::string& candidate, std::string* path) {
    if (IsRegularFile(candidate)) {
        *path = candidate;
        return true;
    }
    if (EndsWithExe(candidate)) {
        std::string bare = candidate.substr(0, candidate.size() - 4);
        if (IsRegularFile(bare)) {
            *path = bare;
            return true;
        }
    }
    return false;
}

std::string CurrentDirectory() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Runs jobs on one thread that lives as long as the process: children with a
// parent-death signal are forked there, as the signal follows the thread
// that forked them.
class Spawner {
  public:
    static Spawner& Get() {
        static Spawner* s = new Spawner();  // never destroyed: the thread outlives every caller
        return *s;
    }
    // Runs `job` on the spawner's thread and waits for it.
    void Run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        uint64_t ticket = ++queued_;
        jobs_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return finished_ >= ticket; });
    }

  private:
    Spawner() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "spawner");
            std::unique_lock lock(mutex_);
            for (;;) {
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                const std::function<void()>* job = jobs_.front();
                jobs_.pop_front();
                lock.unlock();
                (*job)();
                lock.lock();
                ++finished_;
                done_.notify_all();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<const std::function<void()>*> jobs_;
    uint64_t queued_ = 0, finished_ = 0;
};

// Everything the forked child needs, prepared before the fork: after it only
// system calls may run (other threads may have held locks at the fork).
struct ForkPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workDir;   // null: ours
    const char* terminal;  // a pseudo-terminal's slave for all three, or null: sources
    int sources[3];
    int deathSignal;
    const Account* account;
    pid_t parent;
};

// What the forked child reports when it could not become the account.
constexpr int kAccountFailed = -1;

// The child's side; never returns. A failure is reported as its errno, or
// kAccountFailed, through `report` (close-on-exec: an exec that works
// closes it unwritten).
[[noreturn]] void FailForkedChild(int report, int err) {
    (void)!write(report, &err, sizeof err);
    _exit(127);
}

[[noreturn]] void RunForkedChild(const ForkPlan& plan, int goFd, int report) {
    // A session and process group of its own: ending the child ends what it started.
    if (setsid() < 0) FailForkedChild(report, errno);
    // The parent records our group before we go on; a parent that died
    // first leaves nothing to wait for.
    char go = 0;
    ssize_t got;
    while ((got = read(goFd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) _exit(127);
    if (plan.terminal != nullptr) {
        // Opened after setsid, without O_NOCTTY: the slave becomes the
        // controlling terminal and our group its foreground.
        int fd = open(plan.terminal, O_RDWR);
        if (fd < 0) FailForkedChild(report, errno);
        for (int k = 0; k < 3; ++k)
            if (fd != k && dup2(fd, k) < 0) FailForkedChild(report, errno);
        if (fd > 2) close(fd);
    } else {
        for (int k = 0; k < 3; ++k)
            if (dup2(plan.sources[k], k) < 0) FailForkedChild(report, errno);
    }
    if (plan.account != nullptr) {
        const Account& a = *plan.account;
        if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0)
            FailForkedChild(report, kAccountFailed);
    }
    // Entered as the account the program runs under.
    if (plan.workDir != nullptr && chdir(plan.workDir) != 0) FailForkedChild(report, errno);
    // After the change of account, which clears it.
    if (plan.deathSignal != 0) {
        if (prctl(PR_SET_PDEATHSIG, plan.deathSignal) != 0) FailForkedChild(report, errno);
        if (getppid() != plan.parent) _exit(127);
    }
    // Every signal at its default action, as posix_spawn gives it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    execve(plan.program, plan.argv, plan.envp);
    FailForkedChild(report, errno);
}

// The environment of a child: ours, with TERM replaced when `term` is
// given, and with the account's HOME, USER and LOGNAME and our run
// directory named.
std::vector<std::string> ChildEnvironment(const Account* account, const std::string* term) {
    std::vector<std::string> env;
    auto replaced = [&](const char* entry) {
        if (term != nullptr && strncmp(entry, "TERM=", 5) == 0) return true;
        if (account == nullptr) return false;
        for (const char* name : {"HOME=", "USER=", "LOGNAME=", "TWQUAY_RUNDIR="})
            if (strncmp(entry, name, strlen(name)) == 0) return true;
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    if (account != nullptr) {
        env.push_back("HOME=" + account->home);
        env.push_back("USER=" + account->name);
        env.push_back("LOGNAME=" + account->name);
        env.push_back("TWQUAY_RUNDIR=" + RunDirectory());
    }
    if (term != nullptr) env.push_back("TERM=" + *term);
    return env;
}

// Forks the child on the spawner's thread: *pid, or a Win32 error with
// nothing left running.
uint32_t ForkChild(const std::string& program, std::vector<std::string>& args, const std::string& workDir,
                   const int sources[3], const char* terminal, const std::string* term, const SpawnOptions& options,
                   pid_t* pid, std::string* record) {
    std::vector<std::string> env = ChildEnvironment(options.account, term);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ForkPlan plan{program.c_str(),
                  argv.data(),
                  envp.data(),
                  workDir.empty() ? nullptr : workDir.c_str(),
                  terminal,
                  {sources[0], sources[1], sources[2]},
                  options.parentDeathSignal,
                  options.account,
                  getpid()};

    uint32_t result = ERROR_SUCCESS;
    auto job = [&] {
        int goPipe[2], reportPipe[2];
        if (pipe2(goPipe, O_CLOEXEC) != 0) {
            result = Win32ErrorFromErrno(errno);
            return;
        }
        if (pipe2(reportPipe, O_CLOEXEC) != 0) {
            result = Win32ErrorFromErrno(errno);
            close(goPipe[0]);
            close(goPipe[1]);
            return;
        }
        pid_t child = fork();
        if (child == 0) {
            close(goPipe[1]);
            close(reportPipe[0]);
            RunForkedChild(plan, goPipe[0], reportPipe[1]);
        }
        close(goPipe[0]);
        close(reportPipe[1]);
        if (child < 0) {
            result = Win32ErrorFromErrno(errno);
            close(goPipe[1]);
            close(reportPipe[0]);
            return;
        }
        if (!options.recordDir.empty()) result = RecordChildGroup(options.recordDir, child, record);
        if (result == ERROR_SUCCESS) {
            char go = 1;
            (void)!write(goPipe[1], &go, 1);
        }
        close(goPipe[1]);
        int err = 0;
        ssize_t n;
        while ((n = read(reportPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        close(reportPipe[0]);
        if (result == ERROR_SUCCESS && n == static_cast<ssize_t>(sizeof err))
            result = err == kAccountFailed ? ERROR_PRIVILEGE_NOT_HELD : Win32ErrorFromErrno(err);
        if (result != ERROR_SUCCESS) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            if (!record->empty()) unlink(record->c_str());
            record->clear();
            return;
        }
        *pid = child;
    };
    if (options.parentDeathSignal != 0)
        Spawner::Get().Run(job);
    else
        job();
    return result;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view cmd) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = cmd.size();

    // The program name: quotes group, backslashes are plain characters.
    while (i < n && IsBlank(cmd[i])) ++i;
    if (i >= n) return args;
    {
        std::string arg;
        bool quoted = false;
        for (; i < n && (quoted || !IsBlank(cmd[i])); ++i) {
            if (cmd[i] == '"')
                quoted = !quoted;
            else
                arg += cmd[i];
        }
        args.push_back(std::move(arg));
    }

    for (;;) {
        while (i < n && IsBlank(cmd[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        for (;;) {
            size_t backslashes = 0;
            while (i < n && cmd[i] == '\\') {
                ++i;
                ++backslashes;
            }
            bool copy = true;
            if (i < n && cmd[i] == '"') {
                if (backslashes % 2 == 0) {
                    if (quoted && i + 1 < n && cmd[i + 1] == '"') {
                        ++i;  // "" inside quotes: one literal quote
                    } else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                backslashes /= 2;
            }
            arg.append(backslashes, '\\');
            if (i >= n || (!quoted && IsBlank(cmd[i]))) break;
            if (copy) arg += cmd[i];
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string ExecutableDirectory() {
    char buf[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len <= 0) return CurrentDirectory();
    std::string path(buf, static_cast<size_t>(len));
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

uint32_t FindProgram(const std::string& name, const std::string& workDir, const std::string& appDir,
                     std::string* path) {
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    if (name.find('/') != std::string::npos) {
        std::string full = name[0] == '/' ? name : JoinPath(CurrentDirectory(), name);
        return ProbeFile(full, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::string> dirs{appDir.empty() ? ExecutableDirectory() : appDir,
                                  workDir.empty() ? CurrentDirectory() : workDir};
    if (const char* env = std::getenv("PATH"); env != nullptr) {
        std::string_view rest(env);
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) dirs.emplace_back(dir);
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const std::string& dir : dirs) {
        if (ProbeFile(JoinPath(dir, name), path)) return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

uint32_t CreatePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
    readEnd->reset(fds[0]);
    writeEnd->reset(fds[1]);
    return ERROR_SUCCESS;
}

uint32_t PipeBytesAvailable(int readFd, uint32_t* available) {
    // The poll comes first: on a terminal's master side it also hands on
    // what the slave wrote last, which the count would not see yet.
    pollfd p{readFd, POLLIN, 0};
    bool hungUp = poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    int n = 0;
    if (ioctl(readFd, FIONREAD, &n) != 0) return Win32ErrorFromErrno(errno);
    // The writer may have written its last bytes just before leaving: they
    // are counted, as the count comes after the hang-up was seen.
    if (n == 0 && hungUp) return ERROR_BROKEN_PIPE;
    *available = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
}

ssize_t WriteNoSigpipe(int fd, const void* data, size_t len) {
    iovec one{const_cast<void*>(data), len};
    return WritevNoSigpipe(fd, &one, 1);
}

namespace {
std::atomic<bool> g_sigpipeIgnored{false};
}  // namespace

void IgnoreSigpipe() {
    signal(SIGPIPE, SIG_IGN);
    g_sigpipeIgnored.store(true, std::memory_order_release);
}

ssize_t WritevNoSigpipe(int fd, const iovec* parts, int count) {
    if (g_sigpipeIgnored.load(std::memory_order_acquire)) return writev(fd, parts, count);
    size_t len = 0;
    for (int i = 0; i < count; ++i) len += parts[i].iov_len;
    sigset_t sigpipe, old, pending;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, &old);
    // Pending now only if it was blocked before: somebody else's, left alone.
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = writev(fd, parts, count);
    const int writeErrno = errno;
    // A reader that went away raises SIGPIPE for this thread (unless it is
    // ignored), both when the write fails with EPIPE and when it returns
    // short because the reader went while it waited for room. Take it
    // before the mask opens again.
    const bool mayHaveRaised = n < 0 ? writeErrno == EPIPE : static_cast<size_t>(n) < len;
    if (mayHaveRaised && !pendingBefore) {
        const timespec none{0, 0};
        while (sigtimedwait(&sigpipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = writeErrno;
    return n;
}

uint32_t PipeWrite(int fd, const void* data, size_t len, size_t* written) {
    *written = 0;
    for (;;) {
        ssize_t n = WriteNoSigpipe(fd, data, len);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return ERROR_SUCCESS;
        }
        if (errno != EINTR) return Win32ErrorFromErrno(errno);
    }
}

uint32_t PipeWriteUntil(int fd, const void* data, size_t len, std::span<const int> cancelFds, size_t* written) {
    *written = 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Win32ErrorFromErrno(errno);
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Win32ErrorFromErrno(errno);
    constexpr size_t kMaxCancel = 8;
    if (cancelFds.size() > kMaxCancel) return ERROR_INVALID_PARAMETER;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (*written < len) {
        ssize_t n = WriteNoSigpipe(fd, bytes + *written, len - *written);
        if (n > 0) {
            *written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Win32ErrorFromErrno(errno);
        // Full: wait for room or for a reason to stop.
        pollfd pfds[1 + kMaxCancel];
        pfds[0] = pollfd{fd, POLLOUT, 0};
        for (size_t i = 0; i < cancelFds.size(); ++i) pfds[i + 1] = pollfd{cancelFds[i], POLLIN, 0};
        int rc = poll(pfds, 1 + cancelFds.size(), -1);
        if (rc < 0 && errno != EINTR) return Win32ErrorFromErrno(errno);
        for (size_t i = 0; rc > 0 && i < cancelFds.size(); ++i) {
            if (pfds[i + 1].revents != 0) return ERROR_OPERATION_ABORTED;
        }
    }
    return ERROR_SUCCESS;
}

uint32_t PipeRead(int fd, void* data, size_t len, size_t* got) {
    *got = 0;
    for (;;) {
        ssize_t n = read(fd, data, len);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return ERROR_SUCCESS;
        }
        if (n == 0) return len == 0 ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return Win32ErrorFromErrno(errno);
            continue;
        }
        // EIO on a terminal's master side: no slave is open any more.
        if (errno == EIO) return ERROR_BROKEN_PIPE;
        if (errno != EINTR) return Win32ErrorFromErrno(errno);
    }
}

uint32_t LookupAccount(const std::string& name, Account* out) {
    if (name.empty()) return ERROR_NONE_MAPPED;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    if (found == nullptr && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
        while ((rc = getpwuid_r(static_cast<uid_t>(std::stoul(name)), &pw, buf.data(), buf.size(), &found)) == ERANGE)
            buf.resize(buf.size() * 2);
    }
    if (found == nullptr) return rc != 0 && rc != ENOENT ? Win32ErrorFromErrno(rc) : ERROR_NONE_MAPPED;
    Account a;
    a.name = pw.pw_name;
    a.uid = pw.pw_uid;
    a.gid = pw.pw_gid;
    a.home = pw.pw_dir != nullptr && *pw.pw_dir != '\0' ? pw.pw_dir : "/";
    int count = 32;
    a.groups.resize(static_cast<size_t>(count));
    while (getgrouplist(pw.pw_name, pw.pw_gid, a.groups.data(), &count) < 0)
        a.groups.resize(static_cast<size_t>(count));
    a.groups.resize(static_cast<size_t>(count));
    *out = std::move(a);
    return ERROR_SUCCESS;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      record_(std::move(other.record_)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_),
      terminated_(other.terminated_),
      exitCode_(other.exitCode_),
      terminateCode_(other.terminateCode_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Close();
        pid_ = std::exchange(other.pid_, -1);
        record_ = std::move(other.record_);
        other.record_.clear();
        pidfd_ = std::move(other.pidfd_);
        reaped_ = other.reaped_;
        terminated_ = other.terminated_;
        exitCode_ = other.exitCode_;
        terminateCode_ = other.terminateCode_;
    }
    return *this;
}

bool Process::Terminate(uint32_t exitCode) {
    if (!pidfd_.valid() || reaped_) return false;
    if (syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) return false;
    // The child is not reaped yet, so its pid, which is its group's id, is
    // still ours.
    kill(-pid_, SIGKILL);
    if (!terminated_) {
        terminated_ = true;
        terminateCode_ = exitCode;
    }
    return true;
}

void Process::EndGroup() {
    if (pidfd_.valid() && !reaped_) kill(-pid_, SIGKILL);
}

uint32_t Process::ExitCode() {
    if (!pidfd_.valid()) return STILL_ACTIVE;
    if (!reaped_) {
        siginfo_t info{};
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
            return STILL_ACTIVE;
        reaped_ = true;
        if (info.si_code == CLD_EXITED)
            exitCode_ = static_cast<uint32_t>(info.si_status);
        else if (terminated_ && info.si_status == SIGKILL)
            exitCode_ = terminateCode_;
        else
            exitCode_ = 128u + static_cast<uint32_t>(info.si_status);
    }
    return exitCode_;
}

void Process::ForgetRecord() {
    if (!record_.empty()) unlink(record_.c_str());
    record_.clear();
}

void Process::Close() {
    if (pidfd_.valid() && ExitCode() == STILL_ACTIVE && !reaped_) {
        // Its group stays recorded until it is reaped.
        std::lock_guard guard(g_orphanLock);
        g_orphans.push_back(Orphan{pid_, std::move(record_)});
        record_.clear();
    }
    ForgetRecord();
    pidfd_.reset();
    pid_ = -1;
    reaped_ = terminated_ = false;
}

// Starts `commandLine` with `fds` as its standard input, output and error,
// or, when `terminal` names a pseudo-terminal slave, with that slave opened
// in the child as all three and as its controlling terminal. `term` (when
// given) replaces TERM in the child's environment. What `options` ask for
// takes a fork of our own (ForkChild) instead of posix_spawn.
uint32_t SpawnChild(const std::string& commandLine, const std::string& workDir, const int* fds, const char* terminal,
                    const std::string* term, Process* out, const std::string& appDir, const SpawnOptions& options) {
    ReapOrphans();
    if (commandLine.size() > kMaxCommandLine) return ERROR_FILENAME_EXCED_RANGE;
    std::vector<std::string> args = SplitCommandLine(commandLine);
    if (args.empty() || args[0].empty()) return ERROR_INVALID_PARAMETER;
    if (!workDir.empty()) {
        struct stat st {};
        if (stat(workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    }
    std::string program;
    if (uint32_t err = FindProgram(args[0], workDir, appDir, &program); err != ERROR_SUCCESS) return err;

    if (options.parentDeathSignal != 0 || options.account != nullptr || !options.recordDir.empty()) {
        // Standard descriptors of the child must not collide with the
        // numbers they are moved to; lift any below 3 out of the way first.
        UniqueFd lifted[3];
        int sources[3] = {-1, -1, -1};
        for (int k = 0; terminal == nullptr && k < 3; ++k) {
            sources[k] = fds[k];
            if (sources[k] < 0) return ERROR_INVALID_HANDLE;
            if (sources[k] < 3) {
                lifted[k].reset(fcntl(sources[k], F_DUPFD_CLOEXEC, 3));
                if (!lifted[k].valid()) return Win32ErrorFromErrno(errno);
                sources[k] = lifted[k].get();
            }
        }
        pid_t pid = -1;
        std::string record;
        if (uint32_t err = ForkChild(program, args, workDir, sources, terminal, term, options, &pid, &record);
            err != ERROR_SUCCESS)
            return err;
        Process proc;
        proc.pid_ = pid;
        proc.record_ = std::move(record);
        proc.pidfd_.reset(PidfdOpen(pid));
        if (!proc.pidfd_.valid()) {
            uint32_t err = Win32ErrorFromErrno(errno);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            proc.ForgetRecord();
            return err;
        }
        *out = std::move(proc);
        return ERROR_SUCCESS;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    UniqueFd lifted[3];
    if (terminal != nullptr) {
        // Opened after the child's setsid, without O_NOCTTY: the slave
        // becomes its controlling terminal and its group the foreground.
        posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
        // Standard descriptors of the child must not collide with the
        // numbers they are moved to; lift any below 3 out of the way first.
        int sources[3] = {fds[0], fds[1], fds[2]};
        for (int k = 0; k < 3; ++k) {
            if (sources[k] < 0) {
                posix_spawn_file_actions_destroy(&actions);
                return ERROR_INVALID_HANDLE;
            }
            if (sources[k] < 3) {
                lifted[k].reset(fcntl(sources[k], F_DUPFD_CLOEXEC, 3));
                if (!lifted[k].valid()) {
                    posix_spawn_file_actions_destroy(&actions);
                    return Win32ErrorFromErrno(errno);
                }
                sources[k] = lifted[k].get();
            }
        }
        for (int k = 0; k < 3; ++k) posix_spawn_file_actions_adddup2(&actions, sources[k], k);
    }
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    // Every signal at its default action: SIGPIPE, which the service
    // ignores, and whatever the service's starter had us ignore (a shell starting us in
    // the background ignores SIGINT and SIGQUIT), or Ctrl-C on a child's
    // terminal would reach nobody.
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A session of its own, so no terminal of ours is inherited; its leader
    // also leads a new process group (id = its pid), so ending the child's
    // group ends what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    char** envp = environ;
    std::vector<std::string> envText;
    std::vector<char*> envList;
    if (term != nullptr) {
        for (char** e = environ; *e != nullptr; ++e)
            if (strncmp(*e, "TERM=", 5) != 0) envText.emplace_back(*e);
        envText.push_back("TERM=" + *term);
        for (std::string& e : envText) envList.push_back(e.data());
        envList.push_back(nullptr);
        envp = envList.data();
    }

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Win32ErrorFromErrno(rc);

    Process proc;
    proc.pid_ = pid;
    proc.pidfd_.reset(PidfdOpen(pid));
    if (!proc.pidfd_.valid()) {
        uint32_t err = Win32ErrorFromErrno(errno);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return err;
    }
    *out = std::move(proc);
    return ERROR_SUCCESS;
}

uint32_t CreateProcess(const std::string& commandLine, const std::string& workDir, int stdinFd, int stdoutFd,
                       int stderrFd, Process* out, const std::string& appDir, const SpawnOptions& options) {
    const int fds[3] = {stdinFd, stdoutFd, stderrFd};
    return SpawnChild(commandLine, workDir, fds, nullptr, nullptr, out, appDir, options);
}

uint32_t CreateChildWithPipes(const std::string& commandLine, const std::string& workDir, ChildProcess* out,
                              const std::string& appDir, const SpawnOptions& options) {
    UniqueFd inRead, inWrite, outRead, outWrite;
    if (uint32_t err = CreatePipe(&inRead, &inWrite); err != ERROR_SUCCESS) return err;
    if (uint32_t err = CreatePipe(&outRead, &outWrite); err != ERROR_SUCCESS) return err;
    ChildProcess child;
    uint32_t err = CreateProcess(commandLine, workDir, inRead.get(), outWrite.get(), outWrite.get(), &child.process,
                                 appDir, options);
    if (err != ERROR_SUCCESS) return err;
    child.stdinWrite = std::move(inWrite);
    child.stdoutRead = std::move(outRead);
    *out = std::move(child);
    return ERROR_SUCCESS;
}

uint32_t CreateChildWithTerminal(const std::string& commandLine, const std::string& workDir,
                                 const std::string& terminalType, ChildProcess* out, const std::string& appDir,
                                 const SpawnOptions& options) {
    UniqueFd master(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return Win32ErrorFromErrno(errno);
    char slave[64];
    if (unlockpt(master.get()) != 0 || ptsname_r(master.get(), slave, sizeof slave) != 0)
        return Win32ErrorFromErrno(errno);
    winsize size{};
    size.ws_row = kTerminalRows;
    size.ws_col = kTerminalColumns;
    if (ioctl(master.get(), TIOCSWINSZ, &size) != 0) return Win32ErrorFromErrno(errno);
    UniqueFd writer(fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
    if (!writer.valid()) return Win32ErrorFromErrno(errno);
    ChildProcess child;
    uint32_t err = SpawnChild(commandLine, workDir, nullptr, slave, &terminalType, &child.process, appDir, options);
    if (err != ERROR_SUCCESS) return err;
    child.stdinWrite = std::move(writer);
    child.stdoutRead = std::move(master);
    *out = std::move(child);
    return ERROR_SUCCESS;
}

}  // namespace plat
