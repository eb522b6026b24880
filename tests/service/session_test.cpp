// Session threads, child starts and the login exchange, in this process and
// without a library: sessions whose terminal is away never touch a channel.
#include "session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "autologin.h"
#include "log.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "switcher.h"

namespace twquay {
namespace {

class SessionTest : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        logDebug = true;
    }
    void TearDown() override {
        logDebug = false;
        unsetenv("TWQUAY_REGISTRY");
    }

    void SetDefault(const char* name, const std::string& text) {
        plat::HKEY k;
        ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kDefaultConfigKey, plat::KEY_ALL_ACCESS, &k), 0u);
        ASSERT_EQ(plat::RegSetValueEx(k, name, plat::REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1)), 0u);
        plat::RegCloseKey(k);
    }

    // A Session in the table, as a connect makes it, without its thread.
    Session* NewSession(uint8_t last) {
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
        std::lock_guard guard(sessionLock);
        return FindSession(mac, true);
    }

    // Runs the session thread until the session is freed, at most `ms`.
    bool RunUntilFreed(Session* s, uint32_t ms) {
        {
            std::lock_guard guard(sessionLock);
            if (CreateSessionThread(s) != 0) return false;
        }
        uint32_t start = plat::GetTickCount();
        while (SessionCount() > 0) {
            if (plat::TickElapsed(plat::GetTickCount(), start) > ms) return false;
            plat::Sleep(10);
        }
        return true;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedRunDir runDir_;
};

TEST_F(SessionTest, ATerminalThatDroppedBeforeItsNegativeIdleTimeoutWasReadIsEndedAnyway) {
    SetDefault("Application", "/bin/cat");
    SetDefault("AppParameters", "");
    SetDefault("IdleTimeout", "-1");
    Session* s = NewSession(1);
    ASSERT_NE(s, nullptr);
    // The disconnect came while the profile was not read yet (IdleTimeout
    // still 0), so the table could not end the session itself.
    s->disconnectTime = plat::MonotonicSeconds();
    testsupport::LogCapture log;
    EXPECT_TRUE(RunUntilFreed(s, 3000)) << "the session and its child would stay forever";
    EXPECT_GE(log.WaitFor("ThreadSession(): Terminating (due to timeout).\n", 0), 0);
}

TEST_F(SessionTest, AChildThatEndsAtOnceIsStartedAgainOnlyAfterAPause) {
    SetDefault("Application", "/bin/false");
    SetDefault("AppParameters", "");
    SetDefault("IdleTimeout", "0");
    Session* s = NewSession(2);
    ASSERT_NE(s, nullptr);
    testsupport::LogCapture log;
    {
        std::lock_guard guard(sessionLock);
        ASSERT_EQ(CreateSessionThread(s), 0);
    }
    plat::Sleep(3000);
    size_t starts = log.Matching("): Creating child process: '\"/bin/false\" '").size();
    EXPECT_GE(starts, 1u);
    EXPECT_LE(starts, 2u) << "a child that lives less than 2 s waits 2 s before the next start";
    uint32_t asked = plat::GetTickCount();
    {
        std::lock_guard guard(sessionLock);
        s->hEventFreeing.Set();
    }
    while (SessionCount() > 0 && plat::TickElapsed(plat::GetTickCount(), asked) < 5000) plat::Sleep(10);
    EXPECT_EQ(SessionCount(), 0);
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), asked), 1000u) << "the pause ends when the session is freed";
}

TEST_F(SessionTest, QuitEventNamesAreDrawnAfreshWhenTheNameIsTaken) {
    // Names for the ticks of the next second are taken already, by a service
    // that runs beside us or a child that outlived its session.
    std::vector<plat::Event> taken(1000);
    std::set<std::string> names;
    uint32_t now = plat::GetTickCount();
    for (uint32_t i = 0; i < taken.size(); ++i) {
        std::string name = "EventTwQuaySrvcQuit_" + std::to_string(now + i);
        ASSERT_EQ(plat::Event::CreateNamed(name.c_str(), true, &taken[i]), 0u);
        names.insert(name);
    }
    Session a, b;
    char* va = nullptr;
    char* vb = nullptr;
    ASSERT_EQ(ResolveSessionVar(&a, "QuitEventName", &va, 0), 1);
    ASSERT_EQ(ResolveSessionVar(&b, "quiteventname", &vb, 0), 1);
    EXPECT_EQ(names.count(va), 0u) << va << " belongs to someone else";
    EXPECT_STRNE(va, vb);
    EXPECT_FALSE(a.hQuitEvent.IsSet()) << "a fresh event, not someone's set one";
    EXPECT_EQ(std::string(va).rfind("EventTwQuaySrvcQuit_", 0), 0u);
    char* again = nullptr;
    EXPECT_EQ(ResolveSessionVar(&a, "QuitEventName", &again, 0), 0) << "only the first placeholder is replaced";
    EXPECT_EQ(ResolveSessionVar(&a, "Other", &again, 0), 0);
    ResolveSessionVar(&a, "QuitEventName", &va, 1);
    ResolveSessionVar(&b, "QuitEventName", &vb, 1);
}

TEST_F(SessionTest, ACommandLineThatDoesNotFitLeavesNoQuitEventBehind) {
    Session* s = NewSession(3);
    ASSERT_NE(s, nullptr);
    // Both texts at their longest: the quit event's name makes the command
    // line longer than 511 characters after the event was made.
    snprintf(s->config.Application, kConfigTextSize, "%s", std::string(253, 'a').c_str());
    snprintf(s->config.AppParameters, kConfigTextSize, "<QuitEventName>%s", std::string(238, 'q').c_str());
    snprintf(s->config.AppDirectory, kConfigTextSize, "%s", dir_.path().c_str());
    testsupport::LogCapture log;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(LaunchChildProcess(s), -1);
        EXPECT_FALSE(s->hQuitEvent.valid());
    }
    EXPECT_EQ(log.Matching("LaunchChildProcess(02-00-00-00-00-03): EnumDynVars() failed!\n").size(), 3u);
    size_t left = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(runDir_.path() + "/events", ec))
        left += e.path().filename().string().find("Quit") != std::string::npos;
    EXPECT_EQ(left, 0u) << "failed starts left their quit events";
    std::lock_guard guard(sessionLock);
    FreeSession(s);
}

TEST_F(SessionTest, NoSessionIsMadeForAConnectOnceTheServiceIsStopping) {
    ASSERT_EQ(plat::Event::Create(true, &hServiceQuit), 0u);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 7};
    HandleConnected(3, mac);
    EXPECT_EQ(SessionCount(), 0);
    EXPECT_EQ(SwitcherCallback(3, 0, 0x80, nullptr, nullptr), 0) << "events while stopping are dropped unread";
    hServiceQuit.Close();
}

// A child whose output the exchange reads: prints `text`, then waits.
class LoginTest : public SessionTest {
  protected:
    Session* StartChild(const std::string& script) {
        Session* s = NewSession(9);
        if (s == nullptr) return nullptr;
        plat::ChildProcess child;
        std::string cmd = "/bin/sh -c \"" + script + "\"";
        if (plat::CreateChildWithPipes(cmd, "", &child) != 0) return nullptr;
        s->hProcess = std::move(child.process);
        s->hChildStdin = std::move(child.stdinWrite);
        s->hChildStdout = std::move(child.stdoutRead);
        return s;
    }
    // Ends the child and frees its session.
    void EndChild() {
        std::lock_guard guard(sessionLock);
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 9};
        if (Session* s = FindSession(mac, false)) {
            s->hProcess.Terminate(0);
            (void)plat::WaitForSingle(s->hProcess.WaitFd(), 2000);
            FreeSession(s);
        }
    }
    void TearDown() override {
        EndChild();
        SessionTest::TearDown();
    }
    std::string Rest(Session* s) {
        std::string out;
        char c;
        size_t got;
        while (plat::WaitForSingle(s->hChildStdout.get(), 200) == plat::WAIT_OBJECT_0 &&
               plat::PipeRead(s->hChildStdout.get(), &c, 1, &got) == 0 && got == 1)
            out += c;
        return out;
    }
};

TEST_F(LoginTest, APromptIsFoundAnywhereCaseSensitivelyAndNothingAfterItIsRead) {
    struct Case {
        const char* output;
        const char* pattern;
        bool found;
        const char* rest;
    };
    constexpr Case kCases[] = {
        {"Welcome. Login: login: tail", "login:", true, " tail"},
        {"xxaab!", "aab", true, "!"},
        {"aaab!", "aab", false, ""},  // no fall-back to a shorter overlap
        {"Password:", "", true, "Password:"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.output);
        Session* s = StartChild(std::string("printf '") + c.output + "'; sleep 30");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ScanLine(s, c.pattern, 1, true), c.found ? 1 : 0);
        EXPECT_EQ(Rest(s), c.rest);
        EndChild();
    }
}

TEST_F(LoginTest, TheExchangeGivesUpWhenTheSessionIsFreed) {
    Session* s = StartChild("sleep 30");
    ASSERT_NE(s, nullptr);
    snprintf(s->config.LoginPrompt, kConfigTextSize, "login:");
    std::thread stop([s] {
        plat::Sleep(200);
        s->hEventFreeing.Set();
    });
    uint32_t start = plat::GetTickCount();
    EXPECT_EQ(RunAutoLogin(s), -1);
    stop.join();
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), start), 1500u) << "the login waited out its 15 s";
}

TEST_F(LoginTest, UserNameAndPasswordAreTypedAfterTheirPrompts) {
    Session* s = StartChild(
        "printf 'login: '; read u; printf 'Password: '; read p; echo \\\"[$u/$p]\\\"; printf '$ '; "
        "sleep 30");
    ASSERT_NE(s, nullptr);
    snprintf(s->config.LoginPrompt, kConfigTextSize, "login:");
    snprintf(s->config.UserName, kConfigTextSize, "tw\n");
    snprintf(s->config.PasswordPrompt, kConfigTextSize, "Password:");
    snprintf(s->config.Password, kConfigTextSize, "vk\n");
    // The shell prompt is what the child prints once it has both.
    snprintf(s->config.ShellPrompt, kConfigTextSize, "[tw/vk]");
    EXPECT_EQ(RunAutoLogin(s), 0);
    EXPECT_EQ(Rest(s), "\n$ ") << "the exchange reads up to the shell prompt, and nothing after it";
}

// The login clock stands still unless the test moves it.
std::atomic<uint32_t> fakeSeconds{1000};
uint32_t FakeLoginClock() {
    return fakeSeconds.load();
}

TEST_F(LoginTest, TheLoginPromptIsAnsweredUntilFifteenSecondsHavePassed) {
    struct Case {
        uint32_t promptAfterSeconds;
        int result;
    };
    // Whole seconds: the wait ends after more than 14 and at most 15.
    constexpr Case kCases[] = {{6, 0}, {14, 0}, {15, -1}};
    struct RealClockAgain {
        ~RealClockAgain() { loginClock = plat::MonotonicSeconds; }
    } realClockAgain;
    loginClock = FakeLoginClock;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.promptAfterSeconds);
        // The child prints its prompt when the test says so, through a fifo.
        const std::string go = dir_ / ("go" + std::to_string(c.promptAfterSeconds));
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        Session* s = StartChild("read x < " + go + "; printf 'login: '; read u; echo \\\"[$u]\\\"; sleep 30");
        ASSERT_NE(s, nullptr);
        snprintf(s->config.LoginPrompt, kConfigTextSize, "login:");
        snprintf(s->config.UserName, kConfigTextSize, "tw\n");
        snprintf(s->config.ShellPrompt, kConfigTextSize, "[tw]");
        testsupport::LogCapture log;
        fakeSeconds = 1000;
        int result = 1;
        std::thread login([&] { result = RunAutoLogin(s); });
        EXPECT_GE(log.WaitFor("ScanLine() - waiting for string 'login:'", 5000), 0);
        fakeSeconds = 1000 + c.promptAfterSeconds;
        int fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "\n", 1), 1);
            close(fd);
        }
        login.join();
        EXPECT_EQ(result, c.result);
        EndChild();
    }
}

}  // namespace
}  // namespace twquay
