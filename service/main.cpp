// twquaysrvc: the terminal bridge service.
//
//   twquaysrvc        runs as the service TwQuaySrvc under the service
//                     control manager (fails when started from a console)
//   twquaysrvc -a     runs in the console ("application mode") until
//                     SIGINT or SIGTERM, which stop it in order
//
// Both modes read the global configuration, create hServiceQuit and run the
// switcher loop until it is set.
#include <signal.h>
#include <strings.h>

#include <cstdio>

#include "config.h"
#include "log.h"
#include "platform/scm.h"
#include "platform/thread.h"
#include "platform/tick.h"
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

int DoApplicationLoop() {
    StopSignals signals;
    printf("Tarnwick QUAY Service\n\nApplication mode.\n");
    fflush(stdout);
    LogMessage("DoApplicationLoop(): Start.\n");
    if (ReadGlobalConfig() != 0) return 1;
    if (plat::Event::Create(false, &hServiceQuit) != 0) return 1;
    signals.Watch(&hServiceQuit);
    StartStatusPublisher("application");
    int rc = DoSwitcherLoop();
    StopStatusPublisher();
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
    if (ReadGlobalConfig() == 0 && plat::Event::Create(false, &hServiceQuit) == 0) {
        ran = true;
        ReportServiceState(plat::SERVICE_RUNNING);
        StartStatusPublisher("service");
        DoSwitcherLoop();  // a library that did not start stops the service all the same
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
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strcasecmp(argv[1], "-a") == 0) return twquay::DoApplicationLoop();
    return twquay::DoServiceMode();
}
