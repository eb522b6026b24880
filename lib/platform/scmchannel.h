// What the controlling side and the service side of scm share: the files of
// a service in the run directory, its status record, the lock test, the
// messages of the control channel, and the database entry.
//
// Files of service <name> (folded to lower case):
//   <run dir>/scm/<name>.status        the status record (0644), replaced whole
//   <run dir>/scm/<name>.lock          locked (OFD write lock) by the service process
//   <run dir>/scm/control/<name>.sock  the control socket (directory 0700)
//
// The control channel is a SOCK_SEQPACKET listening socket that the starter
// binds and hands to the program as descriptor 3, with the lock file as
// descriptor 4 (its open file description already locked), and
// TWQUAY_SERVICE_CHANNEL=3,4 in the environment. Every exchange is one
// connection: one request, one reply. The starter's own connection, queued
// before the program runs, carries the start request (the service name and
// the arguments); controls follow as their own connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scm.h"

namespace plat::scmchan {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
inline constexpr const char* kChannelEnv = "TWQUAY_SERVICE_CHANNEL";
inline constexpr const char* kChannelValue = "3,4";
constexpr int kChannelSocketFd = 3;
constexpr int kChannelLockFd = 4;
constexpr uint32_t kDefaultPipeTimeoutMs = 30000;

struct Paths {
    std::string dir;
    std::string status;
    std::string lock;
    std::string controlDir;
    std::string socket;
};

// Lower-case ASCII form of a service name: the identity of its files.
std::string Fold(const std::string& name);

// A name may not be empty, longer than 256 characters, or hold '/' or '\'.
bool ValidName(const char* name);

// The files of a service (nothing is created). ERROR_FILENAME_EXCED_RANGE
// when the socket path does not fit a socket address.
[[nodiscard]] uint32_t PathsFor(const std::string& name, Paths* out);

// Creates the directories of the service files.
[[nodiscard]] uint32_t MakeDirs(const Paths& paths);

struct Record {
    bool present = false;
    pid_t pid = 0;
    SERVICE_STATUS status;
};

// Reads the record; a missing or unreadable one is not present.
Record ReadRecord(const std::string& path);

// Replaces the record whole (write beside it, then rename).
[[nodiscard]] uint32_t WriteRecord(const std::string& path, const SERVICE_STATUS& status, pid_t pid);

// True while some process holds the lock of `lockPath`. Tests without
// locking, so it never disturbs a starter that is taking the lock.
bool LockHeld(const std::string& lockPath);

// The status as a reader sees it: the record while the lock is held (start
// pending before the first record), else stopped; a service that ended
// without reporting stopped has exit code ERROR_PROCESS_ABORTED.
SERVICE_STATUS CurrentStatus(const Paths& paths, Record* record = nullptr);

// ---- Messages ----

constexpr uint32_t kMagic = 0x31435351;  // "QSC1"
constexpr uint32_t kRequestStart = 1;
constexpr uint32_t kRequestControl = 2;
constexpr size_t kMaxMessage = 65536;

struct RequestHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t control;
};

struct Reply {
    uint32_t magic;
    uint32_t error;
    SERVICE_STATUS status;
};

// A start request: the header, then the service name and each argument, each
// ended by a NUL.
std::vector<char> EncodeStart(const std::string& name, const std::vector<std::string>& args);
bool DecodeStart(const char* data, size_t size, std::string* name, std::vector<std::string>* args);

// ---- The database entry ----

// The pipe time-out: ServicesPipeTimeout under the Control key, else 30 s.
uint32_t PipeTimeoutMs();

// Removes the service's own values (all values of its key) and the key when
// no subkey is left; Parameters and any other subkey stay. With
// `onlyIfMarked`, only a service marked for deletion is removed. One
// transaction.
[[nodiscard]] uint32_t RemoveEntry(const std::string& name, bool onlyIfMarked);

}  // namespace plat::scmchan
