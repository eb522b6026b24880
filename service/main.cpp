// twquaysrvc: the terminal bridge service.
//
//   twquaysrvc        runs as the service TwQuaySrvc under the service
//                     control manager (fails when started from a console)
//   twquaysrvc -a     runs in the console ("application mode") until
//                     SIGINT or SIGTERM, which stop it in order
//   twquaysrvc --help how to run it
//
// In application mode a problem that stops the service is also said on
// standard error in plain words (the debug output keeps its own lines).
//
// Both modes read the global configuration, create hServiceQuit and run the
// switcher loop until it is set.
#include <signal.h>
#include <strings.h>

#include <cstdio>

#include "config.h"
#include "log.h"
#include "platform/capture.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/usage.h"
#include "radiolan.h"
#include "status.h"
#include "switcher.h"

namespace twquay {
namespace {

// In application mode SIGINT and SIGTERM set hServiceQuit, so that a
// console stop ends every child as a service stop does. The signals are
// blocked in every thread and taken by one thread of their own.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    // Starts the thread that sets `quit` on the first signal.
    void Watch(plat::Event* quit) {
        (void)plat::Thread::Start(
            [this, quit]() -> uint32_t {
                int sig = 0;
                while (sigwait(&set_, &sig) != 0) {
                }
                quit->Set();
                return 0;
            },
            0, &watcher_);
    }

  private:
    sigset_t set_;
    plat::Thread watcher_;  // detached at exit, still waiting for a signal
};

const char* const kHelp =
    "Usage:\n"
    "  twquaysrvc -a   runs the service in this console (application mode) until\n"
    "                  Ctrl-C or SIGTERM; its debug output goes where\n"
    "                  TWQUAY_DEBUG_OUTPUT says (quaymon shows it)\n"
    "  twquaysrvc      runs it as the service TwQuaySrvc; it is installed, started\n"
    "                  and stopped with quayctl, not run by hand:\n"
    "                    quayctl -i /usr/bin/twquaysrvc   install\n"
    "                    quayctl -s                       start\n"
    "                    quayctl -x                       stop\n"
    "\n"
    "The configuration (adapter, profiles) is read from the registry store\n"
    "(TWQUAY_REGISTRY; quayreg edits it, quaycpl is the applet). A first\n"
    "configuration is made with quayreg import of the file defaults.reg.\n"
    "\n"
    "Exit status of application mode: 0 stopped, 1 the service could not start\n"
    "(the reason is on standard error).\n";

// Why the protocol library did not start, in plain words.
std::string AdapterProblem() {
    plat::CaptureOpenFailure why = plat::LastCaptureOpenFailure();
    std::string net = globalConfig.NetDevice;
    if (why.kind == plat::CaptureFailure::None)
        return "cannot open the adapter NetDevice '" + net + "': no adapter matches it (adaptlist lists them)";
    return "cannot open the adapter NetDevice '" + net + "': " + plat::DescribeCaptureFailure(why);
}

int DoApplicationLoop() {
    StopSignals signals;
    applicationMode = true;
    printf("Tarnwick QUAY Service\n\nApplication mode.\n");
    fflush(stdout);
    LogMessage("DoApplicationLoop(): Start.\n");
    if (ReadGlobalConfig() != 0) {
        std::string why = GlobalConfigProblem();
        if (!why.empty() && why.back() == '\n') why.pop_back();
        ReportProblem("cannot start: %s", why.c_str());
        return 1;
    }
    if (plat::Event::Create(false, &hServiceQuit) != 0) return 1;
    signals.Watch(&hServiceQuit);
    plat::ClearCaptureOpenFailure();
    StartStatusPublisher("application");
    int rc = DoSwitcherLoop();
    StopStatusPublisher();
    if (rc != 0) ReportProblem("cannot start: %s", AdapterProblem().c_str());
    LogMessage("DoApplicationMode(): Returning...\n");
    // The library stops here, before the process ends.
    DectDestroy();
    hServiceQuit.Close();
    return rc == 0 ? 0 : 1;
}

// --- Service mode ---------------------------------------------------------------------------

plat::SERVICE_STATUS_HANDLE statusHandle = nullptr;
plat::SERVICE_STATUS serviceStatus;  // only the current state ever changes

const char* StateName(uint32_t state) {
    switch (state) {
        case plat::SERVICE_STOPPED:
            return "SERVICE_STOPPED";
        case plat::SERVICE_START_PENDING:
            return "SERVICE_START_PENDING";
        case plat::SERVICE_STOP_PENDING:
            return "SERVICE_STOP_PENDING";
        case plat::SERVICE_RUNNING:
            return "SERVICE_RUNNING";
        case plat::SERVICE_CONTINUE_PENDING:
            return "SERVICE_CONTINUE_PENDING";
        case plat::SERVICE_PAUSE_PENDING:
            return "SERVICE_PAUSE_PENDING";
        case plat::SERVICE_PAUSED:
            return "SERVICE_PAUSED";
        default:
            return "UNKNOWN";
    }
}

void ReportServiceState(uint32_t state) {
    serviceStatus.dwServiceType = plat::SERVICE_WIN32_OWN_PROCESS;
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwControlsAccepted = plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_SHUTDOWN;
    serviceStatus.dwWin32ExitCode = 0;
    serviceStatus.dwServiceSpecificExitCode = 0;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
    LogMessage("Reporting service status %s.\n", StateName(state));
    (void)plat::SetServiceStatus(statusHandle, &serviceStatus);
}

// Runs on the dispatcher's thread. The service control layer calls it only
// while the service is running (a control during start or stop goes back to
// its sender as "cannot accept control messages"), and never again once
// stopped has been reported: hServiceQuit is valid whenever it runs.
void ServiceHandler(uint32_t control) {
    switch (control) {
        case plat::SERVICE_CONTROL_STOP:
            LogMessage("ServiceHandler(): SERVICE_CONTROL_STOP.\n");
            ReportServiceState(plat::SERVICE_STOP_PENDING);
            hServiceQuit.Set();
            break;
        case plat::SERVICE_CONTROL_SHUTDOWN:
            LogMessage("ServiceHandler(): SERVICE_CONTROL_SHUTDOWN.\n");
            ReportServiceState(plat::SERVICE_STOP_PENDING);
            hServiceQuit.Set();
            break;
        case plat::SERVICE_CONTROL_INTERROGATE:
            LogMessage("ServiceHandler(): SERVICE_CONTROL_INTERROGATE.\n");
            ReportServiceState(serviceStatus.dwCurrentState);
            break;
        default:
            break;
    }
}

void ServiceMain(uint32_t, char**) {
    LogMessage("ServiceMain(): Registering Control Handler...\n");
    if (plat::RegisterServiceCtrlHandler("TwQuaySrvc", ServiceHandler, &statusHandle) != 0) {
        LogMessage("The function RegisterServiceCtrlHandler() failed!\n");
        return;
    }
    ReportServiceState(plat::SERVICE_START_PENDING);
    bool ran = false;
    bool configured = ReadGlobalConfig() == 0;
    if (!configured) {
        std::string why = GlobalConfigProblem();
        if (!why.empty() && why.back() == '\n') why.pop_back();
        ReportProblem("the service stops: %s", why.c_str());
    }
    if (configured && plat::Event::Create(false, &hServiceQuit) == 0) {
        ran = true;
        ReportServiceState(plat::SERVICE_RUNNING);
        plat::ClearCaptureOpenFailure();
        StartStatusPublisher("service");
        // A library that did not start stops the service all the same.
        if (DoSwitcherLoop() != 0) ReportProblem("the service stops: %s", AdapterProblem().c_str());
        StopStatusPublisher();
        DectDestroy();
        LogMessage("ServiceMain(): Returning...\n");
        plat::Sleep(1000);
    }
    ReportServiceState(plat::SERVICE_STOPPED);
    // Only now: until stopped was reported the handler could still set it.
    if (ran) hServiceQuit.Close();
}

int DoServiceMode() {
    LogMessage("Calling StartServiceCtrlDispatcher()...\n");
    const plat::SERVICE_TABLE_ENTRY table[] = {{"TwQuaySrvc", ServiceMain}, {nullptr, nullptr}};
    if (uint32_t err = plat::StartServiceCtrlDispatcher(table); err != 0) {
        LogMessage("The function StartServiceCtrlDispatcher() failed! Error:%lu\n", static_cast<unsigned long>(err));
        return 1;
    }
    LogMessage("Returned from StartServiceCtrlDispatcher()!\n");
    return 0;
}

}  // namespace
}  // namespace twquay

int main(int argc, char** argv) {
    // A console or pipe that went away must not end the service: a write to
    // it fails instead. Children start with SIGPIPE at its default again.
    plat::IgnoreSigpipe();
    if (argc > 1 && strcasecmp(argv[1], "-a") == 0) return twquay::DoApplicationLoop();
    if (argc > 1 && plat::IsHelpOption(argv[1])) return plat::Usage{"twquaysrvc", twquay::kHelp, "service.md"}.Help();
    return twquay::DoServiceMode();
}
