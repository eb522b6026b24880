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
#include "platform/thread.h"
#include "radiolan.h"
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
    int rc = DoSwitcherLoop();
    LogMessage("DoApplicationMode(): Returning...\n");
    // The library stops here, before the process ends.
    DectDestroy();
    hServiceQuit.Close();
    return rc == 0 ? 0 : 1;
}

int DoServiceMode() {
    LogMessage("Calling StartServiceCtrlDispatcher()...\n");
    // Without a service control channel handed over by the service control
    // manager there is nothing to connect to.
    LogMessage("The function StartServiceCtrlDispatcher() failed! Error:%lu\n", 1063ul);
    return 1;
}

}  // namespace
}  // namespace twquay

int main(int argc, char** argv) {
    if (argc > 1 && strcasecmp(argv[1], "-a") == 0) return twquay::DoApplicationLoop();
    return twquay::DoServiceMode();
}
