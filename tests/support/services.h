// A sandbox for tests that install and start services: a private registry
// store, run directory and debug-output file (the services inherit all three
// through their TWQUAY_* environment), waits on service states and log lines,
// and at the end no service process left alive.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "platform/scmchannel.h"
#include "platform/tick.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

namespace testsupport {

// Status polls run at this period: fine enough for the tests, far from a
// busy loop.
constexpr uint32_t kServicePollMs = 5;

class ServiceSandbox {
  public:
    ServiceSandbox() {
        for (const char* name : kVars) {
            const char* v = std::getenv(name);
            saved_.emplace_back(v != nullptr, v != nullptr ? v : "");
        }
        setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        setenv("TWQUAY_RUNDIR", (dir_ / "run").c_str(), 1);
        setenv("TWQUAY_DEBUG_OUTPUT", LogPath().c_str(), 1);
    }
    ~ServiceSandbox() {
        KillAll();
        for (size_t i = 0; i < std::size(kVars); ++i) {
            if (saved_[i].first)
                setenv(kVars[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(kVars[i]);
        }
    }
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    const std::string& dir() const { return dir_.path(); }
    std::string RunDir() const { return dir_ / "run"; }
    std::string LogPath() const { return dir_ / "service.log"; }

    std::string Log() const {
        std::ifstream in(LogPath());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    // Waits until the debug output holds `text` at least `count` times.
    bool WaitLog(const std::string& text, uint32_t timeoutMs, size_t count = 1) const {
        return WaitUntil([&] { return Count(Log(), text) >= count; }, timeoutMs);
    }

    // The numbers that follow `prefix` in the debug output, in order.
    std::vector<long> Numbers(const std::string& prefix) const {
        std::vector<long> out;
        std::string log = Log();
        for (size_t pos = log.find(prefix); pos != std::string::npos; pos = log.find(prefix, pos + 1))
            out.push_back(std::strtol(log.c_str() + pos + prefix.size(), nullptr, 10));
        return out;
    }

    // Waits until the service reaches `state`; false after `timeoutMs` or
    // when the status cannot be read.
    static bool WaitState(plat::SC_HANDLE service, uint32_t state, uint32_t timeoutMs,
                          plat::SERVICE_STATUS* last = nullptr) {
        bool readable = true;
        auto reached = [&] {
            plat::SERVICE_STATUS st;
            readable = plat::QueryServiceStatus(service, &st) == 0;
            if (!readable) return true;
            if (last != nullptr) *last = st;
            return st.dwCurrentState == state;
        };
        return WaitUntil(reached, timeoutMs, kServicePollMs) && readable;
    }

    // The process that holds the service's lock, or 0.
    pid_t ServicePid(const std::string& name) const {
        plat::scmchan::Paths paths;
        if (plat::scmchan::PathsFor(name, &paths) != 0 || !plat::scmchan::LockHeld(paths.lock)) return 0;
        return plat::scmchan::ReadRecord(paths.status).pid;
    }

    // Ends every service process and every child the services logged.
    void KillAll() {
        for (long pid : Numbers("child ")) {
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        }
        std::string scmDir = RunDir() + "/scm";
        DIR* d = opendir(scmDir.c_str());
        if (d == nullptr) return;
        std::vector<std::string> locks;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".lock") == 0) locks.push_back(scmDir + "/" + n);
        }
        closedir(d);
        for (const std::string& lock : locks) {
            std::string status = lock.substr(0, lock.size() - 5) + ".status";
            // Killed again at every look, until the lock is free.
            auto released = [&] {
                if (!plat::scmchan::LockHeld(lock)) return true;
                pid_t pid = plat::scmchan::ReadRecord(status).pid;
                if (pid > 0) {
                    kill(-pid, SIGKILL);
                    kill(pid, SIGKILL);
                }
                return false;
            };
            (void)WaitUntil(released, 5000, kServicePollMs);
        }
    }

  private:
    static constexpr const char* kVars[] = {"TWQUAY_REGISTRY", "TWQUAY_RUNDIR", "TWQUAY_DEBUG_OUTPUT"};
    TempDir dir_;
    std::vector<std::pair<bool, std::string>> saved_;
};

}  // namespace testsupport
