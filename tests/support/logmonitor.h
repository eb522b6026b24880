// Receives the debug output that other processes send to the monitor
// socket of the run directory, as quaymon does, into a LineLog: for tests
// that run the system's programs and check their log lines.
//
//   testsupport::LogMonitor log;                 // binds $TWQUAY_RUNDIR/debug.sock
//   ASSERT_TRUE(log.Start(&error)) << error;
//   ... start the program ...
//   EXPECT_GE(log.WaitFor("DoSwitcherLoop(): Entered.", 5000), 0);
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/debugout.h"
#include "platform/fd.h"
#include "platform/rundir.h"
#include "support/logcapture.h"

namespace testsupport {

class LogMonitor : public LineLog {
  public:
    LogMonitor() = default;
    ~LogMonitor() { Stop(); }

    bool Start(std::string* error) {
        std::string path = plat::MonitorSocketPath();
        plat::MakeDirectories(plat::RunDirectory(), 0755);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            *error = "monitor socket path too long: " + path;
            return false;
        }
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int rcvbuf = 8 * 1024 * 1024;
        setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        if (bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            *error = "cannot bind " + path;
            return false;
        }
        path_ = path;
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                ssize_t n = recv(sock_.get(), buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || stopping_) break;
                Add(buf, static_cast<size_t>(n));
            }
        });
        return true;
    }

    void Stop() {
        if (!reader_.joinable()) return;
        stopping_ = true;
        shutdown(sock_.get(), SHUT_RDWR);
        reader_.join();
        unlink(path_.c_str());
    }

  private:
    plat::UniqueFd sock_;
    std::string path_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
};

}  // namespace testsupport
