// quaymon: shows the debugger output of every program of the system.
//
// Binds the monitor socket that the programs' debug output is sent to and
// prints each message on a line of its own, with the local time and the pid
// of the process that sent it, until interrupted.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/debugout.h"
#include "platform/rundir.h"
#include "platform/usage.h"

namespace {

// Set only by OnSignal and read only by the receive loop; sig_atomic_t keeps the handler's store
// whole.
volatile sig_atomic_t g_stop = 0;

// Installed for SIGINT, SIGTERM and SIGHUP. It only raises the flag, and the recvmsg it interrupts
// returns EINTR, so the loop sees the flag on its next test.
void OnSignal(int) {
    g_stop = 1;
}

// Built at run time rather than kept as a constant, because the text shows the socket path that
// plat::MonitorSocketPath gives for the current environment.
std::string HelpText() {
    return "Usage: quaymon [--help]\n"
           "\n"
           "Prints the debug output of the gateway's programs (service, protocol\n"
           "library, tools) as it arrives, one message a line:\n"
           "  HH:MM:SS.mmm [pid] message\n"
           "until interrupted with Ctrl-C.\n"
           "\n"
           "Programs send their debug output to the monitor socket\n"
           "  $TWQUAY_RUNDIR/debug.sock   (now: " +
           plat::MonitorSocketPath() +
           ")\n"
           "when TWQUAY_DEBUG_OUTPUT is unset or \"monitor\". Other settings of\n"
           "TWQUAY_DEBUG_OUTPUT: \"stderr\", \"syslog\", or an absolute file path.\n"
           "\n"
           "Exit status: 0 interrupted, 1 the socket cannot be made or another\n"
           "monitor listens, 64 a command line quaymon cannot use.\n";
}

// A datagram connect to a Unix path succeeds only when a socket is bound there. A live monitor
// therefore counts as in use, while a file left behind with no socket on it refuses the connection
// and counts as free.
bool SocketInUse(const sockaddr_un& addr) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool inUse = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    return inUse;
}

}  // namespace

// Any argument ends the run: a help option, an unknown option and a stray word each get their own
// usage exit.
int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string help = HelpText();
        const plat::Usage usage{"quaymon", help.c_str(), "tools.md"};
        if (plat::IsHelpOption(argv[1])) return usage.Help();
        if (argv[1][0] == '-') return usage.UnknownOption(argv[1]);
        return usage.Error(std::string("takes no arguments, not ") + argv[1]);
    }

    std::string dir = plat::RunDirectory();
    std::string path = plat::MonitorSocketPath();
    if (uint32_t err = plat::MakeDirectories(dir, 0755); err != 0) {
        fprintf(stderr, "quaymon: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of exactly sizeof sun_path
    // bytes is refused as well.
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "quaymon: socket path too long: %s\n", path.c_str());
        return 1;
    }
    // path.size() + 1 bytes, so the NUL is copied too.
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Tested before the unlink below, so that the socket of a monitor that is running is not
    // removed from under it.
    if (SocketInUse(addr)) {
        fprintf(stderr, "quaymon: another monitor is already listening on %s\n", path.c_str());
        return 1;
    }
    unlink(path.c_str());  // left by a monitor that did not end cleanly

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_PASSCRED makes the kernel attach the sender's credentials to every datagram received,
    // even when the sender passed none; the pid printed on each line comes from them.
    setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    int rcvbuf = 4 * 1024 * 1024;
    // A large receive buffer lets bursts of messages wait in the kernel while the output catches
    // up.
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "quaymon: cannot bind %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    chmod(path.c_str(), 0666);  // any program of the system may report
    // Programs send nothing while no monitor listens: tell them one does.
    if (!plat::AnnounceMonitor(true))
        fprintf(stderr, "quaymon: cannot announce the monitor in %s: programs will still report, at a cost\n",
                dir.c_str());

    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: the receive must return
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    fprintf(stderr, "quaymon: listening on %s\n", path.c_str());
    // Line buffering sends each message on to a pipe or file as soon as its line is printed, not
    // when a block fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char buf[65536];
    // Room for exactly one credentials control message, aligned as cmsghdr requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    while (!g_stop) {
        // recvmsg rewrites msg_controllen and the flags, so the header is rebuilt on every pass.
        // One byte of buf is held back from the receive.
        iovec iov{buf, sizeof buf - 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "quaymon: receive failed: %s\n", strerror(errno));
            break;
        }
        // Stays 0 when no credentials message came with the datagram.
        pid_t pid = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                pid = cred.pid;
            }
        }
        size_t len = static_cast<size_t>(n);
        // Drops one trailing newline so that the printf below does not leave a blank line:
        // "ready\n" (6 bytes) prints as "ready".
        if (len > 0 && buf[len - 1] == '\n') --len;
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        // The time is that of receipt, not of sending. tv_nsec / 1000000 gives milliseconds:
        // 123456789 ns prints as .123. %.*s prints exactly len bytes, because buf holds no NUL.
        printf("%02d:%02d:%02d.%03ld [%d] %.*s\n", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000000,
               static_cast<int>(pid), static_cast<int>(len), buf);
    }
    // The announcement is withdrawn and the socket file removed, so programs stop sending and the
    // next monitor finds the path free.
    close(sock);
    plat::AnnounceMonitor(false);
    unlink(path.c_str());
    return 0;
}
