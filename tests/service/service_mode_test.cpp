// twquaysrvc as a service: installed, started, stopped and removed through
// quayctl and the service control layer, with quayterm terminals on a veth
// pair while it runs.
#include <fstream>
#include <sstream>

#include "bridge.h"
#include "platform/scm.h"
#include "platform/scmchannel.h"
#include "platform/winerror.h"
#include "support/services.h"
#include "support/streams.h"

namespace testsupport {
namespace {

// Runs quayctl to its end; a run whose output stays open past the deadline
// (the service kept quayctl's standard error, say) fails the test.
RunResult Quayctl(const std::string& args) {
    RunResult r = RunToEnd(std::string("\"") + QUAYCTL_PATH + "\" " + args, 30000);
    // The result is still returned after a time-out, so the caller's own checks on out and code
    // also report what quayctl printed.
    if (r.timedOut) ADD_FAILURE() << "quayctl " << args << " did not end with its output within 30 s";
    return r;
}

// Each test starts with twquaysrvc installed and a Default profile whose child writes its shell
// pid to the file "pid" and then becomes cat, so a terminal's text comes straight back and
// ChildPid can find the child.
class ServiceMode : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        // A skipped test or a fatal failure in the base set-up returns here, so no profile is
        // written and no service is installed.
        if (IsSkipped() || HasFatalFailure()) return;
        SetProfile("Default", {{"Application", "/bin/sh"},
                               {"AppParameters", "-c \"echo $$ > " + (dir_ / "pid") + "; exec cat\""}});
        // Installing must print exactly this line; otherwise the assertion ends set-up and the
        // test body does not run.
        RunResult r = Quayctl(std::string("-i \"") + TWQUAYSRVC_PATH + "\"");
        ASSERT_EQ(r.out, "Service twquaysrvc successfully created.\n");
    }
    void TearDown() override {
        // Whatever still runs of the service goes, with its children.
        plat::scmchan::Paths paths;
        // The process named in the status record is killed only while the lock from these paths is
        // held, and only for a positive pid.
        if (plat::scmchan::PathsFor("twquaysrvc", &paths) == 0 && plat::scmchan::LockHeld(paths.lock)) {
            pid_t pid = plat::scmchan::ReadRecord(paths.status).pid;
            if (pid > 0) kill(pid, SIGKILL);
        }
        BridgeTest::TearDown();
    }
    // Returns 0 when the manager or the service cannot be opened, because dwCurrentState is preset
    // to 0 and the query is then skipped; whichever handles did open are closed.
    uint32_t State() {
        plat::SC_HANDLE scm = nullptr, svc = nullptr;
        plat::SERVICE_STATUS st;
        st.dwCurrentState = 0;
        if (plat::OpenSCManager(plat::SC_MANAGER_CONNECT, &scm) == 0 &&
            plat::OpenService(scm, "twquaysrvc", plat::SERVICE_QUERY_STATUS, &svc) == 0)
            (void)plat::QueryServiceStatus(svc, &st);
        if (svc != nullptr) plat::CloseServiceHandle(svc);
        if (scm != nullptr) plat::CloseServiceHandle(scm);
        return st.dwCurrentState;
    }
    // 0 when no paths exist for the service name; otherwise whatever pid the status record holds.
    pid_t ServicePid() {
        plat::scmchan::Paths paths;
        if (plat::scmchan::PathsFor("twquaysrvc", &paths) != 0) return 0;
        return plat::scmchan::ReadRecord(paths.status).pid;
    }
    // Polls for up to 5 s until the file parses as a positive pid; returns 0 if it never does.
    int ChildPid() {
        int pid = 0;
        auto written = [&] {
            std::ifstream in(dir_ / "pid");
            return in >> pid && pid > 0;
        };
        return testsupport::WaitUntil(written, 5000) ? pid : 0;
    }
};

TEST_F(ServiceMode, InstalledStartedServingStoppedAndRemovedThroughQuayctl) {
    RunResult r = Quayctl("-s");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully started\n");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(State(), plat::SERVICE_RUNNING);

    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("through the service\n"));
    EXPECT_TRUE(t.ReadUntil("through the service\n", 5000));
    int child = ChildPid();
    ASSERT_GT(child, 0);

    // A stop with a terminal connected ends its child before "stopped".
    uint32_t start = plat::GetTickCount();
    r = Quayctl("-x");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully stopped\n");
    // The whole stop, including ending the terminal's child, must take under 10 s.
    EXPECT_LT(plat::TickElapsed(plat::GetTickCount(), start), 10000u);
    EXPECT_FALSE(ProcessAlive(child));
    // The service writes its last line after it reported stopped, and the
    // lines come through the monitor socket: wait for the last one, then
    // every earlier line is there too.
    EXPECT_GE(log_.WaitFor("Returned from StartServiceCtrlDispatcher()!\n", 10000), 0);
    std::vector<std::string> lines = log_.Messages();
    // Index of the first line equal to text, or -1; since -1 is below every real index, a missing
    // childEnded or stopped line fails the order checks below.
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == text) return static_cast<int>(i);
        return -1;
    };
    int stopControl = at("ServiceHandler(): SERVICE_CONTROL_STOP.\n");
    int childEnded = at("TerminateChildProcess(" + TerminalKey() + "): Done.\n");
    int stopped = at("Reporting service status SERVICE_STOPPED.\n");
    EXPECT_GE(stopControl, 0);
    EXPECT_LT(stopControl, childEnded);
    EXPECT_LT(childEnded, stopped);
    EXPECT_GE(at("Reporting service status SERVICE_STOP_PENDING.\n"), 0);
    EXPECT_LT(stopped, at("Returned from StartServiceCtrlDispatcher()!\n"));

    // A global value is written first so the parameters key exists; after the service is deleted
    // that key must still open.
    SetGlobal("KeepaliveTimeoutSec", "33");
    r = Quayctl("-u");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully deleted\n");
    plat::HKEY k = nullptr;
    EXPECT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_READ, &k), 0u)
        << "the configuration went with the service";
    if (k != nullptr) plat::RegCloseKey(k);
}

TEST_F(ServiceMode, ADisabledServiceDoesNotStartAndABadAdapterFailsToInitialize) {
    plat::SC_HANDLE scm = nullptr, svc = nullptr;
    ASSERT_EQ(plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm), 0u);
    ASSERT_EQ(plat::OpenService(scm, "twquaysrvc", plat::SERVICE_ALL_ACCESS, &svc), 0u);
    // Only the start type changes, to disabled, so the next start must fail with the system's text
    // for ERROR_SERVICE_DISABLED and exit code 255.
    ASSERT_EQ(plat::ChangeServiceConfig(svc, plat::SERVICE_NO_CHANGE, plat::SERVICE_DISABLED, plat::SERVICE_NO_CHANGE,
                                        nullptr, nullptr),
              0u);
    std::string disabled;
    ASSERT_TRUE(plat::FormatSystemMessage(plat::ERROR_SERVICE_DISABLED, &disabled));
    RunResult r = Quayctl("-s");
    EXPECT_EQ(r.out, "Error starting service twquaysrvc:" + disabled);
    EXPECT_EQ(r.code, 255u);
    EXPECT_EQ(Quayctl("-a").code, 0u);

    // A non-existent NetDevice makes the start fail during initialization; that error line is
    // already logged when quayctl returns, hence the wait of 0, while the stopped status may
    // follow up to 5 s later.
    SetGlobal("NetDevice", "nosuchadapter0");
    r = Quayctl("-s");
    EXPECT_EQ(r.out, "Service twquaysrvc failed to initialize.");
    EXPECT_EQ(r.code, 255u);
    EXPECT_GE(log_.WaitFor("DoSwitcherLoop(): ERROR: failed to initialize DECT DLL (invalid NetDevice?)\n", 0), 0);
    EXPECT_GE(log_.WaitFor("Reporting service status SERVICE_STOPPED.\n", 5000), 0);
    plat::CloseServiceHandle(svc);
    plat::CloseServiceHandle(scm);
}

TEST_F(ServiceMode, SigtermIsAShutdownAndInterrogateRepeatsTheState) {
    ASSERT_EQ(Quayctl("-s").code, 0u);
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    int child = ChildPid();
    ASSERT_GT(child, 0);

    plat::SC_HANDLE scm = nullptr, svc = nullptr;
    ASSERT_EQ(plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm), 0u);
    ASSERT_EQ(plat::OpenService(scm, "twquaysrvc", plat::SERVICE_ALL_ACCESS, &svc), 0u);
    // Taken before the control is sent, so the waits below match only lines logged after this
    // point.
    size_t from = log_.Size();
    plat::SERVICE_STATUS st;
    // An interrogate must make the handler log it and report RUNNING again.
    EXPECT_EQ(plat::ControlService(svc, plat::SERVICE_CONTROL_INTERROGATE, &st), 0u);
    EXPECT_GE(log_.WaitFor("ServiceHandler(): SERVICE_CONTROL_INTERROGATE.\n", 3000, from), 0);
    EXPECT_GE(log_.WaitFor("Reporting service status SERVICE_RUNNING.\n", 3000, from), 0);

    pid_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    // SIGTERM reaches the service as SERVICE_CONTROL_SHUTDOWN; once the state reaches STOPPED, the
    // shutdown and loop-return lines must already be in the log (wait 0) and the terminal's child
    // must be gone.
    kill(pid, SIGTERM);
    EXPECT_TRUE(ServiceSandbox::WaitState(svc, plat::SERVICE_STOPPED, 10000));
    EXPECT_GE(log_.WaitFor("ServiceHandler(): SERVICE_CONTROL_SHUTDOWN.\n", 0, from), 0);
    EXPECT_GE(log_.WaitFor("DoSwitcherLoop(): Returning...\n", 0, from), 0);
    EXPECT_FALSE(ProcessAlive(child));
    plat::CloseServiceHandle(svc);
    plat::CloseServiceHandle(scm);
}

}  // namespace
}  // namespace testsupport
