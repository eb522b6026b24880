// quayboot: the system's start and shutdown of services, as the boot
// manager runs it (the systemd unit twquay.service calls it).
//
//   quayboot start      starts every service whose start type is automatic
//                       (Start = 2) and waits until each is running or has
//                       given up
//   quayboot shutdown   sends every service that runs the shutdown control
//                       (a service that does not take it: stop) and waits
//                       until all have stopped
//
// Everything goes through the service control layer, so services started
// here and services started with quayctl are the same services. One line per
// service on standard output. Exit code: 0; for shutdown 1 when a service was
// still running at the end; 64 for a command line it cannot use.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "platform/tick.h"
#include "platform/usage.h"
#include "platform/winerror.h"

namespace {

using plat::SC_HANDLE;

constexpr uint32_t kStartWaitMs = 30000;     // per service
constexpr uint32_t kShutdownWaitMs = 30000;  // for all of them
constexpr uint32_t kPollMs = 10;

std::string Text(uint32_t code) {
    std::string text;
    if (!plat::FormatSystemMessage(code, &text)) return "error " + std::to_string(code);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text + " (" + std::to_string(code) + ")";
}

const char* const kHelp =
    "Usage: quayboot start|shutdown\n"
    "\n"
    "The boot and shutdown of the services, as the boot manager runs it (the\n"
    "systemd unit twquay.service calls it):\n"
    "  start     starts every service whose start type is automatic and waits\n"
    "            until each runs or has given up\n"
    "  shutdown  sends every running service the shutdown control and waits\n"
    "            until all have stopped\n"
    "One line per service on standard output.\n"
    "\n"
    "Exit status: 0; for shutdown 1 when a service still ran at the end; 64 a\n"
    "command line quayboot cannot use.\n";

const plat::Usage kUsage{"quayboot", kHelp, "service-control.md"};

struct Service {
    std::string name;
    SC_HANDLE handle = nullptr;
    bool done = false;
};

// Every installed service, opened; the caller closes them.
bool OpenAll(SC_HANDLE scm, std::vector<Service>* out) {
    std::vector<plat::ENUM_SERVICE_STATUS> all;
    if (uint32_t err = plat::EnumServicesStatus(scm, &all); err != plat::ERROR_SUCCESS) {
        printf("quayboot: cannot list the services: %s\n", Text(err).c_str());
        return false;
    }
    for (const plat::ENUM_SERVICE_STATUS& e : all) {
        Service s{e.serviceName};
        if (uint32_t err = plat::OpenService(scm, e.serviceName.c_str(), plat::SERVICE_ALL_ACCESS, &s.handle);
            err != plat::ERROR_SUCCESS) {
            printf("%s: cannot be opened: %s\n", e.serviceName.c_str(), Text(err).c_str());
            continue;
        }
        out->push_back(std::move(s));
    }
    return true;
}

uint32_t State(SC_HANDLE h, plat::SERVICE_STATUS* st) {
    if (plat::QueryServiceStatus(h, st) != plat::ERROR_SUCCESS) st->dwCurrentState = 0;
    return st->dwCurrentState;
}

void StartOne(Service& s) {
    plat::QUERY_SERVICE_CONFIG cfg;
    if (plat::QueryServiceConfig(s.handle, &cfg) != plat::ERROR_SUCCESS || cfg.dwStartType != plat::SERVICE_AUTO_START)
        return;
    plat::SERVICE_STATUS st;
    if (State(s.handle, &st) == plat::SERVICE_RUNNING) {
        printf("%s: running\n", s.name.c_str());
        return;
    }
    if (uint32_t err = plat::StartService(s.handle, 0, nullptr); err != plat::ERROR_SUCCESS) {
        printf("%s: not started: %s\n", s.name.c_str(), Text(err).c_str());
        return;
    }
    uint32_t start = plat::GetTickCount();
    while (State(s.handle, &st) == plat::SERVICE_START_PENDING &&
           plat::TickElapsed(plat::GetTickCount(), start) < kStartWaitMs)
        plat::Sleep(kPollMs);
    switch (st.dwCurrentState) {
        case plat::SERVICE_RUNNING:
            printf("%s: running\n", s.name.c_str());
            break;
        case plat::SERVICE_STOPPED:
            printf("%s: stopped while starting, exit code %u\n", s.name.c_str(), st.dwWin32ExitCode);
            break;
        default:
            printf("%s: still starting after %u s\n", s.name.c_str(), kStartWaitMs / 1000);
            break;
    }
}

int Start(SC_HANDLE scm) {
    std::vector<Service> services;
    OpenAll(scm, &services);
    for (Service& s : services) {
        StartOne(s);
        fflush(stdout);
    }
    for (Service& s : services) plat::CloseServiceHandle(s.handle);
    return 0;  // a service that does not start does not fail the boot
}

// Asks one service to end; true once nothing more is to be sent.
bool AskToEnd(Service& s) {
    plat::SERVICE_STATUS st;
    uint32_t err = plat::ControlService(s.handle, plat::SERVICE_CONTROL_SHUTDOWN, &st);
    if (err == plat::ERROR_INVALID_SERVICE_CONTROL)
        err = plat::ControlService(s.handle, plat::SERVICE_CONTROL_STOP, &st);
    switch (err) {
        case plat::ERROR_SUCCESS:
        case plat::ERROR_SERVICE_NOT_ACTIVE:
            return true;
        case plat::ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            // Still starting: ask again once it runs. Already stopping: done.
            return st.dwCurrentState != plat::SERVICE_START_PENDING;
        default:
            printf("%s: shutdown not sent: %s\n", s.name.c_str(), Text(err).c_str());
            return true;
    }
}

int Shutdown(SC_HANDLE scm) {
    std::vector<Service> services;
    OpenAll(scm, &services);
    std::vector<bool> asked(services.size(), false);
    uint32_t start = plat::GetTickCount();
    for (;;) {
        bool allDone = true;
        for (size_t i = 0; i < services.size(); ++i) {
            Service& s = services[i];
            if (s.done) continue;
            plat::SERVICE_STATUS st;
            if (State(s.handle, &st) == plat::SERVICE_STOPPED) {
                if (asked[i]) printf("%s: stopped\n", s.name.c_str());
                s.done = true;
                continue;
            }
            if (!asked[i]) asked[i] = AskToEnd(s);
            allDone = false;
        }
        fflush(stdout);
        if (allDone || plat::TickElapsed(plat::GetTickCount(), start) >= kShutdownWaitMs) break;
        plat::Sleep(kPollMs);
    }
    int result = 0;
    for (Service& s : services) {
        if (!s.done) {
            printf("%s: still running after %u s\n", s.name.c_str(), kShutdownWaitMs / 1000);
            result = 1;
        }
        plat::CloseServiceHandle(s.handle);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && plat::IsHelpOption(argv[1])) return kUsage.Help();
    if (argc > 1 && argv[1][0] == '-') return kUsage.UnknownOption(argv[1]);
    if (argc != 2) return kUsage.Error("give one of start and shutdown");
    if (strcmp(argv[1], "start") != 0 && strcmp(argv[1], "shutdown") != 0)
        return kUsage.Error(std::string("unknown command ") + argv[1] + ", give start or shutdown");
    SC_HANDLE scm = nullptr;
    if (uint32_t err = plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm); err != plat::ERROR_SUCCESS) {
        printf("quayboot: cannot open the service control manager: %s\n", Text(err).c_str());
        return strcmp(argv[1], "start") == 0 ? 0 : 1;
    }
    int result = strcmp(argv[1], "start") == 0 ? Start(scm) : Shutdown(scm);
    plat::CloseServiceHandle(scm);
    return result;
}
