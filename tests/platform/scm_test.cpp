// The service control layer, driven through its API against the test
// service (scm_test_service) in a sandbox store and run directory.
#include "platform/scm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scmchannel.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/procstat.h"
#include "support/services.h"

namespace {

using namespace plat;
using testsupport::ServiceSandbox;

// Runs the service control layer end to end. SetUp opens a manager handle, and each test installs
// the test service program under a name, with arguments that pick how it behaves. The test then
// drives it with create, start, control, query, change and delete calls. It checks the Windows
// error codes returned, the values stored under the Services registry key, and the lines the
// service writes to the sandbox log. The box_ sandbox provides the log reading and the waiting
// helpers. Every service handle opened through the fixture goes into handles_ so TearDown can
// close it before the manager handle.
const std::string kService = SCM_TEST_SERVICE_PATH;
// Default service name. Value's default key spells "ScmTest" literally, so renaming this also
// means changing that key.
constexpr const char* kName = "ScmTest";

// Fixture holding one manager handle per test plus every service handle the helpers open, all
// closed in TearDown.
class ScmTest : public testing::Test {
  protected:
    // A fatal failure here skips the test body, and scm_ stays nullptr.
    void SetUp() override { ASSERT_EQ(OpenSCManager(SC_MANAGER_ALL_ACCESS, &scm_), ERROR_SUCCESS); }
    void TearDown() override {
        // Service handles are closed before the manager handle they were opened through.
        for (SC_HANDLE h : handles_) CloseServiceHandle(h);
        CloseServiceHandle(scm_);
    }

    // Installs the test service with `args` on its command line.
    SC_HANDLE Install(const std::string& args = "", uint32_t start = SERVICE_DEMAND_START, const char* name = kName) {
        // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void. On failure it returns nullptr, which callers check.
        SC_HANDLE h = nullptr;
        // With args "probe" the stored command line becomes kService + " probe". Empty args leave
        // the bare program path.
        std::string path = args.empty() ? kService : kService + " " + args;
        EXPECT_EQ(CreateService(scm_, name, "Scm Test", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                SERVICE_ERROR_NORMAL, path.c_str(), &h),
                  ERROR_SUCCESS);
        // Only non-null handles are recorded, so TearDown never closes a null handle.
        if (h != nullptr) handles_.push_back(h);
        return h;
    }

    SC_HANDLE Open(const char* name = kName, uint32_t access = SERVICE_ALL_ACCESS) {
        SC_HANDLE h = nullptr;
        // Same pattern as Install: the failure is recorded without aborting, and the caller gets
        // nullptr.
        EXPECT_EQ(OpenService(scm_, name, access, &h), ERROR_SUCCESS);
        if (h != nullptr) handles_.push_back(h);
        return h;
    }

    // Starts and waits for running.
    void StartRunning(SC_HANDLE h) {
        // A fatal failure inside this helper returns only from the helper; the calling test goes
        // on unless it checks HasFatalFailure.
        ASSERT_EQ(StartService(h, 0, nullptr), ERROR_SUCCESS);
        SERVICE_STATUS st;
        // Waits up to 10 s for the service to report running. On failure it prints the last state
        // seen and the whole sandbox log.
        ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_RUNNING, 10000, &st)) << "state " << st.dwCurrentState << "\n"
                                                                               << box_.Log();
    }

    void Stop(SC_HANDLE h) {
        SERVICE_STATUS st;
        // Sends the stop control and then waits separately for the stopped state, since the reply
        // may still say stop pending.
        ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SUCCESS);
        ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 10000)) << box_.Log();
    }

    // Reads one value back as text. It returns "(no key)" when the key itself is gone and "(none)"
    // when only the value is missing, which lets the delete tests tell a removed key from removed
    // values.
    std::string Value(const char* name, const char* key = "SYSTEM\\CurrentControlSet\\Services\\ScmTest") {
        HKEY k = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, KEY_READ, &k) != ERROR_SUCCESS) return "(no key)";
        char buf[1024];
        uint32_t type = 0, size = sizeof buf;
        uint32_t err = RegQueryValueEx(k, name, &type, buf, &size);
        RegCloseKey(k);
        if (err != ERROR_SUCCESS) return "(none)";
        // DWORD values come back as decimal text, so a start type stored as a number is compared
        // against a string such as "3".
        if (type == REG_DWORD) {
            uint32_t v;
            // Copied out of the char buffer rather than read through a cast pointer.
            memcpy(&v, buf, sizeof v);
            return std::to_string(v);
        }
        // Strings are stored with their terminator: "3" written with size 2 (as in the delete
        // test) reads back as "3". A zero size yields an empty string.
        return std::string(buf, size > 0 ? size - 1 : 0);
    }

    // Writes ServicesPipeTimeout under Control, which the pipe-timeout test sets to 800 ms to keep
    // the start wait short.
    void SetPipeTimeout(uint32_t ms) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", KEY_ALL_ACCESS, &k),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(k, "ServicesPipeTimeout", REG_DWORD, &ms, sizeof ms), ERROR_SUCCESS);
        RegCloseKey(k);
    }

    // Sandbox store and run directory, plus the log, pid and wait helpers used by every test.
    ServiceSandbox box_;
    SC_HANDLE scm_ = nullptr;
    // Every handle from Install and Open, and the ones tests push by hand, closed in TearDown.
    std::vector<SC_HANDLE> handles_;
};

// ---- The database ----

TEST_F(ScmTest, CreateWritesTheServiceEntry) {
    // Checks that create writes every standard value, including defaults the call never passes.
    ASSERT_NE(Install("probe"), nullptr);
    EXPECT_EQ(Value("ImagePath"), kService + " probe");
    EXPECT_EQ(Value("DisplayName"), "Scm Test");
    EXPECT_EQ(Value("Type"), "16");
    EXPECT_EQ(Value("Start"), "3");
    EXPECT_EQ(Value("ErrorControl"), "1");
    // ObjectName is filled in even though CreateService takes no account argument.
    EXPECT_EQ(Value("ObjectName"), "LocalSystem");
    // Description is only written through ChangeServiceConfig2, so a new service has none.
    EXPECT_EQ(Value("Description"), "(none)");

    QUERY_SERVICE_CONFIG cfg;
    // QueryServiceConfig must return the same path and start type that the registry holds.
    ASSERT_EQ(QueryServiceConfig(Open(), &cfg), ERROR_SUCCESS);
    EXPECT_EQ(cfg.binaryPathName, kService + " probe");
    EXPECT_EQ(cfg.dwStartType, SERVICE_DEMAND_START);
}

TEST_F(ScmTest, ImagePathIsStoredAbsoluteAndQuotedWhenItHoldsBlanks) {
    // A directory whose name holds a blank, containing a script, so relative paths with blanks can
    // be resolved.
    std::string spaced = box_.dir() + "/with blank";
    mkdir(spaced.c_str(), 0755);
    std::ofstream(spaced + "/svc") << "#!/bin/sh\n";
    // Relative image paths resolve against the working directory, so the sandbox becomes the
    // current directory for this test.
    chdir(box_.dir().c_str());
    struct Case {
        std::string given, stored;
    };
    // Each case pairs the path given to CreateService with the path stored. A blank in an unquoted
    // path makes the stored path quoted. An already quoted path keeps its quotes and argument. Dot
    // segments are removed. An absolute path without blanks is stored unchanged.
    const Case cases[] = {
        {"with blank/svc", "\"" + spaced + "/svc\""},
        {"\"with blank/svc\" -x", "\"" + spaced + "/svc\" -x"},
        {"./bin/../svc arg", box_.dir() + "/svc arg"},
        {"/usr/bin/true", "/usr/bin/true"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // Every case creates a new service, so the names run Path0, Path1 and so on to avoid
        // ERROR_SERVICE_EXISTS.
        std::string name = "Path" + std::to_string(i++);
        SC_HANDLE h = nullptr;
        ASSERT_EQ(CreateService(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, c.given.c_str(), &h),
                  ERROR_SUCCESS);
        handles_.push_back(h);
        EXPECT_EQ(Value("ImagePath", ("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str()), c.stored);
        // A null display name falls back to the service name.
        EXPECT_EQ(Value("DisplayName", ("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str()), name);
    }
    // Leaves the sandbox directory so the process does not keep it as its working directory.
    chdir("/");
}

TEST_F(ScmTest, NamesAreCaseInsensitiveAndKeepTheCaseOfAnExistingKey) {
    // The configuration usually exists before the service is installed.
    HKEY params = nullptr;
    // A key holding only a Parameters subkey, made before any install.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ScmTest\\Parameters",
                             KEY_ALL_ACCESS, &params),
              ERROR_SUCCESS);
    RegCloseKey(params);
    SC_HANDLE h = nullptr;
    // OpenService rejects such a key because it has none of the service values.
    EXPECT_EQ(OpenService(scm_, "scmtest", SERVICE_ALL_ACCESS, &h), ERROR_SERVICE_DOES_NOT_EXIST)
        << "a key with only Parameters is not a service";
    // Installed under a lowercase spelling while the key already exists as "ScmTest".
    ASSERT_NE(Install("", SERVICE_DEMAND_START, "scmtest"), nullptr);
    // A third spelling collides with the entry just made, so names compare without case.
    EXPECT_EQ(CreateService(scm_, "SCMTEST", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", &h),
              ERROR_SERVICE_EXISTS);
    std::vector<ENUM_SERVICE_STATUS> all;
    ASSERT_EQ(EnumServicesStatus(scm_, &all), ERROR_SUCCESS);
    ASSERT_EQ(all.size(), 1u);
    // Enumeration reports the case of the pre-existing key, not the lowercase name passed to
    // CreateService.
    EXPECT_EQ(all[0].serviceName, "ScmTest");
    StartRunning(Open("SCMTEST"));
    SERVICE_STATUS st;
    ASSERT_EQ(QueryServiceStatus(Open("scmTEST"), &st), ERROR_SUCCESS);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << "one service under every spelling";
    // Exactly one ServiceMain line shows that both spellings reached the same single service.
    EXPECT_EQ(ServiceSandbox::Count(box_.Log(), "ServiceMain [ScmTest]"), 1u);
}

TEST_F(ScmTest, RefusesBadArgumentsWithWindowsErrors) {
    struct Case {
        const char* what;
        const char* name;
        uint32_t type, start, errorControl;
        const char* path;
        uint32_t want;
    };
    // Each row must fail with the given error and leave the output handle null. The start values 0
    // and 1 and the type 1 are among those refused.
    const Case cases[] = {
        {"empty name", "", SERVICE_WIN32_OWN_PROCESS, 3, 1, "/bin/true", ERROR_INVALID_NAME},
        {"slash in name", "a/b", SERVICE_WIN32_OWN_PROCESS, 3, 1, "/bin/true", ERROR_INVALID_NAME},
        {"backslash in name", "a\\b", SERVICE_WIN32_OWN_PROCESS, 3, 1, "/bin/true", ERROR_INVALID_NAME},
        {"boot start", "x", SERVICE_WIN32_OWN_PROCESS, 0, 1, "/bin/true", ERROR_INVALID_PARAMETER},
        {"system start", "x", SERVICE_WIN32_OWN_PROCESS, 1, 1, "/bin/true", ERROR_INVALID_PARAMETER},
        {"start 5", "x", SERVICE_WIN32_OWN_PROCESS, 5, 1, "/bin/true", ERROR_INVALID_PARAMETER},
        {"driver type", "x", 1, 3, 1, "/bin/true", ERROR_INVALID_PARAMETER},
        {"error control 4", "x", SERVICE_WIN32_OWN_PROCESS, 3, 4, "/bin/true", ERROR_INVALID_PARAMETER},
        {"no program", "x", SERVICE_WIN32_OWN_PROCESS, 3, 1, "", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SC_HANDLE h = nullptr;
        EXPECT_EQ(CreateService(scm_, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start, c.errorControl, c.path, &h),
                  c.want);
        EXPECT_EQ(h, nullptr);
    }
    SC_HANDLE h = nullptr;
    EXPECT_EQ(OpenService(scm_, "nosuch", SERVICE_ALL_ACCESS, &h), ERROR_SERVICE_DOES_NOT_EXIST);
    // An empty name is rejected as a bad name rather than reported as not found.
    EXPECT_EQ(OpenService(scm_, "", SERVICE_ALL_ACCESS, &h), ERROR_INVALID_NAME);
    SERVICE_STATUS st;
    EXPECT_EQ(QueryServiceStatus(scm_, &st), ERROR_INVALID_HANDLE) << "a manager handle is no service";
    // Info level 2 is refused with ERROR_INVALID_LEVEL.
    EXPECT_EQ(ChangeServiceConfig2(Install(), 2, &st), ERROR_INVALID_LEVEL);
    EXPECT_EQ(ControlService(Open(), 6, &st), ERROR_INVALID_PARAMETER) << "reserved control";
}

TEST_F(ScmTest, HandleRightsAreChecked) {
    ASSERT_NE(Install(), nullptr);
    // Opened with query rights only, so every call that needs more rights must be refused.
    SC_HANDLE query = Open(kName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st;
    EXPECT_EQ(QueryServiceStatus(query, &st), ERROR_SUCCESS);
    EXPECT_EQ(StartService(query, 0, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ControlService(query, SERVICE_CONTROL_STOP, &st), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeleteService(query), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ChangeServiceConfig(query, SERVICE_NO_CHANGE, 2, SERVICE_NO_CHANGE, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    SC_HANDLE reader = nullptr;
    // A manager opened only for read may not create services.
    ASSERT_EQ(OpenSCManager(GENERIC_READ, &reader), ERROR_SUCCESS);
    SC_HANDLE h = nullptr;
    EXPECT_EQ(
        CreateService(reader, "Other", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1, "/bin/true", &h),
        ERROR_ACCESS_DENIED);
    SC_HANDLE exec = Open(kName, GENERIC_EXECUTE);
    // GENERIC_EXECUTE does not include query status rights.
    EXPECT_EQ(QueryServiceStatus(exec, &st), ERROR_ACCESS_DENIED) << "execute does not include query";
    // reader is not in handles_, so it is closed here.
    CloseServiceHandle(reader);
}

TEST_F(ScmTest, ChangeConfigChangesOnlyWhatIsAsked) {
    SC_HANDLE h = Install("probe");
    // Only the start type is changed; the path, display name and error control must stay as
    // installed.
    ASSERT_EQ(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Value("Start"), "2");
    EXPECT_EQ(Value("ImagePath"), kService + " probe");
    EXPECT_EQ(Value("DisplayName"), "Scm Test");
    EXPECT_EQ(Value("ErrorControl"), "1");
    // An invalid start type is refused and leaves the earlier value in place.
    EXPECT_EQ(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_BOOT_START, SERVICE_NO_CHANGE, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Value("Start"), "2");

    SERVICE_DESCRIPTION desc{"Connects things."};
    ASSERT_EQ(ChangeServiceConfig2(h, SERVICE_CONFIG_DESCRIPTION, &desc), ERROR_SUCCESS);
    EXPECT_EQ(Value("Description"), "Connects things.");
    // The three description cases: text sets it, null leaves it, and an empty string deletes the
    // value.
    desc.lpDescription = nullptr;
    ASSERT_EQ(ChangeServiceConfig2(h, SERVICE_CONFIG_DESCRIPTION, &desc), ERROR_SUCCESS);
    EXPECT_EQ(Value("Description"), "Connects things.") << "null leaves it";
    desc.lpDescription = "";
    ASSERT_EQ(ChangeServiceConfig2(h, SERVICE_CONFIG_DESCRIPTION, &desc), ERROR_SUCCESS);
    EXPECT_EQ(Value("Description"), "(none)") << "empty removes it";
}

TEST_F(ScmTest, DeleteOfAStoppedServiceKeepsParameters) {
    SC_HANDLE h = Install();
    HKEY k = nullptr;
    // Nested configuration under Parameters that must survive the delete.
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ScmTest\\Parameters\\Config\\Default",
                       KEY_ALL_ACCESS, &k),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "ConnType", REG_SZ, "3", 2), ERROR_SUCCESS);
    RegCloseKey(k);

    ASSERT_EQ(DeleteService(h), ERROR_SUCCESS);
    // A delete of a stopped service removes each of the standard values at once.
    for (const char* v : {"ImagePath", "DisplayName", "Type", "Start", "ErrorControl", "ObjectName"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Value(v), "(none)");
    }
    // The Parameters subtree is kept with its data.
    EXPECT_EQ(Value("ConnType", "SYSTEM\\CurrentControlSet\\Services\\ScmTest\\Parameters\\Config\\Default"), "3");
    SC_HANDLE again = nullptr;
    EXPECT_EQ(OpenService(scm_, kName, SERVICE_ALL_ACCESS, &again), ERROR_SERVICE_DOES_NOT_EXIST);
    // The handle stays usable after delete: a second delete reports marked for delete, while start
    // reports the service gone.
    EXPECT_EQ(DeleteService(h), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(StartService(h, 0, nullptr), ERROR_SERVICE_DOES_NOT_EXIST);

    // Without a Parameters key nothing is left at all.
    SC_HANDLE other = Install("", SERVICE_DEMAND_START, "Bare");
    ASSERT_EQ(DeleteService(other), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Bare", KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(ScmTest, DeleteOfARunningServiceMarksItUntilItStops) {
    SC_HANDLE h = Install();
    StartRunning(h);
    // Deleting a running service only sets DeleteFlag in its key. The entry remains until the
    // process ends.
    ASSERT_EQ(DeleteService(h), ERROR_SUCCESS);
    EXPECT_EQ(Value("DeleteFlag"), "1");
    EXPECT_EQ(DeleteService(h), ERROR_SERVICE_MARKED_FOR_DELETE);
    SC_HANDLE again = nullptr;
    // While marked, both a new create under the same name and a start are refused.
    EXPECT_EQ(
        CreateService(scm_, kName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1, "/bin/true", &again),
        ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(StartService(h, 0, nullptr), ERROR_SERVICE_MARKED_FOR_DELETE);
    // Open still succeeds while the marked service runs.
    SC_HANDLE opened = Open();  // still there while it runs
    Stop(opened);
    ASSERT_TRUE(box_.WaitLog("main exits", 5000));
    EXPECT_EQ(OpenService(scm_, kName, SERVICE_ALL_ACCESS, &again), ERROR_SERVICE_DOES_NOT_EXIST);
    // After the process exits, the whole key is gone, so Value reports "(no key)".
    EXPECT_EQ(Value("ImagePath"), "(no key)");
}

TEST_F(ScmTest, AMarkedServiceWhoseProcessDiedIsGone) {
    // No stop is ever sent: the process ends on its own after reaching running, which is what
    // WaitState then observes.
    SC_HANDLE h = Install("die-running=300");
    StartRunning(h);
    ASSERT_EQ(DeleteService(h), ERROR_SUCCESS);
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000));
    SC_HANDLE again = nullptr;
    // Once the marked service's process is gone, the name is free again and the new entry has no
    // DeleteFlag.
    ASSERT_EQ(CreateService(scm_, kName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1, kService.c_str(),
                            &again),
              ERROR_SUCCESS);
    handles_.push_back(again);
    EXPECT_EQ(Value("DeleteFlag"), "(none)");
}

// ---- Start, status and controls ----

TEST_F(ScmTest, StartRunsServiceMainAndStopEndsIt) {
    SC_HANDLE h = Install();
    const char* args[] = {"one", "two words"};
    // Two arguments, one holding a blank, which must reach ServiceMain as two separate arguments.
    ASSERT_EQ(StartService(h, 2, args), ERROR_SUCCESS);
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_RUNNING, 10000)) << box_.Log();
    EXPECT_TRUE(box_.WaitLog("ServiceMain [ScmTest] [one] [two words]", 1000)) << box_.Log();
    // The pid the sandbox finds for the service must match the pid the service logs as "main pid".
    pid_t pid = box_.ServicePid(kName);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(box_.Numbers("main pid ").at(0), pid);

    SERVICE_STATUS st;
    ASSERT_EQ(QueryServiceStatus(h, &st), ERROR_SUCCESS);
    EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    // The test service accepts stop and shutdown by default.
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

    ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SUCCESS);
    // The status right after the handler (ServiceMain may have finished meanwhile).
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED) << st.dwCurrentState;
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 10000));
    ASSERT_TRUE(box_.WaitLog("main exits", 5000));
    std::string log = box_.Log();
    // Log order: the handler sees the stop, then stopped is reported, then the dispatcher returns.
    EXPECT_LT(log.find("handler 1"), log.find("stopped reported"));
    EXPECT_LT(log.find("stopped reported"), log.find("dispatcher returned"));
    ASSERT_EQ(QueryServiceStatus(h, &st), ERROR_SUCCESS);
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    // Stopping a stopped service is refused, but the reply still carries the stopped state.
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ScmTest, TheDaemonIsDetachedWithACleanEnvironment) {
    // One variable the probe reports as passed and one it must not see. Both are unset again after
    // start so they don't stay in this process.
    setenv("TWQUAY_TESTVAR", "passed", 1);
    setenv("SCMTEST_NOT_PASSED", "leaked", 1);
    SC_HANDLE h = Install("probe");
    StartRunning(h);
    unsetenv("TWQUAY_TESTVAR");
    unsetenv("SCMTEST_NOT_PASSED");
    pid_t pid = box_.ServicePid(kName);
    std::string log = box_.Log();
    // The daemon runs in / as leader of its own session and process group (sid = pgid = pid), with
    // all three standard streams on /dev/null.
    std::string want = "probe cwd=/ sid=" + std::to_string(pid) + " pgid=" + std::to_string(pid) +
                       " pid=" + std::to_string(pid) +
                       " stdin=/dev/null stdout=/dev/null stderr=/dev/null channel=(none) testvar=passed other=(none)";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // Descriptors 3 and 4 carry close-on-exec, so the channel is not inherited by the service's
    // own children.
    EXPECT_NE(log.find("cloexec3=1 cloexec4=1"), std::string::npos) << "the channel must not reach children";
    // Not our child: nothing of it waits to be reaped here.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in /proc stat may hold blanks or parentheses, so fields are read after the
    // last ')'. For "1234 (scm test) S 1 ..." the substring starts at "S 1", giving state S and
    // parent 1.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    // The parent must not be this test process.
    EXPECT_NE(parent, getpid());
}

TEST_F(ScmTest, StartFailuresGiveWindowsErrors) {
    SC_HANDLE running = Install("", SERVICE_DEMAND_START, "Running");
    StartRunning(running);
    // Starting a running service is refused without touching it.
    EXPECT_EQ(StartService(running, 0, nullptr), ERROR_SERVICE_ALREADY_RUNNING);

    SC_HANDLE disabled = Install("", SERVICE_DISABLED, "Disabled");
    EXPECT_EQ(StartService(disabled, 0, nullptr), ERROR_SERVICE_DISABLED);

    std::string notExec = box_.dir() + "/not-executable";
    std::ofstream(notExec) << "#!/bin/sh\n";
    chmod(notExec.c_str(), 0644);
    struct Case {
        const char* name;
        std::string path;
        uint32_t want;
    };
    // Launch failures map to Windows errors: a missing program gives file not found, and a file
    // without execute bits gives access denied.
    const Case cases[] = {
        {"Missing", box_.dir() + "/no-such-program", ERROR_FILE_NOT_FOUND},
        {"NotExecutable", notExec, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SC_HANDLE h = nullptr;
        ASSERT_EQ(CreateService(scm_, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1,
                                c.path.c_str(), &h),
                  ERROR_SUCCESS);
        handles_.push_back(h);
        EXPECT_EQ(StartService(h, 0, nullptr), c.want);
        SERVICE_STATUS st;
        ASSERT_EQ(QueryServiceStatus(h, &st), ERROR_SUCCESS);
        // A failed start leaves the service stopped, with the same error recorded as its exit
        // code.
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(st.dwWin32ExitCode, c.want);
    }
}

TEST_F(ScmTest, AProgramThatEndsWithoutItsDispatcherFailsTheStartAtOnce) {
    SC_HANDLE h = Install("no-dispatcher");
    uint32_t start = GetTickCount();
    // The program exits without ever connecting a dispatcher. Start fails with request timeout,
    // and the time check shows the exit is detected rather than waited out.
    EXPECT_EQ(StartService(h, 0, nullptr), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_LT(TickElapsed(GetTickCount(), start), 5000u) << "the end of the program is seen, not waited out";
    SERVICE_STATUS st;
    ASSERT_EQ(QueryServiceStatus(h, &st), ERROR_SUCCESS);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
}

TEST_F(ScmTest, AProgramThatNeverConnectsIsKilledAfterThePipeTimeout) {
    // The 800 ms timeout bounds the wait for a program that never connects.
    SetPipeTimeout(800);
    SC_HANDLE h = Install("hang");
    uint32_t start = GetTickCount();
    EXPECT_EQ(StartService(h, 0, nullptr), ERROR_SERVICE_REQUEST_TIMEOUT);
    uint32_t took = TickElapsed(GetTickCount(), start);
    // The wait must last at least the timeout and end well before 5 s.
    EXPECT_GE(took, 800u);
    EXPECT_LT(took, 5000u);
    std::vector<long> pids = box_.Numbers("main pid ");
    ASSERT_EQ(pids.size(), 1u);
    // Exactly one main pid was logged, and that process must have been killed.
    EXPECT_FALSE(testsupport::ProcessAlive(static_cast<pid_t>(pids[0]))) << "the hung program was left running";
    SERVICE_STATUS st;
    ASSERT_EQ(QueryServiceStatus(h, &st), ERROR_SUCCESS);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ScmTest, ControlsArePassedOrRefusedByState) {
    // Slow start and slow stop keep the service pending long enough to send controls during each
    // phase.
    SC_HANDLE h = Install("slow-start=1500 slow-stop=1500");
    SERVICE_STATUS st;
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

    ASSERT_EQ(StartService(h, 0, nullptr), ERROR_SUCCESS);
    // "report 2" in the log means the service is inside its start-pending phase. While pending,
    // stop and interrogate are both refused.
    ASSERT_TRUE(box_.WaitLog("report 2", 5000));
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_RUNNING, 10000));

    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st), ERROR_SUCCESS);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    // Control 200 is passed through to the handler. Pause is refused because the service never
    // accepted it.
    EXPECT_EQ(ControlService(h, 200, &st), ERROR_SUCCESS);
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_PAUSE, &st), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_TRUE(box_.WaitLog("handler 200", 1000));
    // The trailing newline keeps "handler 2" from matching the "handler 200" line.
    EXPECT_EQ(box_.Count(box_.Log(), "handler 2\n"), 0u) << "a refused control reached the handler";
    EXPECT_EQ(box_.Count(box_.Log(), "handler 4\n"), 1u);

    ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SUCCESS);
    // A second stop during stop pending is refused, and the reply shows stop pending.
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 10000));
}

TEST_F(ScmTest, ControlsAServiceDoesNotAcceptAreRefused) {
    SC_HANDLE h = Install("no-shutdown");
    StartRunning(h);
    SERVICE_STATUS st;
    // A service started with no-shutdown does not accept shutdown. The control is refused and the
    // service keeps running.
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &st), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    Stop(h);
}

TEST_F(ScmTest, AServiceWhoseProcessDiedReadsStoppedWithProcessAborted) {
    SC_HANDLE h = Install("die-running=200");
    StartRunning(h);
    SERVICE_STATUS st;
    // The process ends by itself, and the query reports stopped with ERROR_PROCESS_ABORTED.
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000, &st));
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    // The record still says running: only the lock tells.
    scmchan::Paths paths;
    ASSERT_EQ(scmchan::PathsFor(kName, &paths), ERROR_SUCCESS);
    // The status record file still holds running, because the process died before writing anything
    // else.
    EXPECT_EQ(scmchan::ReadRecord(paths.status).status.dwCurrentState, SERVICE_RUNNING);
    // A stop is refused as not active even though the record says running.
    EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_NOT_ACTIVE);
    StartRunning(h);  // and it starts again
}

TEST_F(ScmTest, AStartRightAfterStoppedWaitsForTheOldProcess) {
    // The service process lingers for a while after reporting stopped.
    SC_HANDLE h = Install("linger=1000");
    StartRunning(h);
    Stop(h);
    pid_t old = static_cast<pid_t>(box_.Numbers("main pid ").at(0));
    // Checked right after the stopped state, while the old process is still alive.
    EXPECT_TRUE(testsupport::ProcessAlive(old)) << "the old process should still be lingering";
    ASSERT_EQ(StartService(h, 0, nullptr), ERROR_SUCCESS);
    // StartService must not return until the old process has gone.
    EXPECT_FALSE(testsupport::ProcessAlive(old)) << "started while the old process still held the service";
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_RUNNING, 10000));
    // A second main pid shows that a new process was launched.
    EXPECT_EQ(box_.Numbers("main pid ").size(), 2u);
}

TEST_F(ScmTest, ServiceMainReturningWithoutAHandlerEndsTheService) {
    SC_HANDLE h = Install("no-handler");
    ASSERT_EQ(StartService(h, 0, nullptr), ERROR_SUCCESS);
    // With no handler registered, ServiceMain returning is enough for the service to reach
    // stopped.
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000));
    EXPECT_TRUE(box_.WaitLog("main exits", 5000));
}

TEST_F(ScmTest, AFailedInitializationReportsStoppedWithItsExitCode) {
    SC_HANDLE h = Install("fail-init");
    ASSERT_EQ(StartService(h, 0, nullptr), ERROR_SUCCESS);
    SERVICE_STATUS st;
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000, &st));
    // The exit code reported by the failed initialization is what the query shows.
    EXPECT_EQ(st.dwWin32ExitCode, 1064u);
}

TEST_F(ScmTest, ChildrenOfTheServiceDoNotKeepItRunning) {
    SC_HANDLE h = Install("child");
    StartRunning(h);
    ASSERT_TRUE(box_.WaitLog("child ", 2000));
    // The pid of the child the service spawned, taken from its log line.
    pid_t child = static_cast<pid_t>(box_.Numbers("child ").at(0));
    Stop(h);
    ASSERT_TRUE(box_.WaitLog("main exits", 5000));
    // Stopping the service leaves the child running.
    EXPECT_TRUE(testsupport::ProcessAlive(child)) << "the child should still run";
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000));
    // Starting again succeeds while the child is alive, which shows the child keeps neither the
    // lock nor the channel.
    StartRunning(h);  // the child holds neither lock nor channel
}

TEST_F(ScmTest, StoppedReportedFromServiceMainWaitsForTheHandler) {
    SC_HANDLE h = Install("slow-handler=700");
    StartRunning(h);
    SERVICE_STATUS st;
    ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), ERROR_SUCCESS);
    ASSERT_TRUE(box_.WaitLog("stopped reported", 5000));
    std::string log = box_.Log();
    // The stopped report from ServiceMain must not return before the slow handler has finished.
    EXPECT_LT(log.find("handler done"), log.find("stopped reported"))
        << "SetServiceStatus(SERVICE_STOPPED) returned while the handler still ran";
}

// ---- SIGTERM ----

TEST_F(ScmTest, SigtermIsTheShutdownControl) {
    SC_HANDLE h = Install();
    StartRunning(h);
    // SIGTERM sent straight to the service process must reach the handler as a control, followed
    // by a normal stopped report.
    ASSERT_EQ(kill(box_.ServicePid(kName), SIGTERM), 0);
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000));
    ASSERT_TRUE(box_.WaitLog("main exits", 5000));
    std::string log = box_.Log();
    EXPECT_NE(log.find("handler 5\n"), std::string::npos) << log;
    EXPECT_LT(log.find("handler 5\n"), log.find("stopped reported"));
}

TEST_F(ScmTest, SigtermDuringStartIsDeliveredOnceRunning) {
    SC_HANDLE h = Install("slow-start=800");
    ASSERT_EQ(StartService(h, 0, nullptr), ERROR_SUCCESS);
    // The signal arrives while the service is still start pending, after its "report 2" line.
    ASSERT_TRUE(box_.WaitLog("report 2", 5000));
    ASSERT_EQ(kill(box_.ServicePid(kName), SIGTERM), 0);
    ASSERT_TRUE(box_.WaitLog("main exits", 10000)) << box_.Log();
    std::string log = box_.Log();
    // The handler line must come after the service's "report 4" line, so the signal is held back
    // until that report.
    EXPECT_LT(log.find("report 4"), log.find("handler 5\n")) << log;
}

TEST_F(ScmTest, SigtermEndsAServiceThatDoesNotAcceptShutdown) {
    SC_HANDLE h = Install("no-shutdown");
    StartRunning(h);
    // Without shutdown accepted, SIGTERM just ends the process. It reads as aborted, and the
    // handler is never called.
    ASSERT_EQ(kill(box_.ServicePid(kName), SIGTERM), 0);
    SERVICE_STATUS st;
    ASSERT_TRUE(ServiceSandbox::WaitState(h, SERVICE_STOPPED, 5000, &st));
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(box_.Count(box_.Log(), "handler"), 0u);
}

// ---- The dispatcher without a channel ----

TEST(ScmDispatcher, FailsWith1063WhenNotStartedAsAService) {
    struct Case {
        const char* what;
        const char* env;
    };
    // Run outside the manager, with and without a channel variable set by hand. In both cases the
    // dispatcher must fail.
    const Case cases[] = {
        {"console start", ""},
        {"a forged channel variable", "TWQUAY_SERVICE_CHANNEL=3,4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess child;
        // Started through /usr/bin/env so that extra variables can be prefixed on one command
        // line.
        std::string cmd = std::string("/usr/bin/env ") + c.env + "TWQUAY_DEBUG_OUTPUT=stderr \"" + kService + "\"";
        ASSERT_EQ(CreateChildWithPipes(cmd, "", &child), ERROR_SUCCESS);
        // Closes the child's stdin so it cannot block reading input.
        child.stdinWrite.reset();
        std::string out;
        char buf[512];
        size_t got = 0;
        while (PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == ERROR_SUCCESS) out.append(buf, got);
        ASSERT_EQ(WaitForSingle(child.process.WaitFd(), 10000), WAIT_OBJECT_0);
        // The program exits with 1 after logging the dispatcher error.
        EXPECT_EQ(child.process.ExitCode(), 1u);
        EXPECT_NE(out.find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos) << out;
    }
}

TEST(ScmErrorText, EveryServiceErrorHasItsText) {
    // Each listed code must have message text longer than 10 characters that ends in a newline.
    const uint32_t codes[] = {2, 5, 87, 123, 124, 1052, 1053, 1056, 1058, 1060, 1061, 1062, 1063, 1067, 1072, 1073};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        std::string text;
        ASSERT_TRUE(FormatSystemMessage(code, &text));
        EXPECT_GT(text.size(), 10u);
        EXPECT_EQ(text.back(), '\n');
    }
    std::string text;
    ASSERT_TRUE(FormatSystemMessage(1058, &text));
    // One message checked in full to fix its exact wording.
    EXPECT_EQ(text,
              "The service cannot be started, either because it is disabled or because it has no enabled "
              "devices associated with it.\n");
    // A code with no text makes FormatSystemMessage return false.
    EXPECT_FALSE(FormatSystemMessage(4242, &text));
}

}  // namespace
