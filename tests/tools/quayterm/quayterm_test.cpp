// quayterm as a person and as a script use it: on pipes every byte passes
// unchanged both ways; at a terminal Enter sends CR and a lone LF from the
// gateway shows as CR LF, unless --raw is given. The gateway is the
// protocol library in this process on the near end of a veth pair, echoing
// what the terminal sends, so what comes back shows what was sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/gatewaysegment.h"
#include "support/require.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "support/waituntil.h"

namespace {

class Quayterm : public testsupport::EchoGatewayOnSegment {
  protected:
    void TearDown() override {
        if (child_.process.valid()) {
            child_.process.Terminate(0);
            (void)plat::WaitForSingle(child_.process.WaitFd(), 5000);
        }
        EchoGatewayOnSegment::TearDown();
    }

    // quayterm connected to the gateway, on pipes or at a terminal; its
    // screen (and, at a terminal, its messages) come in through `screen_`.
    bool Start(bool atTerminal, const std::string& options = "") {
        const std::string mac = testsupport::MacText(veth_.nearMac(), ':');
        // quayterm keeps a private store: the gateway's is not its own.
        // On pipes its messages would mix with the screen: they go.
        std::string cmd = "/bin/sh -c \"unset TWQUAY_REGISTRY; TWQUAY_DEBUG_OUTPUT=/dev/null exec '" +
                          std::string(QUAYTERM_PATH) + "' " + options + " " + veth_.farName() + " " + mac +
                          (atTerminal ? "" : " 2>/dev/null") + "\"";
        bool started = atTerminal ? veth_.SpawnInFarOnTerminal(cmd, &child_) : veth_.SpawnInFar(cmd, &child_);
        if (!started) return false;
        screen_.Attach(child_.stdoutRead.get());
        if (!atTerminal) return true;
        // At a terminal it says it is connected, then switches the terminal
        // to raw mode; keys typed before that would be cooked.
        if (!screen_.ReadUntil("Ctrl-] quits", 10000)) return false;
        auto raw = [this] {
            termios t{};
            return tcgetattr(child_.stdoutRead.get(), &t) == 0 && (t.c_lflag & ICANON) == 0;
        };
        if (!testsupport::WaitUntil(raw, 5000)) return false;
        screen_.data.clear();
        return true;
    }

    plat::ChildProcess child_;
    testsupport::StreamReader screen_;
};

TEST_F(Quayterm, OnPipesEveryByteCrossesBothWaysUnchanged) {
    ASSERT_TRUE(Start(false));
    std::string sent = "lone LF\nCR LF\r\nlone CR\rLF CR\n\r";
    for (int b = 0; b < 256; ++b) sent += static_cast<char>(b);
    ASSERT_TRUE(testsupport::WriteAll(child_.stdinWrite.get(), sent));
    ASSERT_TRUE(screen_.ReadAtLeast(sent.size(), 15000)) << screen_.data.size() << " bytes came back";
    EXPECT_EQ(screen_.data, sent);
}

TEST_F(Quayterm, AtATerminalEnterSendsCrAndALoneLfFromTheGatewayShowsAsCrLf) {
    struct Case {
        const char* options;
        const char* typed;  // what the person's terminal sends
        const char* shown;  // what quayterm then writes to it (the echo)
    };
    constexpr Case kCases[] = {
        {"", "ls\r", "ls\r"},                            // Enter goes out as CR, nothing added
        {"", "a\nb\r\nc\n\nd", "a\r\nb\r\nc\r\n\r\nd"},  // every LF is shown at the left
        {"--raw", "ls\r", "ls\r"},                       //
        {"--raw", "a\nb\r\nc\n\nd", "a\nb\r\nc\n\nd"},   // --raw: as received
        {"", "\x03\x1b[A\x7f", "\x03\x1b[A\x7f"},        // control keys pass
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.typed);
        ASSERT_TRUE(Start(true, c.options));
        ASSERT_TRUE(testsupport::WriteAll(child_.stdinWrite.get(), c.typed));
        const std::string shown = c.shown;
        EXPECT_TRUE(screen_.ReadAtLeast(shown.size(), 10000)) << screen_.data;
        screen_.ReadFor(300);  // nothing more comes
        EXPECT_EQ(screen_.data, shown);
        child_.process.Terminate(0);
        ASSERT_EQ(plat::WaitForSingle(child_.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
        child_ = plat::ChildProcess{};
    }
}

TEST_F(Quayterm, ALfSplitFromItsCrBetweenTwoBlocksIsNotDoubled) {
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(testsupport::WriteAll(child_.stdinWrite.get(), "one\r"));
    ASSERT_TRUE(screen_.ReadAtLeast(4, 10000)) << screen_.data;
    ASSERT_TRUE(testsupport::WriteAll(child_.stdinWrite.get(), "\ntwo\n"));
    EXPECT_TRUE(screen_.ReadAtLeast(10, 10000)) << screen_.data;
    screen_.ReadFor(300);
    EXPECT_EQ(screen_.data, "one\r\ntwo\r\n");
}

// A quayterm that is killed cannot remove its private store; the next one
// removes it, and leaves alone the store of one that still runs.
TEST_F(Quayterm, AKilledQuaytermsStoreIsRemovedByTheNextOne) {
    // The store of the quayterm with this pid (quayterm is exec'd by the
    // shell that starts it, so it is the child's pid), once it exists.
    auto storeOf = [](int pid, std::string* path) {
        const std::string prefix = "quayterm." + std::to_string(pid) + ".";
        return testsupport::WaitUntil(
            [&] {
                std::error_code ec;
                for (std::filesystem::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
                    if (it->path().filename().string().rfind(prefix, 0) == 0) {
                        *path = it->path().string();
                        return true;
                    }
                }
                return false;
            },
            5000);
    };
    ASSERT_TRUE(Start(false));
    const int pid = child_.process.pid();
    std::string first;
    ASSERT_TRUE(storeOf(pid, &first)) << "no /tmp/quayterm." << pid << ".* store";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(plat::WaitForSingle(child_.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    child_ = plat::ChildProcess{};
    ASSERT_TRUE(std::filesystem::is_directory(first)) << "a killed quayterm leaves its store";

    ASSERT_TRUE(Start(false));
    std::string second;
    ASSERT_TRUE(storeOf(child_.process.pid(), &second));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(first); }, 5000)) << first << " stayed";
    EXPECT_TRUE(std::filesystem::is_directory(second)) << "the running quayterm's store went";
}

TEST_F(Quayterm, AGatewayThatDoesNotAnswerIsSaidSoAndNotARefusal) {
    gateway_.Stop();
    const std::string mac = testsupport::MacText(veth_.nearMac(), ':');
    std::string cmd = "/bin/sh -c \"unset TWQUAY_REGISTRY; TWQUAY_DEBUG_OUTPUT=/dev/null exec '" +
                      std::string(QUAYTERM_PATH) + "' " + veth_.farName() + " " + mac + " 2>&1 </dev/null\"";
    ASSERT_TRUE(veth_.SpawnInFar(cmd, &child_));
    testsupport::RunResult r = testsupport::CollectToEnd(child_, 30000);
    child_ = plat::ChildProcess{};
    EXPECT_EQ(r.code, 2u) << r.out;
    EXPECT_EQ(r.out, std::string("quayterm: no answer from the gateway ") + mac +
                         " (is a gateway with this MAC on the segment?)\n");
}

}  // namespace
