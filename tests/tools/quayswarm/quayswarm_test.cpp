// quayswarm against the protocol library: the library is the gateway in this
// process on the near end of a veth pair, echoing every terminal's bytes;
// quayswarm runs on the far end as the radio modules. Its results are read
// from its --machine line and checked against what the gateway saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/wait.h"
#include "support/echogateway.h"
#include "support/require.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "support/veth.h"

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

class SwarmOnSegment : public testing::Test {
  protected:
    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(veth_.Create(&error)) << error;
        ASSERT_TRUE(gateway_.Start(veth_.nearName(), store_.path(), &error)) << error;
    }
    void TearDown() override {
        gateway_.Stop();
        unsetenv("TWQUAY_REGISTRY");
    }

    RunResult Swarm(const std::string& args, int timeoutMs = 60000) {
        plat::ChildProcess child;
        if (!veth_.SpawnInFar(std::string("\"") + QUAYSWARM_PATH + "\" --machine " + args + " " + veth_.farName(),
                              &child)) {
            RunResult r;
            r.exitCode = 999;
            return r;
        }
        return Collect(child, timeoutMs);
    }

    testsupport::VethPair veth_;
    testsupport::TempDir store_;
    testsupport::EchoGateway gateway_;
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

TEST(QuayswarmArguments, HelpPrintsTheUsage) {
    RunResult r = RunHere("--help");
    EXPECT_EQ(r.exitCode, 0u);
    for (const char* text : {"Usage: quayswarm", "--terminals", "--mode", "--rate", "--duration", "--service",
                             "--mac-base", "--machine", "Exit status"})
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
