// Service files in the run directory, the status record, the lock test,
// channel messages and the database entry; see scmchannel.h.
#include "platform/scmchannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fd.h"
#include "platform/registry.h"
#include "platform/rundir.h"
#include "platform/winerror.h"

namespace plat::scmchan {

namespace {

// Upper bound on a service name's length as checked by ValidName; a name of exactly 256 characters
// still passes.
constexpr size_t kMaxNameLength = 256;

// Pairs a record key with a pointer to the SERVICE_STATUS member it stores, so ReadRecord and
// WriteRecord share one table of the on-disk format.
struct Field {
    const char* key;
    uint32_t SERVICE_STATUS::*member;
};

// The order here is the line order WriteRecord emits after "pid"; ReadRecord matches keys by name,
// so reordering or adding entries keeps old records readable.
constexpr Field kFields[] = {
    {"type", &SERVICE_STATUS::dwServiceType},
    {"state", &SERVICE_STATUS::dwCurrentState},
    {"controls", &SERVICE_STATUS::dwControlsAccepted},
    {"exitcode", &SERVICE_STATUS::dwWin32ExitCode},
    {"specificexitcode", &SERVICE_STATUS::dwServiceSpecificExitCode},
    {"checkpoint", &SERVICE_STATUS::dwCheckPoint},
    {"waithint", &SERVICE_STATUS::dwWaitHint},
};

}  // namespace

// Only ASCII A to Z are lowered, one byte at a time and without the locale, so "TwQuaySrvc" and
// "twquaysrvc" map to one set of files while other bytes stay as they are.
std::string Fold(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Keeping out both separators stops a name from reaching outside the scm directory once PathsFor
// turns it into a file name.
bool ValidName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    size_t len = strlen(name);
    return len <= kMaxNameLength && strpbrk(name, "/\\") == nullptr;
}

uint32_t PathsFor(const std::string& name, Paths* out) {
    std::string folded = Fold(name);
    Paths p;
    p.dir = RunDirectory() + "/scm";
    p.status = p.dir + "/" + folded + ".status";
    p.lock = p.dir + "/" + folded + ".lock";
    p.controlDir = p.dir + "/control";
    p.socket = p.controlDir + "/" + folded + ".sock";
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused too.
    if (p.socket.size() >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    *out = std::move(p);
    return ERROR_SUCCESS;
}

uint32_t MakeDirs(const Paths& paths) {
    if (uint32_t err = MakeDirectories(paths.dir, 0755); err != ERROR_SUCCESS) return err;
    if (uint32_t err = MakeDirectories(paths.controlDir, 0700); err != ERROR_SUCCESS) return err;
    // Only root (or the owner of a private run directory) may send controls.
    if (chmod(paths.controlDir.c_str(), 0700) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// A single read of at most 1023 bytes; lines without '=' and unknown keys are skipped, and a
// number strtoul cannot parse reads as 0.
Record ReadRecord(const std::string& path) {
    Record rec;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return rec;
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return rec;
    buf[n] = '\0';
    bool sawState = false;
    char* save = nullptr;
    for (char* line = strtok_r(buf, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char* eq = strchr(line, '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        unsigned long value = strtoul(eq + 1, nullptr, 10);
        if (strcmp(line, "pid") == 0) {
            rec.pid = static_cast<pid_t>(value);
            continue;
        }
        for (const Field& f : kFields) {
            if (strcmp(line, f.key) == 0) {
                rec.status.*f.member = static_cast<uint32_t>(value);
                sawState = sawState || f.member == &SERVICE_STATUS::dwCurrentState;
            }
        }
    }
    // A record counts as present only once a "state" line was seen, so an empty or foreign file
    // reads as no record.
    rec.present = sawState;
    return rec;
}

uint32_t WriteRecord(const std::string& path, const SERVICE_STATUS& status, pid_t pid) {
    std::string text = "pid=" + std::to_string(pid) + "\n";
    for (const Field& f : kFields) text += std::string(f.key) + "=" + std::to_string(status.*f.member) + "\n";
    // The temporary name carries this process's id so that writers in different processes never
    // share one temporary file.
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return Win32ErrorFromErrno(errno);
    // The mode given to open is narrowed by the umask; fchmod makes the record readable to every
    // reader.
    fchmod(fd.get(), 0644);
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        uint32_t err = Win32ErrorFromErrno(errno);
        unlink(tmp.c_str());
        // A short write may leave errno at 0, so that case is reported as ERROR_WRITE_FAULT rather
        // than as success.
        return err != ERROR_SUCCESS ? err : ERROR_WRITE_FAULT;
    }
    fd.reset();
    // rename replaces the record in one step: a reader sees either the old record or the new one,
    // never a partial write.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        uint32_t err = Win32ErrorFromErrno(errno);
        unlink(tmp.c_str());
        return err;
    }
    return ERROR_SUCCESS;
}

// OFD locks taken through separate open file descriptions conflict even within one process, so a
// fresh descriptor sees the service's write lock from any process, the holder included. A missing
// file or a failing fcntl reads as not held.
bool LockHeld(const std::string& lockPath) {
    UniqueFd fd(open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
    // A zero l_len probes the whole file; F_UNLCK back means no conflicting (write) lock exists.
    return probe.l_type != F_UNLCK;
}

SERVICE_STATUS CurrentStatus(const Paths& paths, Record* record) {
    Record rec = ReadRecord(paths.status);
    if (record != nullptr) *record = rec;
    SERVICE_STATUS st;
    if (LockHeld(paths.lock)) {
        if (rec.present) return rec.status;
        // The lock is held but nothing has been reported yet: the starter or the program is still
        // coming up.
        st.dwCurrentState = SERVICE_START_PENDING;
        return st;
    }
    st.dwCurrentState = SERVICE_STOPPED;
    if (rec.present) {
        st.dwServiceType = rec.status.dwServiceType;
        // For example, a record saying SERVICE_RUNNING with no lock holder means the process ended
        // without reporting, so the result is stopped with ERROR_PROCESS_ABORTED and a specific
        // exit code of 0.
        st.dwWin32ExitCode =
            rec.status.dwCurrentState == SERVICE_STOPPED ? rec.status.dwWin32ExitCode : ERROR_PROCESS_ABORTED;
        st.dwServiceSpecificExitCode =
            rec.status.dwCurrentState == SERVICE_STOPPED ? rec.status.dwServiceSpecificExitCode : 0;
    }
    return st;
}

std::vector<char> EncodeStart(const std::string& name, const std::vector<std::string>& args) {
    // Built by size and memcpy: g++ 12 misreads vector inserts at -O2.
    size_t size = sizeof(RequestHeader) + name.size() + 1;
    for (const std::string& a : args) size += a.size() + 1;
    std::vector<char> msg(size, '\0');
    RequestHeader h{kMagic, kRequestStart, 0};
    memcpy(msg.data(), &h, sizeof h);
    size_t at = sizeof h;
    auto put = [&](const std::string& text) {
        memcpy(msg.data() + at, text.data(), text.size());
        at += text.size() + 1;  // the NUL is already there
    };
    put(name);
    for (const std::string& a : args) put(a);
    return msg;
}

// Consecutive NULs decode as empty arguments, but the first part, the name, must not be empty.
bool DecodeStart(const char* data, size_t size, std::string* name, std::vector<std::string>* args) {
    if (size < sizeof(RequestHeader)) return false;
    RequestHeader h;
    memcpy(&h, data, sizeof h);
    if (h.magic != kMagic || h.kind != kRequestStart) return false;
    const char* p = data + sizeof h;
    const char* end = data + size;
    // Rejects a header with no body, and makes sure the last part is NUL-ended so every strlen
    // stops inside the buffer.
    if (p == end || end[-1] != '\0') return false;
    std::vector<std::string> parts;
    while (p < end) {
        size_t len = strlen(p);  // bounded: the message ends in a NUL
        parts.emplace_back(p, len);
        p += len + 1;
    }
    if (parts.empty() || parts[0].empty()) return false;
    *name = parts[0];
    args->assign(parts.begin() + 1, parts.end());
    return true;
}

uint32_t PipeTimeoutMs() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kControlKey, KEY_READ, &key) != ERROR_SUCCESS) return kDefaultPipeTimeoutMs;
    uint32_t type = 0, value = 0, size = sizeof value;
    uint32_t err = RegQueryValueEx(key, "ServicesPipeTimeout", &type, &value, &size);
    RegCloseKey(key);
    // Falls back to 30 s when the value is missing, not a REG_DWORD, of the wrong size or 0.
    if (err != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value == 0) return kDefaultPipeTimeoutMs;
    return value;
}

// A missing service key returns the open error without committing; a service that is not marked
// returns success and changes nothing.
uint32_t RemoveEntry(const std::string& name, bool onlyIfMarked) {
    RegTransaction tx;
    if (uint32_t err = tx.Begin(); err != ERROR_SUCCESS) return err;
    HKEY services = nullptr;
    if (uint32_t err = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, KEY_ALL_ACCESS, &services); err != ERROR_SUCCESS)
        return err;
    HKEY key = nullptr;
    uint32_t err = RegOpenKeyEx(services, name.c_str(), KEY_ALL_ACCESS, &key);
    if (err == ERROR_SUCCESS && onlyIfMarked) {
        uint32_t type = 0, flag = 0, size = sizeof flag;
        if (RegQueryValueEx(key, "DeleteFlag", &type, &flag, &size) != ERROR_SUCCESS || flag == 0) {
            RegCloseKey(key);
            RegCloseKey(services);
            return ERROR_SUCCESS;
        }
    }
    if (err == ERROR_SUCCESS) {
        // Deleting shifts the indexes: always take the first value.
        for (;;) {
            char valueName[kRegMaxValueName + 1];
            uint32_t nameSize = sizeof valueName;
            uint32_t e = RegEnumValue(key, 0, valueName, &nameSize, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            if (e == ERROR_SUCCESS) e = RegDeleteValue(key, valueName);
            if (e != ERROR_SUCCESS) {
                err = e;
                break;
            }
        }
        // Values are gone by now; the key itself is deleted only when it has no subkeys, so a
        // Parameters subkey keeps the key alive.
        uint32_t subKeys = 0, values = 0;
        if (err == ERROR_SUCCESS) err = RegQueryInfoKey(key, &subKeys, &values);
        RegCloseKey(key);
        if (err == ERROR_SUCCESS && subKeys == 0) err = RegDeleteKey(services, name.c_str());
    }
    RegCloseKey(services);
    if (err != ERROR_SUCCESS) return err;
    // Nothing is committed unless every step above succeeded.
    return tx.Commit();
}

}  // namespace plat::scmchan
