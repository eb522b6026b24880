// quayctl driven as an administrator would, against the test service in a
// sandbox store and run directory: every operation's lines and exit codes.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/asuser.h"
#include "support/require.h"
#include "support/services.h"
#include "support/streams.h"

namespace {

using testsupport::ServiceSandbox;

const std::string kQuayctl = QUAYCTL_PATH;
const std::string kService = SCM_TEST_SERVICE_PATH;
// The service name appears as twquaysrvc and as TwQuaySrvc across these tests, so both the service
// and its registry key are found regardless of case.
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\twquaysrvc";
constexpr uint32_t kFailed = 255;  // quayctl's -1 as a Linux exit status

// Compared only after the header line, whose text inside the parentheses is not pinned.
const std::string kUsageBody =
    "syntax: quayctl -s|-x|-u|-i <service_exe>|-r <service_exe>|-a|-d\n\n"
    "\t-s starts the service\n"
    "\t-x stops the service\n"
    "\t-u uninstalls the service\n"
    "\t-i installs the service\n"
    "\t-r uninstalls and reinstalls the service\n"
    "\t-a changes the service start-type to auto-start\n"
    "\t-d changes the service start-type to demand-start\n";

using Result = testsupport::RunResult;

class QuayctlTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm_), 0u); }
    void TearDown() override {
        if (svc_ != nullptr) plat::CloseServiceHandle(svc_);
        plat::CloseServiceHandle(scm_);
    }

    // Runs quayctl with `args` (a command line); `program`, when given, is
    // the command that runs it instead (another user's run of a copy). A run
    // whose output stays open past the deadline fails the test: something it
    // started holds its standard streams.
    static Result Run(const std::string& args, const std::string& program = "") {
        // Either the quoted path of the built program or the given command comes first, then the
        // arguments; 60000 ms bounds the run and the closing of its output.
        Result r = testsupport::RunToEnd((program.empty() ? "\"" + kQuayctl + "\"" : program) + " " + args, 60000);
        if (r.timedOut) ADD_FAILURE() << "quayctl " << args << " did not end with its output within 60 s";
        return r;
    }

    // The -i argument for the test service with `behaviour` words.
    static std::string Program(const std::string& behaviour = "") {
        // The path and the behaviour words are quoted together as one argument, which becomes the
        // service's ImagePath, as ParametersSurviveReinstallAndRemoval checks.
        return "\"" + kService + (behaviour.empty() ? "" : " " + behaviour) + "\"";
    }

    void Install(const std::string& behaviour = "") {
        Result r = Run("-i " + Program(behaviour));
        // An ASSERT in a helper only leaves the helper, so the caller's later steps still run
        // after a failed install.
        ASSERT_EQ(r.out, "Service twquaysrvc successfully created.\n");
        ASSERT_EQ(r.code, 0u);
    }

    plat::SC_HANDLE Svc() {
        // The handle is opened once and cached until TearDown; a failed open leaves it null, so
        // the next call tries again.
        if (svc_ == nullptr) {
            EXPECT_EQ(plat::OpenService(scm_, "TwQuaySrvc", plat::SERVICE_ALL_ACCESS, &svc_), 0u);
        }
        return svc_;
    }

    // Starts through the layer, for tests about what comes after.
    void StartRunning() {
        ASSERT_EQ(plat::StartService(Svc(), 0, nullptr), 0u);
        // On failure the sandbox log is printed, to show how far the service got.
        ASSERT_TRUE(ServiceSandbox::WaitState(Svc(), plat::SERVICE_RUNNING, 10000)) << box_.Log();
    }

    uint32_t State() {
        plat::SERVICE_STATUS st;
        EXPECT_EQ(plat::QueryServiceStatus(Svc(), &st), 0u);
        return st.dwCurrentState;
    }

    static std::string Value(const char* key, const char* name) {
        plat::HKEY k = nullptr;
        // A missing key and a missing value give different markers, so a test can tell a removed
        // service key from one that still exists without the value.
        if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_READ, &k) != 0) return "(no key)";
        char buf[1024];
        uint32_t type = 0, size = sizeof buf;
        uint32_t err = plat::RegQueryValueEx(k, name, &type, buf, &size);
        plat::RegCloseKey(k);
        if (err != 0) return "(none)";
        // DWORD values come back as decimal text.
        if (type == plat::REG_DWORD) {
            uint32_t v;
            memcpy(&v, buf, sizeof v);
            return std::to_string(v);
        }
        // Text is stored with its NUL, which is dropped here: a stored abc has size 4 and gives
        // abc, and a size of 0 gives an empty string.
        return std::string(buf, size > 0 ? size - 1 : 0);
    }

    ServiceSandbox box_;
    plat::SC_HANDLE scm_ = nullptr;
    plat::SC_HANDLE svc_ = nullptr;
};

TEST_F(QuayctlTest, InstallStartStopRemove) {
    Install();
    EXPECT_EQ(Value(kServiceKey, "DisplayName"), "QUAY Service");
    EXPECT_EQ(Value(kServiceKey, "Description"), "Connects radio modules by Tarnwick to your network.");
    EXPECT_EQ(Value(kServiceKey, "ImagePath"), kService);
    EXPECT_EQ(Value(kServiceKey, "Start"), "2");
    EXPECT_EQ(Value(kServiceKey, "ErrorControl"), "1");
    EXPECT_EQ(Value(kServiceKey, "Type"), "16");

    Result r = Run("-s");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully started\n");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(State(), plat::SERVICE_RUNNING);
    // The log line shows that the service entry ran under the service's name.
    EXPECT_NE(box_.Log().find("ServiceMain [twquaysrvc]"), std::string::npos) << box_.Log();

    r = Run("-x");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully stopped\n");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(State(), plat::SERVICE_STOPPED);

    r = Run("-u");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully deleted\n") << "a stopped service: only the deletion line";
    EXPECT_EQ(r.code, 0u);
    plat::SC_HANDLE gone = nullptr;
    // Once the service is deleted, opening it by the lowercase name fails with the does-not-exist
    // code.
    EXPECT_EQ(plat::OpenService(scm_, "twquaysrvc", plat::SERVICE_ALL_ACCESS, &gone),
              plat::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(QuayctlTest, UsageTextForMissingOrUnknownOptions) {
    // Each argument lacks a usable second character or the argument that option needs: nothing at
    // all, a lone dash or letter, an upper-case or unknown letter, or -i or /r without a program.
    const char* cases[] = {"", "\"\"", "-", "s", "-S", "-X", "-q", "-i", "/r", "--"};
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        Result r = Run(args);
        const std::string head = "QUAY Service Management (";
        // The header must begin the output; only the part after its closing parenthesis and the
        // blank line is compared.
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        size_t body = r.out.find(")\n\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(r.out.substr(body + 3), kUsageBody);
        EXPECT_EQ(r.code, kFailed);
    }
    // After all the refused runs, the service key still does not exist.
    EXPECT_EQ(Value(kServiceKey, "ImagePath"), "(no key)") << "nothing was installed on the way";
}

TEST_F(QuayctlTest, OnlyTheSecondCharacterCounts) {
    Install();
    // The first character of the option is ignored, so a slash, a plus or any letter works; case
    // still matters, since -S is refused in the usage test.
    Result r = Run("/s");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully started\n");
    r = Run("+x");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully stopped\n");
    r = Run("xd");
    EXPECT_EQ(r.out, "Successfully changed start-type for service twquaysrvc\n");
    // -d is read from xd and stores 3, the value StartTypes shows for demand-start.
    EXPECT_EQ(Value(kServiceKey, "Start"), "3");
}

TEST_F(QuayctlTest, OperationsOnAServiceThatIsNotInstalled) {
    const std::string text = "The specified service does not exist as an installed service.\n";
    struct Case {
        const char* args;
        std::string out;
    };
    // The lines are pinned character for character, including whether a space follows the colon
    // for each operation.
    const Case cases[] = {
        {"-s", "Error opening service twquaysrvc: " + text}, {"-x", "Error opening service twquaysrvc:" + text},
        {"-u", "Error opening service twquaysrvc:" + text},  {"-a", "Error opening service twquaysrvc: " + text},
        {"-d", "Error opening service twquaysrvc: " + text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = Run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, kFailed);
    }
}

TEST_F(QuayctlTest, InstallingTwiceFails) {
    Install();
    Result r = Run("-i " + Program());
    EXPECT_EQ(r.out, "Error creating service twquaysrvc: The specified service already exists.\n");
    EXPECT_EQ(r.code, kFailed);
}

TEST_F(QuayctlTest, StartOfADisabledService) {
    Install();
    // The service is disabled through the layer directly, leaving its other settings unchanged.
    ASSERT_EQ(plat::ChangeServiceConfig(Svc(), plat::SERVICE_NO_CHANGE, plat::SERVICE_DISABLED, plat::SERVICE_NO_CHANGE,
                                        nullptr, nullptr),
              0u);
    Result r = Run("-s");
    EXPECT_EQ(r.out,
              "Error starting service twquaysrvc:The service cannot be started, either because it is "
              "disabled or because it has no enabled devices associated with it.\n");
    EXPECT_EQ(r.code, kFailed);
    // The refused start leaves the service stopped.
    EXPECT_EQ(State(), plat::SERVICE_STOPPED);
}

TEST_F(QuayctlTest, AServiceThatFailsToInitialize) {
    // fail-init never gets to running; die-running falls back to stopped
    // within the 3 s watch.
    for (const char* behaviour : {"fail-init", "die-running=500"}) {
        SCOPED_TRACE(behaviour);
        // -r succeeds even on the first pass, when nothing is installed yet; on the second pass it
        // replaces the fail-init install.
        Result r = Run("-r " + Program(behaviour));
        ASSERT_EQ(r.code, 0u) << r.out;
        r = Run("-s");
        // This line has no trailing newline.
        EXPECT_EQ(r.out, "Service twquaysrvc failed to initialize.");
        EXPECT_EQ(r.code, kFailed);
    }
}

TEST_F(QuayctlTest, StopOfAStoppedService) {
    Install();
    Result r = Run("-x");
    EXPECT_EQ(r.out, "Error stopping service twquaysrvc: The service has not been started.\n");
    EXPECT_EQ(r.code, kFailed);
}

TEST_F(QuayctlTest, StopWhileStartIsPendingIsRefused) {
    Install("slow-start=2000");
    // StartService returns while the slow start is still pending, so -x meets a service that
    // cannot take controls yet.
    ASSERT_EQ(plat::StartService(Svc(), 0, nullptr), 0u);
    Result r = Run("-x");
    EXPECT_EQ(r.out,
              "Error stopping service twquaysrvc: The service cannot accept control messages at "
              "this time.\n");
    EXPECT_EQ(r.code, kFailed);
    // The start still completes after the refused stop.
    EXPECT_TRUE(ServiceSandbox::WaitState(Svc(), plat::SERVICE_RUNNING, 10000));
}

TEST_F(QuayctlTest, StopOfAServiceThatDoesNotStopTimesOut) {
    Install("ignore-stop");
    StartRunning();
    Result r = Run("-x");
    EXPECT_EQ(r.out,
              "Error stopping service twquaysrvc: The service did not respond to the start or control "
              "request in a timely fashion.\n");
    EXPECT_EQ(r.code, kFailed);
}

TEST_F(QuayctlTest, RemoveOfARunningServiceStopsItFirst) {
    Install();
    StartRunning();
    Result r = Run("-u");
    // A running service is stopped before it is deleted, which gives two lines.
    EXPECT_EQ(r.out, "Service twquaysrvc successfully stopped\nService twquaysrvc successfully deleted\n");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(State(), plat::SERVICE_STOPPED);
    // The service's main routine must also end within 5 s, as its log shows.
    EXPECT_TRUE(box_.WaitLog("main exits", 5000));
}

TEST_F(QuayctlTest, ParametersSurviveReinstallAndRemoval) {
    plat::HKEY k = nullptr;
    // The Parameters subtree is made before install, under the mixed-case name.
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE,
                                   "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default",
                                   plat::KEY_ALL_ACCESS, &k),
              0u);
    // The length 9 counts the path's eight characters and its NUL.
    ASSERT_EQ(plat::RegSetValueEx(k, "Application", plat::REG_SZ, "/bin/cat", 9), 0u);
    plat::RegCloseKey(k);
    Install();
    Result r = Run("-r " + Program("probe"));
    // -r prints no stop line here because the service was never started.
    EXPECT_EQ(r.out, "Service twquaysrvc successfully deleted\nService twquaysrvc successfully created.\n");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(Value(kServiceKey, "ImagePath"), kService + " probe");
    const char* profile = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default";
    EXPECT_EQ(Value(profile, "Application"), "/bin/cat");
    r = Run("-u");
    EXPECT_EQ(r.code, 0u);
    // Removal leaves the Parameters subtree and its value in place.
    EXPECT_EQ(Value(profile, "Application"), "/bin/cat");
    // The service key itself still exists, held by its Parameters subkey, so Value reports a
    // missing value rather than a missing key.
    EXPECT_EQ(Value(kServiceKey, "ImagePath"), "(none)");
}

TEST_F(QuayctlTest, ReinstallOfARunningService) {
    Install("linger=300");
    StartRunning();
    Result r = Run("-r " + Program());
    EXPECT_EQ(r.out,
              "Service twquaysrvc successfully stopped\nService twquaysrvc successfully deleted\n"
              "Service twquaysrvc successfully created.\n");
    EXPECT_EQ(r.code, 0u);
    // After stopping, deleting and recreating a running service, the fresh key carries no
    // DeleteFlag value.
    EXPECT_EQ(Value(kServiceKey, "DeleteFlag"), "(none)");
    r = Run("-s");
    EXPECT_EQ(r.out, "Service twquaysrvc successfully started\n") << box_.Log();
}

TEST_F(QuayctlTest, StartTypes) {
    Install();
    Result r = Run("-d");
    EXPECT_EQ(r.out, "Successfully changed start-type for service twquaysrvc\n");
    EXPECT_EQ(r.code, 0u);
    // -d stores 3 and -a stores 2 in the Start value.
    EXPECT_EQ(Value(kServiceKey, "Start"), "3");
    r = Run("-a");
    EXPECT_EQ(r.out, "Successfully changed start-type for service twquaysrvc\n");
    EXPECT_EQ(Value(kServiceKey, "Start"), "2");
    EXPECT_EQ(Value(kServiceKey, "ImagePath"), kService) << "only the start type changes";
}

TEST_F(QuayctlTest, AnOrdinaryUserIsRefused) {
    // Running quayctl as another user needs root.
    QUAY_REQUIRE(geteuid() == 0, "root (to run quayctl as another user)");
    Install();
    testsupport::AsUser nobody;
    std::string asNobody, error;
    // Command yields a command line that runs a copy of the program as that user.
    ASSERT_TRUE(nobody.Command(kQuayctl, &asNobody, &error)) << error;
    Result r = Run("-s", asNobody);
    // The refusal comes at the very first step, opening the service manager, and the service is
    // left stopped.
    EXPECT_EQ(r.out, "Error opening Service Control Manager: Access is denied.\n");
    EXPECT_EQ(r.code, kFailed);
    EXPECT_EQ(State(), plat::SERVICE_STOPPED);
}

}  // namespace
