// The debug output of other processes, for tests: binds the monitor socket
// of the current run directory, as quaymon does, and keeps every message
// (one datagram each) in order, as a LineLog. Use it with a ScopedRunDir, so
// that the programs a test starts send to this monitor and to no other; they must not have
// TWQUAY_DEBUG_OUTPUT set to another sink.
//
//   testsupport::ScopedRunDir runDir;
//   testsupport::DebugMonitor monitor;
//   ASSERT_TRUE(monitor.Start(&error)) << error;
//   ... start a program ...
//   EXPECT_GE(monitor.WaitFor("Successfully opened port", 5000), 0) << monitor.All();
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debugout.h"
#include "platform/fd.h"
#include "platform/rundir.h"
#include "platform/tick.h"
#include "support/logcapture.h"

namespace testsupport {

class DebugMonitor : public LineLog {
  public:
    DebugMonitor() = default;
    ~DebugMonitor() { Stop(); }
    DebugMonitor(const DebugMonitor&) = delete;
    DebugMonitor& operator=(const DebugMonitor&) = delete;

    bool Start(std::string* error) {
        path_ = plat::MonitorSocketPath();
        if (plat::MakeDirectories(plat::RunDirectory(), 0755) != 0) {
            *error = "cannot make " + plat::RunDirectory();
            return false;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) {
            *error = "monitor socket path too long: " + path_;
            return false;
        }
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        unlink(path_.c_str());
        if (!sock_.valid() || bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            *error = "cannot bind " + path_ + ": " + strerror(errno);
            return false;
        }
        stop_.reset(eventfd(0, EFD_CLOEXEC));
        reader_ = std::thread([this] { Receive(); });
        if (!plat::AnnounceMonitor(true)) {
            *error = "cannot announce the monitor in " + plat::RunDirectory();
            return false;
        }
        return true;
    }

    void Stop() {
        if (reader_.joinable()) {
            uint64_t one = 1;
            (void)!write(stop_.get(), &one, sizeof one);
            reader_.join();
            plat::AnnounceMonitor(false);
            unlink(path_.c_str());
        }
        sock_.reset();
    }

    // Waits until every message sent before this call has arrived (a
    // program that has ended has sent all of its messages): sends a marker
    // to the socket and waits for it. The marker is not kept.
    bool Sync(int timeoutMs = 5000) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        plat::UniqueFd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::unique_lock lock(syncLock_);
        const uint64_t want = ++syncSent_;
        const std::string marker = kSyncMarker + std::to_string(want);
        if (sendto(s.get(), marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
            return false;
        return synced_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return syncSeen_ >= want; });
    }

  private:
    void Receive() {
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents != 0) return;
            ssize_t n = recv(sock_.get(), buf, sizeof buf, 0);
            if (n < 0) continue;
            std::string message(buf, static_cast<size_t>(n));
            if (message.rfind(kSyncMarker, 0) == 0) {
                std::lock_guard guard(syncLock_);
                syncSeen_ = std::stoull(message.substr(strlen(kSyncMarker)));
                synced_.notify_all();
            } else {
                Add(message.data(), message.size());
            }
        }
    }

    static constexpr const char* kSyncMarker = "\x01monitor-sync ";

    std::string path_;
    uint64_t syncSent_ = 0, syncSeen_ = 0;
    plat::UniqueFd sock_;
    plat::UniqueFd stop_;
    std::thread reader_;
    std::mutex syncLock_;
    std::condition_variable synced_;
};

}  // namespace testsupport
