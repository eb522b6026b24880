// quayboot, the boot-time start and the shutdown of services, against test
// services in a sandbox store and run directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/wait.h"
#include "support/services.h"
#include "support/streams.h"

namespace {

using testsupport::ServiceSandbox;

// Both paths come from build-time definitions; kService is the test service binary that each Add
// registers with its own behaviour words.
const std::string kQuayboot = QUAYBOOT_PATH;
const std::string kService = SCM_TEST_SERVICE_PATH;

using Result = testsupport::RunResult;

// Runs quayboot to its end; a run whose output stays open past the deadline
// (a service it started kept its standard error, say) fails the test.
Result RunQuayboot(const std::string& args) {
    // The program path is quoted so that a build directory with spaces still runs; 120000 ms
    // bounds both the run and the closing of its output.
    Result r = testsupport::RunToEnd("\"" + kQuayboot + "\" " + args, 120000);
    if (r.timedOut) ADD_FAILURE() << "quayboot " << args << " did not end with its output within 120 s";
    return r;
}

std::string ReadFile(const std::string& path) {
    // A missing file gives an empty string, so a later find returns npos and the check fails
    // rather than crashing.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class QuaybootTest : public testing::Test {
  protected:
    // Layer calls return 0 on success; the ASSERT in SetUp stops the test before any service is
    // made.
    void SetUp() override { ASSERT_EQ(plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm_), 0u); }
    void TearDown() override {
        // Service handles are closed before the manager handle they were opened through.
        for (auto& [name, h] : handles_) plat::CloseServiceHandle(h);
        plat::CloseServiceHandle(scm_);
    }

    // A test service logging to <sandbox>/<name>.log.
    void Add(const std::string& name, uint32_t start, const std::string& behaviour = "") {
        // The log path is appended last, after any behaviour words; with no behaviour the command
        // line just carries an extra space.
        std::string path = kService + " " + behaviour + " log=" + Log(name);
        plat::SC_HANDLE h = nullptr;
        ASSERT_EQ(
            plat::CreateService(scm_, name.c_str(), nullptr, plat::SERVICE_ALL_ACCESS, plat::SERVICE_WIN32_OWN_PROCESS,
                                start, plat::SERVICE_ERROR_NORMAL, path.c_str(), &h),
            0u);
        // Handle looks names up here, in creation order.
        handles_.emplace_back(name, h);
    }
    plat::SC_HANDLE Handle(const std::string& name) {
        for (auto& [n, h] : handles_) {
            if (n == name) return h;
        }
        // An unknown name yields a null handle, which makes the status query in State fail its
        // expectation.
        return nullptr;
    }
    uint32_t State(const std::string& name) {
        plat::SERVICE_STATUS st;
        EXPECT_EQ(plat::QueryServiceStatus(Handle(name), &st), 0u);
        return st.dwCurrentState;
    }
    std::string Log(const std::string& name) const { return box_.dir() + "/" + name + ".log"; }

    ServiceSandbox box_;
    plat::SC_HANDLE scm_ = nullptr;
    std::vector<std::pair<std::string, plat::SC_HANDLE>> handles_;
};

TEST_F(QuaybootTest, StartsTheAutoStartServicesAndShutsEverythingDown) {
    Add("Auto", plat::SERVICE_AUTO_START);
    Add("Demand", plat::SERVICE_DEMAND_START);
    Add("Failing", plat::SERVICE_AUTO_START, "fail-init");
    Add("NoShutdown", plat::SERVICE_AUTO_START, "no-shutdown");
    Add("Off", plat::SERVICE_DISABLED);
    Add("Slow", plat::SERVICE_DEMAND_START, "slow-start=1500");

    Result r = RunQuayboot("start");
    // Only the three auto-start services appear, because demand-start and disabled ones are not
    // started. A service that fails to start is still reported, and the run still exits 0.
    EXPECT_EQ(r.out, "Auto: running\nFailing: stopped while starting, exit code 1064\nNoShutdown: running\n");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(State("Auto"), plat::SERVICE_RUNNING);
    EXPECT_EQ(State("NoShutdown"), plat::SERVICE_RUNNING);
    for (const char* name : {"Demand", "Failing", "Off", "Slow"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(State(name), plat::SERVICE_STOPPED);
    }

    // A service still starting when the system goes down gets the shutdown
    // once it runs.
    ASSERT_EQ(plat::StartService(Handle("Slow"), 0, nullptr), 0u);
    r = RunQuayboot("shutdown");
    EXPECT_EQ(r.code, 0u) << r.out;
    // The order of the shutdown output is not pinned, so each line is looked for on its own.
    for (const char* line : {"Auto: stopped\n", "NoShutdown: stopped\n", "Slow: stopped\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Demand"), std::string::npos) << "a stopped service is left alone";
    for (const char* name : {"Auto", "NoShutdown", "Slow"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(State(name), plat::SERVICE_STOPPED);
    }
    // The logged handler lines show which control each service received; Slow's log must record
    // its report before the control arrives.
    EXPECT_NE(ReadFile(Log("Auto")).find("handler 5\n"), std::string::npos);
    EXPECT_NE(ReadFile(Log("NoShutdown")).find("handler 1\n"), std::string::npos)
        << "a service that does not take shutdown is stopped";
    std::string slow = ReadFile(Log("Slow"));
    EXPECT_LT(slow.find("report 4"), slow.find("handler 5\n")) << slow;
}

TEST_F(QuaybootTest, ShutdownReachesServicesStartedOutsideTheBoot) {
    Add("Manual", plat::SERVICE_DEMAND_START);
    ASSERT_EQ(plat::StartService(Handle("Manual"), 0, nullptr), 0u);
    // Waiting for running makes sure shutdown finds the service up rather than still starting.
    ASSERT_TRUE(ServiceSandbox::WaitState(Handle("Manual"), plat::SERVICE_RUNNING, 10000));
    Result r = RunQuayboot("shutdown");
    // The exact output shows that shutdown covers a running demand-start service and lists nothing
    // else.
    EXPECT_EQ(r.out, "Manual: stopped\n");
    EXPECT_EQ(r.code, 0u);
}

TEST_F(QuaybootTest, ABadCommandLineIsRefused) {
    // An empty command line and an unknown verb both end with 64.
    EXPECT_EQ(RunQuayboot("").code, 64u);
    EXPECT_EQ(RunQuayboot("stop").code, 64u);
}

}  // namespace
