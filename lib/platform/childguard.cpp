// Records of child process groups, and their ending after the recorder died.
//
// Everything that may run in the warden (a child forked from a threaded
// process) keeps to system calls and fixed buffers: no allocation, no stdio.
#include "platform/childguard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/rundir.h"
#include "platform/winerror.h"

namespace plat {

namespace {

struct ProcStat {
    char state = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    uint64_t start = 0;
};

// Decimal text of `v` into `out` (at least 21 bytes); its length.
size_t FormatNumber(uint64_t v, char* out) {
    char tmp[21];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return n;
}

// Reads the next unsigned decimal number at *p, skipping blanks; false when
// none is there.
bool NextNumber(const char** p, const char* end, uint64_t* value) {
    const char* q = *p;
    while (q < end && (*q == ' ' || *q == '\n')) ++q;
    if (q >= end || *q < '0' || *q > '9') return false;
    uint64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    *value = v;
    *p = q;
    return true;
}

// Reads up to size - 1 bytes of a file relative to `dirFd` (or absolute).
ssize_t ReadSmallFile(int dirFd, const char* path, char* buf, size_t size) {
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t total = 0;
    while (static_cast<size_t>(total) < size - 1) {
        ssize_t n = read(fd, buf + total, size - 1 - static_cast<size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    buf[total] = '\0';
    return total;
}

// Fields of /proc/<pid>/stat.
bool ReadProcStat(pid_t pid, ProcStat* out) {
    char path[40] = "/proc/";
    size_t n = 6 + FormatNumber(static_cast<uint64_t>(pid), path + 6);
    memcpy(path + n, "/stat", 6);
    char buf[1024];
    ssize_t got = ReadSmallFile(AT_FDCWD, path, buf, sizeof buf);
    if (got <= 0) return false;
    // The command name may hold blanks and parentheses: the fields begin
    // after its last ')'.
    const char* close = nullptr;
    for (ssize_t i = 0; i < got; ++i)
        if (buf[i] == ')') close = buf + i;
    if (close == nullptr || close + 2 >= buf + got) return false;
    const char* p = close + 2;
    const char* end = buf + got;
    out->state = *p++;
    uint64_t field = 0;
    // Fields 4 (ppid) to 22 (starttime).
    for (int k = 4; k <= 22; ++k) {
        // Field 7 (tty) and 8 (tpgid) may be negative: skip a sign.
        while (p < end && *p == ' ') ++p;
        if (p < end && *p == '-') ++p;
        if (!NextNumber(&p, end, &field)) return false;
        if (k == 5) out->pgrp = static_cast<pid_t>(field);
        if (k == 6) out->session = static_cast<pid_t>(field);
    }
    out->start = field;
    return true;
}

bool Running(pid_t pid, uint64_t start) {
    ProcStat st;
    return ReadProcStat(pid, &st) && st.state != 'Z' && st.state != 'X' && st.start == start;
}

struct LinuxDirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls fn(name) for every entry of the directory open at `fd`.
template <typename Fn>
void ForEachEntry(int fd, Fn fn) {
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) return;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
            off += d->reclen;
            if (d->name[0] != '.') fn(d->name);
        }
    }
}

// Ends the group `pgid` whose leader started at `start`. The leader still
// there (running or not yet reaped) must be that one; once it is gone, the
// group id cannot be given to a new process while any member lives, so the
// members left (in its session, started after it) are ours.
bool EndGroup(pid_t pgid, uint64_t start) {
    if (pgid <= 1) return false;
    ProcStat leader;
    if (ReadProcStat(pgid, &leader)) {
        if (leader.start != start) return false;  // the pid went to another process
        return kill(-pgid, SIGKILL) == 0;
    }
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    bool ended = false;
    ForEachEntry(proc, [&](const char* name) {
        if (name[0] < '0' || name[0] > '9') return;
        const char* p = name;
        uint64_t pid = 0;
        if (!NextNumber(&p, name + strlen(name), &pid)) return;
        ProcStat member;
        if (ReadProcStat(static_cast<pid_t>(pid), &member) && member.pgrp == pgid && member.session == pgid &&
            member.start >= start) {
            ended = kill(static_cast<pid_t>(pid), SIGKILL) == 0 || ended;
        }
    });
    close(proc);
    return ended;
}

}  // namespace

bool ProcessStartTime(pid_t pid, uint64_t* start) {
    ProcStat st;
    if (!ReadProcStat(pid, &st)) return false;
    *start = st.start;
    return true;
}

std::string ChildRecordDirectory() {
    return RunDirectory() + "/children";
}

uint32_t RecordChildGroup(const std::string& dir, pid_t pgid, std::string* path) {
    uint64_t childStart = 0, ownStart = 0;
    if (!ProcessStartTime(pgid, &childStart) || !ProcessStartTime(getpid(), &ownStart)) return ERROR_INVALID_HANDLE;
    if (uint32_t err = MakeDirectories(dir, 0700); err != ERROR_SUCCESS) return err;
    char text[96];
    int len = snprintf(text, sizeof text, "%d %llu %d %llu\n", static_cast<int>(pgid),
                       static_cast<unsigned long long>(childStart), static_cast<int>(getpid()),
                       static_cast<unsigned long long>(ownStart));
    std::string file = dir + "/" + std::to_string(pgid);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    int saved = errno;
    close(fd);
    if (!ok) {
        unlink(file.c_str());
        return Win32ErrorFromErrno(saved != 0 ? saved : EIO);
    }
    *path = std::move(file);
    return ERROR_SUCCESS;
}

int EndRecordedGroups(const char* dir) {
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    int ended = 0;
    ForEachEntry(dirFd, [&](const char* name) {
        char text[128];
        ssize_t got = ReadSmallFile(dirFd, name, text, sizeof text);
        const char* p = text;
        const char* end = text + (got > 0 ? got : 0);
        uint64_t pgid = 0, start = 0, owner = 0, ownerStart = 0;
        bool parsed = got > 0 && NextNumber(&p, end, &pgid) && NextNumber(&p, end, &start) &&
                      NextNumber(&p, end, &owner) && NextNumber(&p, end, &ownerStart);
        if (parsed && Running(static_cast<pid_t>(owner), ownerStart)) return;  // its recorder looks after it
        if (parsed && EndGroup(static_cast<pid_t>(pgid), start)) ++ended;
        unlinkat(dirFd, name, 0);
    });
    close(dirFd);
    return ended;
}

constexpr int kOwnerEndWaitMs = 5000;

uint32_t StartChildWarden(const std::string& dir) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return ERROR_SUCCESS;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        started = false;
        return Win32ErrorFromErrno(errno);
    }
    const char* path = dir.c_str();  // the child's copy of our memory holds it
    pid_t ownPid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        started = false;
        return Win32ErrorFromErrno(saved);
    }
    if (pid == 0) {
        // The warden: nothing of ours stays open in it but the read end,
        // which ends when the last holder of the write end (we) has gone.
        int keep = fds[0];
        if (keep > 0) close_range(0, static_cast<unsigned>(keep - 1), 0);
        close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
        setsid();  // no terminal's signals reach it
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ignore, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_NAME, "twquay-warden", 0, 0, 0);
        if (getppid() == ownPid) {
            // The pipe ends when our owner's files are closed, a moment
            // before it has gone as a process: until then it still looks
            // alive, and EndRecordedGroups would leave its groups to it. So
            // its end proper is waited for too (its pidfd, a bounded wait).
            const int owner = static_cast<int>(syscall(SYS_pidfd_open, ownPid, 0));
            char byte;
            while (read(keep, &byte, 1) != 0 && errno == EINTR) {
            }
            if (owner >= 0) {
                pollfd gone{owner, POLLIN, 0};
                while (poll(&gone, 1, kOwnerEndWaitMs) < 0 && errno == EINTR) {
                }
            }
        }
        EndRecordedGroups(path);
        _exit(0);
    }
    close(fds[0]);
    // fds[1] stays open, unread and unwritten, for as long as we live.
    return ERROR_SUCCESS;
}

}  // namespace plat
