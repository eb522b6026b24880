// The service as users run it: twquaysrvc -a on the near end of a veth
// pair, a store and run directory of the test's own, and quayterm processes
// on the far end as radio terminals. The service's log lines arrive through
// the monitor socket.
//
//   class MyTest : public testsupport::BridgeTest {};
//   TEST_F(MyTest, Echo) {
//       SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
//       ASSERT_TRUE(StartService());
//       Terminal t;
//       ASSERT_TRUE(StartTerminal(&t));
//       t.Send("hi");
//       EXPECT_EQ(t.Read(2, 5000), "hi");
//   }
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/debugmonitor.h"
#include "support/procstat.h"
#include "support/regvalues.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "support/waituntil.h"

namespace testsupport {

// A quayterm process: the terminal's keys are its standard input, the
// screen its standard output.
class Terminal {
  public:
    ~Terminal() { Kill(); }

    // quayterm's own messages are appended to the file `errors`, its
    // library's debug output to `debug` (an absolute path, or /dev/null).
    // It runs on the far end, or on `link` there (BridgeTest::AddLink).
    bool Start(VethPair& veth, const std::string& errors = "/dev/null", const std::string& debug = "/dev/null",
               const std::string& link = {}) {
        std::string cmd = "/bin/sh -c \"unset TWQUAY_REGISTRY; TWQUAY_DEBUG_OUTPUT=" + debug + " exec '" +
                          QUAYTERM_PATH + "' " + (link.empty() ? veth.farName() : link) + " " +
                          MacText(veth.nearMac(), ':') + " 2>>" + errors + "\"";
        return veth.SpawnInFar(cmd, &proc_);
    }
    bool Send(const std::string& bytes) {
        size_t written = 0;
        return plat::PipeWrite(proc_.stdinWrite.get(), bytes.data(), bytes.size(), &written) == 0 &&
               written == bytes.size();
    }
    // What the screen shows until it holds `want` (true) or ms pass.
    bool ReadUntil(const std::string& want, int ms, std::string* seen = nullptr) {
        uint32_t start = plat::GetTickCount();
        for (;;) {
            if (screen_.find(want) != std::string::npos) break;
            uint32_t elapsed = plat::TickElapsed(plat::GetTickCount(), start);
            if (elapsed >= static_cast<uint32_t>(ms)) break;
            if (plat::WaitForSingle(proc_.stdoutRead.get(), static_cast<uint32_t>(ms) - elapsed) != plat::WAIT_OBJECT_0)
                break;
            char buf[4096];
            size_t got = 0;
            if (plat::PipeRead(proc_.stdoutRead.get(), buf, sizeof buf, &got) != 0) break;
            screen_.append(buf, got);
        }
        if (seen != nullptr) *seen = screen_;
        return screen_.find(want) != std::string::npos;
    }
    // Exactly `n` more bytes of the screen, or what came within ms.
    std::string Read(size_t n, int ms) {
        uint32_t start = plat::GetTickCount();
        while (screen_.size() < n) {
            uint32_t elapsed = plat::TickElapsed(plat::GetTickCount(), start);
            if (elapsed >= static_cast<uint32_t>(ms) ||
                plat::WaitForSingle(proc_.stdoutRead.get(), static_cast<uint32_t>(ms) - elapsed) != plat::WAIT_OBJECT_0)
                break;
            char buf[4096];
            size_t got = 0;
            if (plat::PipeRead(proc_.stdoutRead.get(), buf, std::min(sizeof buf, n - screen_.size()), &got) != 0) break;
            screen_.append(buf, got);
        }
        std::string out = screen_.substr(0, std::min(n, screen_.size()));
        screen_.erase(0, out.size());
        return out;
    }
    void Clear() { screen_.clear(); }
    // The user hangs up: input ends, quayterm sends what is left and ends
    // the connection. True when it ended within ms.
    bool HangUp(int ms) {
        proc_.stdinWrite.reset();
        return plat::WaitForSingle(proc_.process.WaitFd(), static_cast<uint32_t>(ms)) == plat::WAIT_OBJECT_0;
    }
    // True when quayterm ended by itself (the gateway ended its session)
    // within ms.
    bool Ended(int ms) {
        return plat::WaitForSingle(proc_.process.WaitFd(), static_cast<uint32_t>(ms)) == plat::WAIT_OBJECT_0;
    }
    // SIGSTOP freezes the terminal (it acknowledges nothing), SIGCONT lets
    // it go on.
    bool Signal(int sig) { return proc_.process.valid() && kill(proc_.process.pid(), sig) == 0; }
    void Kill() {
        if (proc_.process.valid()) {
            proc_.process.Terminate(0);
            (void)plat::WaitForSingle(proc_.process.WaitFd(), 5000);
            proc_.process.Close();
        }
    }

  private:
    plat::ChildProcess proc_;
    std::string screen_;
};

class BridgeTest : public testing::Test {
  protected:
    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(veth_.Create(&error)) << error;
        setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        setenv("TWQUAY_RUNDIR", (dir_ / "run").c_str(), 1);
        unsetenv("TWQUAY_DEBUG_OUTPUT");
        ASSERT_TRUE(log_.Start(&error)) << error;
        SetGlobal("AppDirectory", dir_.path());
        SetGlobal("NetDevice", veth_.nearName());
        SetGlobal("KeepaliveTimeoutSec", "20");
        SetGlobal("LogDebug", "1");
        SetGlobal("LogDebugRxTx", "0");
        SetGlobal("LogDebugRxTxData", "0");
        // An empty access list admits every module; without the key none is.
        plat::HKEY k;
        ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE,
                                       "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList",
                                       plat::KEY_ALL_ACCESS, &k),
                  0u);
        plat::RegCloseKey(k);
    }
    void TearDown() override {
        if (HasFailure()) {
            // The service's last words tell what went wrong.
            std::vector<std::string> lines = log_.Messages();
            size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
            std::string tail;
            for (size_t i = from; i < lines.size(); ++i)
                tail += "  " + lines[i].substr(0, 200) + (lines[i].empty() || lines[i].back() != '\n' ? "\n" : "");
            std::ifstream errors(dir_ / "quayterm.err");
            std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
            std::ifstream debug(dir_ / "quayterm.log");
            std::string lib((std::istreambuf_iterator<char>(debug)), std::istreambuf_iterator<char>());
            if (lib.size() > 6000) lib = lib.substr(lib.size() - 6000);
            ADD_FAILURE() << "the service's last log lines:\n"
                          << tail << "quayterm said:\n"
                          << said << "quayterm's library said (its last part):\n"
                          << lib;
        }
        if (service_.process.valid()) {
            service_.process.Terminate(0);
            (void)plat::WaitForSingle(service_.process.WaitFd(), 5000);
            service_.process.Close();
        }
        log_.Stop();
        unsetenv("TWQUAY_REGISTRY");
        unsetenv("TWQUAY_RUNDIR");
    }

    void Set(const std::string& key, const char* name, const std::string& text) {
        testsupport::SetRegString(key, name, text);
    }
    void SetGlobal(const char* name, const std::string& text) { Set(plat::kParametersKey, name, text); }
    // "Default" or a terminal's key name.
    void SetProfile(const std::string& profile, std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, text] : values)
            Set(std::string(plat::kParametersKey) + "\\Config\\" + profile, name, text);
    }
    // A Default profile whose child asks for a login and a password, shows
    // "[user/password] $ " and then echoes (cat), with the auto-login on to
    // answer it as tw/vk: the user name and password end in `lineEnd`
    // (empty: the default CR).
    void SetAutoLoginProfile(const std::string& lineEnd) {
        SetProfile("Default",
                   {{"Application", "/bin/sh"},
                    {"AppParameters",
                     "-c \"printf 'login: '; read u; printf 'Password: '; read p; printf '[%s/%s] $ ' $u $p; "
                     "exec cat\""},
                    {"AutoLogin", "1"},
                    {"LoginPrompt", "login:"},
                    {"UserName", "tw" + lineEnd},
                    {"PasswordPrompt", "Password:"},
                    {"Password", "vk" + lineEnd},
                    {"ShellPrompt", "[tw/vk] $ "}});
    }
    // The profile key of the terminal that quayterm plays.
    std::string TerminalKey() const { return MacText(veth_.farMac(), '-'); }

    bool StartService() {
        std::string cmd = std::string("\"") + TWQUAYSRVC_PATH + "\" -a";
        if (plat::CreateChildWithPipes(cmd, dir_.path(), &service_) != 0) return false;
        return log_.WaitFor("DECT DLL initialized!", 15000) >= 0;
    }
    // SIGTERM, as an administrator stops the console service; its exit
    // code, or -1 when it did not end within ms.
    int StopService(int ms) {
        kill(service_.process.pid(), SIGTERM);
        if (plat::WaitForSingle(service_.process.WaitFd(), static_cast<uint32_t>(ms)) != plat::WAIT_OBJECT_0) return -1;
        return static_cast<int>(service_.process.ExitCode());
    }
    // A link of its own MAC on the far end, for one more terminal.
    bool AddLink(const std::string& name, const Mac& mac) {
        return veth_.RunInFar("ip link add link " + veth_.farName() + " name " + name + " address " +
                              MacText(mac, ':') + " type macvlan mode bridge") == 0 &&
               veth_.RunInFar("ip link set " + name + " up") == 0;
    }
    // Starts quayterm (on `link` with `mac`, else on the far end) and waits
    // until the service has seen it connect.
    bool StartTerminal(Terminal* t, size_t* logMark = nullptr, const std::string& link = {}, const Mac* mac = nullptr) {
        size_t from = log_.Size();
        if (!t->Start(veth_, dir_ / "quayterm.err", dir_ / "quayterm.log", link)) return false;
        std::string key = mac != nullptr ? MacText(*mac, '-') : TerminalKey();
        std::string connected = "PPPOE_CONN_STATUS_IND: MAC=" + key + ", status: CONNECTED";
        if (log_.WaitFor(connected, 10000, from) < 0) return false;
        if (logMark != nullptr) *logMark = from;
        return true;
    }

    VethPair veth_;
    TempDir dir_;
    DebugMonitor log_;
    plat::ChildProcess service_;
};

// The processes whose parent is `parent` and whose command name is `name`.
inline std::vector<int> ChildrenOf(int parent, const std::string& name) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid[0] < '0' || pid[0] > '9') continue;
        // A process may go while it is read: plain reads, which just fail then.
        plat::UniqueFd fd(open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        char buf[1024];
        ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf - 1) : -1;
        if (n <= 0) continue;
        std::string text(buf, static_cast<size_t>(n));
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
        if (text[close + 2] == 'Z') continue;
        if (text.substr(open + 1, close - open - 1) == name && atoi(text.c_str() + close + 4) == parent)
            found.push_back(atoi(pid.c_str()));
    }
    return found;
}

inline std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until `path` holds a number (a pid a child wrote); 0 after ms.
inline int WaitForPid(const std::string& path, int ms) {
    int pid = 0;
    return WaitUntil([&] { return (pid = atoi(FileText(path).c_str())) > 0; }, static_cast<uint32_t>(ms)) ? pid : 0;
}

// Milliseconds until `pid` is gone, or -1 after ms.
inline int WaitGone(int pid, int ms) {
    const uint32_t start = plat::GetTickCount();
    if (!WaitUntil([pid] { return !ProcessAlive(pid); }, static_cast<uint32_t>(ms))) return -1;
    return static_cast<int>(plat::TickElapsed(plat::GetTickCount(), start));
}

}  // namespace testsupport
