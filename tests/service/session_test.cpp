// Session threads, child starts and the login exchange, in this process and
// without a library: sessions whose terminal is away never touch a channel.
#include "session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A session clock that stands still until the test moves it. A wait on it
// ends when one of its descriptors is signalled, or when Advance has moved
// the clock by the wait's time.
class ManualClock final : public SessionClock {
  public:
    uint32_t Ticks() override {
        std::lock_guard guard(lock_);
        return now_;
    }
    uint32_t Seconds() override {
        std::lock_guard guard(lock_);
        return 1000 + now_ / 1000;
    }
    uint32_t Wait(std::span<const int> fds, uint32_t ms) override {
        Sleeper sleeper;
        if (plat::Event::Create(ms == 0, &sleeper.woken) != 0) return plat::WAIT_FAILED;
        {
            std::lock_guard guard(lock_);
            sleeper.ms = ms;
            sleeper.start = now_;
            sleeper.pending = ms != 0;
            sleepers_.push_back(&sleeper);
        }
        changed_.notify_all();
        std::vector<int> all(fds.begin(), fds.end());
        all.push_back(sleeper.woken.WaitFd());
        uint32_t r = plat::WaitForMultiple(all, plat::INFINITE);
        {
            std::lock_guard guard(lock_);
            sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
        }
        return r == plat::WAIT_OBJECT_0 + fds.size() ? plat::WAIT_TIMEOUT : r;
    }

    // Moves the clock; ends the waits whose time has passed.
    void Advance(uint32_t ms) {
        std::lock_guard guard(lock_);
        now_ += ms;
        for (Sleeper* s : sleepers_) {
            if (s->pending && s->ms != plat::INFINITE && now_ - s->start >= s->ms) {
                s->pending = false;
                s->woken.Set();
            }
        }
    }

    // True once a thread waits `ms` on the clock and Advance has not ended
    // that wait; false when none does within `realMs` of real time.
    bool AwaitSleeper(uint32_t ms, uint32_t realMs = 5000) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(realMs), [&] {
            return std::any_of(sleepers_.begin(), sleepers_.end(),
                               [ms](const Sleeper* s) { return s->pending && s->ms == ms; });
        });
    }

  private:
    struct Sleeper {
        plat::Event woken;
        uint32_t ms = 0;
        uint32_t start = 0;
        bool pending = false;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    uint32_t now_ = 0;
    std::vector<Sleeper*> sleepers_;
};

// The session thread's waits, on its clock: the idle check, and the pause
// before a child is started again.
constexpr uint32_t kIdleCheckMs = 1000;
constexpr uint32_t kRetryPauseMs = 2000;

class SessionTest : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        logDebug = true;
        sessionClock = &clock_;
    }
    void TearDown() override {
        sessionClock = &SystemSessionClock();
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
        return ReapUntilEmpty(ms);
    }

    // Does the loop's part, joining session threads as they end, until the
    // table is empty; false when it is not after `ms`.
    static bool ReapUntilEmpty(uint32_t ms) {
        const uint32_t start = plat::GetTickCount();
        while (SessionCount() > 0) {
            const uint32_t waited = plat::TickElapsed(plat::GetTickCount(), start);
            if (waited >= ms || plat::WaitForSingle(SessionEndedFd(), ms - waited) != plat::WAIT_OBJECT_0) return false;
            ReapSessions();
        }
        return true;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedRunDir runDir_;
    ManualClock clock_;
};

TEST_F(SessionTest, ATerminalThatDroppedBeforeItsNegativeIdleTimeoutWasReadIsEndedAnyway) {
    SetDefault("Application", "/bin/cat");
    SetDefault("AppParameters", "");
    SetDefault("IdleTimeout", "-1");
    Session* s = NewSession(1);
    ASSERT_NE(s, nullptr);
    // The disconnect came while the profile was not read yet (IdleTimeout
    // still 0), so the table could not end the session itself.
    s->disconnectTime = sessionClock->Seconds();
    testsupport::LogCapture log;
    EXPECT_TRUE(RunUntilFreed(s, 3000)) << "the session and its child would stay forever";
    EXPECT_GE(log.WaitFor("ThreadSession(): Terminating (due to timeout).\n", 0), 0);
}

TEST_F(SessionTest, ASessionWhoseTerminalStaysAwayEndsWhenItsIdleTimeoutHasPassed) {
    SetDefault("Application", "/bin/cat");
    SetDefault("AppParameters", "");
    SetDefault("IdleTimeout", "5");
    SetDefault("AppDirectory", dir_.path());
    Session* s = NewSession(4);
    ASSERT_NE(s, nullptr);
    s->disconnectTime = sessionClock->Seconds();
    testsupport::LogCapture log;
    {
        std::lock_guard guard(sessionLock);
        ASSERT_EQ(CreateSessionThread(s), 0);
    }
    ASSERT_TRUE(clock_.AwaitSleeper(kIdleCheckMs)) << "the child runs and the thread checks the time";
    clock_.Advance(4000);
    ASSERT_TRUE(clock_.AwaitSleeper(kIdleCheckMs)) << "after 4 s the thread went on waiting";
    EXPECT_EQ(SessionCount(), 1);
    EXPECT_LT(log.WaitFor("IDLE TIMEOUT", 0), 0) << "ended before its 5 s";
    clock_.Advance(1000);
    EXPECT_TRUE(ReapUntilEmpty(5000)) << "the session outlived its idle time-out";
    EXPECT_GE(log.WaitFor("ThreadSession(): IDLE TIMEOUT - DISCONNECTING DEVICE!!!\n", 0), 0);
    EXPECT_GE(log.WaitFor("ThreadSession(): Terminating (due to timeout).\n", 0), 0);
}

TEST_F(SessionTest, ASessionWhoseThreadEndsWhileItsTerminalIsConnectedGetsANewThread) {
    SetDefault("Application", "/bin/cat");
    SetDefault("AppParameters", "");
    SetDefault("IdleTimeout", "0");
    SetDefault("AppDirectory", dir_.path());
    Session* s = NewSession(5);
    ASSERT_NE(s, nullptr);
    testsupport::LogCapture log;
    {
        std::lock_guard guard(sessionLock);
        s->hEventConnected.Set();
        ASSERT_EQ(CreateSessionThread(s), 0);
    }
    ASSERT_TRUE(clock_.AwaitSleeper(kIdleCheckMs)) << "the child runs";
    s->hEventFreeing.Set();
    ASSERT_EQ(plat::WaitForSingle(SessionEndedFd(), 5000), plat::WAIT_OBJECT_0) << "the thread did not say it ended";
    ReapSessions();
    EXPECT_EQ(SessionCount(), 1);
    EXPECT_GE(log.WaitFor("DoSessionThreadOnTerminated(02-00-00-00-00-05): Restarting session thread", 0), 0);
    EXPECT_TRUE(clock_.AwaitSleeper(kIdleCheckMs)) << "the new thread started the child again";
    EXPECT_EQ(log.Matching("LaunchChildProcess(02-00-00-00-00-05): Creating child process").size(), 2u);
    {
        std::lock_guard guard(sessionLock);
        s->hEventConnected.Reset();
        s->hEventFreeing.Set();
    }
    EXPECT_TRUE(ReapUntilEmpty(5000)) << "a session whose terminal is away is freed when its thread ends";
    EXPECT_GE(log.WaitFor("FreeSession(02-00-00-00-00-05): Freed session; sessions count: 0\n", 0), 0);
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
    // Three seconds on the session clock, one at a time, each once the
    // thread waits: the child ended at once, so it pauses.
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(clock_.AwaitSleeper(kRetryPauseMs)) << "no pause after second " << second;
        clock_.Advance(1000);
    }
    ASSERT_TRUE(clock_.AwaitSleeper(kRetryPauseMs));
    size_t starts = log.Matching("): Creating child process: '\"/bin/false\" '").size();
    EXPECT_GE(starts, 1u);
    EXPECT_LE(starts, 2u) << "a child that lives less than 2 s waits 2 s before the next start";
    uint32_t asked = plat::GetTickCount();
    {
        std::lock_guard guard(sessionLock);
        s->hEventFreeing.Set();
    }
    EXPECT_TRUE(ReapUntilEmpty(5000));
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
