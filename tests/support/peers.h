// Real programs as peers in tests: serial port pairs, TCP listeners and a
// telnet host with a login, all made with Debian's socat and inetutils
// telnetd.
//
// Every peer runs in a process group of its own; the group (with everything
// the peer forked per connection) is killed when the fixture is stopped or
// goes out of scope.
//
//   testsupport::PtyPair cable;                     // a null-modem cable
//   ASSERT_TRUE(cable.Start(&error)) << error;
//   // cable.portA() for the program under test; the test uses the other end:
//   plat::UniqueFd b = cable.OpenB();
//
//   testsupport::TcpEchoServer echo;                // raw TCP, echoes
//   ASSERT_TRUE(echo.Start(&error, /*ipv6=*/true)) << error;
//   echo.host(), echo.port()
//
//   testsupport::TelnetServer host;                 // telnetd with a login
//   ASSERT_TRUE(host.Start(testsupport::TelnetLogin{}, &error)) << error;
//   // "login: " tw, "Password: " vk, then "$ " and "got:<line>" per line
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "support/tempdir.h"

namespace testsupport {

// A program in a process group of its own, standard input from /dev/null,
// standard output and error collected by a thread.
class PeerProcess {
  public:
    PeerProcess() = default;
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // argv[0] is searched along PATH.
    bool Start(const std::vector<std::string>& argv, std::string* error);
    // Waits until the output holds `text`; false after timeoutMs or when the
    // program ended without writing it.
    bool WaitForOutput(const std::string& text, int timeoutMs);
    std::string Output();
    bool Running();
    pid_t pid() const { return pid_; }
    // Kills the whole process group and reaps the program.
    void Stop();

  private:
    void ReadOutput();

    pid_t pid_ = -1;
    bool reaped_ = false;
    plat::UniqueFd out_;
    plat::UniqueFd stop_;  // eventfd that ends the reader
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string output_;
    bool outputEnded_ = false;
};

// Two pseudo terminals joined by socat, as two serial ports joined by a
// null-modem cable: bytes written to one end are read at the other, 8-bit
// clean. Stop() ends socat and both ports hang up, as an unplugged adapter.
class PtyPair {
  public:
    bool Start(std::string* error);
    // Paths of the two ends (symbolic links to /dev/pts/<n>).
    const std::string& portA() const { return a_; }
    const std::string& portB() const { return b_; }
    // Opens an end for the test: raw, non-blocking. Invalid on failure.
    plat::UniqueFd OpenA() const { return OpenEnd(a_); }
    plat::UniqueFd OpenB() const { return OpenEnd(b_); }
    void Stop() { socat_.Stop(); }
    bool Running() { return socat_.Running(); }

    static plat::UniqueFd OpenEnd(const std::string& path);

  private:
    TempDir dir_;
    std::string a_, b_;
    PeerProcess socat_;
};

// A free TCP port on the loopback address (127.0.0.1 or ::1) right now.
int FreeTcpPort(bool ipv6);

// socat listening on a loopback address and handing every connection (each
// in a forked socat) to `target`, a socat address: "PIPE" echoes,
// "OPEN:/some/file,rdonly" sends a file and closes, "EXEC:..." runs a program.
class TcpListener {
  public:
    bool Start(const std::string& target, std::string* error, bool ipv6 = false);
    int port() const { return port_; }
    // "127.0.0.1" or "::1".
    std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }
    void Stop() { socat_.Stop(); }
    PeerProcess& process() { return socat_; }

  private:
    PeerProcess socat_;
    int port_ = 0;
    bool ipv6_ = false;
};

// A raw TCP host that sends back every byte it receives.
class TcpEchoServer : public TcpListener {
  public:
    bool Start(std::string* error, bool ipv6 = false) { return TcpListener::Start("PIPE", error, ipv6); }
};

// What the telnet host asks and accepts.
struct TelnetLogin {
    std::string loginPrompt = "login: ";
    std::string passwordPrompt = "Password: ";
    std::string user = "tw";
    std::string password = "vk";
    std::string shellPrompt = "$ ";
};

// inetutils telnetd behind socat, running a login script instead of
// /bin/login: it asks for the user and the password (not echoed), answers a
// wrong pair with "Login incorrect" and asks again, then greets with
// "Welcome <user>" and shows the shell prompt; each line typed at the prompt
// is answered with "got:<line>" and a new prompt, and "exit" ends the
// session. Typed text is echoed by the host's terminal, as on a real host.
class TelnetServer {
  public:
    bool Start(const TelnetLogin& login, std::string* error, bool ipv6 = false);
    int port() const { return listener_.port(); }
    std::string host() const { return listener_.host(); }
    void Stop() { listener_.Stop(); }

  private:
    TempDir dir_;
    TcpListener listener_;
};

}  // namespace testsupport
