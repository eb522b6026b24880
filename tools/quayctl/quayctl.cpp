// quayctl: installs, removes, starts and stops the bridge service and
// switches its start type, through the service control manager.
//
// One operation per run, chosen by the second character of the first
// argument (its first character is not looked at: "/s" is "-s"). Result
// lines go to standard output. The exit code is 0 on success and -1 on
// failure, which a Linux shell sees as 255. The service's configuration
// (its Parameters key) is never touched.
#include <cstdio>
#include <string>

#include "platform/scm.h"
#include "platform/tick.h"
#include "platform/winerror.h"

namespace {

using plat::SC_HANDLE;

constexpr const char* kServiceName = "twquaysrvc";
constexpr const char* kDisplayName = "QUAY Service";
constexpr const char* kDescription = "Connects radio modules by Tarnwick to your network.";

constexpr uint32_t kStopWaitMs = 10000;
constexpr uint32_t kStartWaitMs = 5000;
constexpr uint32_t kFallBackWatchMs = 3000;
constexpr uint32_t kReinstallPauseMs = 100;
// Status polls: often enough to see each state, without spinning.
constexpr uint32_t kPollMs = 5;

// Prints the system's text for `code` (it ends with its own line end).
// There is no network message module on this system: codes 2100 to 2999 have
// a text only when the system's table holds one.
void PrintSystemError(uint32_t code) {
    std::string text;
    if (!plat::FormatSystemMessage(code, &text)) text = "Unknown error " + std::to_string(code) + ".\n";
    fputs(text.c_str(), stdout);
}

int Usage() {
    printf("%s Management (%s %s)\n\n", kDisplayName, __DATE__, __TIME__);
    printf("syntax: quayctl -s|-x|-u|-i <service_exe>|-r <service_exe>|-a|-d\n\n");
    printf("\t-s starts the service\n");
    printf("\t-x stops the service\n");
    printf("\t-u uninstalls the service\n");
    printf("\t-i installs the service\n");
    printf("\t-r uninstalls and reinstalls the service\n");
    printf("\t-a changes the service start-type to auto-start\n");
    printf("\t-d changes the service start-type to demand-start\n");
    return -1;
}

// Waits until the service is in `state`. False when the status cannot be
// read (*error = why) or after `limitMs` (*error = ERROR_SERVICE_REQUEST_TIMEOUT).
bool WaitServiceState(SC_HANDLE service, uint32_t state, uint32_t limitMs, uint32_t* error) {
    uint32_t start = plat::GetTickCount();
    for (;;) {
        plat::SERVICE_STATUS status;
        if (uint32_t err = plat::QueryServiceStatus(service, &status); err != plat::ERROR_SUCCESS) {
            *error = err;
            return false;
        }
        if (status.dwCurrentState == state) return true;
        if (plat::TickElapsed(plat::GetTickCount(), start) > limitMs) {
            *error = plat::ERROR_SERVICE_REQUEST_TIMEOUT;
            return false;
        }
        plat::Sleep(kPollMs);
    }
}

// Opens the manager for an operation; prints why it failed.
bool OpenManager(SC_HANDLE* scm) {
    if (uint32_t err = plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, scm); err != plat::ERROR_SUCCESS) {
        printf("Error opening Service Control Manager: ");
        PrintSystemError(err);
        return false;
    }
    return true;
}

int CloseManager(SC_HANDLE scm, int result) {
    if (plat::CloseServiceHandle(scm) != plat::ERROR_SUCCESS) {
        printf("Error closing Service control Manager\n");
        return -1;
    }
    return result;
}

// Opens the service; `prefix` is the failure line's start, which differs
// between the operations.
bool OpenSvc(SC_HANDLE scm, const char* prefix, SC_HANDLE* service) {
    if (uint32_t err = plat::OpenService(scm, kServiceName, plat::SERVICE_ALL_ACCESS, service);
        err != plat::ERROR_SUCCESS) {
        printf(prefix, kServiceName);
        PrintSystemError(err);
        return false;
    }
    return true;
}

// Stop step 3: waits for stopped and says how it went.
int AwaitStopped(SC_HANDLE service) {
    uint32_t err = plat::ERROR_SUCCESS;
    if (WaitServiceState(service, plat::SERVICE_STOPPED, kStopWaitMs, &err)) {
        printf("Service %s successfully stopped\n", kServiceName);
        return 0;
    }
    printf("Error stopping service %s: ", kServiceName);
    PrintSystemError(err);
    return -1;
}

int InstallService(const char* path) {
    SC_HANDLE scm = nullptr;
    if (!OpenManager(&scm)) return -1;
    int result = 0;
    SC_HANDLE service = nullptr;
    uint32_t err =
        plat::CreateService(scm, kServiceName, kDisplayName, plat::SERVICE_ALL_ACCESS, plat::SERVICE_WIN32_OWN_PROCESS,
                            plat::SERVICE_AUTO_START, plat::SERVICE_ERROR_NORMAL, path, &service);
    if (err != plat::ERROR_SUCCESS) {
        printf("Error creating service %s: ", kServiceName);
        PrintSystemError(err);
        return CloseManager(scm, -1);
    }
    printf("Service %s successfully created.\n", kServiceName);
    plat::SERVICE_DESCRIPTION description{kDescription};
    err = plat::ChangeServiceConfig2(service, plat::SERVICE_CONFIG_DESCRIPTION, &description);
    if (err != plat::ERROR_SUCCESS) {
        printf("Error setting service description: ");
        PrintSystemError(err);
    }
    if (plat::CloseServiceHandle(service) != plat::ERROR_SUCCESS) {
        printf("Error closing service %s.\n", kServiceName);
        result = -1;
    }
    return CloseManager(scm, result);
}

int StartSvc() {
    SC_HANDLE scm = nullptr;
    if (!OpenManager(&scm)) return -1;
    SC_HANDLE service = nullptr;
    if (!OpenSvc(scm, "Error opening service %s: ", &service)) return CloseManager(scm, -1);
    int result;
    if (uint32_t err = plat::StartService(service, 0, nullptr); err != plat::ERROR_SUCCESS) {
        printf("Error starting service %s:", kServiceName);
        PrintSystemError(err);
        result = -1;
    } else {
        uint32_t waitErr = plat::ERROR_SUCCESS;
        if (!WaitServiceState(service, plat::SERVICE_RUNNING, kStartWaitMs, &waitErr) ||
            WaitServiceState(service, plat::SERVICE_STOPPED, kFallBackWatchMs, &waitErr)) {
            printf("Service %s failed to initialize.", kServiceName);
            result = -1;
        } else {
            printf("Service %s successfully started\n", kServiceName);
            result = 0;
        }
    }
    if (plat::CloseServiceHandle(service) != plat::ERROR_SUCCESS) {
        printf("Error closing service %s\n", kServiceName);
        result = -1;
    }
    return CloseManager(scm, result);
}

int StopSvc() {
    SC_HANDLE scm = nullptr;
    if (!OpenManager(&scm)) return -1;
    SC_HANDLE service = nullptr;
    if (!OpenSvc(scm, "Error opening service %s:", &service)) return CloseManager(scm, -1);
    int result;
    plat::SERVICE_STATUS status;
    if (uint32_t err = plat::ControlService(service, plat::SERVICE_CONTROL_STOP, &status); err != plat::ERROR_SUCCESS) {
        printf("Error stopping service %s: ", kServiceName);
        PrintSystemError(err);
        result = -1;
    } else {
        result = AwaitStopped(service);
    }
    if (uint32_t err = plat::CloseServiceHandle(service); err != plat::ERROR_SUCCESS) {
        printf("Error closing service %s: ", kServiceName);
        PrintSystemError(err);
        result = -1;
    }
    return CloseManager(scm, result);
}

int RemoveService() {
    SC_HANDLE scm = nullptr;
    if (!OpenManager(&scm)) return -1;
    SC_HANDLE service = nullptr;
    if (!OpenSvc(scm, "Error opening service %s:", &service)) return CloseManager(scm, -1);
    int result = 0;
    plat::SERVICE_STATUS status;
    uint32_t err = plat::ControlService(service, plat::SERVICE_CONTROL_STOP, &status);
    if (err == plat::ERROR_SUCCESS) {
        result = AwaitStopped(service);
    } else if (err != plat::ERROR_SERVICE_NOT_ACTIVE) {
        printf("Error stopping service %s: ", kServiceName);
        PrintSystemError(err);
        result = -1;
    }
    if (err = plat::DeleteService(service); err != plat::ERROR_SUCCESS) {
        printf("Error deleting service %s: ", kServiceName);
        PrintSystemError(err);
        result = -1;
    } else {
        printf("Service %s successfully deleted\n", kServiceName);
    }
    if (err = plat::CloseServiceHandle(service); err != plat::ERROR_SUCCESS) {
        printf("Error closing service %s: ", kServiceName);
        PrintSystemError(err);
        result = -1;
    }
    return CloseManager(scm, result);
}

int ReinstallService(const char* path) {
    (void)RemoveService();
    plat::Sleep(kReinstallPauseMs);
    return InstallService(path);
}

int ChangeStartType(uint32_t startType) {
    SC_HANDLE scm = nullptr;
    if (!OpenManager(&scm)) return -1;
    SC_HANDLE service = nullptr;
    if (!OpenSvc(scm, "Error opening service %s: ", &service)) return CloseManager(scm, -1);
    int result;
    uint32_t err = plat::ChangeServiceConfig(service, plat::SERVICE_NO_CHANGE, startType, plat::SERVICE_NO_CHANGE,
                                             nullptr, nullptr);
    if (err == plat::ERROR_SUCCESS) {
        printf("Successfully changed start-type for service %s\n", kServiceName);
        result = 0;
    } else {
        printf("Error changing start type for service %s:", kServiceName);
        PrintSystemError(err);
        result = -1;
    }
    if (plat::CloseServiceHandle(service) != plat::ERROR_SUCCESS) {
        printf("Error closing service %s\n", kServiceName);
        result = -1;
    }
    return CloseManager(scm, result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    // An empty first argument has no second character to choose by.
    const char* option = argv[1];
    char op = option[0] != '\0' ? option[1] : '\0';
    switch (op) {
        case 's':
            return StartSvc();
        case 'x':
            return StopSvc();
        case 'u':
            return RemoveService();
        case 'i':
            return argc < 3 ? Usage() : InstallService(argv[2]);
        case 'r':
            return argc < 3 ? Usage() : ReinstallService(argv[2]);
        case 'a':
            return ChangeStartType(plat::SERVICE_AUTO_START);
        case 'd':
            return ChangeStartType(plat::SERVICE_DEMAND_START);
        default:
            return Usage();
    }
}
