// socat and telnetd peers for tests.
#include "support/peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

// Peers get this process's environment, so variables a test sets before Start reach them.
extern char** environ;

namespace testsupport {

// --- PeerProcess -------------------------------------------------------------

bool PeerProcess::Start(const std::vector<std::string>& argv, std::string* error) {
    // Any earlier peer is killed, reaped and its reader joined first, so one PeerProcess can be
    // started again, as TcpListener::Start does on each retry.
    Stop();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    // writeEnd closes when Start returns, leaving the peer's processes as the only writers, so the
    // reader sees end of file once they have all closed their output.
    plat::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // Stop writes to this eventfd to wake the reader out of poll, so the join does not wait for
    // the pipe to reach end of file.
    stop_.reset(eventfd(0, EFD_CLOEXEC));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input from /dev/null keeps the peer off the test's own terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output and errors share one pipe, so Output() keeps their order; socat's -d -d reports,
    // which the waits look for, go to standard error.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 puts the child in a new group whose id is its pid, which the kill(-pid_) in Stop
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns an error number rather than setting errno, hence strerror(rc).
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // Reset so Stop and Running see no process after a failed spawn.
        pid_ = -1;
        *error = "cannot start " + argv[0] + ": " + strerror(rc);
        return false;
    }
    reaped_ = false;
    {
        // Cleared before the reader starts, so a wait cannot match text left over from a previous
        // run.
        std::lock_guard guard(lock_);
        output_.clear();
        outputEnded_ = false;
    }
    out_ = std::move(readEnd);
    // The thread reads out_, so it is started only after out_ holds the pipe.
    reader_ = std::thread([this] { ReadOutput(); });
    return true;
}

void PeerProcess::ReadOutput() {
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{out_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop request wins over pending output; unread bytes are dropped.
        if (p[1].revents != 0) break;
        ssize_t n = read(out_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means every writer closed the pipe, e.g. the peer and its forked children exited; a
        // read error also ends the loop.
        if (n <= 0) break;
        std::lock_guard guard(lock_);
        output_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard guard(lock_);
    // Tells WaitForOutput that no more text can arrive.
    outputEnded_ = true;
    changed_.notify_all();
}

bool PeerProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    std::unique_lock lock(lock_);
    // The predicate also ends on outputEnded_, and the second find tells finding from ending: a
    // socat that prints an error and exits makes this return false at once rather than after the
    // timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return output_.find(text) != std::string::npos || outputEnded_;
    }) && output_.find(text) != std::string::npos;
}

std::string PeerProcess::Output() {
    std::lock_guard guard(lock_);
    return output_;
}

bool PeerProcess::Running() {
    // Once reaped, the pid is never passed to waitpid again, since the number may by then belong
    // to another process.
    if (pid_ < 0 || reaped_) return false;
    int status = 0;
    // With WNOHANG, 0 means still running; an error is also treated as running.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void PeerProcess::Stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);  // the group: socat and the children it forked
        // Skipped when Running has already collected the exit.
        if (!reaped_) waitpid(pid_, nullptr, 0);
        reaped_ = true;
        pid_ = -1;
    }
    if (reader_.joinable()) {
        uint64_t one = 1;
        (void)!write(stop_.get(), &one, sizeof one);
        reader_.join();
    }
    // Closed only after the join, so the reader never polls a closed descriptor.
    out_.reset();
    stop_.reset();
}

// --- PtyPair -----------------------------------------------------------------

plat::UniqueFd PtyPair::OpenEnd(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal; O_NONBLOCK makes test
    // reads return at once when no byte is waiting.
    plat::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fd;
    termios t{};
    if (tcgetattr(fd.get(), &t) == 0) {
        // Raw mode: no echo, no line editing, no CR/LF translation, so bytes pass unchanged.
        cfmakeraw(&t);
        tcsetattr(fd.get(), TCSANOW, &t);
    }
    return fd;
}

bool PtyPair::Start(std::string* error) {
    a_ = dir_ / "portA";
    b_ = dir_ / "portB";
    if (!socat_.Start({"socat", "-d", "-d", "PTY,raw,echo=0,link=" + a_, "PTY,raw,echo=0,link=" + b_}, error))
        return false;
    // With -d -d socat prints this once both ptys and their links exist; before that the paths may
    // be missing.
    if (!socat_.WaitForOutput("starting data transfer loop", 10000)) {
        *error = "socat made no pty pair: " + socat_.Output();
        socat_.Stop();
        return false;
    }
    return true;
}

// --- TCP ---------------------------------------------------------------------

int FreeTcpPort(bool ipv6) {
    // The zeroed address leaves port 0, so bind lets the kernel pick a free port; the socket
    // closes on return, so the port is only free, not reserved.
    plat::UniqueFd s(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    // Ports are stored in network byte order.
    return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool TcpListener::Start(const std::string& target, std::string* error, bool ipv6) {
    ipv6_ = ipv6;
    // The port is free when chosen; another program may take it before
    // socat binds it, so a failed start is tried again with a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeTcpPort(ipv6);
        if (port_ <= 0) {
            *error = "no free TCP port";
            return false;
        }
        std::string listen = ipv6 ? "TCP6-LISTEN:" + std::to_string(port_) + ",bind=[::1],ipv6only=1"
                                  : "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1";
        // fork hands each connection to a child socat so the listener keeps accepting; those
        // children share its group and die with Stop. reuseaddr allows a port still in TIME_WAIT.
        listen += ",reuseaddr,fork";
        if (!socat_.Start({"socat", "-d", "-d", listen, target}, error)) return false;
        // Printed after socat has bound; without it, e.g. when the port was taken meanwhile, the
        // next attempt uses a new port.
        if (socat_.WaitForOutput("listening on", 10000)) return true;
        *error = "socat did not listen: " + socat_.Output();
        socat_.Stop();
    }
    // After five failures, error holds the last socat output.
    return false;
}

// --- TelnetServer -------------------------------------------------------------

namespace {

// A text as one single-quoted shell word.
std::string ShellQuote(const std::string& s) {
    // Each quote becomes quote, backslash-quote, quote: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string TelnetdPath() {
    // The first executable among the usual install places; otherwise the bare name is returned.
    for (const char* p : {"/usr/sbin/telnetd", "/usr/sbin/in.telnetd", "/usr/libexec/telnetd"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "telnetd";
}

}  // namespace

bool TelnetServer::Start(const TelnetLogin& login, std::string* error, bool ipv6) {
    const std::string script = dir_ / "login.sh";
    {
        std::ofstream f(script);
        // Every TelnetLogin field is written as a quoted shell word, so prompts and credentials
        // are compared and printed literally.
        f << "#!/bin/sh\n"
             "# The test host's login: user and password, then a line-echoing prompt.\n"
             "while :; do\n"
             "  printf '%s' "
          << ShellQuote(login.loginPrompt)
          << "\n"
             "  IFS= read -r user || exit 0\n"
             "  stty -echo\n"  // before the prompt, as login does: no echo race
             "  printf '%s' "
          << ShellQuote(login.passwordPrompt)
          << "\n"
             "  IFS= read -r pw || exit 0\n"
             "  stty echo\n"
             "  printf '\\n'\n"
             "  [ \"$user\" = "
          << ShellQuote(login.user) << " ] && [ \"$pw\" = " << ShellQuote(login.password)
          << " ] && break\n"
             "  printf 'Login incorrect\\n'\n"
             "done\n"
             "printf 'Welcome %s\\n' \"$user\"\n"
             "while printf '%s' "
          << ShellQuote(login.shellPrompt)
          << " && IFS= read -r line; do\n"
             "  [ \"$line\" = exit ] && exit 0\n"
             "  printf 'got:%s\\n' \"$line\"\n"
             "done\n";
        // Checked after all writes, so a failed open or a failed write both land here.
        if (!f) {
            *error = "cannot write " + script;
            return false;
        }
    }
    // telnetd -E runs the script, so it must be executable.
    chmod(script.c_str(), 0755);
    // nofork: telnetd itself gets the connection as its standard streams.
    return listener_.Start("EXEC:" + TelnetdPath() + " -E " + script + ",nofork", error, ipv6);
}

}  // namespace testsupport
