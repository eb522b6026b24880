// quaystat against the running service: twquaysrvc -a on the near end of a
// veth pair, terminals played by quayterm and quayswarm on the far end, and
// quaystat's table, JSON and Prometheus output read back with Python's json
// module and the Prometheus client library's parser (readstat.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "service/bridge.h"
#include "statusrecord.h"
#include "support/streams.h"

namespace {

using testsupport::BridgeTest;
using testsupport::MacText;
using testsupport::Terminal;
using testsupport::WaitUntil;

// The record is written once a second at most: reading it (a quaystat run)
// more often than this finds nothing new.
constexpr uint32_t kRecordLookMs = 250;

// key=value lines into a map.
std::map<std::string, std::string> Values(const std::string& text) {
    // Splits each line at its last '=', so a Prometheus key keeps its label set whole. For
    // example, twquay_sessions{state="connected"}=1 gives the key
    // twquay_sessions{state="connected"} and the value 1. Lines without '=' are skipped, and a
    // repeated key keeps its last value.
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.rfind('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

long Number(const std::map<std::string, std::string>& v, const std::string& key) {
    auto it = v.find(key);
    // A missing key or a JSON null both read as -1, so checks such as "> 0" or "== 3" simply fail
    // until the value appears. Text that is not a number makes std::stol throw.
    return it == v.end() || it->second == "null" ? -1 : std::stol(it->second);
}

std::string Text(const std::map<std::string, std::string>& v, const std::string& key) {
    auto it = v.find(key);
    return it == v.end() ? "<none>" : it->second;
}

// The comm name of each thread of process `pid`.
std::multiset<std::string> ThreadNames(int pid) {
    std::multiset<std::string> names;
    std::error_code ec;
    // The error_code overload keeps a vanished process from throwing: the loop then runs zero
    // times and the set comes back empty. A multiset keeps duplicate thread names, so callers can
    // demand a count of exactly one.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread that ends between the listing and the read yields no line and is left out.
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

bool Running(const std::map<std::string, std::string>& v) {
    return Text(v, "service.state") == "running";
}

class Quaystat : public BridgeTest {
  protected:
    // quaystat with `args`: exit code and standard output (and error).
    testsupport::RunResult Run(const std::string& args) {
        return testsupport::RunToEnd(std::string("\"") + QUAYSTAT_PATH + "\" " + args, 10000);
    }
    // quaystat's output in `format` ("json" or "prometheus") through readstat.py.
    testsupport::RunResult Read(const std::string& format) {
        // The whole pipeline runs under /bin/sh, with both paths in single quotes inside the
        // double quotes. 2>&1 hands quaystat's errors to readstat.py too. The exit code is the
        // pipeline's, which is readstat.py's.
        std::string cmd = std::string("/bin/sh -c \"'") + QUAYSTAT_PATH + "' --" + format +
                          " 2>&1 | /usr/bin/python3 '" + READSTAT_PATH + "' " + format + "\"";
        return testsupport::RunToEnd(cmd, 10000);
    }
    std::map<std::string, std::string> Json() {
        testsupport::RunResult r = Read("json");
        // EXPECT rather than ASSERT, so a failed read still returns a map and JsonUntil keeps
        // polling.
        EXPECT_EQ(r.code, 0u) << r.out;
        return Values(r.out);
    }
    // The JSON until `done` holds for it, or ms pass; the last one read.
    template <typename Done>
    std::map<std::string, std::string> JsonUntil(Done done, int ms) {
        std::map<std::string, std::string> v;
        (void)WaitUntil([&] { return done(v = Json()); }, static_cast<uint32_t>(ms), kRecordLookMs);
        return v;
    }
    int ServicePid() { return service_.process.pid(); }
};

TEST_F(Quaystat, ListsEveryTerminalWithItsChannelAChildThatLivesAndGrowingByteCounts) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}, {"IdleTimeout", "600"}});
    ASSERT_TRUE(StartService());
    // Three radio modules of the 02-5C-19 block (EMC 2921), typing.
    plat::ChildProcess swarm;
    // quayswarm counts up from --mac-base, giving the three MACs ending :01, :02 and :03 that are
    // checked below.
    ASSERT_TRUE(veth_.SpawnInFar(
        std::string("\"") + QUAYSWARM_PATH +
            "\" --terminals 3 --mode type --rate 20 --duration 12 --mac-base 02:5C:19:C0:00:01 " + veth_.farName(),
        &swarm));
    // All three sessions must be listed with bytes from the terminal. A session not yet listed
    // reads -1 and fails the check.
    auto threeTyping = [](const std::map<std::string, std::string>& v) {
        if (Number(v, "sessions.count") != 3) return false;
        for (int i = 0; i < 3; ++i) {
            if (Number(v, "sessions." + std::to_string(i) + ".bytes_from_terminal") <= 0) return false;
        }
        return true;
    };
    std::map<std::string, std::string> first = JsonUntil(threeTyping, 10000);
    ASSERT_TRUE(threeTyping(first)) << "three sessions with traffic";
    std::set<std::string> macs;
    std::set<long> channels;
    for (int i = 0; i < 3; ++i) {
        std::string s = "sessions." + std::to_string(i) + ".";
        // Failures inside the loop are tagged with the session's MAC.
        SCOPED_TRACE(Text(first, s + "mac"));
        macs.insert(Text(first, s + "mac"));
        channels.insert(Number(first, s + "channel"));
        EXPECT_EQ(Text(first, s + "state"), "connected");
        EXPECT_EQ(Text(first, s + "program"), "/bin/cat");
        // The child must be a live process whose comm is "cat", the Application set in the
        // profile.
        long pid = Number(first, s + "child_pid");
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(testsupport::ProcessAlive(static_cast<int>(pid)));
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_EQ(name, "cat");
        // The DECT number as the applet computes it: the low 20 bits.
        std::string mac = Text(first, s + "mac");
        // The five hex digits at offsets 10, 12-13 and 15-16 are the low nibble of the fourth byte
        // plus the last two bytes. For 02:5C:19:C0:00:01 that is "0"+"00"+"01", which is 0x00001,
        // or 1.
        EXPECT_EQ(Number(first, s + "dect"),
                  std::stol(mac.substr(10, 1) + mac.substr(12, 2) + mac.substr(15, 2), nullptr, 16));
        EXPECT_EQ(Number(first, s + "emc"), 2921);
    }
    EXPECT_EQ(macs, (std::set<std::string>{"02:5C:19:C0:00:01", "02:5C:19:C0:00:02", "02:5C:19:C0:00:03"}));
    // The set size is three only when every session has a channel of its own.
    EXPECT_EQ(channels.size(), 3u) << "a channel each";
    for (long ch : channels) EXPECT_TRUE(ch >= 0 && ch <= 254) << ch;

    // Byte counts grow while the terminals type; cat echoes each byte.
    auto key = [&](const std::map<std::string, std::string>& v, const std::string& mac, const std::string& field) {
        for (int i = 0; i < 3; ++i) {
            std::string s = "sessions." + std::to_string(i) + ".";
            if (Text(v, s + "mac") == mac) return Number(v, s + field);
        }
        return -1L;
    };
    // Both directions must grow past the first read for every MAC. A MAC missing from the later
    // read gives -1 and keeps the wait going.
    std::map<std::string, std::string> later = JsonUntil(
        [&](const std::map<std::string, std::string>& v) {
            for (const std::string& mac : macs) {
                if (key(v, mac, "bytes_from_terminal") <= key(first, mac, "bytes_from_terminal") ||
                    key(v, mac, "bytes_to_terminal") <= key(first, mac, "bytes_to_terminal"))
                    return false;
            }
            return true;
        },
        8000);
    for (const std::string& mac : macs) {
        SCOPED_TRACE(mac);
        EXPECT_GT(key(later, mac, "bytes_from_terminal"), key(first, mac, "bytes_from_terminal"));
        EXPECT_GT(key(later, mac, "bytes_to_terminal"), key(first, mac, "bytes_to_terminal"));
    }

    // The table shows the same rows.
    testsupport::RunResult table = Run("");
    EXPECT_EQ(table.code, 0u);
    for (const std::string& mac : macs) EXPECT_NE(table.out.find(mac), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("connected"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Service: running (application mode)"), std::string::npos) << table.out;
    // The swarm runs for 12 s, and the test waits for it so no swarm outlives the test.
    testsupport::CollectToEnd(swarm, 30000);
}

TEST_F(Quaystat, ATerminalThatLeavesTurnsAwayAndKeepsItsChild) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}, {"IdleTimeout", "600"}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("ping"));
    ASSERT_EQ(t.Read(4, 5000), "ping");
    const std::string mac = MacText(veth_.farMac(), ':');
    auto state = [&](const char* want) {
        // want is copied into the inner lambda because the outer call's parameter is gone once it
        // returns. The predicate also requires the 4 echoed bytes of "ping".
        return [&, want](const std::map<std::string, std::string>& v) {
            return Text(v, "sessions.0.mac") == mac && Text(v, "sessions.0.state") == want &&
                   Number(v, "sessions.0.bytes_to_terminal") == 4;
        };
    };
    std::map<std::string, std::string> v = JsonUntil(state("connected"), 5000);
    ASSERT_TRUE(state("connected")(v)) << Text(v, "sessions.0.state");
    EXPECT_EQ(Number(v, "sessions.0.bytes_from_terminal"), 4);
    long child = Number(v, "sessions.0.child_pid");

    // After the hang-up the row must turn "away", with the same child pid still alive.
    ASSERT_TRUE(t.HangUp(10000));
    v = JsonUntil(state("away"), 5000);
    EXPECT_EQ(Text(v, "sessions.0.state"), "away");
    EXPECT_EQ(Number(v, "sessions.0.child_pid"), child) << "the child waits for the terminal";
    EXPECT_TRUE(testsupport::ProcessAlive(static_cast<int>(child)));
    testsupport::RunResult table = Run("");
    EXPECT_NE(table.out.find(mac), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("away"), std::string::npos) << table.out;
}

TEST_F(Quaystat, CountersMoveWithTrafficAndADiscoveryPadiIsReceivedAndAnswered) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    ASSERT_TRUE(StartService());
    std::map<std::string, std::string> before = JsonUntil(Running, 5000);
    // ASSERT because every later counter check assumes discovery starts from zero.
    ASSERT_EQ(Number(before, "counters.padi_received"), 0) << "nothing on the segment yet";
    EXPECT_EQ(Text(before, "adapters.0.name"), veth_.nearName());
    EXPECT_EQ(Number(before, "service.pid"), ServicePid());

    std::string out;
    // pppoe-discovery sends PADIs from the far end, and its output must name the access
    // concentrator that answered.
    ASSERT_EQ(veth_.RunInFar("pppoe-discovery -I " + veth_.farName() + " -S QUAY_SERVICE -U -t 1 -a 3", &out), 0)
        << out;
    ASSERT_NE(out.find("Tarnwick_AC"), std::string::npos) << out;
    std::map<std::string, std::string> after = JsonUntil(
        [](const std::map<std::string, std::string>& v) { return Number(v, "counters.padi_answered") >= 1; }, 5000);
    EXPECT_EQ(Number(after, "counters.padi_received"), 1);
    EXPECT_EQ(Number(after, "counters.padi_answered"), 1);
    EXPECT_EQ(Number(after, "counters.padi_refused"), 0);
    EXPECT_EQ(Number(after, "counters.peers_recorded"), 1) << "the new peer went into the access list";

    // A terminal's session: PADR answered, a session up, frames both ways;
    // its end: a session down.
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("abc"));
    ASSERT_EQ(t.Read(3, 5000), "abc");
    ASSERT_TRUE(t.HangUp(10000));
    std::map<std::string, std::string> end = JsonUntil(
        [](const std::map<std::string, std::string>& v) { return Number(v, "counters.sessions_down") >= 1; }, 5000);
    EXPECT_EQ(Number(end, "counters.padr_received"), 1);
    EXPECT_EQ(Number(end, "counters.padr_answered"), 1);
    EXPECT_EQ(Number(end, "counters.sessions_up"), 1);
    EXPECT_EQ(Number(end, "counters.sessions_down"), 1);
    // Either end may send the PADT that ends the session, so only their sum is checked.
    EXPECT_GE(Number(end, "counters.padt_received") + Number(end, "counters.padt_sent"), 1);
    // The session's PADR, data and teardown all happened after `after` was read, so both frame
    // counts must have grown by more than three.
    EXPECT_GT(Number(end, "counters.frames_received"), Number(after, "counters.frames_received") + 3);
    EXPECT_GT(Number(end, "counters.frames_sent"), Number(after, "counters.frames_sent") + 3);
    EXPECT_GT(Number(end, "counters.pool_bytes_peak"), 0);
    EXPECT_GE(Number(end, "counters.pool_bytes_peak"), Number(end, "counters.pool_bytes_in_use"));
}

TEST_F(Quaystat, PrometheusOutputParsesWithTheClientLibraryAndNamesOnlyTwquayMetrics) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("12345"));
    ASSERT_EQ(t.Read(5, 5000), "12345");
    const std::string mac = MacText(veth_.farMac(), ':');
    // The key matches what Values makes of a Prometheus line: metric name plus label set, with
    // labels in the order quaystat writes them.
    const std::string to = "twquay_terminal_bytes_total{direction=\"to_terminal\",mac=\"" + mac + "\"}";
    std::map<std::string, std::string> v;
    testsupport::RunResult r;
    auto counted = [&] {
        r = Read("prometheus");
        v = Values(r.out);
        // Polling stops early when readstat.py fails, so the ASSERT below reports its output
        // instead of a timeout.
        return r.code != 0 || Text(v, to) == "5";
    };
    (void)WaitUntil(counted, 5000, kRecordLookMs);
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(Text(v, to), "5");
    EXPECT_EQ(Text(v, "twquay_terminal_bytes_total{direction=\"from_terminal\",mac=\"" + mac + "\"}"), "5");
    EXPECT_EQ(Text(v, "twquay_sessions{state=\"connected\"}"), "1");
    EXPECT_EQ(Text(v, "twquay_sessions{state=\"away\"}"), "0");
    EXPECT_EQ(Text(v, "twquay_padr_total{adapter=\"" + veth_.nearName() + "\",result=\"answered\"}"), "1");
    EXPECT_EQ(Text(v, "twquay_service_info{mode=\"application\",state=\"running\"}"), "1");
    // rfind with position 0 is a starts-with test. On empty output this loop checks nothing, hence
    // the parser checks that follow.
    for (const auto& [name, value] : v) EXPECT_EQ(name.rfind("twquay_", 0), 0u) << name;

    // The parser is strict enough to refuse what is not the format (the
    // check above would pass on nothing at all otherwise).
    testsupport::RunResult bad = testsupport::RunToEnd(
        std::string("/bin/sh -c \"echo 'node_load1{ 1' | /usr/bin/python3 '") + READSTAT_PATH + "' prometheus\"",
        10000);
    EXPECT_NE(bad.code, 0u);
    testsupport::RunResult foreign = testsupport::RunToEnd(
        std::string("/bin/sh -c \"echo 'node_load1 1' | /usr/bin/python3 '") + READSTAT_PATH + "' prometheus\"", 10000);
    // A well-formed line whose name lacks the twquay_ prefix must give exit code 3 specifically.
    EXPECT_EQ(foreign.code, 3u) << "a metric not named twquay_ is refused";
}

TEST_F(Quaystat, TheRecordIsTheAdministratorsAndGoesWithTheService) {
    ASSERT_TRUE(StartService());
    const std::string path = dir_ / "run/twquaysrvc.status";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving the permission, setuid, setgid and
    // sticky bits. Only owner read/write may remain.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(StopService(15000), 0);
    // stat fails once the file is gone. Without a record, quaystat must then exit 1 and name the
    // run directory.
    EXPECT_NE(stat(path.c_str(), &st), 0) << "removed at the stop";
    testsupport::RunResult r = Run("");
    EXPECT_EQ(r.code, 1u);
    EXPECT_NE(r.out.find("no service publishes its state in " + (dir_ / "run")), std::string::npos) << r.out;
}

TEST_F(Quaystat, ThreadsCarryTheirRolesAndTheirChannel) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("x"));
    ASSERT_EQ(t.Read(1, 5000), "x");
    std::map<std::string, std::string> v =
        JsonUntil([](const std::map<std::string, std::string>& j) { return Number(j, "sessions.count") == 1; }, 5000);
    long channel = Number(v, "sessions.0.channel");
    ASSERT_GE(channel, 0);
    // A channel of 7, for example, gives " ch7", so the expected names are "session ch7",
    // "dect2pipe ch7" and "pipe2dect ch7".
    const std::string ch = " ch" + std::to_string(channel);
    std::multiset<std::string> names;
    auto named = [&] {
        names = ThreadNames(ServicePid());
        return names.count("pipe2dect" + ch) == 1 && names.count("dect2pipe" + ch) == 1;
    };
    (void)WaitUntil(named, 3000);
    std::string all;
    for (const std::string& n : names) all += "[" + n + "] ";
    for (const std::string& want : {std::string("quay-protocol"), std::string("quay-recorder"),
                                    std::string("quay-status"), "session" + ch, "dect2pipe" + ch, "pipe2dect" + ch}) {
        EXPECT_EQ(names.count(want), 1u) << want << " among " << all;
    }
}

TEST_F(Quaystat, WatchRefreshesTheTableUntilInterrupted) {
    ASSERT_TRUE(StartService());
    testsupport::ChildIo watch;
    // Refresh every 0.2 s. Three draws should take well under the 5 s allowed below.
    ASSERT_EQ(watch.Start(std::string("\"") + QUAYSTAT_PATH + "\" --watch 0.2"), 0u);
    // Each refresh homes the cursor and draws the table again.
    uint32_t start = plat::GetTickCount();
    // Counts the occurrences of the table heading in everything read so far. Searching from at+1
    // finds each occurrence once.
    auto draws = [&] {
        size_t n = 0;
        for (size_t at = watch.out.data.find("Gateway counters"); at != std::string::npos;
             at = watch.out.data.find("Gateway counters", at + 1))
            ++n;
        return n;
    };
    while (draws() < 3 && plat::TickElapsed(plat::GetTickCount(), start) < 5000) watch.out.ReadOnce(1000);
    EXPECT_GE(draws(), 3u) << watch.out.data;
    // ESC [ H is the ANSI cursor-home sequence written before each redraw.
    EXPECT_NE(watch.out.data.find("\x1b[H"), std::string::npos);
    // An interrupt must end --watch with exit code 0.
    ASSERT_EQ(kill(watch.child.process.pid(), SIGINT), 0);
    EXPECT_EQ(watch.WaitExit(5000), 0);
}

// Without a service: no record, or one whose service has died.
class QuaystatAlone : public testing::Test {
  protected:
    // Points quaystat at the test's own empty run directory, which the expected messages name. The
    // overwrite flag 1 replaces any inherited value, and TearDown removes it again so it does not
    // leak into other tests.
    void SetUp() override { setenv("TWQUAY_RUNDIR", (dir_ / "run").c_str(), 1); }
    void TearDown() override { unsetenv("TWQUAY_RUNDIR"); }
    testsupport::RunResult Run(const std::string& args) {
        return testsupport::RunToEnd(std::string("\"") + QUAYSTAT_PATH + "\" " + args, 10000);
    }
    testsupport::TempDir dir_;
};

TEST_F(QuaystatAlone, WithoutAServiceEveryOutputExits1NamingTheRunDirectory) {
    // The table, JSON and Prometheus outputs must all fail the same way when no record exists.
    for (const char* args : {"", "--json", "--prometheus"}) {
        SCOPED_TRACE(args);
        testsupport::RunResult r = Run(args);
        EXPECT_EQ(r.code, 1u);
        EXPECT_NE(r.out.find("quaystat: no service publishes its state in " + (dir_ / "run")), std::string::npos)
            << r.out;
    }
    // A record left by a service that has ended is no service either.
    ASSERT_EQ(plat::MakeDirectories(dir_ / "run", 0755), 0u);
    plat::ChildProcess gone;
    // /bin/true has ended once the wait returns, so its pid names a process that is gone.
    ASSERT_EQ(plat::CreateChildWithPipes("/bin/true", "", &gone), 0u);
    ASSERT_EQ(plat::WaitForSingle(gone.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    twquay::StatusRecord left;
    left.state = "running";
    left.mode = "service";
    left.pid = gone.process.pid();
    left.pidStart = 12345;
    // The record claims a running service, so only the liveness check on its pid can tell quaystat
    // that the service has ended.
    ASSERT_EQ(twquay::WriteStatusRecord(dir_ / "run/twquaysrvc.status", twquay::FormatStatusRecord(left)), 0);
    testsupport::RunResult r = Run("--json");
    EXPECT_EQ(r.code, 1u);
    EXPECT_NE(r.out.find("which has ended"), std::string::npos) << r.out;
}

TEST_F(QuaystatAlone, BadArgumentsExit2AndHelpExits0) {
    struct Case {
        const char* args;
        uint32_t code;
        const char* says;
    };
    const Case kCases[] = {
        {"--help", 0, "Usage: quaystat"},
        {"-h", 0, "docs/quaystat.md"},
        {"--bogus", 2, "unknown option '--bogus'"},
        {"extra", 2, "unexpected argument 'extra'"},
        {"--json --prometheus", 2, "cannot be combined"},
        {"--watch --json", 2, "cannot be combined"},
        {"--json --watch", 2, "--watch shows the table only"},
        {"--watch 0", 2, "--watch wants a number of seconds above 0, not '0'"},
        {"--watch=abc", 2, "not 'abc'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        testsupport::RunResult r = Run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

}  // namespace
