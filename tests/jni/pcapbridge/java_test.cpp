// libpcapbridge.so in a real JVM: the Java test program (java/PcapBridgeTest)
// runs under `java -Xcheck:jni` on a veth pair, and this test is its peer on
// the far end. The JVM's checked JNI reports every misuse (a call with an
// exception pending, an unchecked exception, a local frame overflowed, a bad
// array release) as a warning; any such line fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/process.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"

namespace {

using testsupport::Mac;

// The ethertype of the test frames; Receive at the far end skips every frame of any other type.
constexpr int kTestEthertype = 0x88B5;

// Writes lower-case hex, two digits per byte with the high nibble first: bytes {0x0A, 0xFF} give
// "0aff". Names and MACs cross the line protocol to the JVM in this form, so bytes that are not
// ASCII arrive unchanged.
std::string Hex(const void* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
    }
    return out;
}
std::string Hex(const std::string& s) {
    return Hex(s.data(), s.size());
}
std::string Hex(const Mac& m) {
    return Hex(m.data(), m.size());
}

// The reverse of Hex: it reads pairs of hex digits and drops a trailing odd digit, so "0af" gives
// {0x0a}.
std::vector<uint8_t> Unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One argument of a command line split by the Microsoft C runtime rules.
std::string Quote(const std::string& arg) {
    return "\"" + arg + "\"";
}

// A JVM running the Java test program, with its requests answered here.
class JavaRun {
  public:
    using Answer = std::function<std::string(const std::string& request)>;

    // A JVM that is still running when the run object goes, as after a timeout or a failed
    // assertion, is terminated here. One whose wait descriptor is already signalled has ended and
    // is left alone.
    ~JavaRun() {
        if (child_.process.valid() && !plat::IsSignalled(child_.process.WaitFd())) {
            child_.process.Terminate(1);
        }
    }

    // Runs `java -Xcheck:jni` with `args` to its end; its exit code, or -1
    // when it did not start or ran over timeoutMs (it is killed then).
    int Run(const std::vector<std::string>& env, const std::vector<std::string>& args, const Answer& answer,
            uint32_t timeoutMs) {
        // Starting the line with env lets the variable assignments come before the java path on a
        // single command line.
        std::string command = "env";
        // When the build names a sanitizer runtime, it is preloaded into the JVM process, which
        // loads the bridge library.
        if (SANITIZER_RUNTIME[0] != '\0') {
            // The JVM catches its own SIGSEGVs and leaks by design.
            command += " " + Quote(std::string("LD_PRELOAD=") + SANITIZER_RUNTIME) +
                       " ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
        }
        for (const std::string& e : env) command += " " + Quote(e);
        command +=
            " " + Quote(JAVA_PATH) + " -Xcheck:jni " + Quote(std::string("-Djava.library.path=") + PCAPBRIDGE_DIR);
        for (const std::string& a : args) command += " " + Quote(a);
        if (plat::CreateChildWithPipes(command, "", &child_) != 0) {
            output_ = "cannot start: " + command;
            return -1;
        }
        // One deadline covers the whole run, and each wait is given only the time left, so a
        // stream of short reads cannot stretch it.
        const uint32_t start = plat::GetTickCount();
        std::string pending;
        char buf[65536];
        for (;;) {
            uint32_t waited = plat::TickElapsed(plat::GetTickCount(), start);
            // waited < timeoutMs is checked first, so timeoutMs - waited cannot wrap round to a
            // huge wait.
            if (waited >= timeoutMs ||
                plat::WaitForSingle(child_.stdoutRead.get(), timeoutMs - waited) != plat::WAIT_OBJECT_0) {
                output_ += "\n[test: the JVM ran over its time and was killed]\n";
                child_.process.Terminate(1);
                return -1;
            }
            size_t got = 0;
            // A read that fails, as at the end of the JVM's output, ends the loop.
            if (plat::PipeRead(child_.stdoutRead.get(), buf, sizeof buf, &got) != 0) break;
            pending.append(buf, got);
            // Output is split into whole lines; a partial line stays in pending until its newline
            // arrives.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // A line that starts with "@@" is a request. The rest of it goes to answer, and
                // the reply goes back on the JVM's stdin with a newline: "@@recv 500" is answered
                // with "frame …" or "none". Requests are kept out of output_.
                if (line.rfind("@@", 0) == 0) {
                    std::string reply = answer(line.substr(2)) + "\n";
                    size_t written = 0;
                    (void)plat::PipeWrite(child_.stdinWrite.get(), reply.data(), reply.size(), &written);
                } else {
                    output_ += line + "\n";
                }
            }
        }
        // A last line without a newline is still kept for output() and Problems.
        output_ += pending;
        // Closing stdin gives the JVM end of file on its request channel before the wait of up to
        // ten seconds for it to exit.
        child_.stdinWrite.reset();
        (void)plat::WaitForSingle(child_.process.WaitFd(), 10000);
        return static_cast<int>(child_.process.ExitCode());
    }

    // Everything the JVM printed but its requests.
    const std::string& output() const { return output_; }

    // Lines that show a JNI misuse, a crash or a sanitizer report.
    std::vector<std::string> Problems() const {
        // A line is reported once, even when it carries several signs. "Exception in" matches the
        // line printed for an uncaught Java exception.
        static const char* const kSigns[] = {
            "WARNING", "FATAL", "fatal error", "FAIL:", "AddressSanitizer", "runtime error", "Exception in"};
        std::vector<std::string> found;
        size_t from = 0;
        while (from < output_.size()) {
            size_t end = output_.find('\n', from);
            if (end == std::string::npos) end = output_.size();
            std::string line = output_.substr(from, end - from);
            for (const char* sign : kSigns) {
                if (line.find(sign) != std::string::npos) {
                    found.push_back(line);
                    break;
                }
            }
            from = end + 1;
        }
        return found;
    }

  private:
    plat::ChildProcess child_;
    std::string output_;
};

// The segment: the veth pair whose far end is the peer, plus plain veth pairs
// inside the test's namespace, so that findalldevs has many adapters to
// report: down ones, and one up pair whose names are not ASCII (one is not
// even UTF-8).
class PcapBridgeJava : public testing::Test {
  protected:
    // Twelve pairs give twenty-four more adapters, all left down.
    static constexpr int kPlainPairs = 12;

    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(veth_.Create(&error)) << error;
        // The pid in the names keeps concurrent runs apart. "qj" plus at most seven digits plus
        // "a11" is 12 bytes, within the kernel's 15-byte limit on interface names.
        const std::string tag = "qj" + std::to_string(getpid() % 10000000);
        for (int i = 0; i < kPlainPairs; ++i) {
            std::string a = tag + "a" + std::to_string(i), b = tag + "b" + std::to_string(i);
            ASSERT_EQ(testsupport::RunCommand("ip link add " + a + " type veth peer name " + b), 0);
            // Only the first end of each pair is kept for TearDown, since deleting one end of a
            // veth pair removes both.
            pairs_.push_back(a);
            plain_.push_back(a);
            plain_.push_back(b);
        }
        odd_ = {tag + "\xC3\xA9", tag + "\xFF"};
        // Fixed addresses, so that Setup can report each odd name with the MAC the Java side
        // should find for it.
        oddMac_ = {Mac{0x02, 0x52, 0, 0, 0, 1}, Mac{0x02, 0x52, 0, 0, 0, 2}};
        ASSERT_EQ(testsupport::RunCommand("ip link add " + Quote(odd_[0]) +
                                          " address 02:52:00:00:00:01 type veth peer name " + Quote(odd_[1]) +
                                          " address 02:52:00:00:00:02"),
                  0);
        pairs_.push_back(odd_[0]);
        // Quiet ends: no IPv6 chatter on what the test reads.
        for (const std::string& name : {veth_.nearName(), odd_[0], odd_[1]}) {
            // The near end and the odd pair live in this namespace and are set through /proc. The
            // far end is in the peer's namespace, so its sysctl runs there.
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6") << "1";
        }
        veth_.RunInFar("sysctl -qw net.ipv6.conf." + veth_.farName() + ".disable_ipv6=1");
        for (const std::string& name : odd_) {
            ASSERT_EQ(testsupport::RunCommand("ip link set " + Quote(name) + " up"), 0);
        }
        veth_.Receive(buf_, sizeof buf_, 0);  // whatever came before
    }

    void TearDown() override {
        // Only the first end of each pair is deleted, and failures are ignored, so a pair that is
        // already gone does not fail the teardown.
        for (const std::string& a : pairs_) testsupport::RunCommand("ip link del " + Quote(a));
    }

    // The reply to "setup" is space-separated key=value fields with names and MACs in hex, written
    // as name:mac for the veth ends and the odd pair. "down=" carries the first plain adapter, and
    // every other plain adapter goes as a further "extra=".
    std::string Setup() const {
        std::string s = "near=" + Hex(veth_.nearName()) + ":" + Hex(veth_.nearMac()) + " far=" + Hex(veth_.farName()) +
                        ":" + Hex(veth_.farMac()) + " down=" + Hex(plain_[0]);
        for (size_t i = 1; i < plain_.size(); ++i) s += " extra=" + Hex(plain_[i]);
        for (size_t i = 0; i < odd_.size(); ++i) s += " extra=" + Hex(odd_[i]) + ":" + Hex(oddMac_[i]);
        return s + " debugfile=" + Hex(debugFile_);
    }

    // The reply to "devices": the platform's own device list as name,description pairs in hex,
    // with "-" for a device that has no description, so the Java side can compare its own listing
    // with it. A listing failure gives an empty reply.
    static std::string Devices() {
        std::vector<plat::CaptureDevice> devices;
        std::string error;
        if (plat::CaptureListDevices(&devices, &error) != 0) return "";
        std::string s;
        for (const auto& d : devices) {
            if (!s.empty()) s += " ";
            s += Hex(d.name) + "," + (d.hasDescription ? Hex(d.description) : "-");
        }
        return s;
    }

    // The first test frame at the far end within timeoutMs.
    std::string Receive(int timeoutMs) {
        const uint32_t start = plat::GetTickCount();
        for (;;) {
            int waited = static_cast<int>(plat::TickElapsed(plat::GetTickCount(), start));
            if (waited >= timeoutMs) return "none";
            int n = veth_.Receive(buf_, sizeof buf_, timeoutMs - waited);
            if (n < 0) return "none";
            if (n >= 14 && buf_[12] == (kTestEthertype >> 8) && buf_[13] == (kTestEthertype & 0xFF)) {
                return "frame " + Hex(buf_, static_cast<size_t>(n));
            }
        }
    }

    std::string Answer(const std::string& request) {
        if (request == "setup") return Setup();
        if (request == "devices") return Devices();
        if (request.rfind("send ", 0) == 0) {
            std::vector<uint8_t> frame = Unhex(request.substr(5));
            return veth_.Send(frame.data(), frame.size()) ? "ok" : "failed";
        }
        if (request.rfind("recv ", 0) == 0) return Receive(std::stoi(request.substr(5)));
        // Reads until 200 ms pass with no frame, so frames left over from one check cannot reach
        // the next.
        if (request == "drain") {
            while (veth_.Receive(buf_, sizeof buf_, 200) >= 0) {
            }
            return "ok";
        }
        // An unknown request still gets an empty reply line, so the JVM is not left waiting on its
        // stdin.
        ADD_FAILURE() << "unknown request " << request;
        return "";
    }

    // Each JVM run gets five minutes. The debug output variable names the same file that Setup
    // passes as "debugfile".
    int RunJava(const std::vector<std::string>& args, JavaRun* run) {
        return run->Run(
            {"TWQUAY_DEBUG_OUTPUT=" + debugFile_}, args, [this](const std::string& r) { return Answer(r); }, 300000);
    }

    testsupport::VethPair veth_;
    testsupport::TempDir dir_;
    // Initialised after dir_ because members are set up in declaration order.
    std::string debugFile_ = dir_ / "debug.log";
    std::vector<std::string> pairs_, plain_, odd_;
    std::vector<Mac> oddMac_;
    uint8_t buf_[2048];
};

// The "checks " summary must be printed, so a run that exits 0 without doing its checks does not
// pass.
TEST_F(PcapBridgeJava, ListsOpensReceivesSendsAndRefusesBadArguments) {
    JavaRun run;
    int rc = RunJava({"-cp", std::string(BRIDGE_JAR) + ":" + TEST_JAR, "PcapBridgeTest", "wire"}, &run);
    EXPECT_EQ(rc, 0) << run.output();
    EXPECT_TRUE(run.Problems().empty()) << run.output();
    EXPECT_NE(run.output().find("checks "), std::string::npos) << run.output();
}

TEST_F(PcapBridgeJava, FindAllDevsEndsCleanlyWhenTheJavaSideFails) {
    std::vector<plat::CaptureDevice> devices;
    std::string error;
    ASSERT_EQ(plat::CaptureListDevices(&devices, &error), 0) << error;
    // At least three adapters, so the case that throws at the third adapter has one to throw at.
    ASSERT_GE(devices.size(), 3u);
    const std::string all = std::to_string(devices.size());
    const std::string counting = COUNTING_JAR, bridge = BRIDGE_JAR, test = TEST_JAR;
    // Each case runs the program in "findall" mode with the exception it should see (or "none")
    // and the call count it should expect, both passed as text.
    struct Case {
        const char* what;
        std::string classPath;
        std::string property;
        const char* thrown;
        std::string calls;
    };
    const Case cases[] = {
        {"the counting double reports every adapter", counting + ":" + bridge + ":" + test, "", "none", all},
        {"addDevice throws at the third adapter", counting + ":" + bridge + ":" + test, "-Dpcapbridge.test.throwAt=3",
         "java.lang.IllegalStateException", "3"},
        {"no class PcapDevice", counting + ":" + test, "", "java.lang.NoClassDefFoundError", "0"},
        {"PcapDevice without the (String, String) constructor", counting + ":" + NOCTOR_JAR + ":" + test, "",
         "java.lang.NoSuchMethodError", "0"},
        {"no addDevice", std::string(NOCALLBACK_JAR) + ":" + bridge + ":" + test, "", "java.lang.NoSuchMethodError",
         "-1"},
    };
    // Each case gets a fresh JVM. The property, when present, goes before the main class name so
    // that java takes it as a JVM option rather than a program argument.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-cp", c.classPath};
        if (!c.property.empty()) args.push_back(c.property);
        args.insert(args.end(), {"PcapBridgeTest", "findall", c.thrown, c.calls});
        JavaRun run;
        EXPECT_EQ(RunJava(args, &run), 0) << run.output();
        EXPECT_TRUE(run.Problems().empty()) << run.output();
    }
}

}  // namespace
