// plink: relays standard input to a TCP connection and the connection to
// standard output, speaking telnet or passing bytes unchanged.
//
// The gateway service starts it as a terminal's child program with
//   plink -quitevent EventTwQuaySrvcQuit_<n> -telnet -P 23 host
// and sets the named event to ask it to end. It ends when that event is set,
// when the host closes the connection (after passing on all the host sent),
// or when standard input ends (after sending all it read). Everything is
// relayed as it comes: no line is waited for and Nagle's delay is off.
//
// One thread polls the quit event, the socket and both standard streams.
// A direction whose output is blocked stops reading its input, so neither
// side is buffered without limit; the quit event is watched all the while.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/fd.h"
#include "platform/tick.h"
#include "platform/usage.h"
#include "telnet.h"

namespace {

const char* const kUsage =
    "Usage: plink [-quitevent NAME] [-telnet | -raw] [-P PORT] HOST\n"
    "Relays standard input to a TCP connection and the connection to standard output.\n"
    "  -telnet          speak telnet (the default): answer the host's option negotiation,\n"
    "                   double 0xFF, send CR as CR NUL (CR LF when a line feed follows)\n"
    "  -raw             pass every byte unchanged\n"
    "  -P PORT          the host's port, a number or a service name (default 23)\n"
    "  -quitevent NAME  end when the named event NAME is set\n"
    "  HOST             an IPv4 or IPv6 address, or a host name\n"
    "  -h, --help       this text\n"
    "plink ends when the quit event is set, when the host closes the connection\n"
    "(after passing on everything the host sent), or when standard input ends.\n"
    "Exit status: 0 ended normally, 1 the host could not be reached or the\n"
    "connection failed, 64 a command line plink cannot use.\n";

constexpr int kExitOk = 0;
constexpr int kExitConnection = 1;
constexpr int kExitUsage = plat::kExitUsage;
constexpr uint32_t kConnectTimeoutMs = 10000;  // per address
constexpr size_t kChunk = 4096;

struct Options {
    std::string quitEvent;
    bool telnet = true;
    std::string port = "23";
    std::string host;
    bool help = false;
};

// Writes a whole text to a descriptor that may be non-blocking.
void WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// One error line on standard error and the debug output.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
    char line[512] = "plink: ";
    va_list args;
    va_start(args, format);
    size_t len = strlen(line);
    len += plat::FormatLine(line + len, sizeof line - len - 1, format, args);
    va_end(args);
    line[len++] = '\n';
    line[len] = '\0';
    WriteAll(STDERR_FILENO, line, len);
    plat::OutputDebugStringA(line);
}

bool ParseArguments(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* what, std::string* out) {
            if (i + 1 >= argc) {
                Fail("%s needs %s", a.c_str(), what);
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help" || a == "-help" || a == "-?") {
            o->help = true;
        } else if (a == "-quitevent") {
            if (!value("an event name", &o->quitEvent)) return false;
        } else if (a == "-telnet") {
            o->telnet = true;
        } else if (a == "-raw") {
            o->telnet = false;
        } else if (a == "-P") {
            if (!value("a port", &o->port)) return false;
        } else if (a.size() > 2 && a.compare(0, 2, "-P") == 0 &&
                   a.find_first_not_of("0123456789", 2) == std::string::npos) {
            o->port = a.substr(2);
        } else if (a.size() > 1 && a[0] == '-') {
            Fail("unknown option %s (try --help)", a.c_str());
            return false;
        } else if (!o->host.empty()) {
            Fail("more than one host given ('%s' and '%s')", o->host.c_str(), a.c_str());
            return false;
        } else {
            o->host = a;
        }
    }
    if (o->help) return true;
    if (o->host.empty()) {
        Fail("no host given (try --help)");
        return false;
    }
    if (o->port.empty()) {
        Fail("empty port");
        return false;
    }
    if (o->port.find_first_not_of("0123456789") == std::string::npos) {
        long p = o->port.size() <= 5 ? strtol(o->port.c_str(), nullptr, 10) : 0;
        if (p < 1 || p > 65535) {
            Fail("port '%s' is not between 1 and 65535", o->port.c_str());
            return false;
        }
    }
    // An IPv6 address may come in brackets.
    if (o->host.size() > 2 && o->host.front() == '[' && o->host.back() == ']')
        o->host = o->host.substr(1, o->host.size() - 2);
    return true;
}

enum class ConnectResult { Connected, Failed, Quit };

// Tries each address of the host in turn. The quit event ends the attempt.
ConnectResult Connect(const Options& o, int quitFd, plat::UniqueFd* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &list);
    if (rc != 0) {
        Fail("cannot resolve '%s' port %s: %s", o.host.c_str(), o.port.c_str(), gai_strerror(rc));
        return ConnectResult::Failed;
    }
    int lastErr = 0;
    ConnectResult result = ConnectResult::Failed;
    for (addrinfo* ai = list; ai != nullptr && result == ConnectResult::Failed; ai = ai->ai_next) {
        plat::UniqueFd s(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.valid()) {
            lastErr = errno;
            continue;
        }
        if (connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastErr = errno;
                continue;
            }
            pollfd p[2] = {{s.get(), POLLOUT, 0}, {quitFd, POLLIN, 0}};
            int n = poll(p, quitFd >= 0 ? 2 : 1, static_cast<int>(kConnectTimeoutMs));
            if (n > 0 && quitFd >= 0 && (p[1].revents & POLLIN) != 0) {
                result = ConnectResult::Quit;
                break;
            }
            if (n == 0) {
                lastErr = ETIMEDOUT;
                continue;
            }
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (n < 0 || getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
                lastErr = soErr != 0 ? soErr : errno;
                continue;
            }
        }
        int one = 1;
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char addr[NI_MAXHOST] = "?";
        getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
        plat::DebugPrintf(512, "Connect(): connected to %s port %s\n", addr, o.port.c_str());
        *out = std::move(s);
        result = ConnectResult::Connected;
    }
    freeaddrinfo(list);
    if (result == ConnectResult::Failed)
        Fail("cannot connect to %s port %s: %s", o.host.c_str(), o.port.c_str(), strerror(lastErr));
    return result;
}

// Puts a pipe or socket into non-blocking mode, so that a reader that stops
// reading never keeps the quit event from being seen. Terminals and files
// are left alone (they are shared with others, and do not fill up).
void NonBlockingIfPipe(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Sends or writes as much of *pending as the descriptor takes now. False
// when the descriptor failed.
bool Flush(int fd, bool socket, std::string* pending) {
    while (!pending->empty()) {
        ssize_t n = socket ? send(fd, pending->data(), pending->size(), MSG_NOSIGNAL)
                           : write(fd, pending->data(), pending->size());
        if (n > 0) {
            pending->erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

int Relay(int sock, int quitFd, bool telnetMode) {
    NonBlockingIfPipe(STDOUT_FILENO);
    telnet::TelnetCodec codec;
    std::string toHost, toStdout;
    bool hostClosed = false, inputEnded = false;
    uint8_t buf[4 * kChunk];
    for (;;) {
        if (hostClosed && toStdout.empty()) {
            plat::OutputDebugStringA("Relay(): the host closed the connection\n");
            return kExitOk;
        }
        if (inputEnded && toHost.empty()) {
            shutdown(sock, SHUT_WR);
            plat::OutputDebugStringA("Relay(): standard input ended\n");
            return kExitOk;
        }
        enum { kQuit, kSock, kStdin, kStdout, kCount };
        pollfd p[kCount] = {};
        p[kQuit] = {quitFd, POLLIN, 0};
        p[kSock] = {sock, 0, 0};
        if (!hostClosed && toStdout.empty()) p[kSock].events |= POLLIN;
        if (!toHost.empty()) p[kSock].events |= POLLOUT;
        if (p[kSock].events == 0) p[kSock].fd = -1;  // a reset socket would report POLLERR at once
        p[kStdin] = {inputEnded || !toHost.empty() ? -1 : STDIN_FILENO, POLLIN, 0};
        p[kStdout] = {toStdout.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0};
        if (poll(p, kCount, -1) < 0) {
            if (errno == EINTR) continue;
            Fail("poll failed: %s", strerror(errno));
            return kExitConnection;
        }
        if (quitFd >= 0 && (p[kQuit].revents & POLLIN) != 0) {
            plat::OutputDebugStringA("Relay(): quit event set\n");
            return kExitOk;
        }
        if ((p[kSock].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p[kSock].events & POLLIN) != 0) {
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n > 0) {
                if (telnetMode)
                    codec.FromHost(buf, static_cast<size_t>(n), &toStdout, &toHost);
                else
                    toStdout.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            } else if (n == 0) {
                hostClosed = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                Fail("connection lost: %s", strerror(errno));
                return kExitConnection;
            }
        }
        if (p[kStdin].fd >= 0 && (p[kStdin].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = read(STDIN_FILENO, buf, kChunk);
            if (n > 0) {
                if (telnetMode)
                    codec.ToHost(buf, static_cast<size_t>(n), &toHost);
                else
                    toHost.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                inputEnded = true;
            }
        }
        if (p[kStdin].fd >= 0 && (p[kStdin].revents & POLLNVAL) != 0) inputEnded = true;
        if (!toHost.empty() && !Flush(sock, true, &toHost)) {
            Fail("connection lost: %s", strerror(errno));
            return kExitConnection;
        }
        if (!toStdout.empty() && !Flush(STDOUT_FILENO, false, &toStdout)) {
            // Nobody reads our output any more: nothing is left to relay to.
            plat::DebugPrintf(512, "Relay(): standard output failed: %s\n", strerror(errno));
            return kExitOk;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of our output that has gone is an error to handle, not our end.
    signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!ParseArguments(argc, argv, &o)) return kExitUsage;
    if (o.help) {
        WriteAll(STDOUT_FILENO, kUsage, strlen(kUsage));
        std::string more = plat::MoreHelp("plink", "tools.md");
        WriteAll(STDOUT_FILENO, more.data(), more.size());
        return kExitOk;
    }
    plat::Event quit;
    if (!o.quitEvent.empty()) {
        // Without its event plink still works; the service then ends it the
        // hard way, as any program that knows no quit event.
        if (uint32_t err = plat::Event::OpenNamed(o.quitEvent.c_str(), &quit); err != 0)
            plat::DebugPrintf(512, "main(): cannot open quit event '%s' (error %u)\n", o.quitEvent.c_str(), err);
    }
    const int quitFd = quit.valid() ? quit.WaitFd() : -1;

    plat::UniqueFd sock;
    switch (Connect(o, quitFd, &sock)) {
        case ConnectResult::Quit:
            return kExitOk;
        case ConnectResult::Failed:
            return kExitConnection;
        case ConnectResult::Connected:
            break;
    }
    plat::RawConsoleInput console(false);
    return Relay(sock.get(), quitFd, o.telnet);
}
