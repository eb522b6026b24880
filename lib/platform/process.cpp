// Child processes on posix_spawn and pidfd; pipes and pseudo-terminals.
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/thread.h"
#include "platform/winerror.h"

extern char** environ;

namespace plat {

namespace {

// Children whose handles were closed while they ran; reaped when they end.
std::mutex g_orphanLock;
std::vector<pid_t> g_orphans;

void ReapOrphans() {
    std::lock_guard guard(g_orphanLock);
    std::erase_if(g_orphans, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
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

ssize_t WritevNoSigpipe(int fd, const iovec* parts, int count) {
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

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_),
      terminated_(other.terminated_),
      exitCode_(other.exitCode_),
      terminateCode_(other.terminateCode_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Close();
        pid_ = std::exchange(other.pid_, -1);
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

void Process::Close() {
    if (pidfd_.valid() && ExitCode() == STILL_ACTIVE && !reaped_) {
        std::lock_guard guard(g_orphanLock);
        g_orphans.push_back(pid_);
    }
    pidfd_.reset();
    pid_ = -1;
    reaped_ = terminated_ = false;
}

// Starts `commandLine` with `fds` as its standard input, output and error,
// or, when `terminal` names a pseudo-terminal slave, with that slave opened
// in the child as all three and as its controlling terminal. `term` (when
// given) replaces TERM in the child's environment.
uint32_t SpawnChild(const std::string& commandLine, const std::string& workDir, const int* fds, const char* terminal,
                    const std::string* term, Process* out, const std::string& appDir) {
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
                       int stderrFd, Process* out, const std::string& appDir) {
    const int fds[3] = {stdinFd, stdoutFd, stderrFd};
    return SpawnChild(commandLine, workDir, fds, nullptr, nullptr, out, appDir);
}

uint32_t CreateChildWithPipes(const std::string& commandLine, const std::string& workDir, ChildProcess* out,
                              const std::string& appDir) {
    UniqueFd inRead, inWrite, outRead, outWrite;
    if (uint32_t err = CreatePipe(&inRead, &inWrite); err != ERROR_SUCCESS) return err;
    if (uint32_t err = CreatePipe(&outRead, &outWrite); err != ERROR_SUCCESS) return err;
    ChildProcess child;
    uint32_t err =
        CreateProcess(commandLine, workDir, inRead.get(), outWrite.get(), outWrite.get(), &child.process, appDir);
    if (err != ERROR_SUCCESS) return err;
    child.stdinWrite = std::move(inWrite);
    child.stdoutRead = std::move(outRead);
    *out = std::move(child);
    return ERROR_SUCCESS;
}

uint32_t CreateChildWithTerminal(const std::string& commandLine, const std::string& workDir,
                                 const std::string& terminalType, ChildProcess* out, const std::string& appDir) {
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
    uint32_t err = SpawnChild(commandLine, workDir, nullptr, slave, &terminalType, &child.process, appDir);
    if (err != ERROR_SUCCESS) return err;
    child.stdinWrite = std::move(writer);
    child.stdoutRead = std::move(master);
    *out = std::move(child);
    return ERROR_SUCCESS;
}

}  // namespace plat
