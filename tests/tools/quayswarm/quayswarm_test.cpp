// quayswarm against the protocol library: the library is the gateway in this
// process on the near end of a veth pair, echoing every terminal's bytes;
// quayswarm runs on the far end as the radio modules. Its results are read
// from its --machine line and checked against what the gateway saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/wait.h"
#include "support/gatewaysegment.h"
#include "support/logcapture.h"
#include "support/require.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "support/waituntil.h"

namespace {

struct RunResult {
    uint32_t exitCode = 0;
    std::string output;
    std::map<std::string, std::string> values;  // from the SWARM line

    long Number(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : std::stol(it->second);
    }
    double Real(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : std::stod(it->second);
    }
};

// Reads everything the child writes until it ends; after timeoutMs it is
// killed (with its process group), so that no swarm outlives the test.
RunResult Collect(plat::ChildProcess& child, int timeoutMs) {
    testsupport::RunResult run = testsupport::CollectToEnd(child, timeoutMs);
    if (run.timedOut) ADD_FAILURE() << "quayswarm did not end within " << timeoutMs << " ms";
    RunResult r;
    r.exitCode = run.code;
    r.output = run.out;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("SWARM ", 0) != 0) continue;
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) r.values[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return r;
}

RunResult RunHere(const std::string& args) {
    plat::ChildProcess child;
    RunResult r;
    if (plat::CreateChildWithPipes(std::string("\"") + QUAYSWARM_PATH + "\" " + args, "", &child) != 0) {
        r.exitCode = 999;
        return r;
    }
    return Collect(child, 10000);
}

class SwarmOnSegment : public testsupport::EchoGatewayOnSegment {
  protected:
    RunResult Swarm(const std::string& args, int timeoutMs = 60000) {
        plat::ChildProcess child;
        if (!Spawn(args, &child)) {
            RunResult r;
            r.exitCode = 999;
            return r;
        }
        return Collect(child, timeoutMs);
    }
    bool Spawn(const std::string& args, plat::ChildProcess* child) {
        return veth_.SpawnInFar(std::string("\"") + QUAYSWARM_PATH + "\" --machine " + args + " " + veth_.farName(),
                                child);
    }
    // Waits until `n` links came up at the gateway in all; false after timeoutMs.
    bool WaitForLinks(int n, int timeoutMs) {
        return testsupport::WaitUntil([&] { return gateway_.linksUp() >= n; }, static_cast<uint32_t>(timeoutMs));
    }
};

TEST_F(SwarmOnSegment, TypingAndStreamingTerminalsAllConnectAndGetEveryByteBack) {
    struct Case {
        const char* args;
        double minEchoPct;  // of the target rate, per terminal
    };
    // Debug and sanitizer builds run these too: the rates leave room.
    const Case cases[] = {
        {"--terminals 8 --mode type --rate 20 --duration 3", 80},
        {"--terminals 8 --mode stream --rate 4000 --duration 4", 80},
    };
    long echoedBefore = 0;
    int linksBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = Swarm(c.args);
        EXPECT_EQ(r.exitCode, 0u) << r.output;
        EXPECT_EQ(r.Number("connected"), 8) << r.output;
        EXPECT_EQ(r.Number("ended"), 0) << r.output;
        EXPECT_GT(r.Number("sent"), 0) << r.output;
        EXPECT_EQ(r.Number("echoed"), r.Number("sent")) << r.output;
        EXPECT_EQ(r.Number("lost"), 0) << r.output;
        EXPECT_EQ(r.Number("corrupt"), 0) << r.output;
        EXPECT_EQ(r.Number("unexpected"), 0) << r.output;
        EXPECT_GE(r.Real("echo_pct_min"), c.minEchoPct) << r.output;
        EXPECT_GT(r.Number("samples"), 0) << r.output;
        EXPECT_GT(r.Number("p50_us"), 0) << r.output;
        // The gateway took exactly the bytes the swarm says it sent, on 8 links.
        EXPECT_EQ(gateway_.bytesEchoed() - echoedBefore, r.Number("sent"));
        EXPECT_EQ(gateway_.linksUp() - linksBefore, 8);
        echoedBefore = gateway_.bytesEchoed();
        linksBefore = gateway_.linksUp();
    }
}

TEST_F(SwarmOnSegment, IdleTerminalsAnswerKeepalivesAndKeepTheirSessions) {
    // The gateway echoes every 2 s and ends a session after 6.5 s unanswered.
    RunResult r = Swarm("--terminals 4 --mode idle --duration 8");
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(r.Number("connected"), 4) << r.output;
    EXPECT_EQ(r.Number("ended"), 0) << r.output;
    EXPECT_GE(r.Number("keepalives"), 4 * 2) << r.output;
    EXPECT_EQ(gateway_.linksUp(), 4);
}

TEST_F(SwarmOnSegment, ChurningTerminalsEndTheirSessionsAndConnectAgainWithEveryByteChecked) {
    RunResult r = Swarm("--terminals 6 --mode type --rate 20 --duration 6 --churn 1");
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(r.Number("connected"), 6) << r.output;
    EXPECT_EQ(r.Number("ended"), 0) << r.output;
    EXPECT_EQ(r.Number("not_back"), 0) << r.output;
    // About six a terminal; far fewer means the terminals did not churn.
    EXPECT_GE(r.Number("churns"), 12) << r.output;
    EXPECT_GT(r.Number("sent"), 0) << r.output;
    EXPECT_EQ(r.Number("echoed"), r.Number("sent")) << r.output;
    EXPECT_EQ(r.Number("lost"), 0) << r.output;
    EXPECT_EQ(r.Number("corrupt"), 0) << r.output;
    EXPECT_EQ(r.Number("unexpected"), 0) << r.output;
    // Every churn is a session of its own at the gateway, and the gateway
    // saw every byte once.
    EXPECT_EQ(gateway_.linksUp(), 6 + r.Number("churns"));
    EXPECT_EQ(gateway_.bytesEchoed(), r.Number("sent"));
}

TEST_F(SwarmOnSegment, ChangedEchoIsReportedAsCorrupt) {
    gateway_.Mangle(true);
    RunResult r = Swarm("--terminals 2 --mode type --rate 20 --duration 2");
    EXPECT_EQ(r.exitCode, 3u) << r.output;
    EXPECT_EQ(r.Number("connected"), 2) << r.output;
    EXPECT_GT(r.Number("corrupt"), 0) << r.output;
}

TEST_F(SwarmOnSegment, WithoutAGatewayNoTerminalConnects) {
    gateway_.Stop();
    RunResult r = Swarm("--terminals 3 --connect-timeout 1.5 --duration 0");
    EXPECT_EQ(r.exitCode, 2u) << r.output;
    EXPECT_EQ(r.Number("connected"), 0) << r.output;
}

TEST_F(SwarmOnSegment, TypingTerminalsLoseNothingBesideAPadiFloodAndANewModuleConnectsDuringIt) {
    // 8 terminals type while 20,000 PADIs a second from random MACs arrive
    // beside them; 1.5 s into the flood a ninth module starts and must be
    // connected within 5 s. The gateway answers the flood at its limit only.
    testsupport::LogCapture log;
    plat::ChildProcess typing;
    ASSERT_TRUE(Spawn("--terminals 8 --mode type --rate 20 --duration 5 --flood 20000", &typing));
    ASSERT_TRUE(WaitForLinks(8, 20000));
    usleep(1500000);
    RunResult late =
        Swarm("--terminals 1 --mode type --rate 5 --duration 1 --connect-timeout 5 --mac-base 02:51:57:00:01:00");
    RunResult r = Collect(typing, 60000);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(r.Number("connected"), 8) << r.output;
    EXPECT_EQ(r.Number("ended"), 0) << r.output;
    EXPECT_GT(r.Number("sent"), 0) << r.output;
    EXPECT_EQ(r.Number("lost"), 0) << r.output;
    EXPECT_EQ(r.Number("corrupt"), 0) << r.output;
    EXPECT_GT(r.Number("flood_sent"), 20000) << r.output;
    // The gateway-wide rate (1000 a second, a burst of as many) and as many
    // again for MACs that ask twice: at most about 2000 a second.
    EXPECT_LE(r.Number("flood_answered"), 2 * 1000 * 6 + 1000) << r.output;
    EXPECT_LT(r.Number("flood_answered"), r.Number("flood_sent") / 2) << r.output;
    EXPECT_EQ(late.exitCode, 0u) << late.output;
    EXPECT_EQ(late.Number("connected"), 1) << late.output;
    EXPECT_LE(late.Real("connect_s"), 5.0) << late.output;
    // One line when the limit starts to hold PADIs back and one when it ends
    // (twice if the flood paused for a second on a busy machine).
    const auto starts = log.Matching("<WARN>  PppoeAdmitPADI(): more than 1000 PADIs a second - PADIs held back\n");
    EXPECT_GE(starts.size(), 1u);
    EXPECT_NE(log.WaitFor("PppoeAdmitPADI(): PADIs no longer held back (", 3000), -1);
    usleep(1200000);
    EXPECT_EQ(log.Matching("PppoeAdmitPADI(): PADIs no longer held back (").size(), starts.size());
}

TEST_F(SwarmOnSegment, TerminalsConnectAgainAfterTheAdapterIsDeletedAndCreatedAgain) {
    // The interface goes away for longer than the keepalive time-out (the
    // gateway ends every session meanwhile) and comes back with the same
    // name: the library opens it again and the terminals connect again.
    testsupport::LogCapture log;
    plat::ChildProcess swarm;
    ASSERT_TRUE(Spawn("--terminals 4 --mode type --rate 10 --duration 16 --reconnect", &swarm));
    ASSERT_TRUE(WaitForLinks(4, 20000));
    usleep(1000000);
    ASSERT_TRUE(veth_.Remove());
    ASSERT_NE(log.WaitFor("<WARN>  Closing device due to removal/failure: " + veth_.nearName() + "\n", 3000), -1);
    (void)testsupport::WaitUntil([&] { return gateway_.linksDown() >= 4; }, 12000);
    ASSERT_EQ(gateway_.linksDown(), 4) << "the keepalive time-out ends every session";
    EXPECT_NE(log.WaitFor("<ERROR> CheckKeepalive(): Disconnecting channel", 0), -1);
    usleep(1000000);
    std::string error;
    ASSERT_TRUE(veth_.Create(&error)) << error;
    const size_t back = log.Size();
    EXPECT_NE(log.WaitFor("OpenDeviceAuto(): successfully opened device: '" + veth_.nearName() + "'", 3000, back), -1);
    EXPECT_TRUE(WaitForLinks(8, 10000)) << "each terminal's link came up a second time";
    const long echoedBack = gateway_.bytesEchoed();
    RunResult r = Collect(swarm, 60000);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(r.Number("connected"), 4) << r.output;
    EXPECT_EQ(r.Number("ended"), 0) << "every terminal found the gateway again\n" << r.output;
    EXPECT_EQ(r.Number("reconnects"), 4) << r.output;
    EXPECT_EQ(r.Number("lost"), 0) << r.output;
    EXPECT_EQ(r.Number("corrupt"), 0) << r.output;
    EXPECT_EQ(r.Number("unexpected"), 0) << r.output;
    EXPECT_GT(gateway_.bytesEchoed(), echoedBack) << "the terminals type on after the return";
}

TEST(QuayswarmArguments, HelpPrintsTheUsage) {
    RunResult r = RunHere("--help");
    EXPECT_EQ(r.exitCode, 0u);
    for (const char* text : {"Usage: quayswarm", "--terminals", "--mode", "--rate", "--duration", "--service",
                             "--mac-base", "--machine", "--flood", "--reconnect", "Exit status"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text;
}

TEST(QuayswarmArguments, BadArgumentsAreOneNamedLineAndExitWith64) {
    struct Case {
        const char* args;
        const char* message;
        uint32_t exitCode;
    };
    const Case cases[] = {
        {"--terminals 0 eth9", "--terminals must be a number from 1 to 255, not '0'", 64},
        {"--terminals 256 eth9", "--terminals must be a number from 1 to 255, not '256'", 64},
        {"--terminals=12x eth9", "--terminals must be a number from 1 to 255, not '12x'", 64},
        {"--mode fast eth9", "--mode must be idle, type or stream, not 'fast'", 64},
        {"--rate 0 eth9", "--rate must be bytes a second", 64},
        {"--duration -1 eth9", "--duration must be seconds", 64},
        {"--mac-base 01:00:00:00:00:00 eth9", "--mac-base must be a unicast address", 64},
        {"--mac-base 02:00:00:00:00 eth9", "--mac-base is not a MAC address", 64},
        {"--gateway nonsense eth9", "--gateway is not a MAC address", 64},
        {"--churn 0 eth9", "--churn must be seconds from 0.01 to 86400, not '0'", 64},
        {"--flood 0 eth9", "--flood must be PADIs a second from 1 to 10000000, not '0'", 64},
        {"--flood lots eth9", "--flood must be PADIs a second from 1 to 10000000, not 'lots'", 64},
        {"--bogus eth9", "unknown option --bogus (try --help)", 64},
        {"--bogus", "unknown option --bogus (try --help)", 64},
        {"--bogus=1 eth9", "unknown option --bogus (try --help)", 64},
        {"eth9 eth8", "one interface only", 64},
        {"--terminals 2", "no interface given", 64},
        {"--rate", "option --rate needs a value", 64},
        {"no-such-interface0", "cannot open no-such-interface0: no such interface", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = RunHere(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line: " << r.output;
    }
}

}  // namespace
