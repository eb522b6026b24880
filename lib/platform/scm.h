// The service control manager: install, start, control and watch services.
//
// A service is a program that runs in the background under this layer's
// control, with the model of Windows services:
// - The service database is the registry key
//   SYSTEM\CurrentControlSet\Services\<name>: ImagePath (the program, an
//   absolute path, optionally followed by arguments), DisplayName,
//   Description, Type, Start, ErrorControl and ObjectName. Service names
//   compare case-insensitively ("twquaysrvc" and "TwQuaySrvc" are one
//   service). Deleting a service removes those values, never its Parameters
//   subkey: a reinstall keeps the configuration.
// - StartService runs ImagePath as a detached daemon (a session of its own,
//   standard streams on /dev/null, working directory /, an environment of
//   PATH, LANG and the starter's TWQUAY_* variables, so it uses the store and
//   run directory it was found in) and hands it a control channel. The
//   program calls StartServiceCtrlDispatcher, which runs the ServiceMain on a
//   thread of its own and delivers controls to the handler that ServiceMain
//   registers. SIGTERM to the service process is the shutdown control.
// - <run directory>/scm/ holds per service its status record (what the
//   service last reported, written whole) and a lock file whose lock the
//   service process holds for its whole life; the status reads stopped
//   whenever nobody holds the lock, whatever the record says, so a service
//   that died is stopped (Win32 exit code ERROR_PROCESS_ABORTED). Process ids
//   are never trusted on their own. The control sockets live in
//   <run directory>/scm/control/ (root only).
//
// Results are Win32 error numbers: ERROR_ACCESS_DENIED (5) when a right was
// not granted (anything beyond reading needs a writable store),
// ERROR_SERVICE_DOES_NOT_EXIST (1060), ERROR_SERVICE_EXISTS (1073),
// ERROR_SERVICE_ALREADY_RUNNING (1056), ERROR_SERVICE_DISABLED (1058, Start
// is 4), ERROR_SERVICE_REQUEST_TIMEOUT (1053, the program never connected its
// dispatcher, or its handler did not answer), ERROR_SERVICE_NOT_ACTIVE
// (1062), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061, start or stop pending),
// ERROR_INVALID_SERVICE_CONTROL (1052, a control the service does not
// accept), ERROR_SERVICE_MARKED_FOR_DELETE (1072),
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063, the dispatcher of a program
// that was not started as a service). FormatSystemMessage (winerror.h) has
// the text of each.
//
// The controlling side (installers, the applet):
//
//   plat::SC_HANDLE scm, svc;
//   if (plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm) != 0) ...
//   if (plat::OpenService(scm, "twquaysrvc", plat::SERVICE_ALL_ACCESS, &svc) == 0) {
//       uint32_t err = plat::StartService(svc, 0, nullptr);
//       plat::SERVICE_STATUS st;
//       err = plat::QueryServiceStatus(svc, &st);  // st.dwCurrentState
//       plat::CloseServiceHandle(svc);
//   }
//   plat::CloseServiceHandle(scm);
//
// The service side (the program's main and its ServiceMain):
//
//   plat::SERVICE_STATUS_HANDLE g_status;
//   void Handler(uint32_t control) { ... plat::SetServiceStatus(g_status, &st); }
//   void ServiceMain(uint32_t argc, char** argv) {
//       if (plat::RegisterServiceCtrlHandler("TwQuaySrvc", Handler, &g_status) != 0) return;
//       ... report SERVICE_START_PENDING, SERVICE_RUNNING, work, SERVICE_STOPPED
//   }
//   int main() {
//       const plat::SERVICE_TABLE_ENTRY table[] = {{"TwQuaySrvc", ServiceMain}, {nullptr,
//       nullptr}}; uint32_t err = plat::StartServiceCtrlDispatcher(table);  // returns when stopped
//       return err == 0 ? 0 : 1;
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Handles of the manager and of one service; closed with CloseServiceHandle.
struct ScHandleRec;
using SC_HANDLE = ScHandleRec*;

// The handle a service reports its status through; never closed.
struct ServiceStatusRec;
using SERVICE_STATUS_HANDLE = ServiceStatusRec*;

// Service type: the one kind there is, a program of its own.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

// Start types (Start). Boot and system start exist for drivers only.
constexpr uint32_t SERVICE_BOOT_START = 0;
constexpr uint32_t SERVICE_SYSTEM_START = 1;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

// Error control (ErrorControl): kept for the administrator, not acted on.
constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

// ChangeServiceConfig: leave this item as it is.
constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// Current states.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Controls. 128 to 255 are the service's own.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Controls accepted (dwControlsAccepted). Interrogate is always accepted.
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Access rights of the manager.
constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;  // always granted
constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Standard and generic rights; the generic ones map onto the specific
// rights of the object as on Windows.
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_READ = 0x80000000;

// ChangeServiceConfig2 information level: the description.
constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;

struct SERVICE_STATUS {
    uint32_t dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

struct SERVICE_DESCRIPTION {
    const char* lpDescription;  // null: unchanged; empty: removed
};

struct QUERY_SERVICE_CONFIG {
    uint32_t dwServiceType = 0;
    uint32_t dwStartType = 0;
    uint32_t dwErrorControl = 0;
    std::string binaryPathName;
    std::string displayName;
    std::string serviceStartName;  // the account: "LocalSystem"
};

struct ENUM_SERVICE_STATUS {
    std::string serviceName;  // as it was created
    std::string displayName;
    SERVICE_STATUS status;
};

// ---- The controlling side ----------------------------------------------

// Opens the manager of this machine. Rights beyond reading need a store this
// process can write (ERROR_ACCESS_DENIED otherwise).
[[nodiscard]] uint32_t OpenSCManager(uint32_t access, SC_HANDLE* out);

[[nodiscard]] uint32_t OpenService(SC_HANDLE scm, const char* serviceName, uint32_t access, SC_HANDLE* out);

// Installs a service of type SERVICE_WIN32_OWN_PROCESS running under the
// system account, with no load-order group, tag or dependencies. A relative
// binary path is stored made absolute against the working directory; a path
// with blanks is stored quoted. A null display name is the service name.
// Start types 2, 3 and 4 only. All values are written at once.
[[nodiscard]] uint32_t CreateService(SC_HANDLE scm, const char* serviceName, const char* displayName, uint32_t access,
                                     uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                                     const char* binaryPathName, SC_HANDLE* out);

// Removes the service from the database at once when it is stopped, else
// marks it (value DeleteFlag) and the entry goes when it stops. A marked
// service cannot be started, created again or deleted again
// (ERROR_SERVICE_MARKED_FOR_DELETE) until then.
[[nodiscard]] uint32_t DeleteService(SC_HANDLE service);

// Starts the program and returns once its dispatcher has taken the start
// (state SERVICE_START_PENDING); argv becomes ServiceMain's argv after the
// service name. ERROR_SERVICE_REQUEST_TIMEOUT when the program ends or
// waits longer than the pipe time-out (ServicesPipeTimeout under
// SYSTEM\CurrentControlSet\Control, milliseconds, default 30000) without
// connecting its dispatcher; such a program is killed. A service that has
// reported stopped but whose process is still ending is waited for.
[[nodiscard]] uint32_t StartService(SC_HANDLE service, uint32_t argc, const char* const* argv);

// Sends a control and returns once the handler has run, with the status
// after it. SERVICE_CONTROL_SHUTDOWN may be sent too: it is how system
// shutdown reaches the services. On ERROR_SERVICE_NOT_ACTIVE,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL and ERROR_INVALID_SERVICE_CONTROL *status
// still holds the current status.
[[nodiscard]] uint32_t ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);

[[nodiscard]] uint32_t QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

[[nodiscard]] uint32_t QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config);

// Changes the items that are not SERVICE_NO_CHANGE (numbers) or null
// (texts), all at once.
[[nodiscard]] uint32_t ChangeServiceConfig(SC_HANDLE service, uint32_t serviceType, uint32_t startType,
                                           uint32_t errorControl, const char* binaryPathName, const char* displayName);

// SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTION; other levels give
// ERROR_INVALID_LEVEL.
[[nodiscard]] uint32_t ChangeServiceConfig2(SC_HANDLE service, uint32_t infoLevel, const void* info);

// Every installed service with its status, in name order.
[[nodiscard]] uint32_t EnumServicesStatus(SC_HANDLE scm, std::vector<ENUM_SERVICE_STATUS>* out);

uint32_t CloseServiceHandle(SC_HANDLE handle);

// ---- The service side ----------------------------------------------------

using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// Connects the program to the control channel StartService handed it and
// runs table[0]'s ServiceMain on a thread of its own (1 MiB stack) with
// argv[0] = the service's name. The calling thread becomes the dispatcher:
// it calls the handler for every control, one at a time, and turns SIGTERM
// into SERVICE_CONTROL_SHUTDOWN (held back while start is pending, dropped
// once stop is pending; with a service that does not accept shutdown,
// SIGTERM ends the process). Returns 0 once the service has reported
// SERVICE_STOPPED and ServiceMain has returned (after 5 s it stops waiting
// for ServiceMain), or once ServiceMain returned without registering a
// handler. From then on the handler is never called again. Call it early
// in main, before other threads start. The table holds one entry
// (own-process services), ended by a null entry.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the program was not started
// as a service (a console start).
[[nodiscard]] uint32_t StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Registers the handler of the service (the name is not checked: the
// process runs one service). Call it from ServiceMain, first.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT outside a running dispatcher.
[[nodiscard]] uint32_t RegisterServiceCtrlHandler(const char* serviceName, LPHANDLER_FUNCTION handler,
                                                  SERVICE_STATUS_HANDLE* out);

// Publishes the status; safe from any thread, the handler included.
// Controls that arrive while the state is start or stop pending are refused
// with ERROR_SERVICE_CANNOT_ACCEPT_CTRL, those the status does not accept
// with ERROR_INVALID_SERVICE_CONTROL. Reporting SERVICE_STOPPED from another
// thread waits for a handler call in progress: once it returns, the handler
// is not called again, so what the handler uses may be released.
[[nodiscard]] uint32_t SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

}  // namespace plat
